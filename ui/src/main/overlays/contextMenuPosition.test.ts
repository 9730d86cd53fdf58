import { describe, expect, it } from 'vitest';
import { contextMenuPosition, estimatedMenuSize } from './contextMenuPosition';

const WINDOW = { width: 1000, height: 720 };

describe('contextMenuPosition', () => {
  it.each([
    { name: 'inside the window stays at the pointer', x: 100, y: 100, want: { left: 100, top: 100 } },
    { name: 'near the right edge, by its estimate', x: 990, y: 100, want: { left: 1000 - 238, top: 100 } },
    // 6 items: 200 px estimated, so the top stops at 720 - 200 - 8
    { name: 'near the bottom edge, by its estimate', x: 100, y: 700, want: { left: 100, top: 512 } },
    { name: 'beyond the top left corner', x: -5, y: 2, want: { left: 8, top: 8 } },
  ])('$name', ({ x, y, want }) => {
    expect(contextMenuPosition(x, y, estimatedMenuSize(6), WINDOW)).toEqual(want);
  });

  it('keeps a measured menu wider and taller than its estimate 8 px inside', () => {
    const menu = { width: 257.5, height: 231 };
    const { left, top } = contextMenuPosition(995, 715, menu, WINDOW);
    expect(left + menu.width).toBe(1000 - 8);
    expect(top + menu.height).toBe(720 - 8);
  });

  it('keeps the top left corner inside when the window is smaller than the menu', () => {
    expect(contextMenuPosition(50, 50, { width: 300, height: 300 }, { width: 200, height: 200 })).toEqual({ left: 8, top: 8 });
  });
});
