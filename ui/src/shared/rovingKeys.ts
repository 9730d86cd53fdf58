// The keys that move the focus within one group of controls (tabs, menu items): the arrows of
// the group's direction go round it, Home and End go to its first and last.

/**
 * The control `key` moves to from control `current` of `count` (-1 when none has the focus), or
 * null for a key that moves nothing.
 */
export function rovingKeyTarget(key: string, current: number, count: number, axis: 'horizontal' | 'vertical'): number | null {
  if (count <= 0) return null;
  const [previous, next] = axis === 'horizontal' ? ['ArrowLeft', 'ArrowRight'] : ['ArrowUp', 'ArrowDown'];
  switch (key) {
    case next:
      return current < 0 ? 0 : (current + 1) % count;
    case previous:
      return current < 0 ? count - 1 : (current - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/**
 * The option of a radio group that `key` checks from option `current` of `count`: the arrows of
 * either direction go round the group, as a screen reader's user expects of "radio button, 1 of
 * 4"; null for any other key (Space and Enter are the button's own click).
 */
export function radioKeyTarget(key: string, current: number, count: number): number | null {
  if (count <= 0) return null;
  if (key === 'ArrowRight' || key === 'ArrowDown') return (current + 1) % count;
  if (key === 'ArrowLeft' || key === 'ArrowUp') return (current - 1 + count) % count;
  return null;
}
