// What the card pop-up derives from its VolumeStore, and the quick copy's request.
import { formatBytes } from '../shared/format';
import type { CreateTransferRequest, MediaFile, VolumeInfo, VolumeMediaStats } from '../shared/types';

export const INGEST_FOLDER = '/Movies/Ingest';

export function ingestFolder(home: string): string {
  return home.replace(/\/+$/, '') + INGEST_FOLDER;
}

export function popupTitle(volume: VolumeInfo | null): string {
  return volume ? volume.name : 'Card detectat';
}

export function popupSubtitle(volume: VolumeInfo | null): string {
  if (!volume) return 'Conectați un card SD sau un SSD extern';
  return `${formatBytes(volume.availableSpace)} liberi din ${formatBytes(volume.totalSpace)}`;
}

export interface QuickCopyState {
  disabled: boolean;
  tooltip: string;
}

/**
 * Whether quick copy can run and what its tooltip says; `running` is a sequence under way and
 * `truncated` a scan that listed only part of the card, which the tooltip never calls the whole.
 */
export function quickCopyState(
  loading: boolean,
  stats: VolumeMediaStats | null,
  destination: string,
  running = false,
  truncated = false,
): QuickCopyState {
  if (loading) return { disabled: true, tooltip: 'Se scanează fișierele...' };
  const files = stats?.totalFiles ?? 0;
  if (files <= 0) return { disabled: true, tooltip: 'Niciun fișier media disponibil pe acest card' };
  if (truncated)
    return { disabled: running, tooltip: `Copiază doar primele ${files} fișiere găsite în ${destination}; restul rămân pe card` };
  return { disabled: running, tooltip: `Copiază ${files} fișiere în ${destination}` };
}

/** The pop-up's warning for a card with more media than a scan lists; `confirming` after a first click. */
export function cutCardWarning(count: number, confirming: boolean): string {
  return confirming
    ? `Se vor copia doar primele ${count} fișiere, iar restul rămân pe card. Pentru tot cardul, deschideți-l în explorator și copiați-i dosarele pe rând.`
    : `Cardul are mai multe fișiere decât se pot afișa: copierea rapidă ia doar primele ${count}.`;
}

/** The date of `now` as YYYY-MM-DD, in UTC. */
export function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}

/** The batch of a quick copy: every scanned file of the volume into the Ingest folder, with XXH64. */
export function quickCopyRequest(volume: VolumeInfo, files: MediaFile[], destination: string, now: Date): CreateTransferRequest {
  return {
    name: `Ingest_${volume.name}_${utcDate(now)}`,
    sourceVolume: volume.name,
    sourcePaths: files.map((f) => f.path),
    destinationDirectories: [destination],
    hashAlgorithm: 'XXH64',
  };
}
