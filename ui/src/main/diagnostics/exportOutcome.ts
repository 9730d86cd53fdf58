// The export's way out of the page. Where a shell saves the page's downloads itself (the desktop
// shell has no download bar), it tells the page where the file went or why it did not; the panel
// says so beside its buttons.

/**
 * The export as the address its link downloads. A data address rather than a blob: the desktop
 * shell's web view starts no navigation at all for a blob of a page of its own scheme, so nothing
 * would be saved.
 */
export function exportDataUrl(json: string): string {
  return `data:application/json;charset=utf-8,${encodeURIComponent(json)}`;
}

/** What the shell tells of one download: the name the page gave it, and its path or the failure. */
export interface DownloadFinished {
  fileName: string;
  path?: string | null;
  error?: string | null;
}

export interface ExportOutcome {
  failed: boolean;
  text: string;
}

/** The panel's line for the download of its own last export; null for any other download. */
export function exportOutcome(finished: DownloadFinished | null, exportedName: string | null): ExportOutcome | null {
  if (!finished || !exportedName || finished.fileName !== exportedName) return null;
  if (!finished.error && typeof finished.path === 'string' && finished.path !== '')
    return { failed: false, text: `Exportat în ${finished.path}` };
  return { failed: true, text: `Eroare la export: ${finished.error || 'fișierul nu a fost salvat'}` };
}
