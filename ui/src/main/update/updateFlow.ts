// The three thin wrappers around the shell's updater that the update flow uses.
import { errorText } from '../../shared/ipc';
import { uiLog } from '../../shared/log';
import { invoke, updater, type UpdateMetadata, type UpdaterEvent } from '../../shared/shell';

export const DEFAULT_NOTES = 'Îmbunătățiri de performanță și stabilitate.';

export type UpdateCheckResult =
  | { available: false; update: null }
  | { available: true; update: UpdateMetadata; version: string; currentVersion: string; notes: string };

export async function checkForUpdate(): Promise<UpdateCheckResult> {
  try {
    const update = await updater.check();
    if (!update) return { available: false, update: null };
    return {
      available: true,
      update,
      version: update.version,
      currentVersion: update.currentVersion,
      notes: update.body ?? DEFAULT_NOTES,
    };
  } catch (error) {
    uiLog.warn(`Verificare actualizare eșuată sau offline: ${errorText(error)}`);
    return { available: false, update: null };
  }
}

/** Download progress: the announced length and what has arrived so far. */
export interface DownloadProgress {
  total: number;
  received: number;
}

/** The next progress after one updater event, and the percent to show for it (if any). */
export function progressStep(
  progress: DownloadProgress,
  event: UpdaterEvent,
): { progress: DownloadProgress; percent: number | null } {
  switch (event.event) {
    case 'Started':
      return { progress: { total: event.data.contentLength ?? 0, received: progress.received }, percent: null };
    case 'Progress': {
      const next = { ...progress, received: progress.received + event.data.chunkLength };
      const percent = next.total > 0 ? Math.min(100, Math.round((next.received / next.total) * 100)) : null;
      return { progress: next, percent };
    }
    case 'Finished':
      return { progress, percent: 100 };
  }
}

/**
 * What the dialog's live region says: the download by tens of percent (each step is read out,
 * every percent would be a stream of numbers), then its end; nothing before it starts, and an
 * error says itself as an alert.
 */
export function updateAnnouncement(status: 'idle' | 'downloading' | 'ready' | 'error', percent: number): string {
  if (status === 'downloading') return `Se descarcă pachetul semnat… ${Math.floor(Math.min(100, Math.max(0, percent)) / 10) * 10}%`;
  if (status === 'ready') return 'Pachetul a fost verificat și instalat. Repornește pentru a aplica schimbările.';
  return '';
}

export async function downloadAndInstallUpdate(
  update: UpdateMetadata,
  onPercent?: (percent: number) => void,
): Promise<void> {
  let progress: DownloadProgress = { total: 0, received: 0 };
  await updater.downloadAndInstall(update.rid, (event) => {
    const step = progressStep(progress, event);
    progress = step.progress;
    if (step.percent !== null && onPercent) onPercent(step.percent);
  });
}

export async function relaunchAfterUpdate(): Promise<void> {
  try {
    await invoke('relaunch_app');
  } catch (error) {
    uiLog.error(`Eroare la repornirea aplicației: ${errorText(error)}`);
  }
}
