import { beforeEach, describe, expect, it } from 'vitest';
import { keepUnchangedJobs, patchJobs } from './sameJobs';
import { batchToSelect, createTransferStore, type TransferStore } from './transferStore';
import { deferred, installFakeShell, settle, type Deferred, type FakeShell } from '../../test/fakeShell';
import { batch, job } from '../../test/fixtures';
import type { TransferBatch, TransferJob, TransferProgress } from '../types';

let shell: FakeShell;
let store: TransferStore;
let batches: TransferBatch[];
let jobs: Map<string, TransferJob[]>;

beforeEach(() => {
  shell = installFakeShell();
  store = createTransferStore();
  batches = [batch('b3'), batch('b2', 'PAUSED'), batch('b1')];
  jobs = new Map([
    ['b1', [job('j1', 'b1')]],
    ['b2', [job('j2', 'b2')]],
    ['b3', [job('j3', 'b3')]],
  ]);
  shell.handle('get_transfer_batches', () => batches);
  shell.handle('get_transfer_jobs', (args) => listed(jobs.get(String(args?.batchId)) ?? [], args?.jobIds));
});

// Holds every job listing until the test answers it.
function holdJobListings(): Deferred<TransferJob[]>[] {
  const pending: Deferred<TransferJob[]>[] = [];
  shell.handle('get_transfer_jobs', () => {
    const d = deferred<TransferJob[]>();
    pending.push(d);
    return d.promise;
  });
  return pending;
}

// The jobs a listing answers: all of them, or those of the ids asked for, in the batch's order.
const listed = (all: TransferJob[], ids: unknown) => (Array.isArray(ids) ? all.filter((j) => ids.includes(j.id)) : all);

const progress = (batchId: string): TransferProgress => ({
  batchId,
  activeJobId: 'j',
  activeFileName: 'a.mov',
  bytesTransferredInBatch: 10,
  totalBatchBytes: 100,
  speedBytesPerSec: 5,
  completedFiles: 0,
  totalFiles: 1,
  stage: 'Copiere…',
});

describe('batchToSelect', () => {
  it.each([
    ['the current id, listed or not', 'gone', [batch('b2', 'IN_PROGRESS')], 'gone'],
    ['the first active batch', null, [batch('b3'), batch('b2', 'QUEUED'), batch('b1', 'IN_PROGRESS')], 'b2'],
    ['the newest batch when none is active', null, [batch('b3', 'PARTIAL'), batch('b2', 'FAILED')], 'b3'],
    ['none for an empty list', null, [], null],
  ])('chooses %s', (_case, current, list, id) => {
    expect(batchToSelect(current, list)).toBe(id);
  });
});

describe('loadBatches', () => {
  it('selects the first active batch and loads its jobs', async () => {
    await store.getState().loadBatches();
    expect(store.getState()).toMatchObject({ selectedBatchId: 'b2', isLoading: false, isLoadingJobs: false, error: null });
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j2']);
  });

  it('keeps a selected batch that was cleared meanwhile and lists no jobs for it', async () => {
    await store.getState().selectBatch('b9');
    await store.getState().loadBatches();
    expect(store.getState().selectedBatchId).toBe('b9');
    expect(store.getState().selectedJobs).toEqual([]);
  });

  it('keeps the error text of a failed listing', async () => {
    shell.handle('get_transfer_batches', () => Promise.reject('runtime error: db'));
    await store.getState().loadBatches();
    expect(store.getState()).toMatchObject({ isLoading: false, error: 'IpcError: get_transfer_batches: runtime error: db' });
    expect(shell.logs.at(-1)?.message).toBe(
      'Eroare la încărcarea loturilor de transfer: IpcError: get_transfer_batches: runtime error: db',
    );
  });
});

