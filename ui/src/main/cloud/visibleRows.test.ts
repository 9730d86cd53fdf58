import { describe, expect, it } from 'vitest';
import { gridShape, visibleRows } from './visibleRows';

describe('visible rows', () => {
  it.each([
    ['the top of a long list', 0, 400, 40, 10_000, { first: 0, end: 13 }],
    ['scrolled into the middle', 4000, 400, 40, 10_000, { first: 97, end: 113 }],
    ['near the end', 399_800, 400, 40, 10_000, { first: 9992, end: 10_000 }],
    ['a viewport of unknown height draws everything', 0, 0, 40, 50, { first: 0, end: 50 }],
    ['an empty list', 0, 400, 40, 0, { first: 0, end: 0 }],
  ])('%s', (_, offset, height, rowHeight, count, expected) => {
    expect(visibleRows(offset, height, rowHeight, count)).toEqual(expected);
  });

  it('fits columns of at least the minimum width and sizes a row of 4:3 cards', () => {
    const card = (w: number) => (w * 3) / 4 + 58;
    expect(gridShape(560, 140, 12, card)).toEqual({ columns: 3, rowHeight: Math.round((536 / 3) * 0.75 + 58) + 12 });
    expect(gridShape(100, 140, 12, card).columns).toBe(1);
  });
});
