import { describe, expect, it } from 'vitest';
import { gridColumns, mediaGridGeometry, visibleRows } from './windowing';

describe('visibleRows', () => {
  it.each([
    { name: 'top of the list', scroll: 0, want: { first: 0, last: 7 } },
    { name: 'scrolled into the middle keeps 3 rows each side', scroll: 1000, want: { first: 7, last: 17 } },
    { name: 'the list starts below other content', scroll: 100, top: 300, want: { first: 0, last: 5 } },
    { name: 'near the end stops at the last row', scroll: 9800, want: { first: 95, last: 99 } },
  ])('$name', ({ scroll, top = 0, want }) => {
    expect(visibleRows(scroll, 400, top, 100, 100)).toEqual(want);
  });

  it('an empty list has no rows and an unknown viewport shows them all', () => {
    expect(visibleRows(0, 400, 0, 100, 0)).toEqual({ first: 0, last: -1 });
    expect(visibleRows(0, Number.POSITIVE_INFINITY, 0, 100, 50)).toEqual({ first: 0, last: 49 });
  });
});

describe('gridColumns', () => {
  it.each([
    [0, 1],
    [209, 1],
    [436, 2],
    [435, 1],
    [836, 3],
  ])('%i px wide gives %i columns of at least 210 px', (width, want) => {
    expect(gridColumns(width, 210, 16)).toBe(want);
  });
});

describe('mediaGridGeometry', () => {
  // cell = (width - 16 * (columns - 1)) / columns; card = round((cell - 2) * 10 / 16) + 52 + 2
  it.each([
    { width: 0, want: { columns: 1, cardHeight: 54, rowHeight: 70 } },
    { width: 209, want: { columns: 1, cardHeight: 183, rowHeight: 199 } },
    { width: 436, want: { columns: 2, cardHeight: 184, rowHeight: 200 } },
    { width: 1000, want: { columns: 4, cardHeight: 202, rowHeight: 218 } },
    { width: 1001, want: { columns: 4, cardHeight: 202, rowHeight: 218 } },
  ])('$width px wide', ({ width, want }) => {
    expect(mediaGridGeometry(width)).toEqual(want);
  });

  it('keeps the thumbnail at 16:10 of the card and the rows on whole pixels at every width', () => {
    for (let width = 200; width <= 2400; width += 7) {
      const { columns, cardHeight, rowHeight } = mediaGridGeometry(width);
      const cell = (width - 16 * (columns - 1)) / columns;
      expect(cell).toBeGreaterThanOrEqual(Math.min(width, 210));
      expect(Math.abs(cardHeight - 54 - ((cell - 2) * 10) / 16)).toBeLessThanOrEqual(0.5);
      expect(Number.isInteger(cardHeight)).toBe(true);
      expect(rowHeight - cardHeight).toBe(16);
    }
  });
});
