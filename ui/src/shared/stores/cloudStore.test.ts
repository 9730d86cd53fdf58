import { beforeEach, describe, expect, it } from 'vitest';
import { createCloudStore, DOWNLOAD_FOLDER_PROMPT, parentPath, type CloudStore } from './cloudStore';
import { deferred, installFakeShell, type Deferred, type FakeShell } from '../../test/fakeShell';
import { entry, instance } from '../../test/fixtures';
import type { CloudEntry, CloudInstance } from '../types';

let shell: FakeShell;
let store: CloudStore;
let instances: CloudInstance[];

beforeEach(() => {
  shell = installFakeShell();
  store = createCloudStore();
  instances = [instance('c2'), instance('c1')];
  shell.handle('get_cloud_instances', () => instances);
  shell.handle('list_cloud_directory', (args) => [entry(`${args?.remotePath === '/' ? '' : String(args?.remotePath)}/x.mov`)]);
});

const listings = () => shell.callsOf('list_cloud_directory').map((c) => c.args);

describe('parentPath', () => {
  it.each([
    ['/a/b/', '/a'],
    ['/a/b', '/a'],
    ['/a', '/'],
    ['/', null],
    ['', null],
  ])('of %j is %j', (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });
});

describe('connections', () => {
  it('shows the first connection and lists its root', async () => {
    await store.getState().loadInstances();
    expect(store.getState().selectedInstance?.id).toBe('c2');
    expect(listings()).toEqual([{ instanceId: 'c2', remotePath: '/', rootMode: 'my-drive', folderId: null }]);
    expect(store.getState().entries.map((e) => e.path)).toEqual(['/x.mov']);
  });

  it('after deleting the selected connection lists the next one in the current root mode', async () => {
    await store.getState().loadInstances();
    await store.getState().setRootMode('shared-drives');
    shell.handle('delete_cloud_instance', () => {
      instances = instances.filter((i) => i.id !== 'c2');
      return true;
    });
    await expect(store.getState().deleteInstance('c2')).resolves.toBe(true);
    expect(store.getState().selectedInstance?.id).toBe('c1');
    expect(listings().at(-1)).toEqual({ instanceId: 'c1', remotePath: '/', rootMode: 'shared-drives', folderId: null });
  });

  it('with no connection left empties the listing', async () => {
    await store.getState().loadInstances();
    instances = [];
    await store.getState().loadInstances();
    expect(store.getState()).toMatchObject({ selectedInstance: null, entries: [] });
  });

  it('choosing a connection resets the root mode and path', async () => {
    await store.getState().loadInstances();
    await store.getState().setRootMode('shared-with-me');
    await store.getState().navigateToPath('/a');
    await store.getState().selectInstance(instances[1]);
    expect(store.getState()).toMatchObject({ rootMode: 'my-drive', currentPath: '/' });
    expect(listings().at(-1)).toEqual({ instanceId: 'c1', remotePath: '/', rootMode: 'my-drive', folderId: null });
  });

  it('answers false and keeps the text when deleting fails', async () => {
    shell.handle('delete_cloud_instance', () => Promise.reject('runtime error: x'));
    await expect(store.getState().deleteInstance('c2')).resolves.toBe(false);
    expect(store.getState().error).toBe('IpcError: delete_cloud_instance: runtime error: x');
  });
});

