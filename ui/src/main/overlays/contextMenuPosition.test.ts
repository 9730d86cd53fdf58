import { describe, expect, it } from 'vitest';
import { contextMenuPosition } from './contextMenuPosition';

describe('contextMenuPosition', () => {
  it.each([
    { name: 'inside the window stays at the pointer', x: 100, y: 100, want: { left: 100, top: 100 } },
    { name: 'near the right edge', x: 990, y: 100, want: { left: 1000 - 238, top: 100 } },
    // 6 items: 200 px estimated, so the top stops at 720 - 200 - 8
    { name: 'near the bottom edge', x: 100, y: 700, want: { left: 100, top: 512 } },
    { name: 'beyond the top left corner', x: -5, y: 2, want: { left: 8, top: 8 } },
  ])('$name', ({ x, y, want }) => {
    expect(contextMenuPosition(x, y, 6, 1000, 720)).toEqual(want);
  });
});
