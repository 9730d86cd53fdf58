import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { contextMenuPosition, estimatedMenuSize, type Size } from './contextMenuPosition';
import { menuKeyTarget } from './menuKeys';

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

const itemsOf = (menu: HTMLElement | null) => [...(menu?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];

export function ContextMenu({ x, y, items, onClose }: ContextMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // Read while rendering: the control that had the focus when the menu was asked for.
  const [opener] = useState(() => document.activeElement);

  // The focus goes to the first item, and back to the opener when the menu closes while the focus
  // is still in it (a click elsewhere keeps its own).
  useLayoutEffect(() => {
    const box = menu.current;
    itemsOf(box)[0]?.focus();
    return () => {
      const now = document.activeElement;
      const lost = !now || now === document.body || !!box?.contains(now);
      if (lost && opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, [opener]);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key === 'Tab') {
      e.preventDefault();
      close.current();
      return;
    }
    const list = itemsOf(menu.current);
    const target = menuKeyTarget(e.key, list.indexOf(document.activeElement as HTMLElement), list.length);
    if (target === null) return;
    e.preventDefault();
    list[target]?.focus();
  };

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
      onKeyDown={onKeyDown}
    >
      {items.map((item) => (
        <div key={item.id}>
          {item.dividerAbove && <div role="separator" className="my-1 h-px bg-hairline" />}
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            className="group flex w-full items-center justify-between gap-4 px-3 py-1 text-left hover:bg-copy hover:text-on-copy focus-visible:bg-copy focus-visible:text-on-copy focus-visible:outline-offset-[-2px]"
            onClick={() => {
              item.action();
              onClose();
            }}
          >
            <span>{item.label}</span>
            {/* Dimmed beside the label, but at full strength on the highlight's colour, where the small hint would turn unreadable. */}
            {item.shortcut && <span className="font-mono text-[11px] opacity-70 group-hover:opacity-100 group-focus-visible:opacity-100">{item.shortcut}</span>}
          </button>
        </div>
      ))}
    </div>
  );
}
