import { create } from 'zustand';
import { commands, errorText } from '../ipc';
import { uiLog } from '../log';
import { keepUnchangedJobs, patchJobs } from './sameJobs';
import type { BatchStatus, CreateTransferRequest, TransferBatch, TransferJob, TransferProgress } from '../types';

export interface TransferState {
  batches: TransferBatch[];
  selectedBatchId: string | null;
  selectedJobs: TransferJob[];
  activeProgress: TransferProgress | null;
  /** When the bytes of the batch of `activeProgress` last grew (ms since the epoch), or null. */
  progressMovedAt: number | null;
  /** How long (ms) that batch's last piece of bytes took at the speed it reports, or null while unknown. */
  progressPace: number | null;
  /** The batches whose cancel the program has heard: they stop, and their events are still to come. */
  cancelHeardIds: ReadonlySet<string>;
  isLoading: boolean;
  isLoadingJobs: boolean;
  /** Whether a listing of the batches has answered yet: until then nothing is known to run or not. */
  batchesListed: boolean;
  /** Whether a batch that an event named, and the list lacks, is being fetched. */
  awaitingBatch: boolean;
  error: string | null;

  loadBatches(): Promise<void>;
  selectBatch(id: string | null): Promise<void>;
  startBatch(request: CreateTransferRequest): Promise<string>;
  cancelBatch(id: string): Promise<boolean>;
  pauseBatch(id: string): Promise<boolean>;
  resumeBatch(id: string): Promise<boolean>;
  setJobPaused(batchId: string, jobId: string, paused: boolean): Promise<boolean>;
  onProgress(progress: TransferProgress): void;
  onJobChanged(jobId: string): Promise<void>;
  onBatchChanged(id: string): Promise<void>;
  clearHistory(): Promise<void>;
}

const ACTIVE: ReadonlySet<BatchStatus> = new Set(['IN_PROGRESS', 'QUEUED', 'PAUSED']);

export function isActiveBatch(batch: Pick<TransferBatch, 'status'>): boolean {
  return ACTIVE.has(batch.status);
}

/** The batch to select after a listing: the current one (listed or not), else the first active, else the newest. */
export function batchToSelect(current: string | null, batches: TransferBatch[]): string | null {
  if (current) return current;
  return (batches.find(isActiveBatch) ?? batches[0])?.id ?? null;
}

