export interface Size {
  width: number;
  height: number;
}

/** How far a menu stays from every edge of the window. */
export const MENU_MARGIN = 8;

/** The size a menu of `itemCount` items is taken to have until it has been measured. */
export function estimatedMenuSize(itemCount: number): Size {
  return { width: 230, height: itemCount * 30 + 20 };
}

const clamp = (v: number, low: number, high: number) => Math.max(low, Math.min(v, high));

/** Where a menu of `menu` size opened at the pointer (x, y) lies so that it stays inside the window. */
export function contextMenuPosition(x: number, y: number, menu: Size, window: Size): { left: number; top: number } {
  return {
    left: clamp(x, MENU_MARGIN, window.width - menu.width - MENU_MARGIN),
    top: clamp(y, MENU_MARGIN, window.height - menu.height - MENU_MARGIN),
  };
}
