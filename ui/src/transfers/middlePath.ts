const ELLIPSIS = '…';

/**
 * `path` in at most `maxChars` characters, shortened in the middle: the end keeps as many whole
 * components as fit (the card's folders, the destination's last folders, the file name) and the
 * beginning fills what is left. A last component longer than the room keeps its end.
 */
export function shortenPath(path: string, maxChars: number): string {
  const chars = Array.from(path);
  if (chars.length <= maxChars) return path;
  if (maxChars < 1) return '';
  const room = maxChars - 1;
  let tail: string[] = [];
  for (let i = chars.lastIndexOf('/'); i > 0; i = chars.lastIndexOf('/', i - 1)) {
    if (chars.length - i > room) break;
    tail = chars.slice(i);
  }
  if (tail.length === 0) return ELLIPSIS + chars.slice(chars.length - room).join('');
  return chars.slice(0, room - tail.length).join('') + ELLIPSIS + tail.join('');
}
