import type { MenuItem } from '../overlays/ContextMenu';

export interface FileMenuActions {
  refresh: () => void;
  info: () => void;
  preview: () => void;
  copyPath: () => void;
  transfer: () => void;
  selectAll: () => void;
}

export function fileMenuItems(a: FileMenuActions): MenuItem[] {
  return [
    { id: 'refresh', label: 'Reactualizare', shortcut: '⌘R', action: a.refresh },
    { id: 'info', label: 'Info', shortcut: '⌘I', dividerAbove: true, action: a.info },
    { id: 'preview', label: 'Previzualizare (Quick Look)', shortcut: 'Space', action: a.preview },
    { id: 'copy-path', label: 'Copiază cale', shortcut: '⌥⌘C', action: a.copyPath },
    { id: 'transfer', label: 'Copiază / Ingest în destinație…', shortcut: '⌥↓', dividerAbove: true, action: a.transfer },
    { id: 'select-all', label: 'Selectează tot', shortcut: '⌘A', dividerAbove: true, action: a.selectAll },
  ];
}

export function backgroundMenuItems(a: Pick<FileMenuActions, 'refresh' | 'selectAll'> & { addVolume: () => void }): MenuItem[] {
  return [
    { id: 'refresh', label: 'Reactualizare', shortcut: '⌘R', action: a.refresh },
    { id: 'add-volume', label: 'Adaugă volum / dosar…', shortcut: '⇧⌘N', action: a.addVolume },
    { id: 'select-all', label: 'Selectează tot', shortcut: '⌘A', dividerAbove: true, action: a.selectAll },
  ];
}
