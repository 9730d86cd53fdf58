import { rovingKeyTarget } from '../shared/rovingKeys';

/** The tab a key moves to from tab `index` of `count`, or null for a key the tab bar ignores. */
export function tabKeyTarget(key: string, index: number, count: number): number | null {
  return rovingKeyTarget(key, index, count, 'horizontal');
}
