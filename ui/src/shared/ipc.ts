// The command layer: every call of a native command goes through `invokeCommand`, so every
// failure reaches the views as one error type with the command's name in front.
import { invoke } from './shell';
import type {
  CloudDownloadRequest,
  CloudEntry,
  CloudFolder,
  CloudFolderSize,
  CloudInstance,
  CreateTransferRequest,
  ProcessMetrics,
  RootMode,
  SpeedTestRequest,
  SpeedTestResult,
  TransferBatch,
  TransferJob,
  VolumeInfo,
  VolumeScanResult,
  WindowLabel,
  WindowState,
} from './types';

export class IpcError extends Error {
  override readonly name = 'IpcError';
  readonly command: string;

  constructor(command: string, error: string) {
    super(`${command}: ${error}`);
    this.command = command;
  }
}

/** The text form of any failure: "Name: message" for errors, the text itself for a text. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return String(error);
  if (error !== null && typeof error === 'object') {
    try {
      const json = JSON.stringify(error);
      if (typeof json === 'string') return json;
    } catch {
      // A cyclic value falls through to its plain text form.
    }
  }
  return String(error);
}

export async function invokeCommand<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (error) {
    throw new IpcError(command, errorText(error));
  }
}

// An optional argument left out travels as null, never as a missing key, so every call of a
// command has the same shape on the wire.
const orNull = <T>(value: T | undefined): T | null => (value === undefined ? null : value);

export const commands = {
  showWindow: (label: WindowLabel) => invokeCommand<null>('show_window', { label }),
  hideWindow: (label: WindowLabel) => invokeCommand<null>('hide_window', { label }),
  getWindowStates: () => invokeCommand<WindowState[]>('get_window_states'),
  getProcessMetrics: () => invokeCommand<ProcessMetrics>('get_process_metrics'),

  getMountedVolumes: () => invokeCommand<VolumeInfo[]>('get_mounted_volumes'),
  getVolumesRoot: () => invokeCommand<string>('get_volumes_root'),
  scanVolume: (path: string) => invokeCommand<VolumeScanResult>('scan_volume', { path }),
  getMediaThumbnail: (path: string, size?: number) =>
    invokeCommand<string>('get_media_thumbnail', { path, size: orNull(size) }),
  pickFolder: (prompt?: string) => invokeCommand<string | null>('pick_folder', { prompt: orNull(prompt) }),
  revealInFinder: (path: string) => invokeCommand<boolean>('reveal_in_finder', { path }),

  startTransfer: (request: CreateTransferRequest) => invokeCommand<string>('start_transfer', { request }),
  cancelTransfer: (id: string) => invokeCommand<boolean>('cancel_transfer', { id }),
  pauseTransfer: (id: string) => invokeCommand<boolean>('pause_transfer', { id }),
  resumeTransfer: (id: string) => invokeCommand<boolean>('resume_transfer', { id }),
  setTransferJobPaused: (batchId: string, jobId: string, paused: boolean) =>
    invokeCommand<boolean>('set_transfer_job_paused', { batchId, jobId, paused }),
  getTransferBatches: () => invokeCommand<TransferBatch[]>('get_transfer_batches'),
  /** With `jobIds`, only those of the listed jobs, in the same order. */
  getTransferJobs: (batchId?: string | null, jobIds?: string[]) =>
    invokeCommand<TransferJob[]>('get_transfer_jobs', { batchId: orNull(batchId), jobIds: orNull(jobIds) }),
  clearAllTransfers: () => invokeCommand<null>('clear_all_transfers'),
  /** Why the history cannot be written now, as the transfer-history-unsaved event says it, or null. */
  getTransferHistoryState: () => invokeCommand<string | null>('get_transfer_history_state'),

  getCloudInstances: () => invokeCommand<CloudInstance[]>('get_cloud_instances'),
  deleteCloudInstance: (id: string) => invokeCommand<boolean>('delete_cloud_instance', { id }),
  // The folder id names the folder; two folders of one name side by side share a path.
  listCloudDirectory: (instanceId: string, remotePath: string, rootMode?: RootMode, folderId?: string | null) =>
    invokeCommand<CloudEntry[]>('list_cloud_directory', { instanceId, remotePath, rootMode: orNull(rootMode), folderId: orNull(folderId) }),
  getCloudFolderSize: (instanceId: string, remotePath: string, folderId?: string | null) =>
    invokeCommand<CloudFolderSize>('get_cloud_folder_size', { instanceId, remotePath, folderId: orNull(folderId) }),
  listCloudFolders: (instanceId: string, parentId: string) =>
    invokeCommand<CloudFolder[]>('list_cloud_folders', { instanceId, parentId }),
  createCloudFolder: (instanceId: string, parentId: string, name: string) =>
    invokeCommand<CloudFolder>('create_cloud_folder', { instanceId, parentId, name }),
  getCloudThumbnail: (instanceId: string, thumbnailUrl: string) =>
    invokeCommand<string>('get_cloud_thumbnail', { instanceId, thumbnailUrl }),
  enqueueCloudDownload: (request: CloudDownloadRequest) =>
    invokeCommand<string>('enqueue_cloud_download', { request }),
  runCloudSpeedTest: (request: SpeedTestRequest) =>
    invokeCommand<SpeedTestResult>('run_cloud_speed_test', { request }),
  cancelCloudSpeedTest: () => invokeCommand<boolean>('cancel_cloud_speed_test'),
  startGoogleOauthFlow: (accountName?: string | null, clientId?: string | null) =>
    invokeCommand<CloudInstance>('start_google_oauth_flow', {
      accountName: orNull(accountName),
      clientId: orNull(clientId),
    }),
  openExternalUrl: (url: string) => invokeCommand<true>('open_external_url', { url }),
};
