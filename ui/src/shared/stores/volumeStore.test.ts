import { beforeEach, describe, expect, it } from 'vitest';
import { createVolumeStore, PICK_STORAGE_PROMPT, type VolumeStore } from './volumeStore';
import { deferred, installFakeShell, settle, type Deferred, type FakeShell } from '../../test/fakeShell';
import { scanOf, volume } from '../../test/fixtures';
import type { VolumeInfo, VolumeScanResult } from '../types';

let shell: FakeShell;
let store: VolumeStore;
let mounted: VolumeInfo[];

const card = volume('CARD');
const card2 = volume('CARD2');
const drive = volume('DRIVE', { isSdCard: false });

beforeEach(() => {
  shell = installFakeShell();
  store = createVolumeStore();
  mounted = [card, drive];
  shell.handle('get_mounted_volumes', () => mounted);
  shell.handle('scan_volume', (args) => scanOf(`${String(args?.path)}/A001.mov`));
});

const names = () => store.getState().volumes.map((v) => v.name);
const scannedPaths = () => shell.callsOf('scan_volume').map((c) => c.args?.path);

describe('refreshVolumes', () => {
  it('lists only camera cards at start and scans the first', async () => {
    await store.getState().refreshVolumes(true);
    expect(names()).toEqual(['CARD']);
    expect(store.getState().selectedVolume).toBe(card);
    expect(store.getState().mediaFiles.map((f) => f.path)).toEqual(['/Volumes/CARD/A001.mov']);
    expect(store.getState()).toMatchObject({ isLoadingVolumes: false, isLoadingFiles: false, error: null });
  });

  it('keeps volumes already listed and the chosen record without scanning again', async () => {
    await store.getState().refreshVolumes(true);
    await store.getState().mountDetectedVolume(drive);
    await store.getState().selectVolume(card);
    const scans = scannedPaths().length;
    mounted = [{ ...card, availableSpace: 1 }, drive, card2];

    await store.getState().refreshVolumes();
    expect(names()).toEqual(['CARD', 'DRIVE', 'CARD2']);
    expect(store.getState().selectedVolume).toBe(card);
    expect(scannedPaths()).toHaveLength(scans);
  });

  it('drops a folder added by hand, and keeps the error text of a failed listing', async () => {
    shell.handle('pick_folder', () => '/home/me/Clips');
    await store.getState().pickAndAddStorage();
    expect(names()).toEqual(['Clips']);

    await store.getState().refreshVolumes(false);
    expect(names()).toEqual(['CARD']);
    expect(store.getState().selectedVolume).toBe(card);

    shell.handle('get_mounted_volumes', () => Promise.reject('runtime error: x'));
    await store.getState().refreshVolumes();
    expect(store.getState().error).toBe('IpcError: get_mounted_volumes: runtime error: x');
    expect(store.getState().isLoadingVolumes).toBe(false);
    expect(shell.logs.at(-1)?.message).toBe('Failed to fetch mounted volumes: IpcError: get_mounted_volumes: runtime error: x');
  });
});

describe('setVolumesFromEvent', () => {
  it('never adds a volume, and chooses and scans the next one when the chosen leaves', async () => {
    mounted = [card, card2];
    await store.getState().refreshVolumes(true);
    expect(store.getState().selectedVolume).toBe(card);

    store.getState().setVolumesFromEvent([card2, volume('NEW')]);
    await settle();
    expect(names()).toEqual(['CARD2']);
    expect(store.getState().selectedVolume).toBe(card2);
    expect(scannedPaths()).toEqual(['/Volumes/CARD', '/Volumes/CARD2']);
    expect(store.getState().mediaFiles[0].path).toBe('/Volumes/CARD2/A001.mov');

    store.getState().setVolumesFromEvent([]);
    await settle();
    expect(store.getState()).toMatchObject({ volumes: [], selectedVolume: null, mediaFiles: [], stats: null });
  });
});

