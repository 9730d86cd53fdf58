import { describe, expect, it } from 'vitest';
import { entry } from '../../test/fixtures';
import type { CloudEntry } from '../../shared/types';
import { breadcrumbs, categoryCounts, isPreviewable, mentionsApiConsole, shownEntries, type CloudCategory, type CloudSortKey } from './cloudEntries';

const dir = (path: string, over: Partial<CloudEntry> = {}) => entry(path, { isDir: true, size: 0, mimeType: 'application/vnd.google-apps.folder', ...over });
const names = (list: CloudEntry[]) => list.map((e) => e.name);

describe('shown entries', () => {
  const listing = [
    entry('/b.bin', { size: 5, mimeType: 'application/octet-stream', modifiedAtMs: 2 }),
    dir('/Proiecte', { modifiedAtMs: 1 }),
    entry('/A001.MOV', { size: 300, mimeType: 'application/octet-stream', modifiedAtMs: 3 }),
    entry('/still.jpg', { size: 20, mimeType: 'video/mp4', modifiedAtMs: 3 }),
    entry('/take.wav', { size: 40, mimeType: null, modifiedAtMs: 1 }),
    dir('/Arhiva', { modifiedAtMs: 9 }),
  ];

  it.each<[string, CloudCategory, string, CloudSortKey, 'asc' | 'desc', string[]]>([
    ['size ascending: folders first, then the smallest file', 'all', '', 'size', 'asc', ['Proiecte', 'Arhiva', 'b.bin', 'still.jpg', 'take.wav', 'A001.MOV']],
    ['size descending: folders still first', 'all', '', 'size', 'desc', ['Proiecte', 'Arhiva', 'A001.MOV', 'take.wav', 'still.jpg', 'b.bin']],
    ['equal dates keep the listing order in both directions (desc)', 'all', '', 'date', 'desc', ['Arhiva', 'Proiecte', 'A001.MOV', 'still.jpg', 'b.bin', 'take.wav']],
    ['equal dates keep the listing order in both directions (asc)', 'all', '', 'date', 'asc', ['Proiecte', 'Arhiva', 'take.wav', 'b.bin', 'A001.MOV', 'still.jpg']],
    ['a .MOV with a generic type and a .jpg typed as video are videos', 'video', '', 'name', 'asc', ['A001.MOV', 'still.jpg']],
    ['the .jpg typed as video also shows under photos', 'photo', '', 'name', 'asc', ['still.jpg']],
    ['folders only', 'folders', '', 'name', 'asc', ['Arhiva', 'Proiecte']],
    ['search ignores case and surrounding blanks', 'all', '  A0 ', 'name', 'asc', ['A001.MOV']],
    ['type sorts by what follows the last dot', 'all', '', 'type', 'asc', ['Arhiva', 'Proiecte', 'b.bin', 'still.jpg', 'A001.MOV', 'take.wav']],
  ])('%s', (_, category, search, key, direction, expected) => {
    expect(names(shownEntries(listing, search, category, key, direction))).toEqual(expected);
  });

  it('names sort with numbers in order and without regard to case or accents', () => {
    const list = [entry('/clip10.mp4'), entry('/Clip2.mp4'), entry('/ăla.mp4'), entry('/alb.mp4')];
    expect(names(shownEntries(list, '', 'all', 'name', 'asc'))).toEqual(['ăla.mp4', 'alb.mp4', 'Clip2.mp4', 'clip10.mp4']);
  });

  it('counts each file once, under its first kind, over the whole listing', () => {
    expect(categoryCounts(listing)).toEqual({ all: 6, folders: 2, video: 2, photo: 0, audio: 1 });
  });

  it.each<[Partial<CloudEntry>, boolean]>([
    [{ name: 'A.MOV', mimeType: 'application/octet-stream' }, true],
    [{ name: 'doc.pdf', mimeType: 'application/pdf', thumbnailUrl: 'https://lh3/x=s220' }, true],
    [{ name: 'raw.cr3', mimeType: null }, false],
    [{ name: 'frame.png', mimeType: 'image/png', isDir: true }, false],
  ])('previewable %o: %s', (over, expected) => {
    expect(isPreviewable(entry('/x', over))).toBe(expected);
  });
});

describe('breadcrumbs and the console hint', () => {
  it('reads the root alone at "/", else Root and one crumb per component', () => {
    expect(breadcrumbs('/')).toEqual([{ label: 'Rădăcină (Root)', path: '/' }]);
    expect(breadcrumbs('')).toEqual([{ label: 'Rădăcină (Root)', path: '/' }]);
    expect(breadcrumbs('/Proiecte')).toEqual([
      { label: 'Root', path: '/' },
      { label: 'Proiecte', path: '/Proiecte' },
    ]);
    expect(breadcrumbs('/Proiecte/2026/').map((c) => c.path)).toEqual(['/', '/Proiecte', '/Proiecte/2026']);
  });

  it('offers the console only when the error names it', () => {
    expect(mentionsApiConsole('IpcError: list_cloud_directory: runtime error: Google Drive API has not been used ... visit https://console.developers.google.com/apis/api/drive.googleapis.com/overview?project=1')).toBe(true);
    expect(mentionsApiConsole('IpcError: list_cloud_directory: runtime error: 404 Not Found')).toBe(false);
  });
});
