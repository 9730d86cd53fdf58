// The status labels of batches and jobs: text, colour and icon of each known status.
import type { BatchStatus, JobStatus } from '../shared/types';

export type BadgeIcon = 'check' | 'loader' | 'clock' | 'pause' | 'offline' | 'warning' | 'cross';
export type BadgeTone = 'green' | 'sky' | 'amber' | 'orange' | 'grey' | 'muted' | 'red';

export interface Badge {
  text: string;
  tone: BadgeTone;
  icon: BadgeIcon;
  /** The icon spins (loader) or pulses (clock, lost network). */
  motion?: 'spin' | 'pulse';
}

const BATCH: Partial<Record<BatchStatus, Badge>> = {
  COMPLETED: { text: 'Finalizat', tone: 'green', icon: 'check' },
  IN_PROGRESS: { text: 'În curs', tone: 'sky', icon: 'loader', motion: 'spin' },
  PAUSED: { text: 'În pauză', tone: 'amber', icon: 'pause' },
  QUEUED: { text: 'În așteptare', tone: 'grey', icon: 'clock' },
  PARTIAL: { text: 'Parțial', tone: 'amber', icon: 'warning' },
  FAILED: { text: 'Eșuat', tone: 'red', icon: 'cross' },
};

const JOB: Partial<Record<JobStatus, Badge>> = {
  COMPLETED: { text: 'Finalizat', tone: 'green', icon: 'check' },
  COPYING: { text: 'Copiere…', tone: 'sky', icon: 'loader', motion: 'spin' },
  VERIFYING: { text: 'Verificare…', tone: 'amber', icon: 'clock', motion: 'pulse' },
  PAUSED: { text: 'În pauză', tone: 'amber', icon: 'pause' },
  WAITING: { text: 'Aștept conexiunea…', tone: 'orange', icon: 'offline', motion: 'pulse' },
  QUEUED: { text: 'În coadă', tone: 'muted', icon: 'clock' },
  FAILED: { text: 'Eșuat', tone: 'red', icon: 'cross' },
  CANCELLED: { text: 'Anulat', tone: 'muted', icon: 'cross' },
};

// Statuses come from the native side as text: an unknown one shows no badge.
export function batchBadge(status: string): Badge | null {
  return Object.hasOwn(BATCH, status) ? BATCH[status as BatchStatus]! : null;
}

export function jobBadge(status: string): Badge | null {
  return Object.hasOwn(JOB, status) ? JOB[status as JobStatus]! : null;
}
