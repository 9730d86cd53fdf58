// Texts of the per-file report dialog.
import { displayPath, formatBytes } from '../shared/format';
import type { JobStatus, TransferJob } from '../shared/types';

const orNA = (value: string | null | undefined): string => (value ? value : 'N/A');

/** The report that "Copiază raport" puts on the clipboard: eight lines, no final line feed. */
export function reportText(job: TransferJob): string {
  return [
    `Fișier: ${job.fileName}`,
    `Dimensiune: ${formatBytes(job.fileSize)} (${Math.trunc(job.fileSize)} bytes)`,
    `Stare: ${job.status}`,
    `Sursă: ${displayPath(job.sourcePath)}`,
    `Destinație: ${displayPath(job.destinationPath)}`,
    `Algoritm: ${orNA(job.hashAlgorithm)}`,
    `Checksum sursă: ${orNA(job.sourceHash)}`,
    `Checksum destinație: ${orNA(job.destinationHash)}`,
  ].join('\n');
}

export const STATE_TEXT: Record<JobStatus, string> = {
  COMPLETED: 'Finalizat cu succes',
  FAILED: 'Eșuat',
  COPYING: 'Copiere în curs…',
  VERIFYING: 'Verificare hash…',
  PAUSED: 'În pauză',
  WAITING: 'Aștept conexiunea…',
  QUEUED: 'În așteptare',
  CANCELLED: 'Anulat',
};

/** "match" when both hashes exist and are the same text, "mismatch" when both exist and differ. */
export function hashVerdict(job: Pick<TransferJob, 'sourceHash' | 'destinationHash'>): 'match' | 'mismatch' | null {
  if (!job.sourceHash || !job.destinationHash) return null;
  return job.sourceHash === job.destinationHash ? 'match' : 'mismatch';
}
