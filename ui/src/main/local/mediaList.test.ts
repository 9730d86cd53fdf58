import { describe, expect, it } from 'vitest';
import type { MediaFile } from '../../shared/types';
import { emptyDescription, filterMediaFiles, pagingKey, selectedBytes, sortMediaFiles } from './mediaList';

function file(name: string, over: Partial<MediaFile> = {}): MediaFile {
  return {
    path: `/Volumes/CARD/DCIM/${name}`,
    relativePath: `DCIM/${name}`,
    name,
    extension: name.split('.').pop()!.toLowerCase(),
    size: 100,
    modifiedAtMs: 1000,
    mediaType: 'photo',
    ...over,
  };
}

// Scan order: newest first.
const scan: MediaFile[] = [
  file('clip10.MOV', { mediaType: 'video', size: 5000, modifiedAtMs: 5000 }),
  file('Émile.jpg', { size: 300, modifiedAtMs: 4000 }),
  file('clip2.mov', { mediaType: 'video', size: 300, modifiedAtMs: 3000 }),
  file('take.wav', { mediaType: 'audio', size: 700, modifiedAtMs: 3000, relativePath: 'SOUND/take.wav' }),
  file('EMILE.jpg', { size: 300, modifiedAtMs: 1000 }),
];
const names = (list: MediaFile[]) => list.map((f) => f.name);

describe('filterMediaFiles', () => {
  it.each([
    { name: 'all, no search keeps scan order', filter: 'all' as const, search: '', want: names(scan) },
    { name: 'type filter', filter: 'video' as const, search: '', want: ['clip10.MOV', 'clip2.mov'] },
    { name: 'search ignores letter case', filter: 'all' as const, search: 'CLIP', want: ['clip10.MOV', 'clip2.mov'] },
    { name: 'search matches the relative path', filter: 'all' as const, search: 'sound/', want: ['take.wav'] },
    { name: 'search and type together', filter: 'photo' as const, search: 'clip', want: [] },
    { name: 'a blank search filters nothing', filter: 'all' as const, search: '   ', want: names(scan) },
    { name: 'search is not trimmed for matching', filter: 'all' as const, search: ' clip', want: [] },
  ])('$name', ({ filter, search, want }) => {
    expect(names(filterMediaFiles(scan, filter, search))).toEqual(want);
  });
});

describe('sortMediaFiles', () => {
  it.each([
    { key: 'date' as const, dir: 'desc' as const, want: ['clip10.MOV', 'Émile.jpg', 'clip2.mov', 'take.wav', 'EMILE.jpg'] },
    { key: 'date' as const, dir: 'asc' as const, want: ['EMILE.jpg', 'clip2.mov', 'take.wav', 'Émile.jpg', 'clip10.MOV'] },
    // digit runs compare as numbers; case and accents are ignored, so the two Emiles tie and keep scan order
    { key: 'name' as const, dir: 'asc' as const, want: ['clip2.mov', 'clip10.MOV', 'Émile.jpg', 'EMILE.jpg', 'take.wav'] },
    { key: 'name' as const, dir: 'desc' as const, want: ['take.wav', 'Émile.jpg', 'EMILE.jpg', 'clip10.MOV', 'clip2.mov'] },
    { key: 'size' as const, dir: 'asc' as const, want: ['Émile.jpg', 'clip2.mov', 'EMILE.jpg', 'take.wav', 'clip10.MOV'] },
    { key: 'type' as const, dir: 'asc' as const, want: ['take.wav', 'Émile.jpg', 'EMILE.jpg', 'clip10.MOV', 'clip2.mov'] },
  ])('$key $dir', ({ key, dir, want }) => {
    const copy = [...scan];
    expect(names(sortMediaFiles(copy, key, dir))).toEqual(want);
    expect(copy).toEqual(scan);
  });

  it('an absent modification time sorts as 0', () => {
    const undated = { ...file('old.jpg'), modifiedAtMs: undefined as unknown as number };
    expect(names(sortMediaFiles([scan[0], undated], 'date', 'asc'))).toEqual(['old.jpg', 'clip10.MOV']);
  });
});

describe('selection totals and texts', () => {
  it('counts selected files that the filter hides, and ignores paths not scanned', () => {
    const selected = new Set([scan[0].path, scan[3].path, '/elsewhere/x.jpg']);
    expect(selectedBytes(scan, selected)).toBe(5700);
  });

  it('paging key changes with every input that resets the page', () => {
    const base = pagingKey('v1', 'all', '', 'date', 'desc');
    for (const other of [
      pagingKey('v2', 'all', '', 'date', 'desc'),
      pagingKey('v1', 'video', '', 'date', 'desc'),
      pagingKey('v1', 'all', 'a', 'date', 'desc'),
      pagingKey('v1', 'all', '', 'name', 'desc'),
      pagingKey('v1', 'all', '', 'date', 'asc'),
    ])
      expect(other).not.toBe(base);
  });

  it('the empty text quotes a search of spaces', () => {
    expect(emptyDescription('  ')).toBe('Nu s-a găsit niciun fișier care să conțină „  ”.');
    expect(emptyDescription('')).toBe('Acest volum nu conține fișiere din categoria selectată.');
  });
});
