// Only the rows in view (and a few either side) are drawn, so a Drive folder of thousands of
// entries mounts tens of cards, not thousands.
import { useLayoutEffect, useState, type RefObject } from 'react';

export interface RowRange {
  first: number;
  end: number;
}

/** The rows [first, end) that meet a viewport `offset` px into the list and `height` px tall. */
export function visibleRows(offset: number, height: number, rowHeight: number, rowCount: number, overscan = 3): RowRange {
  if (!(rowHeight > 0) || !(height > 0)) return { first: 0, end: rowCount };
  const first = Math.max(0, Math.floor(offset / rowHeight) - overscan);
  const end = Math.min(rowCount, Math.ceil((offset + height) / rowHeight) + overscan);
  return { first: Math.min(first, end), end };
}

export interface GridShape {
  columns: number;
  rowHeight: number;
}

/** Columns of at least `minWidth` px as many as fit, and the height of one row of cards. */
export function gridShape(width: number, minWidth: number, gap: number, cardHeight: (cardWidth: number) => number): GridShape {
  const columns = Math.max(1, Math.floor((width + gap) / (minWidth + gap)));
  const cardWidth = (width - gap * (columns - 1)) / columns;
  return { columns, rowHeight: Math.round(cardHeight(cardWidth)) + gap };
}

interface Viewport {
  offset: number;
  height: number;
  width: number;
}

/** Where the list's viewport is: its scroll offset into the list, its height and the list's width. */
export function useListViewport(list: RefObject<HTMLElement | null>): Viewport | null {
  const [viewport, setViewport] = useState<Viewport | null>(null);
  useLayoutEffect(() => {
    const el = list.current;
    const scroller = el?.closest<HTMLElement>('[data-scroller]');
    if (!el || !scroller) return;
    const update = () => {
      const offset = scroller.getBoundingClientRect().top - el.getBoundingClientRect().top;
      const next = { offset: Math.max(0, offset), height: scroller.clientHeight, width: el.clientWidth };
      setViewport((v) => (v && v.offset === next.offset && v.height === next.height && v.width === next.width ? v : next));
    };
    update();
    scroller.addEventListener('scroll', update, { passive: true });
    const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    resize?.observe(scroller);
    resize?.observe(el);
    return () => {
      scroller.removeEventListener('scroll', update);
      resize?.disconnect();
    };
  }, [list]);
  return viewport;
}
