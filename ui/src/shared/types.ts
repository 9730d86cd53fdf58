// Records exchanged with the native side, with its camelCase keys.

export type WindowLabel = 'main' | 'transfers' | 'sd-popup';

export interface WindowState {
  label: string;
  visible: boolean;
}

export interface WindowMessage {
  from: string;
  message: string;
  sentAtMs: number;
}

export interface ProcessMetrics {
  residentMemoryBytes: number;
  timestampMs: number;
}

export interface VolumeInfo {
  id: string;
  name: string;
  mountPoint: string;
  totalSpace: number;
  availableSpace: number;
  isRemovable: boolean;
  isReadOnly: boolean;
  isSdCard: boolean;
}

export type MediaType = 'video' | 'photo' | 'audio';

export interface MediaFile {
  path: string;
  relativePath: string;
  name: string;
  extension: string;
  size: number;
  modifiedAtMs: number;
  mediaType: MediaType;
}

export interface VolumeMediaStats {
  videoCount: number;
  videoBytes: number;
  photoCount: number;
  photoBytes: number;
  audioCount: number;
  audioBytes: number;
  totalFiles: number;
  totalBytes: number;
}

export interface VolumeScanResult {
  files: MediaFile[];
  stats: VolumeMediaStats;
  /** More media lay on the volume than a scan lists: `files` is not all of it. */
  truncated: boolean;
}

export type BatchStatus = 'QUEUED' | 'IN_PROGRESS' | 'PAUSED' | 'COMPLETED' | 'FAILED' | 'PARTIAL';
export type JobStatus =
  | 'QUEUED'
  | 'COPYING'
  | 'VERIFYING'
  | 'PAUSED'
  | 'WAITING'
  | 'COMPLETED'
  | 'FAILED'
  | 'CANCELLED';
export type DestinationType = 'local' | 'cloud';
export type HashAlgorithm = 'XXH64' | 'SHA256' | 'MD5';

export interface TransferBatch {
  id: string;
  name: string;
  sourceVolume: string | null;
  status: BatchStatus;
  totalFiles: number;
  totalBytes: number;
  createdAt: string;
  completedAt: string | null;
}

export interface TransferJob {
  id: string;
  batchId: string;
  fileName: string;
  mediaType: MediaType | 'other';
  sourcePath: string;
  destinationType: DestinationType;
  destinationPath: string;
  cloudInstanceId: string | null;
  fileSize: number;
  bytesTransferred: number;
  status: JobStatus;
  hashAlgorithm: HashAlgorithm;
  sourceHash: string | null;
  destinationHash: string | null;
  errorMessage: string | null;
  updatedAt: string;
  cloudFolderId: string | null;
}

export interface TransferProgress {
  batchId: string;
  activeJobId: string | null;
  activeFileName: string | null;
  bytesTransferredInBatch: number;
  totalBatchBytes: number;
  speedBytesPerSec: number;
  completedFiles: number;
  totalFiles: number;
  stage: string;
}

export interface CloudDestinationRequest {
  instanceId: string;
  folderId: string;
  displayPath: string;
}

export interface CreateTransferRequest {
  sourcePaths: string[];
  destinationDirectories?: string[];
  hashAlgorithm?: string;
  name?: string;
  sourceVolume?: string;
  cloudDestinations?: CloudDestinationRequest[];
}

export type RootMode = 'my-drive' | 'shared-with-me' | 'shared-drives';

export interface CloudInstance {
  id: string;
  name: string;
  providerType: string;
  rootFolderId: string | null;
  keychainRef: string;
  createdAt: string;
}

export interface CloudEntry {
  path: string;
  name: string;
  isDir: boolean;
  size: number;
  modifiedAtMs: number;
  mimeType: string | null;
  hash: string | null;
  hashType: string | null;
  thumbnailUrl: string | null;
  id: string | null;
}

export interface CloudFolderSize {
  totalBytes: number;
  fileCount: number;
  folderCount: number;
}

export interface CloudFolder {
  id: string;
  name: string;
}

export interface CloudDownloadItem {
  path: string;
  id: string | null;
  isDir: boolean;
  size: number;
  hash: string | null;
  mimeType: string | null;
}

export interface CloudDownloadRequest {
  instanceId: string;
  items: CloudDownloadItem[];
  localDestination: string;
}

export interface SpeedTestRequest {
  instanceId: string;
  sizeMb: number;
  includeDownload: boolean;
}

export interface SpeedTestResult {
  latencyMs: number;
  testBytes: number;
  chunkBytes: number;
  singleStreamBytesPerSec: number;
  parallelStreams: number;
  parallelBytesPerSec: number;
  downloadBytesPerSec: number | null;
}

export type SpeedTestPhase = 'latency' | 'upload-single' | 'upload-parallel' | 'download' | 'cleanup';

export interface SpeedTestProgress {
  phase: SpeedTestPhase;
  bytesDone: number;
  bytesTotal: number;
  speedBytesPerSec: number;
}