describe('progress and change events', () => {
  it('fetches a batch started in another window once, on its first progress', async () => {
    await store.getState().loadBatches();
    const listings = () => shell.callsOf('get_transfer_batches').length;
    const before = listings();

    store.getState().onProgress(progress('b3'));
    expect(listings()).toBe(before);

    shell.handle('get_transfer_batches', () => Promise.reject('runtime error: busy'));
    store.getState().onProgress(progress('elsewhere'));
    await settle();
    store.getState().onProgress(progress('elsewhere'));
    store.getState().onProgress(progress('elsewhere'));
    await settle();
    // Fetched once although that fetch failed.
    expect(listings()).toBe(before + 1);
    expect(store.getState().activeProgress?.batchId).toBe('elsewhere');
    expect(store.getState().error).toBeNull();
  });

  it('clears the live progress only when the batch that ended is the one shown', async () => {
    batches = [batch('b2', 'IN_PROGRESS'), batch('b1', 'COMPLETED')];
    store.getState().onProgress(progress('b2'));
    await store.getState().onBatchChanged('b1');
    expect(store.getState().activeProgress?.batchId).toBe('b2');

    batches = [batch('b2', 'COMPLETED'), batch('b1', 'COMPLETED')];
    await store.getState().onBatchChanged('b2');
    expect(store.getState().activeProgress).toBeNull();
    expect(store.getState().batches).toBe(batches);
  });

  it('selects a batch first seen once it ended, so its files are listed', async () => {
    batches = [];
    await store.getState().loadBatches();
    expect(store.getState().selectedBatchId).toBeNull();

    batches = [batch('b1', 'COMPLETED')];
    await store.getState().onBatchChanged('b1');
    expect(store.getState().selectedBatchId).toBe('b1');
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j1']);

    // A selection made meanwhile stays, and a change of another batch lists none of its jobs.
    batches = [batch('b2', 'COMPLETED'), batch('b1', 'COMPLETED')];
    await store.getState().onBatchChanged('b2');
    expect(store.getState().selectedBatchId).toBe('b1');
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j1']);
  });

  it('asks again only for the job an event names and keeps the objects of the others', async () => {
    jobs.set('b1', [job('j1', 'b1'), job('j2', 'b1')]);
    await store.getState().selectBatch('b1');
    const [first, second] = store.getState().selectedJobs;
    jobs.set('b1', [job('j1', 'b1'), { ...job('j2', 'b1'), status: 'COPYING' }]);
    await store.getState().onJobChanged('j2');
    expect(shell.callsOf('get_transfer_jobs').at(-1)?.args).toEqual({ batchId: 'b1', jobIds: ['j2'] });
    const [j1, j2] = store.getState().selectedJobs;
    expect(j1).toBe(first);
    expect(j2).not.toBe(second);
    expect(j2.status).toBe('COPYING');

    // An answer that changes nothing keeps the list itself, so nothing re-renders.
    const list = store.getState().selectedJobs;
    await store.getState().onJobChanged('j1');
    await store.getState().selectBatch('b1');
    expect(store.getState().selectedJobs).toBe(list);
  });

  it('lists the whole batch when a named job is missing from the selection, and not for a job of another batch', async () => {
    await store.getState().selectBatch('b1');
    const calls = () => shell.callsOf('get_transfer_jobs').map((c) => c.args);
    const before = calls().length;

    await store.getState().onJobChanged('j3');
    expect(calls().slice(before)).toEqual([{ batchId: 'b1', jobIds: ['j3'] }]);
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j1']);

    jobs.set('b1', [job('j1', 'b1'), job('j5', 'b1')]);
    await store.getState().onJobChanged('j5');
    expect(calls().slice(before + 1)).toEqual([
      { batchId: 'b1', jobIds: ['j5'] },
      { batchId: 'b1', jobIds: null },
    ]);
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j1', 'j5']);
  });

  it('folds the events that arrive during a listing into one more listing of the jobs they named', async () => {
    jobs.set('b1', [job('j1', 'b1'), job('j2', 'b1'), job('j4', 'b1')]);
    await store.getState().selectBatch('b1');
    const pending = holdJobListings();
    const first = store.getState().onJobChanged('j1');
    const later = ['j2', 'j4', 'j2', 'j1'].map((id) => store.getState().onJobChanged(id));
    expect(pending).toHaveLength(1);
    pending[0].resolve([{ ...job('j1', 'b1'), status: 'COPYING' }]);
    await settle();
    expect(pending).toHaveLength(2);
    expect(shell.callsOf('get_transfer_jobs').at(-1)?.args).toEqual({ batchId: 'b1', jobIds: ['j2', 'j4', 'j1'] });
    pending[1].resolve(['j1', 'j2', 'j4'].map((id) => ({ ...job(id, 'b1'), status: 'COMPLETED' as const })));
    await Promise.all([first, ...later]);
    expect(pending).toHaveLength(2);
    expect(store.getState().selectedJobs.map((j) => j.status)).toEqual(['COMPLETED', 'COMPLETED', 'COMPLETED']);
  });

  it('applies only the latest job listing and lowers the loading flag when its own listing ends', async () => {
    const pending = holdJobListings();
    // A job event during the selection's listing waits for it, then asks for the job.
    const select = store.getState().selectBatch('b1');
    const changed = store.getState().onJobChanged('j1');
    expect(store.getState().isLoadingJobs).toBe(true);
    expect(pending).toHaveLength(1);
    pending[0].resolve([job('j1', 'b1')]);
    await select;
    expect(store.getState().isLoadingJobs).toBe(false);
    await settle();
    pending[1].resolve([{ ...job('j1', 'b1'), status: 'VERIFYING' }]);
    await changed;
    expect(store.getState().selectedJobs[0].status).toBe('VERIFYING');

    // A job answer that a later selection overtook changes nothing.
    const stale = store.getState().onJobChanged('j1');
    await settle();
    const reselect = store.getState().selectBatch('b3');
    pending[2].resolve([{ ...job('j1', 'b1'), status: 'FAILED' }]);
    await stale;
    pending[3].resolve([job('j3', 'b3')]);
    await reselect;
    expect(store.getState().selectedJobs.map((j) => [j.id, j.status])).toEqual([['j3', 'QUEUED']]);

    // A late failure changes no field either.
    const late = store.getState().selectBatch('b2');
    const fresh = store.getState().selectBatch('b3');
    pending[5].resolve([job('j3', 'b3')]);
    await fresh;
    pending[4].reject('runtime error: late');
    await late;
    expect(store.getState()).toMatchObject({ selectedBatchId: 'b3', error: null, isLoadingJobs: false });
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j3']);
  });

  it('shows no rows of the batch selected before while another one is listed, and keeps them for a reload', async () => {
    await store.getState().selectBatch('b1');
    const listing = deferred<TransferJob[]>();
    shell.handle('get_transfer_jobs', () => listing.promise);
    const select = store.getState().selectBatch('b2');
    expect(store.getState()).toMatchObject({ selectedBatchId: 'b2', selectedJobs: [] });
    listing.resolve([job('j2', 'b2')]);
    await select;

    const again = deferred<TransferJob[]>();
    shell.handle('get_transfer_jobs', () => again.promise);
    const reload = store.getState().selectBatch('b2');
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j2']);
    again.resolve([job('j2', 'b2')]);
    await reload;
  });

  it('only logs a failure inside an event handler', async () => {
    await store.getState().selectBatch('b1');
    shell.handle('get_transfer_jobs', () => Promise.reject('x'));
    shell.handle('get_transfer_batches', () => Promise.reject('y'));
    await store.getState().onJobChanged('j1');
    await store.getState().onBatchChanged('b1');
    expect(store.getState().error).toBeNull();
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j1']);
    expect(shell.logs.map((l) => l.message)).toEqual([
      'Eroare actualizare joburi după event: IpcError: get_transfer_jobs: x',
      'Eroare sincronizare lot b1: IpcError: get_transfer_batches: y',
    ]);
  });
});