describe('pickAndAddStorage', () => {
  it.each([
    ['a folder on the longer-named card', '/Volumes/CARD2/DCIM', 'CARD2', '/Volumes/CARD2'],
    ['a mount point itself', '/Volumes/CARD', 'CARD', '/Volumes/CARD'],
    ['a folder on no volume', '/home/me/Clips/', 'Clips', '/home/me/Clips/'],
  ])('takes %s', async (_case, picked, name, scanned) => {
    mounted = [card, card2];
    shell.handle('pick_folder', () => picked);
    await store.getState().pickAndAddStorage();
    expect(shell.callsOf('pick_folder')[0].args).toEqual({ prompt: PICK_STORAGE_PROMPT });
    expect(store.getState().selectedVolume?.name).toBe(name);
    expect(scannedPaths()).toEqual([scanned]);
  });

  it('opens a folder of a volume whose list was cut on its own, and the volume itself as the volume', async () => {
    shell.handle('get_mounted_volumes', () => [card]);
    shell.handle('scan_volume', (args) => ({ ...scanOf(), truncated: args?.path === '/Volumes/CARD' }));
    await store.getState().selectVolume(card);
    shell.handle('pick_folder', () => '/Volumes/CARD/DCIM/101CANON/');
    await store.getState().pickAndAddStorage();
    expect(store.getState().selectedVolume).toMatchObject({ name: '101CANON', mountPoint: '/Volumes/CARD/DCIM/101CANON/' });
    expect(store.getState().isScanTruncated).toBe(false);

    // Once the shown list is whole, the usual rule again: a folder of a card takes the card.
    shell.handle('pick_folder', () => '/Volumes/CARD/DCIM/100CANON/');
    await store.getState().pickAndAddStorage();
    expect(store.getState().selectedVolume).toBe(card);
    shell.handle('pick_folder', () => '/Volumes/CARD/');
    await store.getState().pickAndAddStorage();
    expect(store.getState().selectedVolume).toBe(card);
  });

  it('makes a folder chip whose only fields are the path and defaults', async () => {
    shell.handle('get_mounted_volumes', () => Promise.reject('down'));
    shell.handle('pick_folder', () => '/');
    await store.getState().pickAndAddStorage();
    expect(store.getState().volumes).toEqual([
      { id: '/', name: '/', mountPoint: '/', totalSpace: 0, availableSpace: 0, isRemovable: true, isReadOnly: false, isSdCard: false },
    ]);
  });

  it('changes nothing when the choice is cancelled or the chooser fails', async () => {
    shell.handle('pick_folder', () => null);
    await store.getState().pickAndAddStorage();
    shell.handle('pick_folder', () => Promise.reject('runtime error: Eroare selector folder: x'));
    await store.getState().pickAndAddStorage();
    expect(store.getState().volumes).toEqual([]);
    expect(store.getState().error).toBeNull();
    expect(shell.logs.at(-1)?.message).toBe(
      'Eroare la adăugarea manuală de stocare: IpcError: pick_folder: runtime error: Eroare selector folder: x',
    );
  });
});

