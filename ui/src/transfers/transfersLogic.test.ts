import { describe, expect, it } from 'vitest';
import { batch, job } from '../test/fixtures';
import type { TransferJob, TransferProgress } from '../shared/types';
import { batchBadge, jobBadge } from './badges';
import { batchFigures, headerSpeed, isCloudLookingPath, pillState, shownBatch, speedExpiry } from './figures';
import { hashVerdict, reportText } from './report';
import { canRetry, retryRequests } from './retry';
import { tabKeyTarget } from './tabKeys';
import { visibleRows } from './virtualRows';

const progress = (over: Partial<TransferProgress>): TransferProgress => ({
  batchId: 'b',
  activeJobId: null,
  activeFileName: null,
  bytesTransferredInBatch: 0,
  totalBatchBytes: 0,
  speedBytesPerSec: 0,
  completedFiles: 0,
  totalFiles: 0,
  stage: 'Copiere',
  ...over,
});

const jobWith = (id: string, over: Partial<TransferJob>): TransferJob => ({ ...job(id, 'b'), ...over });

describe('batchFigures', () => {
  const b = { ...batch('b', 'IN_PROGRESS'), totalBytes: 1000 };
  const jobs = [
    jobWith('1', { bytesTransferred: 300, status: 'COMPLETED' }),
    jobWith('2', { bytesTransferred: 200, status: 'COPYING' }),
  ];
  it.each([
    ['own progress record', progress({ bytesTransferredInBatch: 250, totalBatchBytes: 2000, speedBytesPerSec: 50, completedFiles: 4 }), 250, 2000, 4, 13, 35],
    ['record of another batch: the jobs and the row', progress({ batchId: 'other', bytesTransferredInBatch: 999, speedBytesPerSec: 9 }), 500, 1000, 1, 50, 0],
    ['no record', null, 500, 1000, 1, 50, 0],
    ['record without a total takes the row total', progress({ bytesTransferredInBatch: 100, totalBatchBytes: 0 }), 100, 1000, 0, 10, 0],
    ['done above total stops at 100%', progress({ bytesTransferredInBatch: 5000, totalBatchBytes: 1000, speedBytesPerSec: 10 }), 5000, 1000, 0, 100, 0],
  ] as const)('%s', (_name, p, done, total, files, percent, estimate) => {
    const f = batchFigures(b, p, [...jobs], true);
    expect([f.doneBytes, f.totalBytes, f.filesDone, f.percent, f.estimate]).toEqual([done, total, files, percent, estimate]);
  });

  it('a paused batch has neither a speed nor an estimate, whatever its last record says', () => {
    const p = progress({ bytesTransferredInBatch: 250, totalBatchBytes: 2000, speedBytesPerSec: 50 });
    const f = batchFigures({ ...b, status: 'PAUSED' }, p, [...jobs], true);
    expect([f.doneBytes, f.percent, f.speed, f.estimate]).toEqual([250, 13, 0, 0]);
  });

  it.each([
    ['no record', null, [b], 0],
    ['a record of a running batch', progress({ speedBytesPerSec: 50 }), [b], 50],
    ['a record of a paused batch', progress({ speedBytesPerSec: 50 }), [{ ...b, status: 'PAUSED' }], 0],
    ['a record of a batch no longer listed', progress({ batchId: 'gone', speedBytesPerSec: 50 }), [b], 0],
    ['a record while nothing is listed', progress({ speedBytesPerSec: 50 }), [], 0],
    ['a record without speed', progress({ speedBytesPerSec: 0 }), [b], 0],
    ['a record of a paused file', progress({ speedBytesPerSec: 50, stage: 'În pauză' }), [b], 0],
    ['a record of a file waiting for its card', progress({ speedBytesPerSec: 50, stage: 'Aștept conexiunea…' }), [b], 0],
  ] as const)('the header speed with %s', (_name, p, listed, want) => {
    expect(headerSpeed([...listed], p, true)).toBe(want);
  });

  it('tells no speed of a record whose batch has moved nothing lately, whatever speed it carries', () => {
    expect(headerSpeed([b], progress({ speedBytesPerSec: 50 }), false)).toBe(0);
  });

  // The program tells a held file by the stage of its last record, sent with the speed measured before.
  it.each([
    ['a file moving', 'IN_PROGRESS', 'Copiere…', 'b', 50, 35, false, 'running'],
    ['a file paused alone', 'IN_PROGRESS', 'În pauză', 'b', 0, 0, true, 'paused'],
    ['a file waiting for its card', 'IN_PROGRESS', 'Aștept conexiunea…', 'b', 0, 0, true, 'waiting'],
    ['a paused batch', 'PAUSED', 'În pauză', 'b', 0, 0, true, 'paused'],
    ['a held file of another batch', 'IN_PROGRESS', 'În pauză', 'other', 0, 0, false, 'running'],
    // Drive stopped answering or the card stopped reading: the job still says it copies.
    ['nothing moved lately', 'IN_PROGRESS', 'Încărcare Cloud…', 'b', 0, 0, true, 'running', false],
    ['another batch moved nothing lately', 'IN_PROGRESS', 'Copiere…', 'other', 0, 0, false, 'running', false],
  ] as const)('%s: speed, estimate and pill', (_name, status, stage, batchId, speed, estimate, stalled, pill, moving: boolean = true) => {
    const p = progress({ batchId, stage, bytesTransferredInBatch: 250, totalBatchBytes: 2000, speedBytesPerSec: 50 });
    const shown = { ...b, status };
    const f = batchFigures(shown, p, [...jobs], moving);
    expect([f.speed, f.estimate, f.stalled, pillState(shown, p)]).toEqual([speed, estimate, stalled, pill]);
  });

  it('is 0% with an unknown estimate for an empty batch', () => {
    const f = batchFigures({ ...b, totalBytes: 0 }, null, [], true);
    expect([f.percent, f.doneBytes, f.totalBytes, f.estimate, f.speed]).toEqual([0, 0, 0, 0, 0]);
  });

  it('shows the newest active batch', () => {
    expect(shownBatch([batch('done'), batch('new', 'PAUSED'), batch('old', 'IN_PROGRESS')])?.id).toBe('new');
    expect(shownBatch([batch('done'), batch('p', 'PARTIAL')])).toBeNull();
  });
});