describe('actions', () => {
  it('starts a batch, then lists and selects it', async () => {
    shell.handle('start_transfer', () => 'b4');
    batches = [batch('b4', 'IN_PROGRESS'), ...batches];
    jobs.set('b4', [job('j4', 'b4')]);
    await expect(store.getState().startBatch({ sourcePaths: ['/a'] })).resolves.toBe('b4');
    expect(store.getState().selectedBatchId).toBe('b4');
    expect(store.getState().selectedJobs.map((j) => j.id)).toEqual(['j4']);
  });

  it('raises a failed start to the caller and keeps its text', async () => {
    shell.handle('start_transfer', () => Promise.reject('runtime error: Niciun fișier specificat'));
    await expect(store.getState().startBatch({ sourcePaths: [] })).rejects.toThrow(
      'start_transfer: runtime error: Niciun fișier specificat',
    );
    expect(store.getState().error).toBe('IpcError: start_transfer: runtime error: Niciun fișier specificat');
  });

  it.each([
    ['cancelBatch', 'cancel_transfer', 'Eroare la anularea transferului b1: '],
    ['pauseBatch', 'pause_transfer', 'Eroare la punerea pe pauză a transferului b1: '],
    ['resumeBatch', 'resume_transfer', 'Eroare la reluarea transferului b1: '],
  ] as const)('%s answers the command and false on failure', async (action, command, logText) => {
    shell.handle(command, () => true);
    await expect(store.getState()[action]('b1')).resolves.toBe(true);
    shell.handle(command, () => Promise.reject('gone'));
    await expect(store.getState()[action]('b1')).resolves.toBe(false);
    expect(store.getState().error).toBe(`IpcError: ${command}: gone`);
    expect(shell.logs.at(-1)?.message).toBe(`${logText}IpcError: ${command}: gone`);
  });

  it('pauses one file and reloads the jobs', async () => {
    await store.getState().selectBatch('b1');
    shell.handle('set_transfer_job_paused', () => true);
    await expect(store.getState().setJobPaused('b1', 'j1', true)).resolves.toBe(true);
    expect(shell.callsOf('set_transfer_job_paused')[0].args).toEqual({ batchId: 'b1', jobId: 'j1', paused: true });
    expect(shell.callsOf('get_transfer_jobs')).toHaveLength(2);
  });

  it('clears the history and keeps a stale job listing from bringing it back', async () => {
    await store.getState().loadBatches();
    store.getState().onProgress(progress('b2'));
    const answer = deferred<TransferJob[]>();
    shell.handle('get_transfer_jobs', () => answer.promise);
    const changed = store.getState().onJobChanged('j2');
    shell.handle('clear_all_transfers', () => {
      batches = [];
      return null;
    });
    await store.getState().clearHistory();
    answer.resolve([job('j2', 'b2')]);
    await changed;
    expect(store.getState()).toMatchObject({ batches: [], selectedJobs: [], selectedBatchId: null, activeProgress: null });
  });

  it('keeps a batch that still runs, with its jobs and progress, after clearing the rest', async () => {
    batches = [batch('b3'), batch('b2', 'IN_PROGRESS'), batch('b1')];
    await store.getState().loadBatches();
    await store.getState().selectBatch('b3');
    store.getState().onProgress(progress('b2'));
    // the native side keeps the rows of the batches that run
    shell.handle('clear_all_transfers', () => {
      batches = batches.filter((b) => b.status === 'IN_PROGRESS');
      return null;
    });
    await store.getState().clearHistory();
    expect(store.getState()).toMatchObject({ batches: [batch('b2', 'IN_PROGRESS')], selectedBatchId: 'b2', selectedJobs: [job('j2', 'b2')] });
    expect(store.getState().activeProgress?.batchId).toBe('b2');

    // a record of a batch that went is dropped
    store.getState().onProgress(progress('b3'));
    batches = [];
    await store.getState().clearHistory();
    expect(store.getState()).toMatchObject({ batches: [], selectedBatchId: null, selectedJobs: [], activeProgress: null });
  });
});

