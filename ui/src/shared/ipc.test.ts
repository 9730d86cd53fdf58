import { beforeEach, describe, expect, it } from 'vitest';
import { commands, errorText, invokeCommand, IpcError } from './ipc';
import { installFakeShell, type FakeShell } from '../test/fakeShell';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

describe('invokeCommand', () => {
  it('answers the command result and sends the arguments as given', async () => {
    shell.handle('get_window_states', () => [{ label: 'main', visible: true }]);
    await expect(invokeCommand('get_window_states')).resolves.toEqual([{ label: 'main', visible: true }]);
    expect(shell.calls).toEqual([{ command: 'get_window_states', args: undefined }]);
  });

  it.each([
    ['a native error text', 'runtime error: Niciun fișier specificat', 'start_transfer: runtime error: Niciun fișier specificat'],
    ['an Error', new TypeError('bad args'), 'start_transfer: TypeError: bad args'],
    ['an object', { code: 7 }, 'start_transfer: {"code":7}'],
    ['nothing', undefined, 'start_transfer: undefined'],
  ])('turns a rejection with %s into IpcError', async (_kind, rejection, message) => {
    shell.handle('start_transfer', () => Promise.reject(rejection));
    const error = await invokeCommand('start_transfer', { request: {} }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(IpcError);
    expect(error).toMatchObject({ name: 'IpcError', command: 'start_transfer', message });
    expect(String(error)).toBe(`IpcError: ${message}`);
  });

  it('fails with IpcError when the page has no shell interface', async () => {
    window.__TARNEL_IPC__ = undefined;
    const error = await invokeCommand('get_window_states').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(IpcError);
    expect(errorText(error)).toBe('IpcError: get_window_states: Error: page interface unavailable');
  });
});

describe('command wrappers', () => {
  // Each wrapper with its command name and argument keys; optionals left out travel as null.
  const request = { sourcePaths: ['/Volumes/CARD/a.mov'], destinationDirectories: ['/backup'] };
  const download = { instanceId: 'c1', items: [], localDestination: '/dl' };
  const speed = { instanceId: 'c1', sizeMb: 64, includeDownload: true };
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
    ['showWindow', () => commands.showWindow('transfers'), 'show_window', { label: 'transfers' }],
    ['hideWindow', () => commands.hideWindow('sd-popup'), 'hide_window', { label: 'sd-popup' }],
    ['getWindowStates', () => commands.getWindowStates(), 'get_window_states', undefined],
    ['getProcessMetrics', () => commands.getProcessMetrics(), 'get_process_metrics', undefined],
    ['getMountedVolumes', () => commands.getMountedVolumes(), 'get_mounted_volumes', undefined],
    ['getVolumesRoot', () => commands.getVolumesRoot(), 'get_volumes_root', undefined],
    ['scanVolume', () => commands.scanVolume('/Volumes/CARD'), 'scan_volume', { path: '/Volumes/CARD' }],
    ['getMediaThumbnail', () => commands.getMediaThumbnail('/a.jpg'), 'get_media_thumbnail', { path: '/a.jpg', size: null }],
    ['getMediaThumbnail sized', () => commands.getMediaThumbnail('/a.jpg', 512), 'get_media_thumbnail', { path: '/a.jpg', size: 512 }],
    ['pickFolder', () => commands.pickFolder(), 'pick_folder', { prompt: null }],
    ['pickFolder prompted', () => commands.pickFolder('Alege'), 'pick_folder', { prompt: 'Alege' }],
    ['revealInFinder', () => commands.revealInFinder('/a'), 'reveal_in_finder', { path: '/a' }],
    ['startTransfer', () => commands.startTransfer(request), 'start_transfer', { request }],
    ['cancelTransfer', () => commands.cancelTransfer('b1'), 'cancel_transfer', { id: 'b1' }],
    ['pauseTransfer', () => commands.pauseTransfer('b1'), 'pause_transfer', { id: 'b1' }],
    ['resumeTransfer', () => commands.resumeTransfer('b1'), 'resume_transfer', { id: 'b1' }],
    ['setTransferJobPaused', () => commands.setTransferJobPaused('b1', 'j1', true), 'set_transfer_job_paused', { batchId: 'b1', jobId: 'j1', paused: true }],
    ['getTransferBatches', () => commands.getTransferBatches(), 'get_transfer_batches', undefined],
    ['getTransferJobs', () => commands.getTransferJobs(), 'get_transfer_jobs', { batchId: null, jobIds: null }],
    ['getTransferJobs of a batch', () => commands.getTransferJobs('b1'), 'get_transfer_jobs', { batchId: 'b1', jobIds: null }],
    ['getTransferJobs by id', () => commands.getTransferJobs('b1', ['j1']), 'get_transfer_jobs', { batchId: 'b1', jobIds: ['j1'] }],
    ['clearAllTransfers', () => commands.clearAllTransfers(), 'clear_all_transfers', undefined],
    ['getTransferHistoryState', () => commands.getTransferHistoryState(), 'get_transfer_history_state', undefined],
    ['getCloudInstances', () => commands.getCloudInstances(), 'get_cloud_instances', undefined],
    ['deleteCloudInstance', () => commands.deleteCloudInstance('c1'), 'delete_cloud_instance', { id: 'c1' }],
    ['listCloudDirectory', () => commands.listCloudDirectory('c1', '/'), 'list_cloud_directory', { instanceId: 'c1', remotePath: '/', rootMode: null, folderId: null }],
    ['listCloudDirectory rooted', () => commands.listCloudDirectory('c1', '/x', 'shared-drives'), 'list_cloud_directory', { instanceId: 'c1', remotePath: '/x', rootMode: 'shared-drives', folderId: null }],
    ['listCloudDirectory by id', () => commands.listCloudDirectory('c1', '/x', 'my-drive', 'F1'), 'list_cloud_directory', { instanceId: 'c1', remotePath: '/x', rootMode: 'my-drive', folderId: 'F1' }],
    ['getCloudFolderSize', () => commands.getCloudFolderSize('c1', '/x'), 'get_cloud_folder_size', { instanceId: 'c1', remotePath: '/x', folderId: null }],
    ['listCloudFolders', () => commands.listCloudFolders('c1', 'root'), 'list_cloud_folders', { instanceId: 'c1', parentId: 'root' }],
    ['createCloudFolder', () => commands.createCloudFolder('c1', 'root', 'Nou'), 'create_cloud_folder', { instanceId: 'c1', parentId: 'root', name: 'Nou' }],
    ['getCloudThumbnail', () => commands.getCloudThumbnail('c1', 'https://t'), 'get_cloud_thumbnail', { instanceId: 'c1', thumbnailUrl: 'https://t' }],
    ['enqueueCloudDownload', () => commands.enqueueCloudDownload(download), 'enqueue_cloud_download', { request: download }],
    ['runCloudSpeedTest', () => commands.runCloudSpeedTest(speed), 'run_cloud_speed_test', { request: speed }],
    ['cancelCloudSpeedTest', () => commands.cancelCloudSpeedTest(), 'cancel_cloud_speed_test', undefined],
    ['startGoogleOauthFlow', () => commands.startGoogleOauthFlow(), 'start_google_oauth_flow', { accountName: null, clientId: null }],
    ['openExternalUrl', () => commands.openExternalUrl('https://x'), 'open_external_url', { url: 'https://x' }],
  ];

  it.each(cases)('%s calls its command with its keys', async (_name, call, command, args) => {
    shell.handle(command, () => null);
    await call();
    expect(shell.calls).toEqual([{ command, args }]);
  });

  // The front end calls 32 commands: these 31 and relaunch_app, which goes past the layer.
  it('has one wrapper for each command the front end calls', () => {
    expect(new Set(cases.map((c) => c[2])).size).toBe(31);
    expect(Object.keys(commands)).toHaveLength(31);
  });

  it('raises IpcError from a wrapper with the native text behind the command name', async () => {
    shell.handle('start_transfer', () => Promise.reject('runtime error: Nicio destinație specificată'));
    await expect(commands.startTransfer(request)).rejects.toThrow(
      /^start_transfer: runtime error: Nicio destinație specificată$/,
    );
  });
});
