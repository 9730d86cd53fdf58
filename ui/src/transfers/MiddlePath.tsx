import { useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { shortenPath } from './middlePath';

const charWidths = new Map<string, number>();

// The width of one character of a monospace font, measured once per font.
function charWidth(element: HTMLElement): number {
  const font = getComputedStyle(element).font;
  const known = charWidths.get(font);
  if (known !== undefined) return known;
  const context = document.createElement('canvas').getContext('2d');
  if (!context) return 0;
  context.font = font;
  const width = context.measureText('0'.repeat(50)).width / 50;
  charWidths.set(font, width);
  return width;
}

/**
 * A path in a monospace font, shortened in the middle to the width it is given (its width never
 * depends on its text), with the whole path as tooltip.
 */
export function MiddlePath({ path, className = '', style }: { path: string; className?: string; style?: CSSProperties }) {
  const element = useRef<HTMLSpanElement>(null);
  const [maxChars, setMaxChars] = useState<number | null>(null);

  useLayoutEffect(() => {
    const span = element.current;
    if (!span || typeof ResizeObserver === 'undefined') return;
    const measure = () => {
      const width = charWidth(span);
      if (width > 0) setMaxChars(Math.floor((span.clientWidth - 1) / width));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(span);
    return () => observer.disconnect();
  }, []);

  return (
    <span ref={element} title={path} style={style} className={`min-w-0 overflow-hidden text-ellipsis whitespace-nowrap font-mono ${className}`}>
      {maxChars === null ? path : shortenPath(path, maxChars)}
    </span>
  );
}