describe('isCloudLookingPath', () => {
  const roots = ['/home/ana', '/tmp/volumes/'];
  it.each([
    ['/private/tmp/a.mov', true],
    ['/home/x/a.mov', true],
    ['/home/anabela/a.mov', true],
    ['/home/ana/Movies/Ingest/a.mov', false],
    ['/tmp/volumes/EOS_DIGITAL/DCIM/a.mov', false],
    ['/media/ana/EOS_DIGITAL/a.mov', false],
    ['/Volumes/CARD/a.mov', false],
    ['/Users/ana/a.mov', false],
    ['gdrive:/Shoot/a.mov', false],
    ['relative/a.mov', false],
  ])('%s → %s', (path, expected) => expect(isCloudLookingPath(path, roots)).toBe(expected));

  it('counts no root of "/" or nothing as local', () => {
    expect(isCloudLookingPath('/srv/a.mov', ['/', ''])).toBe(true);
  });
});

describe('retryRequest', () => {
  const b = { ...batch('b', 'PARTIAL'), name: 'Nunta', sourceVolume: 'EOS_DIGITAL' };
  const jobs = [
    jobWith('1', { sourcePath: '/Volumes/C/a.mov', destinationPath: '/backup/one/a.mov', status: 'FAILED' }),
    jobWith('2', { sourcePath: '/Volumes/C/a.mov', destinationPath: '/backup/two/a.mov', status: 'FAILED' }),
    jobWith('3', { sourcePath: '/Volumes/C/b.mov', destinationPath: '/backup/one/b.mov', status: 'COMPLETED' }),
    jobWith('4', {
      sourcePath: '/Volumes/C/c.mov',
      destinationType: 'cloud',
      destinationPath: 'Drive/Shoot/c.mov',
      cloudInstanceId: 'g1',
      cloudFolderId: 'f1',
      status: 'FAILED',
    }),
    jobWith('5', {
      sourcePath: '/Volumes/C/b.mov',
      destinationType: 'cloud',
      destinationPath: 'Drive/Shoot/b.mov',
      cloudInstanceId: 'g1',
      cloudFolderId: 'f1',
      status: 'COMPLETED',
    }),
  ];

  const request = (sourcePaths: string[], destinationDirectories: string[], cloudDestinations: object[] = []) => ({
    name: 'Nunta (Reîncercare)',
    sourceVolume: 'EOS_DIGITAL',
    sourcePaths,
    destinationDirectories,
    cloudDestinations,
    hashAlgorithm: 'XXH64',
  });
  const drive = { instanceId: 'g1', folderId: 'f1', displayPath: 'Drive/Shoot' };

  it('sends each failed source once, only to the destinations where it failed', () => {
    expect(retryRequests(b, 'b', jobs)).toEqual([
      request(['/Volumes/C/a.mov'], ['/backup/one', '/backup/two']),
      request(['/Volumes/C/c.mov'], [], [drive]),
    ]);
  });

  it('uploads nothing again after a failure on the local disk alone', () => {
    const list = [
      jobWith('1', { sourcePath: '/Volumes/C/a.mov', destinationPath: '/backup/one/a.mov', status: 'FAILED' }),
      jobWith('2', { sourcePath: '/Volumes/C/a.mov', destinationType: 'cloud', destinationPath: 'Drive/Shoot/a.mov', cloudInstanceId: 'g1', cloudFolderId: 'f1', status: 'COMPLETED' }),
      jobWith('3', { sourcePath: '/Volumes/C/b.mov', destinationType: 'cloud', destinationPath: 'Drive/Shoot/b.mov', cloudInstanceId: 'g1', cloudFolderId: 'f1', status: 'FAILED' }),
      jobWith('4', { sourcePath: '/Volumes/C/b.mov', destinationPath: '/backup/one/b.mov', status: 'FAILED' }),
      jobWith('5', { sourcePath: '/Volumes/C/d.mov', destinationPath: '/backup/one/d.mov', status: 'FAILED' }),
      jobWith('6', { sourcePath: '/Volumes/C/e.mov', destinationType: 'cloud', destinationPath: 'x/e.mov', cloudInstanceId: 'g1', status: 'FAILED' }),
    ];
    expect(retryRequests(b, 'b', list)).toEqual([
      request(['/Volumes/C/a.mov', '/Volumes/C/d.mov'], ['/backup/one']),
      request(['/Volumes/C/b.mov'], ['/backup/one'], [drive]),
    ]);
  });

  it.each([
    ['no failed job', 'b', jobs.map((j) => ({ ...j, status: 'COMPLETED' as const }))],
    ['jobs of another batch', 'other', jobs],
    ['no jobs', 'b', []],
  ])('is none with %s', (_name, selected, list) => {
    expect(retryRequests(b, selected, list)).toEqual([]);
  });

  it('uses XXH64 whatever the batch used, and leaves out an unknown source volume', () => {
    const [retry] = retryRequests({ ...b, sourceVolume: null }, 'b', [jobWith('1', { status: 'FAILED', hashAlgorithm: 'MD5' })]);
    expect(retry?.hashAlgorithm).toBe('XXH64');
    expect(retry).not.toHaveProperty('sourceVolume');
  });

  it('also sends again the jobs that a crash cut off, and finishes their batch', () => {
    // After a kill the next start marks the job under way and those still queued CANCELLED.
    const cut = [
      jobWith('1', { sourcePath: '/Volumes/C/a.mov', destinationPath: '/backup/one/a.mov', status: 'COMPLETED' }),
      jobWith('2', { sourcePath: '/Volumes/C/b.mov', destinationPath: '/backup/one/b.mov', status: 'CANCELLED' }),
      jobWith('3', { sourcePath: '/Volumes/C/c.mov', destinationPath: '/backup/one/c.mov', status: 'CANCELLED' }),
      jobWith('4', { sourcePath: '/Volumes/C/d.mov', destinationPath: '/backup/one/d.mov', status: 'FAILED' }),
    ];
    expect(canRetry(cut)).toBe(true);
    expect(canRetry([jobWith('5', { sourcePath: 'gdrive:/Shoot/b.mov', status: 'CANCELLED' })])).toBe(false);
    expect(retryRequests({ ...b, status: 'FAILED' }, 'b', cut)).toEqual([
      request(['/Volumes/C/b.mov', '/Volumes/C/c.mov', '/Volumes/C/d.mov'], ['/backup/one']),
    ]);
  });

  it('is offered for failed copies, never for a download batch', () => {
    expect(canRetry(jobs)).toBe(true);
    expect(canRetry(jobs.map((j) => ({ ...j, status: 'COMPLETED' as const })))).toBe(false);
    expect(canRetry([jobWith('d', { sourcePath: 'gdrive:/Shoot/a.mov', status: 'FAILED' })])).toBe(false);
  });
});