describe('navigation', () => {
  it.each([
    ['/a/b/', '/a'],
    ['/a', '/'],
  ])('up from %s lists %s', async (from, to) => {
    await store.getState().loadInstances();
    await store.getState().navigateToPath(from);
    await store.getState().navigateUp();
    expect(store.getState().currentPath).toBe(to);
    expect(listings().at(-1)?.remotePath).toBe(to);
  });

  it('does nothing up from the root or without a connection', async () => {
    await store.getState().navigateToPath('/a');
    expect(listings()).toEqual([]);
    await store.getState().loadInstances();
    await store.getState().navigateUp();
    expect(listings()).toHaveLength(1);
  });

  it('keeps the entries of the last listing when a listing fails', async () => {
    await store.getState().loadInstances();
    shell.handle('list_cloud_directory', () => Promise.reject('runtime error: offline'));
    await store.getState().navigateToPath('/a');
    expect(store.getState()).toMatchObject({
      currentPath: '/a',
      isLoadingEntries: false,
      error: 'IpcError: list_cloud_directory: runtime error: offline',
    });
    expect(store.getState().entries.map((e) => e.path)).toEqual(['/x.mov']);
  });

  it('opens each of two folders of one name by its own id, also going up and back', async () => {
    await store.getState().loadInstances();
    await store.getState().navigateToPath('/Footage', 'F2');
    await store.getState().navigateToPath('/Footage/Zi1', 'Z1');
    await store.getState().navigateUp();
    await store.getState().refreshCurrentDirectory();
    await store.getState().navigateToPath('/');
    await store.getState().navigateToPath('/Footage', 'F1');
    expect(listings().slice(1).map((a) => [a?.remotePath, a?.folderId])).toEqual([
      ['/Footage', 'F2'],
      ['/Footage/Zi1', 'Z1'],
      ['/Footage', 'F2'],
      ['/Footage', 'F2'],
      ['/', null],
      ['/Footage', 'F1'],
    ]);
    expect(store.getState().trail).toEqual([{ path: '/Footage', id: 'F1' }]);
  });

  it('applies only the latest navigation when answers arrive out of order', async () => {
    await store.getState().loadInstances();
    const pending = new Map<string, Deferred<CloudEntry[]>>();
    shell.handle('list_cloud_directory', (args) => {
      const d = deferred<CloudEntry[]>();
      pending.set(String(args?.remotePath), d);
      return d.promise;
    });
    const slow = store.getState().navigateToPath('/slow');
    const fast = store.getState().navigateToPath('/fast');
    pending.get('/fast')!.resolve([entry('/fast/b.mov')]);
    await fast;
    pending.get('/slow')!.reject('late failure');
    await slow;
    expect(store.getState()).toMatchObject({ currentPath: '/fast', error: null, isLoadingEntries: false });
    expect(store.getState().entries.map((e) => e.path)).toEqual(['/fast/b.mov']);
  });
});

describe('downloadSelected', () => {
  beforeEach(async () => {
    shell.handle('list_cloud_directory', () => [
      entry('/a.mov'),
      entry('/Folder', { isDir: true, size: 0, hash: null, mimeType: null, id: null }),
      entry('/b.mov'),
    ]);
    shell.handle('enqueue_cloud_download', () => 'batch-cloud-1');
    shell.handle('show_window', () => Promise.reject('no window'));
    await store.getState().loadInstances();
  });

  it('sends the selected entries in listing order and opens the transfers window', async () => {
    store.getState().toggleSelectPath('/b.mov');
    store.getState().toggleSelectPath('/Folder');
    store.getState().toggleSelectPath('/gone.mov');
    await expect(store.getState().downloadSelected('/dl')).resolves.toBe('batch-cloud-1');
    expect(shell.callsOf('enqueue_cloud_download')[0].args).toEqual({
      request: {
        instanceId: 'c2',
        localDestination: '/dl',
        items: [
          { path: '/Folder', id: null, isDir: true, size: 0, hash: null, mimeType: null },
          { path: '/b.mov', id: 'id-/b.mov', isDir: false, size: 10, hash: 'abc', mimeType: 'video/quicktime' },
        ],
      },
    });
    expect(shell.callsOf('show_window')[0].args).toEqual({ label: 'transfers' });
    expect(store.getState()).toMatchObject({ isDownloading: false, error: null });
    expect(store.getState().selectedPaths.size).toBe(0);
  });

  it('asks for the folder when none is given, and a cancelled choice answers null', async () => {
    store.getState().toggleSelectPath('/a.mov');
    shell.handle('pick_folder', () => null);
    await expect(store.getState().downloadSelected()).resolves.toBeNull();
    expect(shell.callsOf('pick_folder')[0].args).toEqual({ prompt: DOWNLOAD_FOLDER_PROMPT });
    expect(shell.callsOf('enqueue_cloud_download')).toEqual([]);
  });

  it('answers null with nothing selected that is listed', async () => {
    await expect(store.getState().downloadSelected('/dl')).resolves.toBeNull();
    store.getState().toggleSelectPath('/gone.mov');
    await expect(store.getState().downloadSelected('/dl')).resolves.toBeNull();
    expect(shell.callsOf('enqueue_cloud_download')).toEqual([]);
  });

  it('raises a failed download to the caller and keeps its text; a chooser failure is only raised', async () => {
    store.getState().toggleSelectPath('/a.mov');
    shell.handle('enqueue_cloud_download', () => Promise.reject('runtime error: x'));
    await expect(store.getState().downloadSelected('/dl')).rejects.toThrow('enqueue_cloud_download: runtime error: x');
    expect(store.getState()).toMatchObject({ isDownloading: false, error: 'IpcError: enqueue_cloud_download: runtime error: x' });

    store.setState({ error: null });
    shell.handle('pick_folder', () => Promise.reject('runtime error: Eroare selector folder: y'));
    await expect(store.getState().downloadSelected()).rejects.toThrow('pick_folder');
    expect(store.getState().error).toBeNull();
  });
});
