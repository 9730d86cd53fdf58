// What the cloud explorer shows of a listing: kind tests, search, category, sort, counts and crumbs.
import type { CloudEntry } from '../../shared/types';

export type CloudCategory = 'all' | 'video' | 'photo' | 'audio' | 'folders';
export type CloudSortKey = 'date' | 'name' | 'size' | 'type';
export type SortDirection = 'asc' | 'desc';

const VIDEO_EXT = ['.mp4', '.mov', '.m4v', '.avi', '.mkv', '.mxf', '.raw', '.braw'];
const PHOTO_EXT = ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.heic', '.cr2', '.cr3', '.nef', '.arw', '.dng'];
const AUDIO_EXT = ['.wav', '.mp3', '.aac', '.flac', '.aiff', '.m4a'];
const PREVIEW_EXT = ['.jpg', '.jpeg', '.png', '.gif', '.webp', '.heic', '.mp4', '.mov', '.m4v', '.avi', '.mkv'];

export function endsWithAny(name: string, extensions: readonly string[]): boolean {
  const lower = name.toLowerCase();
  return extensions.some((ext) => lower.endsWith(ext));
}

type KindFields = Pick<CloudEntry, 'name' | 'mimeType'>;
const mimeStarts = (e: KindFields, prefix: string) => (e.mimeType ?? '').startsWith(prefix);

export const isVideoEntry = (e: KindFields) => mimeStarts(e, 'video/') || endsWithAny(e.name, VIDEO_EXT);
export const isPhotoEntry = (e: KindFields) => mimeStarts(e, 'image/') || endsWithAny(e.name, PHOTO_EXT);
export const isAudioEntry = (e: KindFields) => mimeStarts(e, 'audio/') || endsWithAny(e.name, AUDIO_EXT);

export function isPreviewable(e: CloudEntry): boolean {
  if (e.isDir) return false;
  return Boolean(e.thumbnailUrl) || mimeStarts(e, 'image/') || mimeStarts(e, 'video/') || endsWithAny(e.name, PREVIEW_EXT);
}

function inCategory(e: CloudEntry, category: CloudCategory): boolean {
  switch (category) {
    case 'all':
      return true;
    case 'folders':
      return e.isDir;
    case 'video':
      return !e.isDir && isVideoEntry(e);
    case 'photo':
      return !e.isDir && isPhotoEntry(e);
    case 'audio':
      return !e.isDir && isAudioEntry(e);
  }
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? name : name.slice(dot + 1);
}

function compareBy(key: CloudSortKey, a: CloudEntry, b: CloudEntry): number {
  switch (key) {
    case 'date':
      return (a.modifiedAtMs ?? 0) - (b.modifiedAtMs ?? 0);
    case 'name':
      return collator.compare(a.name, b.name);
    case 'size':
      return a.size - b.size;
    case 'type':
      return extensionOf(a.name).localeCompare(extensionOf(b.name));
  }
}

/** The entries the view shows: searched, filtered by category, folders first, then sorted (stable). */
export function shownEntries(
  entries: readonly CloudEntry[],
  searchQuery: string,
  category: CloudCategory,
  key: CloudSortKey,
  direction: SortDirection,
): CloudEntry[] {
  const needle = searchQuery.trim().toLowerCase();
  const sign = direction === 'asc' ? 1 : -1;
  return entries
    .filter((e) => (needle === '' || e.name.toLowerCase().includes(needle)) && inCategory(e, category))
    .sort((a, b) => {
      if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
      return sign * compareBy(key, a, b);
    });
}

export type CategoryCounts = Record<CloudCategory, number>;

/** The badges, over the whole listing: each file under the first kind it passes. */
export function categoryCounts(entries: readonly CloudEntry[]): CategoryCounts {
  const counts: CategoryCounts = { all: entries.length, video: 0, photo: 0, audio: 0, folders: 0 };
  for (const e of entries) {
    if (e.isDir) counts.folders++;
    else if (isVideoEntry(e)) counts.video++;
    else if (isPhotoEntry(e)) counts.photo++;
    else if (isAudioEntry(e)) counts.audio++;
  }
  return counts;
}

export interface Crumb {
  label: string;
  path: string;
}

export function breadcrumbs(currentPath: string): Crumb[] {
  const parts = currentPath.split('/').filter((p) => p !== '');
  if (parts.length === 0) return [{ label: 'Rădăcină (Root)', path: '/' }];
  return [{ label: 'Root', path: '/' }, ...parts.map((label, i) => ({ label, path: `/${parts.slice(0, i + 1).join('/')}` }))];
}

export function selectedTotalBytes(entries: readonly CloudEntry[], selected: ReadonlySet<string>): number {
  let total = 0;
  for (const e of entries) if (selected.has(e.path)) total += e.size;
  return total;
}

export function emptyFolderDescription(searchQuery: string): string {
  return searchQuery
    ? `Nu s-a găsit niciun fișier care să conțină „${searchQuery}”.`
    : 'Nu există fișiere sau foldere în această locație la distanță.';
}

// The Drive client's error for a Drive API not yet enabled names the console by its host.
export const API_CONSOLE_HOST = 'console.developers.google.com';

export function mentionsApiConsole(errorText: string): boolean {
  return errorText.includes(API_CONSOLE_HOST);
}