describe('reportText', () => {
  it('writes eight lines, N/A for the missing checksums', () => {
    const j = jobWith('1', { fileName: 'A001.mov', fileSize: 1536, status: 'FAILED', sourcePath: '/Volumes/C/A001.mov', destinationPath: '/x/A001.mov' });
    expect(reportText(j)).toBe(
      [
        'Fișier: A001.mov',
        'Dimensiune: 1.50 KB (1536 bytes)',
        'Stare: FAILED',
        'Sursă: /Volumes/C/A001.mov',
        'Destinație: /x/A001.mov',
        'Algoritm: XXH64',
        'Checksum sursă: N/A',
        'Checksum destinație: N/A',
      ].join('\n'),
    );
  });

  it.each([
    ['ab12', 'ab12', 'match'],
    ['ab12', 'AB12', 'mismatch'],
    ['ab12', null, null],
    [null, null, null],
  ] as const)('hashes %s / %s → %s', (sourceHash, destinationHash, verdict) => {
    expect(hashVerdict({ sourceHash, destinationHash })).toBe(verdict);
  });
});

describe('badges', () => {
  it.each([
    ['COMPLETED', 'Finalizat', 'Finalizat'],
    ['IN_PROGRESS', 'În curs', null],
    ['COPYING', null, 'Copiere…'],
    ['VERIFYING', null, 'Verificare…'],
    ['PAUSED', 'În pauză', 'În pauză'],
    ['WAITING', null, 'Aștept conexiunea…'],
    ['QUEUED', 'În așteptare', 'În coadă'],
    ['PARTIAL', 'Parțial', null],
    ['FAILED', 'Eșuat', 'Eșuat'],
    ['CANCELLED', null, 'Anulat'],
    ['toString', null, null],
  ])('%s', (status, batchText, jobText) => {
    expect(batchBadge(status)?.text ?? null).toBe(batchText);
    expect(jobBadge(status)?.text ?? null).toBe(jobText);
  });
});

