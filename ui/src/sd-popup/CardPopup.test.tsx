import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createVolumeStore, type VolumeStore } from '../shared/stores/volumeStore';
import type { VolumeScanResult } from '../shared/types';
import { deferred, installFakeShell, settle, type FakeShell } from '../test/fakeShell';
import { scanOf, volume } from '../test/fixtures';
import { CardPopup } from './CardPopup';
import { quickCopyRequest, quickCopyState, utcDate } from './popup';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('quick copy rules', () => {
  const stats = (totalFiles: number) => ({ ...scanOf().stats, totalFiles });
  it.each([
    ['loading', true, stats(3), false, true, 'Se scanează fișierele...'],
    ['no scan', false, null, false, true, 'Niciun fișier media disponibil pe acest card'],
    ['empty card', false, stats(0), false, true, 'Niciun fișier media disponibil pe acest card'],
    ['files', false, stats(3), false, false, 'Copiază 3 fișiere în /home/a/Movies/Ingest'],
    ['a copy under way', false, stats(3), true, true, 'Copiază 3 fișiere în /home/a/Movies/Ingest'],
    ['a cut list', false, stats(3), false, false, 'Copiază doar primele 3 fișiere găsite în /home/a/Movies/Ingest; restul rămân pe card'],
  ] as const)('%s', (name, loading, s, running, disabled, tooltip) => {
    expect(quickCopyState(loading, s, '/home/a/Movies/Ingest', running, name === 'a cut list')).toEqual({ disabled, tooltip });
  });

  it('names the batch with the date in UTC, also just after midnight east of UTC', () => {
    // 00:30 in Bucharest (UTC+2) on 15 March is still 14 March in UTC.
    const now = new Date('2026-03-14T22:30:00Z');
    expect(utcDate(now)).toBe('2026-03-14');
    const { files } = scanOf('/Volumes/EOS_DIGITAL/DCIM/A.CR3', '/Volumes/EOS_DIGITAL/DCIM/B.MOV');
    expect(quickCopyRequest(volume('EOS_DIGITAL'), files, '/home/a/Movies/Ingest', now)).toEqual({
      name: 'Ingest_EOS_DIGITAL_2026-03-14',
      sourceVolume: 'EOS_DIGITAL',
      sourcePaths: ['/Volumes/EOS_DIGITAL/DCIM/A.CR3', '/Volumes/EOS_DIGITAL/DCIM/B.MOV'],
      destinationDirectories: ['/home/a/Movies/Ingest'],
      hashAlgorithm: 'XXH64',
    });
  });
});

