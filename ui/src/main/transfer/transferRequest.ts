import type { CloudDestinationRequest, CreateTransferRequest } from '../../shared/types';

export interface DriveDestination {
  instanceId: string;
  folderId: string;
  displayPath: string;
}

/** Where a system mounts its volumes when the program has not said (the macOS place). */
export const FALLBACK_VOLUMES_ROOT = '/Volumes';

// The presets name folders of two drives, under the volumes root of this system: a drive that is
// not plugged in is then refused by the program instead of being made on the system disk.
export function localPresets(volumesRoot: string): { label: string; path: string }[] {
  const root = volumesRoot.replace(/\/+$/, '');
  return [
    { label: '+ SANDISK', path: `${root}/SSD.SANDISK/Backup` },
    { label: '+ RAID Master', path: `${root}/RAID/Master` },
  ];
}

export function defaultIngestFolder(home: string): string {
  return `${home.replace(/\/+$/, '')}/Movies/Ingest`;
}

export function defaultBatchName(now: Date, sourceVolumeName?: string | null): string {
  return `Ingest_${now.toISOString().slice(0, 10)}_${sourceVolumeName || 'Media'}`;
}

/** A folder's path without trailing "/": the folder chooser answers "/a/b/" for the folder typed as "/a/b". */
export function folderPath(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed === '' && path.startsWith('/') ? '/' : trimmed;
}

/** The list with `path` added as a folder, unless that folder is listed already. */
export function appendUnique(list: readonly string[], path: string): string[] {
  const folder = folderPath(path);
  return list.some((listed) => folderPath(listed) === folder) ? [...list] : [...list, folder];
}

export function appendDriveDestination(list: readonly DriveDestination[], d: DriveDestination): DriveDestination[] {
  const listed = list.some((x) => x.instanceId === d.instanceId && x.folderId === d.folderId);
  return listed ? [...list] : [...list, d];
}

export function isCloudPath(path: string): boolean {
  return path.startsWith('cloud://');
}

export function destinationCountText(n: number): string {
  return n === 1 ? '1 destinație' : `${n} destinații`;
}

export function selectionSummary(count: number, sizeText: string, sourceVolumeName?: string | null): string {
  return `${count} fișiere (${sizeText}) din ${sourceVolumeName || 'Sursă'}`;
}

/** What the dialog says once the card its files were chosen on has been pulled. */
export function sourceRemovedText(sourceVolumeName?: string | null): string {
  return `Cardul sursă „${sourceVolumeName || 'Sursă'}” a fost scos. Fișierele alese nu mai pot fi copiate de pe el.`;
}

export interface TransferForm {
  name: string;
  now: Date;
  sourceVolumeName?: string | null;
  selectedPaths: readonly string[];
  localDestinations: readonly string[];
  driveDestinations: readonly DriveDestination[];
}

// Every batch started from the dialog hashes with XXH64: the choice is not offered.
export function buildTransferRequest(form: TransferForm): CreateTransferRequest {
  const name = form.name.trim() || defaultBatchName(form.now, form.sourceVolumeName);
  const cloudDestinations: CloudDestinationRequest[] = form.driveDestinations.map((d) => ({
    instanceId: d.instanceId,
    folderId: d.folderId,
    displayPath: d.displayPath,
  }));
  const request: CreateTransferRequest = {
    name,
    sourcePaths: [...form.selectedPaths],
    destinationDirectories: [...form.localDestinations],
    cloudDestinations,
    hashAlgorithm: 'XXH64',
  };
  // "absent" and null mean the same to the program: no source volume is recorded
  if (form.sourceVolumeName) request.sourceVolume = form.sourceVolumeName;
  return request;
}