describe('selectVolume', () => {
  it('keeps whether the scan was cut, and forgets it with the next volume', async () => {
    shell.handle('scan_volume', (args) => ({ ...scanOf(`${String(args?.path)}/A.mov`), truncated: args?.path === '/Volumes/CARD' }));
    await store.getState().selectVolume(card);
    expect(store.getState().isScanTruncated).toBe(true);
    await store.getState().selectVolume(card2);
    expect(store.getState().isScanTruncated).toBe(false);
    await store.getState().selectVolume(card);
    await store.getState().selectVolume(null);
    expect(store.getState().isScanTruncated).toBe(false);
  });

  it('shows no files of the volume chosen before when the new scan fails', async () => {
    shell.handle('scan_volume', () => ({ ...scanOf('/Volumes/CARD/A.mov'), truncated: true }));
    await store.getState().selectVolume(card);
    shell.handle('scan_volume', () => Promise.reject('runtime error: Directorul nu există: /Volumes/CARD2'));
    await store.getState().selectVolume(card2);
    expect(store.getState()).toMatchObject({
      selectedVolume: card2,
      mediaFiles: [],
      stats: null,
      isScanTruncated: false,
      isLoadingFiles: false,
      error: 'IpcError: scan_volume: runtime error: Directorul nu există: /Volumes/CARD2',
    });
  });

  it('applies only the answer of the latest scan, whatever order they arrive in', async () => {
    const answers = new Map<string, Deferred<VolumeScanResult>>();
    shell.handle('scan_volume', (args) => {
      const d = deferred<VolumeScanResult>();
      answers.set(String(args?.path), d);
      return d.promise;
    });
    const first = store.getState().selectVolume(card);
    const second = store.getState().selectVolume(card2);

    answers.get('/Volumes/CARD2')!.resolve(scanOf('/Volumes/CARD2/B.mov'));
    await second;
    answers.get('/Volumes/CARD')!.reject('runtime error: late');
    await first;
    expect(store.getState()).toMatchObject({ selectedVolume: card2, error: null, isLoadingFiles: false });
    expect(store.getState().mediaFiles.map((f) => f.path)).toEqual(['/Volumes/CARD2/B.mov']);

    // The other order: the stale answer lands first and is dropped, the loading flag stays up.
    const third = store.getState().selectVolume(card);
    const fourth = store.getState().selectVolume(drive);
    answers.get('/Volumes/CARD')!.resolve(scanOf('/Volumes/CARD/stale.mov'));
    await third;
    expect(store.getState().isLoadingFiles).toBe(true);
    expect(store.getState().mediaFiles.map((f) => f.path)).toEqual(['/Volumes/CARD2/B.mov']);
    answers.get('/Volumes/DRIVE')!.resolve(scanOf('/Volumes/DRIVE/C.mov'));
    await fourth;
    expect(store.getState().mediaFiles.map((f) => f.path)).toEqual(['/Volumes/DRIVE/C.mov']);
    expect(store.getState().isLoadingFiles).toBe(false);
  });

  it('drops a scan still under way when the selection is cleared', async () => {
    const answer = deferred<VolumeScanResult>();
    shell.handle('scan_volume', () => answer.promise);
    const scan = store.getState().selectVolume(card);
    await store.getState().selectVolume(null);
    answer.resolve(scanOf('/Volumes/CARD/A.mov'));
    await scan;
    expect(store.getState()).toMatchObject({ selectedVolume: null, mediaFiles: [], stats: null, isLoadingFiles: false });
  });
});

describe('volumes taken in or left', () => {
  it('takes in a detected drive once and scans it', async () => {
    store.getState().setPendingNewVolume(drive);
    await store.getState().mountDetectedVolume(drive);
    await store.getState().mountDetectedVolume(drive);
    expect(names()).toEqual(['DRIVE']);
    expect(store.getState().pendingNewVolume).toBeNull();
    expect(store.getState().selectedVolume).toBe(drive);
  });

  it('leaving the chosen volume in the app chooses the first remaining one', async () => {
    await store.getState().mountDetectedVolume(card);
    await store.getState().mountDetectedVolume(drive);
    await store.getState().unmountVolumeFromApp(drive.id);
    expect(names()).toEqual(['CARD']);
    expect(store.getState().selectedVolume).toBe(card);
  });

  it('toggles and clears the selected paths', () => {
    store.getState().toggleSelectPath('/a');
    store.getState().toggleSelectPath('/b');
    store.getState().toggleSelectPath('/a');
    expect([...store.getState().selectedPaths]).toEqual(['/b']);
    store.getState().clearSelection();
    expect(store.getState().selectedPaths.size).toBe(0);
  });
});
