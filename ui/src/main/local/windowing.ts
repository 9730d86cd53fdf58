import { useEffect, useLayoutEffect, useState, type RefObject } from 'react';

// The rows of a long list that lie in view, with a few more on each side: a page of thousands
// of cards keeps only about a screenful in the document.
export function visibleRows(scrollTop: number, viewportHeight: number, listTop: number, rowHeight: number, rowCount: number, overscan = 3) {
  if (rowCount === 0 || rowHeight <= 0) return { first: 0, last: -1 };
  const top = scrollTop - listTop;
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Number.isFinite(viewportHeight) ? Math.min(rowCount - 1, Math.ceil((top + viewportHeight) / rowHeight) + overscan) : rowCount - 1;
  return { first: Math.min(first, rowCount - 1), last };
}

// Columns of a grid whose cells are at least `minWidth` wide and fill the row, `gap` apart.
export function gridColumns(width: number, minWidth: number, gap: number): number {
  return Math.max(1, Math.floor((width + gap) / (minWidth + gap)));
}

// The media grid's cards have one fixed height for a given width, so the rows that are not in
// the page take exactly the room of those that are, whatever a card shows (an icon, a loading
// thumbnail, a tall photo).
export const CARD_MIN_WIDTH = 210;
export const CARD_GAP = 16;
// Name and size under the thumbnail, and the card's 1 px border above and below.
export const CARD_TEXT_HEIGHT = 52;
const CARD_BORDERS = 2;

export interface GridGeometry {
  columns: number;
  cardHeight: number;
  rowHeight: number;
}

// A 16:10 thumbnail as wide as the card, over the text block; whole pixels, so row n starts at
// exactly n * rowHeight.
export function mediaGridGeometry(width: number): GridGeometry {
  const columns = gridColumns(width, CARD_MIN_WIDTH, CARD_GAP);
  const cellWidth = Math.max(0, (width - CARD_GAP * (columns - 1)) / columns);
  const cardHeight = Math.round((Math.max(0, cellWidth - CARD_BORDERS) * 10) / 16) + CARD_TEXT_HEIGHT + CARD_BORDERS;
  return { columns, cardHeight, rowHeight: cardHeight + CARD_GAP };
}

export interface Viewport {
  scrollTop: number;
  height: number;
  listTop: number;
  width: number;
}

// Follows the scroll box and the list's place and width in it.
export function useViewport(box: HTMLElement | null, list: RefObject<HTMLElement | null>): Viewport {
  const [viewport, setViewport] = useState<Viewport>({ scrollTop: 0, height: 800, listTop: 0, width: 1000 });
  useLayoutEffect(() => {
    const el = list.current;
    if (!box || !el) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const listTop = el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
      setViewport((v) => {
        // without layout (a page not yet shown) nothing is known to be out of view
        const height = box.clientHeight > 0 ? box.clientHeight : Number.POSITIVE_INFINITY;
        const next = { scrollTop: box.scrollTop, height, listTop, width: el.clientWidth };
        return v.scrollTop === next.scrollTop && v.height === next.height && v.listTop === next.listTop && v.width === next.width ? v : next;
      });
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    box.addEventListener('scroll', schedule, { passive: true });
    const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
    resize?.observe(box);
    resize?.observe(el);
    return () => {
      box.removeEventListener('scroll', schedule);
      resize?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [box, list]);
  return viewport;
}

// The height of one rendered row, measured once it is there; `guess` until then.
export function useRowHeight(list: RefObject<HTMLElement | null>, selector: string, guess: number, key: unknown): number {
  const [height, setHeight] = useState(guess);
  useEffect(() => {
    const row = list.current?.querySelector<HTMLElement>(selector);
    if (row && row.offsetHeight > 0) setHeight(row.offsetHeight);
  }, [list, selector, key]);
  return height;
}
