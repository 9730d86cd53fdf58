import { beforeEach, describe, expect, it } from 'vitest';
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
  shell.handle('get_transfer_jobs', (args) => jobs.get(String(args?.batchId)) ?? []);
});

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

  it('reloads the jobs of the selected batch whatever job the event named', async () => {
    await store.getState().selectBatch('b1');
    jobs.set('b1', [{ ...job('j1', 'b1'), status: 'COPYING' }]);
    await store.getState().onJobChanged('some-other-job');
    expect(store.getState().selectedJobs[0].status).toBe('COPYING');
    expect(shell.callsOf('get_transfer_jobs').at(-1)?.args).toEqual({ batchId: 'b1' });
  });

  it('applies only the latest job listing and lowers the loading flag when its own listing ends', async () => {
    const pending: Deferred<TransferJob[]>[] = [];
    shell.handle('get_transfer_jobs', () => {
      const d = deferred<TransferJob[]>();
      pending.push(d);
      return d.promise;
    });
    const select = store.getState().selectBatch('b1');
    const changed = store.getState().onJobChanged('j1');
    expect(store.getState().isLoadingJobs).toBe(true);

    pending[1].resolve([{ ...job('j1', 'b1'), status: 'VERIFYING' }]);
    await changed;
    expect(store.getState().isLoadingJobs).toBe(true);
    pending[0].resolve([job('j1', 'b1')]);
    await select;
    expect(store.getState().selectedJobs[0].status).toBe('VERIFYING');
    expect(store.getState().isLoadingJobs).toBe(false);

    // A late failure changes no field either.
    const stale = store.getState().selectBatch('b2');
    const fresh = store.getState().selectBatch('b3');
    pending[3].resolve([job('j3', 'b3')]);
    await fresh;
    pending[2].reject('runtime error: late');
    await stale;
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
    shell.handle('clear_all_transfers', () => null);
    await store.getState().clearHistory();
    answer.resolve([job('j2', 'b2')]);
    await changed;
    expect(store.getState()).toMatchObject({ batches: [], selectedJobs: [], selectedBatchId: null, activeProgress: null });
  });
});
