import type { TransferJob } from '../types';

function sameRecord(a: TransferJob, b: TransferJob): boolean {
  if (a === b) return true;
  const keys = Object.keys(b) as (keyof TransferJob)[];
  if (Object.keys(a).length !== keys.length) return false;
  for (const key of keys) if (a[key] !== b[key]) return false;
  return true;
}

/**
 * A fresh job listing with every job that did not change replaced by its earlier object, and the
 * earlier list itself when nothing changed: a listing of thousands of jobs in which a few moved
 * then re-renders only the rows of those few.
 */
export function keepUnchangedJobs(previous: TransferJob[], next: TransferJob[]): TransferJob[] {
  if (previous.length === 0) return next;
  let byId: Map<string, TransferJob> | null = null;
  let changed = previous.length !== next.length;
  const merged = next.map((job, i) => {
    // Listings keep their order, so the job at the same place is nearly always the same job.
    let earlier: TransferJob | undefined = previous[i];
    if (earlier?.id !== job.id) {
      changed = true;
      byId ??= new Map(previous.map((p) => [p.id, p]));
      earlier = byId.get(job.id);
    }
    if (earlier && sameRecord(earlier, job)) return earlier;
    changed = true;
    return job;
  });
  return changed ? merged : previous;
}

/**
 * `jobs` with the `changed` records put in place of the jobs of the same id (unchanged ones keep
 * their objects); null when a changed job is not in `jobs`, which then needs listing afresh.
 */
export function patchJobs(jobs: TransferJob[], changed: TransferJob[]): TransferJob[] | null {
  if (changed.length === 0) return jobs;
  const at = positions(jobs);
  let patched: TransferJob[] | null = null;
  for (const job of changed) {
    const i = at.get(job.id);
    if (i === undefined) return null;
    if (sameRecord(jobs[i], job)) continue;
    patched ??= [...jobs];
    patched[i] = job;
  }
  if (patched) places.set(patched, at);
  return patched ?? jobs;
}

// Where each job stands in a list; a patched list keeps the places of the one it came from, so
// a stream of small patches builds the index once.
const places = new WeakMap<TransferJob[], Map<string, number>>();

function positions(jobs: TransferJob[]): Map<string, number> {
  let at = places.get(jobs);
  if (!at) {
    at = new Map(jobs.map((job, i) => [job.id, i]));
    places.set(jobs, at);
  }
  return at;
}
