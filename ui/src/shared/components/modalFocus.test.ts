import { describe, expect, it } from 'vitest';
import { nextFocusIndex } from './modalFocus';

describe('nextFocusIndex', () => {
  it.each([
    // count, current, backwards, next
    [3, 0, false, 1],
    [3, 2, false, 0],
    [3, 0, true, 2],
    [3, 2, true, 1],
    [1, 0, false, 0],
    [1, 0, true, 0],
    // the focus outside the stops enters at the first, or at the last going backwards
    [3, -1, false, 0],
    [3, -1, true, 2],
    [3, 7, false, 0],
    [0, -1, false, -1],
    [0, -1, true, -1],
  ])('%i stops, from %i, backwards %s: %i', (count, current, backwards, next) => {
    expect(nextFocusIndex(count, current, backwards)).toBe(next);
  });
});
