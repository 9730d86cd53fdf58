// The request that sends the failed files of a batch again to every destination of the batch.
import type { CloudDestinationRequest, CreateTransferRequest, TransferBatch, TransferJob } from '../shared/types';
import { parentPath } from './figures';

export const RETRY_SUFFIX = ' (Reîncercare)';

/**
 * Whether "Reîncearcă erorile" is offered: a failed job whose source a copy can read again.
 * Download sources are remote paths ("gdrive:/..."), which a copy batch always refuses.
 */
export function canRetry(jobs: TransferJob[]): boolean {
  return jobs.some((j) => j.status === 'FAILED' && j.sourcePath.startsWith('/'));
}

function distinct<T>(items: T[], key: (item: T) => string): T[] {
  const seen = new Set<string>();
  return items.filter((item) => {
    const k = key(item);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

/** The retry request of batch `batch`, or null when none of its listed jobs failed. */
export function retryRequest(
  batch: TransferBatch,
  selectedBatchId: string | null,
  selectedJobs: TransferJob[],
): CreateTransferRequest | null {
  const jobs = selectedBatchId === batch.id ? selectedJobs : [];
  const sourcePaths = distinct(
    jobs.filter((j) => j.status === 'FAILED'),
    (j) => j.sourcePath,
  ).map((j) => j.sourcePath);
  if (sourcePaths.length === 0) return null;

  const destinationDirectories = distinct(
    jobs.filter((j) => j.destinationType !== 'cloud' && !j.cloudFolderId).map((j) => parentPath(j.destinationPath)),
    (folder) => folder,
  );
  const cloudDestinations: CloudDestinationRequest[] = distinct(
    jobs.filter((j) => j.cloudInstanceId && j.cloudFolderId),
    // A NUL never occurs in an id, so the two parts cannot run into each other.
    (j) => `${j.cloudInstanceId}\u0000${j.cloudFolderId}`,
  ).map((j) => ({ instanceId: j.cloudInstanceId!, folderId: j.cloudFolderId!, displayPath: parentPath(j.destinationPath) }));

  const request: CreateTransferRequest = {
    name: batch.name + RETRY_SUFFIX,
    sourcePaths,
    destinationDirectories,
    cloudDestinations,
    hashAlgorithm: 'XXH64',
  };
  if (batch.sourceVolume !== null) request.sourceVolume = batch.sourceVolume;
  return request;
}
