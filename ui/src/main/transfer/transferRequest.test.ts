import { describe, expect, it } from 'vitest';
import {
  appendDriveDestination,
  appendUnique,
  folderPath,
  buildTransferRequest,
  defaultBatchName,
  destinationCountText,
  FALLBACK_VOLUMES_ROOT,
  localPresets,
  selectionSummary,
} from './transferRequest';

describe('localPresets', () => {
  it.each([
    ['/media/ana', ['/media/ana/SSD.SANDISK/Backup', '/media/ana/RAID/Master']],
    ['/media/ana/', ['/media/ana/SSD.SANDISK/Backup', '/media/ana/RAID/Master']],
    [FALLBACK_VOLUMES_ROOT, ['/Volumes/SSD.SANDISK/Backup', '/Volumes/RAID/Master']],
  ])('names the two drives under %s', (root, paths) => {
    expect(localPresets(root)).toEqual([
      { label: '+ SANDISK', path: paths[0] },
      { label: '+ RAID Master', path: paths[1] },
    ]);
  });
});

// 23:30 in UTC+2 is still the previous day in UTC: the name uses the UTC date.
const now = new Date('2026-03-01T22:30:00Z');

describe('buildTransferRequest', () => {
  const form = {
    name: '  Nunta_Ziua_1 ',
    now,
    sourceVolumeName: 'EOS_DIGITAL',
    selectedPaths: ['/Volumes/EOS_DIGITAL/b.mov', '/Volumes/EOS_DIGITAL/a.mov'],
    localDestinations: ['/Users/ana/Movies/Ingest', '/Volumes/RAID/Master'],
    driveDestinations: [{ instanceId: 'cloud-1', folderId: 'root', displayPath: 'Ana/Drive-ul meu' }],
  };

  it('sends every field in the order the user made it, hashed with XXH64', () => {
    expect(buildTransferRequest(form)).toEqual({
      name: 'Nunta_Ziua_1',
      sourcePaths: ['/Volumes/EOS_DIGITAL/b.mov', '/Volumes/EOS_DIGITAL/a.mov'],
      destinationDirectories: ['/Users/ana/Movies/Ingest', '/Volumes/RAID/Master'],
      cloudDestinations: [{ instanceId: 'cloud-1', folderId: 'root', displayPath: 'Ana/Drive-ul meu' }],
      hashAlgorithm: 'XXH64',
      sourceVolume: 'EOS_DIGITAL',
    });
  });

  it('an empty name falls back to the default name of that moment', () => {
    expect(buildTransferRequest({ ...form, name: '   ' }).name).toBe('Ingest_2026-03-01_EOS_DIGITAL');
  });

  it('without a source volume the name says Media and no volume is sent', () => {
    const r = buildTransferRequest({ ...form, name: '', sourceVolumeName: undefined });
    expect(r.name).toBe('Ingest_2026-03-01_Media');
    expect(r).not.toHaveProperty('sourceVolume');
  });
});

describe('dialog texts and lists', () => {
  it('default name uses the UTC date', () => {
    expect(defaultBatchName(now, 'CARD')).toBe('Ingest_2026-03-01_CARD');
    expect(defaultBatchName(now, null)).toBe('Ingest_2026-03-01_Media');
  });

  it('a path listed once is not added again', () => {
    expect(appendUnique(['/a', '/b'], '/a')).toEqual(['/a', '/b']);
    expect(appendUnique(['/a'], '/c')).toEqual(['/a', '/c']);
  });

  it.each([
    ['a chosen folder typed earlier by hand', ['/home/ana/Backup'], '/home/ana/Backup/', ['/home/ana/Backup']],
    ['a typed folder chosen earlier', ['/home/ana/Backup'], '/home/ana/Backup', ['/home/ana/Backup']],
    ['a chosen folder, listed without its slash', ['/a'], '/media/ana/SSD/', ['/a', '/media/ana/SSD']],
    ['the root', [], '/', ['/']],
    ['a parent is another folder', ['/a/b'], '/a/', ['/a/b', '/a']],
  ])('%s', (_name, list, added, want) => {
    expect(appendUnique(list, added)).toEqual(want);
  });

  it.each([
    ['/a/b/', '/a/b'],
    ['/a/b//', '/a/b'],
    ['/a/b', '/a/b'],
    ['/', '/'],
    ['relativ/', 'relativ'],
  ])('the folder of %s is %s', (path, want) => expect(folderPath(path)).toBe(want));

  it('a Drive folder of the same instance is added once, the same folder of another instance is added', () => {
    const one = { instanceId: 'i1', folderId: 'f1', displayPath: 'A/x' };
    const list = appendDriveDestination([one], { ...one, displayPath: 'A/other name' });
    expect(list).toEqual([one]);
    expect(appendDriveDestination(list, { ...one, instanceId: 'i2' })).toHaveLength(2);
  });

  it('counts and summary', () => {
    expect(destinationCountText(1)).toBe('1 destinație');
    expect(destinationCountText(2)).toBe('2 destinații');
    expect(selectionSummary(3, '1.50 KB', '')).toBe('3 fișiere (1.50 KB) din Sursă');
  });
});