describe('keeping unchanged jobs', () => {
  const a = job('a', 'b');
  const b = job('b', 'b');
  const c = job('c', 'b');
  const copy = (j: TransferJob, over: Partial<TransferJob> = {}) => ({ ...j, ...over });

  it.each([
    ['the same listing keeps the list', [a, b, c], [copy(a), copy(b), copy(c)], 'previous', [a, b, c]],
    ['one changed job is the only new object', [a, b, c], [copy(a), copy(b, { status: 'COPYING' }), copy(c)], 'new', [a, 'new', c]],
    ['a new order is kept, with the old objects', [a, b, c], [copy(c), copy(a), copy(b)], 'new', [c, a, b]],
    ['a shorter listing drops the missing job', [a, b, c], [copy(a), copy(c)], 'new', [a, c]],
    ['an added job is taken as it came', [a], [copy(a), copy(b)], 'new', [a, 'new']],
  ] as const)('%s', (_case, previous, next, list, objects) => {
    const earlier = [...previous];
    const merged = keepUnchangedJobs(earlier, [...next]);
    if (list === 'previous') expect(merged).toBe(earlier);
    else expect(merged).not.toBe(earlier);
    objects.forEach((expected, i) => {
      if (expected === 'new') expect(merged[i]).toBe(next[i]);
      else expect(merged[i]).toBe(expected);
    });
    expect(merged).toHaveLength(objects.length);
  });

  it('patches changed jobs in place and asks for a whole listing when one is unknown', () => {
    const jobs = [a, b, c];
    expect(patchJobs(jobs, [copy(b)])).toBe(jobs);
    const patched = patchJobs(jobs, [copy(c, { status: 'FAILED' })]);
    expect(patched?.slice(0, 2)).toEqual([a, b]);
    expect(patched?.[0]).toBe(a);
    expect(patched?.[2].status).toBe('FAILED');
    expect(jobs[2]).toBe(c);
    expect(patchJobs(jobs, [copy(a), job('z', 'b')])).toBeNull();
  });
});