describe('CardPopup', () => {
  let shell: FakeShell;
  let store: VolumeStore;
  let root: Root;
  let container: HTMLElement;
  let scans: Record<string, VolumeScanResult | Promise<VolumeScanResult>>;

  beforeEach(() => {
    shell = installFakeShell();
    store = createVolumeStore();
    scans = {};
    shell.handle('get_mounted_volumes', () => [volume('OLD')]);
    shell.handle('scan_volume', (args) => scans[String(args?.path)] ?? scanOf());
    shell.handle('show_window', () => null);
    shell.handle('hide_window', () => null);
  });
  afterEach(() => {
    act(() => root?.unmount());
    container?.remove();
  });

  async function mount() {
    container = document.createElement('div');
    document.body.append(container);
    root = createRoot(container);
    act(() => root.render(<CardPopup store={store} />));
    await act(() => settle());
  }
  const $ = (s: string) => container.querySelector<HTMLElement>(s);
  const button = (name: string) => [...container.querySelectorAll('button')].find((b) => b.textContent?.trim() === name)!;
  const tiles = () => [...container.querySelectorAll('.flex-1.flex-col.items-center')].map((t) => t.textContent);
  async function run(action: () => void) {
    act(action);
    await act(() => settle());
  }

  it('takes in a card announced while it runs and copies it to the Ingest folder', async () => {
    const fresh = volume('EOS_DIGITAL', { totalSpace: 64 * 1024 ** 3, availableSpace: 16 * 1024 ** 3 });
    const scan = deferred<VolumeScanResult>();
    scans[fresh.mountPoint] = scan.promise;
    await mount();
    expect($('h1')?.textContent).toBe('OLD');

    await run(() => shell.emit('volume-mounted', fresh));
    expect($('h1')?.textContent).toBe('EOS_DIGITAL');
    expect(container.textContent).toContain('Scanare…');
    expect(container.querySelectorAll('[data-field="placeholder"]')).toHaveLength(3);
    expect(button('Copiere rapidă').disabled).toBe(true);
    expect(button('Copiere rapidă').title).toBe('Se scanează fișierele...');

    const result = scanOf('/Volumes/EOS_DIGITAL/DCIM/<b>x</b>.MOV', '/Volumes/EOS_DIGITAL/DCIM/B.MOV');
    result.stats = { ...result.stats, photoCount: 5, videoCount: 2, audioCount: 1 };
    await run(() => scan.resolve(result));
    expect($('[data-field="subtitle"]')?.textContent).toBe('16.0 GB liberi din 64.0 GB');
    expect(tiles()).toEqual(['5Foto', '2Video', '1Audio']);
    expect(button('Copiere rapidă').title).toBe('Copiază 2 fișiere în /home/tester/Movies/Ingest');

    const started = deferred<string>();
    shell.handle('start_transfer', () => started.promise);
    await run(() => button('Copiere rapidă').click());
    // A second click while the first copy starts does nothing.
    expect(button('Copiere rapidă').disabled).toBe(true);
    await run(() => button('Copiere rapidă').click());
    expect(shell.callsOf('start_transfer')).toHaveLength(1);
    const { request } = shell.callsOf('start_transfer')[0].args as { request: Record<string, unknown> };
    expect(request).toMatchObject({
      sourceVolume: 'EOS_DIGITAL',
      sourcePaths: ['/Volumes/EOS_DIGITAL/DCIM/<b>x</b>.MOV', '/Volumes/EOS_DIGITAL/DCIM/B.MOV'],
      destinationDirectories: ['/home/tester/Movies/Ingest'],
      hashAlgorithm: 'XXH64',
    });
    expect(request.name).toMatch(/^Ingest_EOS_DIGITAL_\d{4}-\d{2}-\d{2}$/);

    await run(() => started.resolve('batch-1'));
    expect(shell.calls.filter((c) => c.command.endsWith('_window')).map((c) => [c.command, c.args])).toEqual([
      ['show_window', { label: 'transfers' }],
      ['hide_window', { label: 'sd-popup' }],
    ]);
    expect(button('Copiere rapidă').disabled).toBe(false);
    // Hiding keeps the card and its scan for the next time.
    expect($('h1')?.textContent).toBe('EOS_DIGITAL');
  });

  it('stops at a refused copy, shows and logs it, and stays open', async () => {
    scans['/Volumes/OLD'] = scanOf('/Volumes/OLD/A.MOV');
    shell.handle('start_transfer', () => Promise.reject('Fișierul sursă nu poate fi citit: /Volumes/OLD/A.MOV'));
    await mount();
    await run(() => button('Copiere rapidă').click());
    expect(shell.callsOf('show_window')).toHaveLength(0);
    expect(shell.callsOf('hide_window')).toHaveLength(0);
    expect(shell.logs.map((l) => [l.level, l.message])).toContainEqual([
      5,
      'quick copy failed: IpcError: start_transfer: Fișierul sursă nu poate fi citit: /Volumes/OLD/A.MOV',
    ]);
    expect($('[role="alert"]')?.textContent).toBe('IpcError: start_transfer: Fișierul sursă nu poate fi citit: /Volumes/OLD/A.MOV');
    expect(tiles()).toEqual([]);

    // The next try clears it; another card clears it too.
    shell.handle('start_transfer', () => 'batch-1');
    await run(() => button('Copiere rapidă').click());
    expect($('[role="alert"]')).toBeNull();
    shell.handle('start_transfer', () => Promise.reject('refuzat'));
    await run(() => button('Copiere rapidă').click());
    expect($('[role="alert"]')).not.toBeNull();
    await run(() => shell.emit('volume-mounted', volume('EOS_DIGITAL')));
    expect($('[role="alert"]')).toBeNull();
  });

  it('never copies a cut list as the whole card: it warns, and copies only on a second click', async () => {
    scans['/Volumes/OLD'] = { ...scanOf('/Volumes/OLD/DCIM/A.JPG', '/Volumes/OLD/DCIM/B.JPG'), truncated: true };
    shell.handle('start_transfer', () => 'batch-1');
    await mount();
    const warning = () => $('[data-field="scan-cut"]')?.textContent ?? null;
    expect(warning()).toBe('Cardul are mai multe fișiere decât se pot afișa: copierea rapidă ia doar primele 2.');
    expect(button('Copiere rapidă').title).toBe('Copiază doar primele 2 fișiere găsite în /home/tester/Movies/Ingest; restul rămân pe card');

    await run(() => button('Copiere rapidă').click());
    expect(shell.callsOf('start_transfer')).toHaveLength(0);
    expect(warning()).toMatch(/^Se vor copia doar primele 2 fișiere, iar restul rămân pe card\./);
    await run(() => button('Renunță').click());
    expect(shell.callsOf('start_transfer')).toHaveLength(0);
    expect(button('Ignoră')).toBeDefined();

    await run(() => button('Copiere rapidă').click());
    await run(() => button('Copiază doar primele 2').click());
    expect(shell.callsOf('start_transfer')).toHaveLength(1);
    const { request } = shell.callsOf('start_transfer')[0].args as { request: Record<string, unknown> };
    expect(request.sourcePaths).toEqual(['/Volumes/OLD/DCIM/A.JPG', '/Volumes/OLD/DCIM/B.JPG']);
    expect(shell.callsOf('hide_window')).toHaveLength(1);
  });

  it('shows an empty card, the empty state after an eject, and hides from its two other buttons', async () => {
    await mount();
    expect(tiles()).toEqual(['0Foto', '0Video', '0Audio']);
    expect(button('Copiere rapidă').disabled).toBe(true);
    expect(button('Copiere rapidă').title).toBe('Niciun fișier media disponibil pe acest card');

    await run(() => shell.emit('volumes-changed', []));
    expect($('h1')?.textContent).toBe('Card detectat');
    expect($('[data-field="subtitle"]')?.textContent).toBe('Conectați un card SD sau un SSD extern');
    expect(tiles()).toEqual(['—Foto', '—Video', '—Audio']);

    await run(() => button('Deschide în explorator').click());
    await run(() => button('Ignoră').click());
    expect(shell.calls.filter((c) => c.command.endsWith('_window')).map((c) => [c.command, c.args])).toEqual([
      ['show_window', { label: 'main' }],
      ['hide_window', { label: 'sd-popup' }],
      ['hide_window', { label: 'sd-popup' }],
    ]);
  });

  it('logs a failed dismissal with its label', async () => {
    shell.handle('hide_window', () => Promise.reject('no such window'));
    await mount();
    await run(() => button('Ignoră').click());
    expect(shell.logs.some((l) => l.message === 'dismiss popup failed: IpcError: hide_window: no such window')).toBe(true);
  });

  it('ends up on the last of two volumes announced at once', async () => {
    await mount();
    await run(() => {
      shell.emit('volume-mounted', volume('A', { isSdCard: false }));
      shell.emit('volume-mounted', volume('B', { isSdCard: false, isRemovable: false }));
    });
    expect($('h1')?.textContent).toBe('B');
    expect(store.getState().volumes.map((v) => v.name)).toEqual(['OLD', 'A', 'B']);
    await run(() => shell.emit('volumes-changed', [volume('A', { isSdCard: false })]));
    expect($('h1')?.textContent).toBe('A');
  });
});
