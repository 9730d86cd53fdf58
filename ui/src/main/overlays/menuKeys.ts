import { rovingKeyTarget } from '../../shared/rovingKeys';

/**
 * The item of an open menu that `key` moves the focus to from item `current` of `count` (-1: none
 * focused): the up and down arrows go round, Home and End to the ends; null for any other key.
 */
export function menuKeyTarget(key: string, current: number, count: number): number | null {
  return rovingKeyTarget(key, current, count, 'vertical');
}
