// Keeps a menu of the given length 8 px inside the window; 238 = the menu's width plus the margins.
export function contextMenuPosition(
  x: number,
  y: number,
  itemCount: number,
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number } {
  const height = itemCount * 30 + 20;
  return {
    left: Math.max(8, Math.min(x, windowWidth - 238)),
    top: Math.max(8, Math.min(y, windowHeight - height - 8)),
  };
}
