import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { contextMenuPosition, estimatedMenuSize, type Size } from './contextMenuPosition';

export interface MenuItem {
  id: string;
  label: string;
  shortcut?: string;
  dividerAbove?: boolean;
  action: () => void;
}

export interface ContextMenuProps {
  x: number;
  y: number;
  items: readonly MenuItem[];
  onClose: () => void;
}

export function ContextMenu({ x, y, items, onClose }: ContextMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node)) close.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close.current();
    };
    const onBlur = () => close.current();
    window.addEventListener('mousedown', outside, true);
    window.addEventListener('contextmenu', outside, true);
    window.addEventListener('keydown', onKey);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('mousedown', outside, true);
      window.removeEventListener('contextmenu', outside, true);
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('blur', onBlur);
    };
  }, []);

  // Placed by an estimate first, then by its own measured size before it is painted: long labels
  // and shortcut hints make it wider than the estimate.
  const [size, setSize] = useState<Size>(() => estimatedMenuSize(items.length));
  useLayoutEffect(() => {
    const rect = menu.current?.getBoundingClientRect();
    if (rect && rect.width > 0 && (rect.width !== size.width || rect.height !== size.height)) {
      setSize({ width: rect.width, height: rect.height });
    }
  });

  const { left, top } = contextMenuPosition(x, y, size, { width: window.innerWidth, height: window.innerHeight });
  return (
    <div
      ref={menu}
      role="menu"
      aria-label="Meniu contextual"
      style={{ left, top }}
      className="fixed z-50 min-w-[220px] whitespace-nowrap rounded-lg border border-hairline bg-dialog py-1 text-fg shadow-xl"
      onContextMenu={(e) => e.preventDefault()}
    >
      {items.map((item) => (
        <div key={item.id}>
          {item.dividerAbove && <div role="separator" className="my-1 h-px bg-hairline" />}
          <button
            type="button"
            role="menuitem"
            className="flex w-full items-center justify-between gap-4 px-3 py-1 text-left hover:bg-copy hover:text-on-copy"
            onClick={() => {
              item.action();
              onClose();
            }}
          >
            <span>{item.label}</span>
            {item.shortcut && <span className="font-mono text-[11px] opacity-70">{item.shortcut}</span>}
          </button>
        </div>
      ))}
    </div>
  );
}