export function createTransferStore() {
  // Job listings of selectBatch and onJobChanged share one counter: only the latest applies.
  // `jobsLoadingSeq` is the latest listing that raised isLoadingJobs; its end lowers it.
  let jobsSeq = 0;
  let jobsLoadingSeq = 0;
  // Batches fetched because of a progress event, so each is fetched that way once.
  const reloadedIds = new Set<string>();
  // Jobs named by `transfer-job-changed` and not yet asked for again. They are asked for together,
  // one listing under way at a time, and only after the whole listing under way (if any) applied:
  // a batch of thousands of files then costs the page a few small listings, not thousands of
  // whole ones.
  const namedJobIds = new Set<string>();
  let namedRefresh: Promise<void> | null = null;
  let wholeListing: Promise<unknown> | null = null;
  // Fetches under way of batches that events named before the list held them.
  let awaitedFetches = 0;
  // Each batch's bytes in its last record, and when they last grew: a record is also sent for a
  // stage change, and its speed is the one measured before, so only growth tells that bytes move.
  const growth = new Map<string, { bytes: number; at: number; pace: number | null }>();

  return create<TransferState>()((set, get) => {
    // Unchanged jobs keep their objects (and an unchanged listing its list), so the views
    // re-render only what moved.
    const applyJobs = (jobs: TransferJob[]) => {
      const selectedJobs = keepUnchangedJobs(get().selectedJobs, jobs);
      if (selectedJobs !== get().selectedJobs) set({ selectedJobs });
    };

    // A whole listing of the batch's jobs, as every job listing: applied only while the latest.
    const listJobs = (batchId: string) => {
      const listing = commands.getTransferJobs(batchId);
      wholeListing = listing;
      const forget = () => {
        if (wholeListing === listing) wholeListing = null;
      };
      listing.then(forget, forget);
      return listing;
    };

    // One round: the jobs named so far, patched into the selection; a named job that the
    // selection lacks makes it a whole listing.
    const refreshNamedOnce = async () => {
      if (wholeListing) {
        await wholeListing.catch(() => undefined);
        return;
      }
      const batchId = get().selectedBatchId;
      const ids = [...namedJobIds];
      namedJobIds.clear();
      if (!batchId) return;
      const seq = jobsSeq;
      const changed = await commands.getTransferJobs(batchId, ids);
      if (get().selectedBatchId !== batchId) return;
      if (seq !== jobsSeq) {
        // A whole listing started meanwhile: ask again once it has applied.
        for (const id of ids) namedJobIds.add(id);
        return;
      }
      const patched = patchJobs(get().selectedJobs, changed);
      if (patched === null) {
        const listSeq = ++jobsSeq;
        const jobs = await listJobs(batchId);
        if (listSeq === jobsSeq) applyJobs(jobs);
      } else if (patched !== get().selectedJobs) set({ selectedJobs: patched });
    };

    // Every await yields, so `namedRefresh` is set before this can clear it.
    const refreshNamedJobs = async () => {
      do {
        try {
          await refreshNamedOnce();
        } catch (error) {
          uiLog.error(`Eroare actualizare joburi după event: ${errorText(error)}`);
        }
      } while (namedJobIds.size > 0);
      namedRefresh = null;
    };

    // Pause and resume: the command, then the batch's row again; a failure answers false.
    const controlBatch = async (id: string, command: () => Promise<boolean>, failure: string) => {
      try {
        const ok = await command();
        await get().onBatchChanged(id);
        return ok;
      } catch (error) {
        const text = errorText(error);
        uiLog.error(`${failure}: ${text}`);
        set({ error: text });
        return false;
      }
    };

    return {
      batches: [],
      selectedBatchId: null,
      selectedJobs: [],
      activeProgress: null,
      progressMovedAt: null,
      progressPace: null,
      cancelHeardIds: new Set<string>(),
      isLoading: false,
      isLoadingJobs: false,
      batchesListed: false,
      awaitingBatch: false,
      error: null,

      async loadBatches() {
        set({ isLoading: true, error: null });
        let id: string | null;
        try {
          const batches = await commands.getTransferBatches();
          id = batchToSelect(get().selectedBatchId, batches);
          set({ batches, isLoading: false, selectedBatchId: id, batchesListed: true });
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la încărcarea loturilor de transfer: ${text}`);
          set({ isLoading: false, error: text });
          return;
        }
        if (id) await get().selectBatch(id);
      },

      async selectBatch(id) {
        const seq = ++jobsSeq;
        // Until its own listing arrives, another batch shows none of the rows of the one before.
        const switched = id !== get().selectedBatchId;
        set({ selectedBatchId: id, error: null, ...(switched ? { selectedJobs: [] } : {}) });
        if (!id) {
          jobsLoadingSeq = seq;
          set({ selectedJobs: [], isLoadingJobs: false });
          return;
        }
        jobsLoadingSeq = seq;
        set({ isLoadingJobs: true });
        try {
          const jobs = await listJobs(id);
          if (seq === jobsSeq) applyJobs(jobs);
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la încărcarea joburilor pentru lotul ${id}: ${text}`);
          if (seq === jobsSeq) set({ error: text });
        } finally {
          if (seq === jobsLoadingSeq) set({ isLoadingJobs: false });
        }
      },

      async startBatch(request) {
        set({ error: null });
        try {
          const id = await commands.startTransfer(request);
          await get().loadBatches();
          await get().selectBatch(id);
          return id;
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la inițierea transferului: ${text}`);
          set({ error: text });
          throw error;
        }
      },

      async cancelBatch(id) {
        try {
          const ok = await commands.cancelTransfer(id);
          if (ok) set({ cancelHeardIds: new Set([...get().cancelHeardIds, id]) });
          await get().loadBatches();
          if (get().selectedBatchId === id) await get().selectBatch(id);
          return ok;
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la anularea transferului ${id}: ${text}`);
          set({ error: text });
          return false;
        }
      },

      pauseBatch: (id) =>
        controlBatch(id, () => commands.pauseTransfer(id), `Eroare la punerea pe pauză a transferului ${id}`),

      resumeBatch: (id) => controlBatch(id, () => commands.resumeTransfer(id), `Eroare la reluarea transferului ${id}`),

      async setJobPaused(batchId, jobId, paused) {
        try {
          const ok = await commands.setTransferJobPaused(batchId, jobId, paused);
          await get().onJobChanged(jobId);
          return ok;
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la pauză/reluare fișier ${jobId}: ${text}`);
          set({ error: text });
          return false;
        }
      },

      onProgress(progress) {
        const id = progress.batchId;
        const bytes = progress.bytesTransferredInBatch;
        const seen = growth.get(id);
        const grew = !seen || bytes > seen.bytes;
        const at = grew ? Date.now() : seen.at;
        // The page hears a batch from its start, so the first piece grew from nothing.
        const piece = bytes - (seen?.bytes ?? 0);
        const pace = !grew ? seen.pace : progress.speedBytesPerSec > 0 ? (piece / progress.speedBytesPerSec) * 1000 : null;
        growth.set(id, { bytes, at, pace });
        set({ activeProgress: progress, progressMovedAt: at, progressPace: pace });
        if (get().batches.some((b) => b.id === id) || reloadedIds.has(id)) return;
        reloadedIds.add(id);
        void get().onBatchChanged(id);
      },

      onJobChanged(jobId) {
        if (!get().selectedBatchId) return Promise.resolve();
        namedJobIds.add(jobId);
        namedRefresh ??= refreshNamedJobs();
        return namedRefresh;
      },

      async onBatchChanged(id) {
        let listed: boolean;
        let toSelect: string | null;
        // A batch the list lacks is most often one just started: until its row comes, the window
        // must not say that nothing runs.
        const awaited = !get().batches.some((b) => b.id === id);
        if (awaited && ++awaitedFetches === 1) set({ awaitingBatch: true });
        try {
          const batches = await commands.getTransferBatches();
          const batch = batches.find((b) => b.id === id);
          listed = batch !== undefined;
          const progress = get().activeProgress;
          if (batch && !isActiveBatch(batch) && progress?.batchId === id) set({ activeProgress: null });
          // A window that had nothing to select (opened before any batch, and the batch seen
          // only once it ended) selects as a fresh load would, so the history lists its files.
          toSelect = batchToSelect(get().selectedBatchId, batches);
          set({ batches, batchesListed: true });
        } catch (error) {
          uiLog.error(`Eroare sincronizare lot ${id}: ${errorText(error)}`);
          return;
        } finally {
          if (awaited && --awaitedFetches === 0) set({ awaitingBatch: false });
        }
        if (toSelect !== get().selectedBatchId || (listed && toSelect === id)) await get().selectBatch(toSelect);
      },

      async clearHistory() {
        try {
          await commands.clearAllTransfers();
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la ștergerea istoricului de transferuri: ${text}`);
          set({ error: text });
          return;
        }
        // A job listing still under way must not bring the cleared jobs back.
        jobsSeq++;
        // The batches still running keep their rows: listed again, they stay in the window with
        // their controls, and what went is dropped with its jobs and progress.
        let batches: TransferBatch[] = [];
        try {
          batches = await commands.getTransferBatches();
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la încărcarea loturilor de transfer: ${text}`);
          set({ error: text });
        }
        const listed = (id: string | null | undefined) => batches.some((b) => b.id === id);
        const { selectedBatchId, activeProgress } = get();
        const kept = listed(selectedBatchId) ? selectedBatchId : null;
        set({
          batches,
          activeProgress: listed(activeProgress?.batchId) ? activeProgress : null,
          ...(kept ? {} : { selectedBatchId: null, selectedJobs: [] }),
        });
        const id = batchToSelect(kept, batches);
        if (id) await get().selectBatch(id);
      },
    };
  });
}

export type TransferStore = ReturnType<typeof createTransferStore>;

export const useTransferStore = createTransferStore();
