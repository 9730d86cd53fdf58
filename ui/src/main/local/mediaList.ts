import type { MediaFilter } from '../../shared/stores/volumeStore';
import type { MediaFile } from '../../shared/types';

export type SortKey = 'date' | 'name' | 'size' | 'type';
export type SortDirection = 'asc' | 'desc';

export const PAGE_SIZE = 60;

// Scan order is kept: the scan answers newest first, and the preview walks this order.
export function filterMediaFiles(files: readonly MediaFile[], filter: MediaFilter, search: string): MediaFile[] {
  const needle = search.trim() === '' ? null : search.toLowerCase();
  return files.filter((f) => {
    if (filter !== 'all' && f.mediaType !== filter) return false;
    if (needle === null) return true;
    return f.name.toLowerCase().includes(needle) || f.relativePath.toLowerCase().includes(needle);
  });
}

const nameCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const typeCollator = new Intl.Collator();

const comparators: Record<SortKey, (a: MediaFile, b: MediaFile) => number> = {
  date: (a, b) => (a.modifiedAtMs ?? 0) - (b.modifiedAtMs ?? 0),
  name: (a, b) => nameCollator.compare(a.name, b.name),
  size: (a, b) => a.size - b.size,
  type: (a, b) => typeCollator.compare(a.mediaType ?? '', b.mediaType ?? ''),
};

// A stable sort of a copy: equal entries keep scan order in both directions.
export function sortMediaFiles(files: readonly MediaFile[], key: SortKey, direction: SortDirection): MediaFile[] {
  const compare = comparators[key];
  const sign = direction === 'asc' ? 1 : -1;
  return [...files].sort((a, b) => sign * compare(a, b) || 0);
}

export function selectedBytes(files: readonly MediaFile[], selected: ReadonlySet<string>): number {
  let total = 0;
  for (const f of files) if (selected.has(f.path)) total += f.size;
  return total;
}

// The page size starts again whenever what is listed changes; this key names that.
export function pagingKey(volumeId: string | null, filter: MediaFilter, search: string, key: SortKey, direction: SortDirection): string {
  return JSON.stringify([volumeId, filter, search, key, direction]);
}

export function emptyDescription(search: string): string {
  return search !== ''
    ? `Nu s-a găsit niciun fișier care să conțină „${search}”.`
    : 'Acest volum nu conține fișiere din categoria selectată.';
}

/** What the explorer says when the scan listed only the first `count` files of the volume. */
export function scanCutNotice(count: number): string {
  return (
    `Cardul are mai multe fișiere decât se pot afișa: sunt listate doar primele ${count}, iar celelalte nu pot fi ` +
    'văzute sau copiate de aici. Deschideți pe rând dosarele cardului cu butonul „Adaugă” ' +
    '(de exemplu DCIM/101CANON), ca să le vedeți și să le copiați pe toate.'
  );
}

export function selectionStatus(count: number, bytesText: string): string {
  return count === 0 ? 'Selectați fișiere pentru copiere' : `${count} fișiere gata de transfer (${bytesText})`;
}
