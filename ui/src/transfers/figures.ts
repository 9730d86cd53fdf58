// What the transfers window derives from the store: which batch the active tab shows and the
// figures of its progress.
import { isActiveBatch } from '../shared/stores/transferStore';
import type { TransferBatch, TransferJob, TransferProgress } from '../shared/types';

export function activeBatches(batches: TransferBatch[]): TransferBatch[] {
  return batches.filter(isActiveBatch);
}

/** The batch of the active tab: the newest active one (the store keeps batches newest first). */
export function shownBatch(batches: TransferBatch[]): TransferBatch | null {
  return batches.find(isActiveBatch) ?? null;
}

/**
 * Whether a tab may say that it has nothing to list: not before the first listing of the batches
 * has answered, and not while a batch that an event named is still on its way to the list. Until
 * then the tab shows no text at all, rather than an empty list that may be untrue.
 */
export function mayShowEmptyList(state: { batchesListed: boolean; awaitingBatch: boolean }): boolean {
  return state.batchesListed && !state.awaitingBatch;
}

// The stages the program reports when the file being copied stops: paused, or waiting for its
// card or connection to come back. Their record's speed is the last one measured, no longer true.
const HELD_STAGES: Record<string, HeldState> = { 'În pauză': 'paused', 'Aștept conexiunea…': 'waiting' };

export type HeldState = 'paused' | 'waiting';

/** Whether the record says that its file stands still, and why; null while it moves. */
export function heldState(progress: TransferProgress | null): HeldState | null {
  return progress ? (HELD_STAGES[progress.stage] ?? null) : null;
}

export type PillState = 'running' | HeldState;

/** What the header's pill says of the shown batch: it runs only while neither it nor its file is held. */
export function pillState(batch: TransferBatch, progress: TransferProgress | null): PillState {
  if (batch.status === 'PAUSED') return 'paused';
  return (progress && progress.batchId === batch.id ? heldState(progress) : null) ?? 'running';
}

/**
 * How long a speed stays true without the batch's bytes growing. A stalled read or an upload that
 * Drive stops answering sends no record at all, and the job may take a minute to say that it
 * waits. A slow card reports its pieces seconds apart, so the wait is judged against the pace of
 * the reports themselves: a batch is stalled once twice the time its last piece took at its
 * reported speed has passed without another, and never sooner than this.
 */
export const SPEED_STALE_MS = 5000;
const STALL_PACES = 2;
// However slow the reports came, a copy that stands still for this long has no speed to show.
const LONGEST_STALE_MS = 60_000;

/**
 * The moment the record's speed stops being true: from when its batch's bytes last grew (`movedAt`)
 * and how long that piece took at the speed reported (`paceMs`).
 */
export function speedExpiry(movedAt: number | null, paceMs: number | null = null): number | null {
  if (movedAt === null) return null;
  const wait = Math.min(LONGEST_STALE_MS, Math.max(SPEED_STALE_MS, STALL_PACES * (paceMs ?? 0)));
  return movedAt + wait;
}

export interface BatchFigures {
  doneBytes: number;
  totalBytes: number;
  filesDone: number;
  percent: number;
  /** 0 while the batch is paused, its file is held or nothing moved lately: the last record's speed is no longer true. */
  speed: number;
  /** Seconds; 0 when the speed is unknown, or while nothing moves. */
  estimate: number;
  /** Nothing moves: the batch is paused, its file is paused or waits for its device, or no byte moved lately. */
  stalled: boolean;
  /** The progress record, when it is this batch's. */
  progress: TransferProgress | null;
}

/**
 * The figures of one batch, from its own progress record when held, else from its jobs and row.
 * `moving`: whether the record's batch moved bytes lately (see `SPEED_STALE_MS`).
 */
export function batchFigures(batch: TransferBatch, progress: TransferProgress | null, jobs: TransferJob[], moving: boolean): BatchFigures {
  const p = progress && progress.batchId === batch.id ? progress : null;
  const doneBytes = p ? p.bytesTransferredInBatch : jobs.reduce((sum, j) => sum + j.bytesTransferred, 0);
  const totalBytes = p && p.totalBatchBytes > 0 ? p.totalBatchBytes : batch.totalBytes;
  const filesDone = p ? p.completedFiles : jobs.filter((j) => j.status === 'COMPLETED').length;
  const percent = totalBytes > 0 ? Math.min(100, Math.round((doneBytes / totalBytes) * 100)) : 0;
  const stalled = batch.status === 'PAUSED' || heldState(p) !== null || (p !== null && !moving);
  const speed = p && !stalled ? p.speedBytesPerSec : 0;
  const remaining = Math.max(0, totalBytes - doneBytes);
  const estimate = speed > 0 ? remaining / speed : 0;
  return { doneBytes, totalBytes, filesDone, percent, speed, estimate, stalled, progress: p };
}

/** The speed the header shows: the last record's, while its batch is listed and not paused, and its bytes move. */
export function headerSpeed(batches: TransferBatch[], progress: TransferProgress | null, moving: boolean): number {
  if (!progress || !moving || !(progress.speedBytesPerSec > 0) || heldState(progress) !== null) return 0;
  const batch = batches.find((b) => b.id === progress.batchId);
  return batch && batch.status !== 'PAUSED' ? progress.speedBytesPerSec : 0;
}

/** The jobs the active tab lists: the store's selection only while it is the shown batch. */
export function shownJobs(shown: TransferBatch | null, selectedBatchId: string | null, selectedJobs: TransferJob[]): TransferJob[] {
  return shown && selectedBatchId === shown.id ? selectedJobs : [];
}

// The folders that hold local files whatever the system: the macOS volumes and homes, and the
// folder under which this system mounts volumes by default.
const LOCAL_PREFIXES = ['/Volumes/', '/Users/', '/media/'];

/**
 * A path outside every local folder: the place a cloud explorer would show. `localRoots` are the
 * local folders this machine adds (the home folder, the volumes root). Download sources
 * ("gdrive:/..."), which do not begin with "/", never qualify.
 */
export function isCloudLookingPath(path: string, localRoots: readonly string[] = []): boolean {
  if (!path.startsWith('/') || LOCAL_PREFIXES.some((prefix) => path.startsWith(prefix))) return false;
  return !localRoots.some((root) => {
    const folder = root.replace(/\/+$/, '');
    return folder !== '' && (path === folder || path.startsWith(`${folder}/`));
  });
}

/** The path without its last "/"-separated component. */
export function parentPath(path: string): string {
  const cut = path.lastIndexOf('/');
  return cut < 0 ? '' : path.slice(0, cut);
}
