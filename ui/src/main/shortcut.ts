// Cmd/Ctrl+Option+P toggles the diagnostics panel on any keyboard layout: the physical key,
// or the texts that P gives with and without Option on common layouts.
const P_TEXTS = new Set(['p', 'P', 'π', '∏']);

export interface ShortcutKeys {
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  code: string;
  key: string;
}

export function isTelemetryShortcut(e: ShortcutKeys): boolean {
  return (e.metaKey || e.ctrlKey) && e.altKey && (e.code === 'KeyP' || P_TEXTS.has(e.key));
}
