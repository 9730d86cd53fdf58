/** The rows of a list of fixed-height rows that a viewport shows, with `overscan` rows either side. */
export function visibleRows(
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
  count: number,
  overscan = 6,
): { start: number; end: number } {
  if (count === 0) return { start: 0, end: 0 };
  // Before the first layout (or where there is none) the viewport has no height: show a screenful.
  const height = viewportHeight > 0 ? viewportHeight : rowHeight * 20;
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const start = Math.max(0, Math.min(count - 1, first) - overscan);
  const end = Math.min(count, first + Math.ceil(height / rowHeight) + overscan);
  return { start, end: Math.max(start, end) };
}
