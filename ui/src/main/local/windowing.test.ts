import { describe, expect, it } from 'vitest';
import { gridColumns, visibleRows } from './windowing';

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