describe('tabKeyTarget', () => {
  it.each([
    ['ArrowRight', 0, 1],
    ['ArrowRight', 1, 0],
    ['ArrowLeft', 0, 1],
    ['ArrowLeft', 1, 0],
    ['Home', 1, 0],
    ['End', 0, 1],
    ['Enter', 0, null],
    ['ArrowDown', 1, null],
  ])('%s from %i → %s', (key, from, to) => expect(tabKeyTarget(key, from, 2)).toBe(to));
});

describe('visibleRows', () => {
  it.each([
    [0, 680, 68, 5000, 0, 16],
    [68 * 1000, 680, 68, 5000, 994, 1016],
    [68 * 5000, 680, 68, 5000, 4993, 5000],
    [0, 680, 68, 3, 0, 3],
    [0, 0, 68, 5000, 0, 26],
    [0, 680, 68, 0, 0, 0],
  ])('scroll %i, height %i → some rows', (top, height, row, count, start, end) => {
    expect(visibleRows(top, height, row, count)).toEqual({ start, end });
  });
});

describe('speedExpiry', () => {
  it.each([
    // last growth at, ms its last piece took at the speed reported, expiry
    [null, null, null],
    [1000, null, 6000],
    // reports faster than the floor: the floor holds
    [1000, 250, 6000],
    // a slow card's 4 MiB pieces at 0.7 MiB/s: stalled after twelve seconds
    [1000, 6000, 13_000],
    // however slow the pieces, a minute without one is a stall
    [1000, 45_000, 61_000],
  ] as const)('moved at %s, pace %s: true until %s', (movedAt, pace, expiry) => {
    expect(speedExpiry(movedAt, pace)).toBe(expiry);
  });
});
