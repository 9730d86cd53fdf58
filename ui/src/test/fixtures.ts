// Small records for the store tests.
import type { CloudEntry, CloudInstance, MediaFile, TransferBatch, TransferJob, VolumeInfo, VolumeScanResult } from '../shared/types';

export function volume(name: string, overrides: Partial<VolumeInfo> = {}): VolumeInfo {
  const mountPoint = `/Volumes/${name}`;
  return {
    id: mountPoint,
    name,
    mountPoint,
    totalSpace: 64e9,
    availableSpace: 32e9,
    isRemovable: true,
    isReadOnly: false,
    isSdCard: true,
    ...overrides,
  };
}

export function mediaFile(path: string): MediaFile {
  const name = path.split('/').pop() ?? path;
  return { path, relativePath: name, name, extension: 'mov', size: 1000, modifiedAtMs: 1, mediaType: 'video' };
}

export function scanOf(...paths: string[]): VolumeScanResult {
  const files = paths.map(mediaFile);
  return {
    files,
    stats: {
      videoCount: files.length,
      videoBytes: files.length * 1000,
      photoCount: 0,
      photoBytes: 0,
      audioCount: 0,
      audioBytes: 0,
      totalFiles: files.length,
      totalBytes: files.length * 1000,
    },
    truncated: false,
  };
}

export function batch(id: string, status: TransferBatch['status'] = 'COMPLETED'): TransferBatch {
  return {
    id,
    name: `Lot ${id}`,
    sourceVolume: null,
    status,
    totalFiles: 1,
    totalBytes: 1000,
    createdAt: '2026-03-01 10:00:00',
    completedAt: null,
  };
}

export function job(id: string, batchId: string): TransferJob {
  return {
    id,
    batchId,
    fileName: `${id}.mov`,
    mediaType: 'video',
    sourcePath: `/Volumes/CARD/${id}.mov`,
    destinationType: 'local',
    destinationPath: `/backup/${id}.mov`,
    cloudInstanceId: null,
    fileSize: 1000,
    bytesTransferred: 0,
    status: 'QUEUED',
    hashAlgorithm: 'XXH64',
    sourceHash: null,
    destinationHash: null,
    errorMessage: null,
    updatedAt: '2026-03-01 10:00:00',
    cloudFolderId: null,
  };
}

export function instance(id: string, name = id): CloudInstance {
  return { id, name, providerType: 'gdrive', rootFolderId: null, keychainRef: `keychain://tarnel/gdrive/${id}`, createdAt: '2026-03-01 10:00:00' };
}

export function entry(path: string, overrides: Partial<CloudEntry> = {}): CloudEntry {
  return {
    path,
    name: path.split('/').pop() ?? path,
    isDir: false,
    size: 10,
    modifiedAtMs: 0,
    mimeType: 'video/quicktime',
    hash: 'abc',
    hashType: 'MD5',
    thumbnailUrl: null,
    id: `id-${path}`,
    ...overrides,
  };
}
