import { describe, expect, it } from 'vitest';
import { exportDataUrl, exportOutcome } from './exportOutcome';

const NAME = 'quorvel-telemetry-2026-03-14T10-20-30.json';

describe('exportOutcome', () => {
  it.each([
    ['a saved file names its path', { fileName: NAME, path: `/home/ana/Downloads/${NAME}` }, NAME, { failed: false, text: `Exportat în /home/ana/Downloads/${NAME}` }],
    ['a free name the shell chose is the one named', { fileName: NAME, path: '/home/ana/Downloads/x (2).json' }, NAME, { failed: false, text: 'Exportat în /home/ana/Downloads/x (2).json' }],
    ['a failure says why', { fileName: NAME, error: 'Nu există spațiu pe disc' }, NAME, { failed: true, text: 'Eroare la export: Nu există spațiu pe disc' }],
    ['a failure with a path is still a failure', { fileName: NAME, path: '/p', error: 'întrerupt' }, NAME, { failed: true, text: 'Eroare la export: întrerupt' }],
    ['neither path nor cause is a failure', { fileName: NAME }, NAME, { failed: true, text: 'Eroare la export: fișierul nu a fost salvat' }],
    ['another download is not the export', { fileName: 'other.json', path: '/p' }, NAME, null],
    ['nothing exported yet', { fileName: NAME, path: '/p' }, null, null],
    ['no payload', null, NAME, null],
  ])('%s', (_, finished, exported, expected) => {
    expect(exportOutcome(finished, exported)).toEqual(expected);
  });
});

describe('exportDataUrl', () => {
  it('carries the whole text, line feeds, quotes and diacritics included', () => {
    const json = '{\n  "app": "Quorvel macOS",\n  "a": "Interogare structură #1 100%?&"\n}';
    const url = exportDataUrl(json);
    expect(url.startsWith('data:application/json;charset=utf-8,')).toBe(true);
    expect(decodeURIComponent(url.slice(url.indexOf(',') + 1))).toBe(json);
    expect(url).not.toMatch(/[\s#"]/);
  });
});
