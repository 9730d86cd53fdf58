// The requests that send the failed files of a batch again (and those a crash cut off), each only
// to the destinations where it did not succeed: a copy that succeeded is never made a second time
// (on Drive it would be a duplicate).
import type { CloudDestinationRequest, CreateTransferRequest, TransferBatch, TransferJob } from '../shared/types';
import { parentPath } from './figures';

export const RETRY_SUFFIX = ' (Reîncercare)';

/**
 * Whether a retry sends the job again: it failed, or a crash cut it off (only the clean-up at the
 * next start writes CANCELLED; a cancel by the user ends its jobs FAILED), so the batch can be
 * finished.
 */
export function needsRetry(job: TransferJob): boolean {
  return job.status === 'FAILED' || job.status === 'CANCELLED';
}

/**
 * Whether "Reîncearcă erorile" is offered: a job to send again whose source a copy can read.
 * Download sources are remote paths ("gdrive:/..."), which a copy batch always refuses.
 */
export function canRetry(jobs: TransferJob[]): boolean {
  return jobs.some((j) => needsRetry(j) && j.sourcePath.startsWith('/'));
}

/** One destination of a job: a local folder or a Drive folder, with the key that tells it apart. */
type Destination =
  | { key: string; folder: string }
  | { key: string; cloud: CloudDestinationRequest };

function destinationOf(job: TransferJob): Destination | null {
  if (job.cloudInstanceId && job.cloudFolderId) {
    // A NUL never occurs in an id or a path, so the parts cannot run into each other.
    return {
      key: `cloud\u0000${job.cloudInstanceId}\u0000${job.cloudFolderId}`,
      cloud: { instanceId: job.cloudInstanceId, folderId: job.cloudFolderId, displayPath: parentPath(job.destinationPath) },
    };
  }
  if (job.destinationType === 'cloud' || job.cloudFolderId) return null;
  const folder = parentPath(job.destinationPath);
  return { key: `local\u0000${folder}`, folder };
}

/**
 * The retry requests of batch `batch`, none when none of its listed jobs needs one. Sources that
 * failed at the same destinations share one request; the requests come in the order of their
 * first failed job, each with its sources and destinations in job order.
 */
export function retryRequests(
  batch: TransferBatch,
  selectedBatchId: string | null,
  selectedJobs: TransferJob[],
): CreateTransferRequest[] {
  const jobs = selectedBatchId === batch.id ? selectedJobs : [];
  const failedAt = new Map<string, Destination[]>();
  for (const job of jobs) {
    if (!needsRetry(job)) continue;
    const destinations = failedAt.get(job.sourcePath) ?? [];
    failedAt.set(job.sourcePath, destinations);
    const destination = destinationOf(job);
    if (destination && !destinations.some((d) => d.key === destination.key)) destinations.push(destination);
  }

  const groups = new Map<string, { sourcePaths: string[]; destinations: Destination[] }>();
  for (const [source, destinations] of failedAt) {
    const key = destinations
      .map((d) => d.key)
      .sort()
      .join('\u0001');
    const group = groups.get(key) ?? { sourcePaths: [], destinations };
    groups.set(key, group);
    group.sourcePaths.push(source);
  }

  // A failed job without a whole destination (a cloud job missing its folder) has nowhere to go.
  return [...groups.values()].filter(({ destinations }) => destinations.length > 0).map(({ sourcePaths, destinations }) => {
    const request: CreateTransferRequest = {
      name: batch.name + RETRY_SUFFIX,
      sourcePaths,
      destinationDirectories: destinations.flatMap((d) => ('folder' in d ? [d.folder] : [])),
      cloudDestinations: destinations.flatMap((d) => ('cloud' in d ? [d.cloud] : [])),
      hashAlgorithm: 'XXH64',
    };
    if (batch.sourceVolume !== null) request.sourceVolume = batch.sourceVolume;
    return request;
  });
}
