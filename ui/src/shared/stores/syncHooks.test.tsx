import { act } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';
import { createVolumeStore } from './volumeStore';
import { createWindowStateStore } from './windowStateStore';
import { useVolumeSync } from './useVolumeSync';
import { useWindowSync } from './useWindowSync';
import { deferred, installFakeShell, settle, type Deferred, type FakeShell } from '../../test/fakeShell';
import { mountHook } from '../../test/renderHook';
import { volume } from '../../test/fixtures';
import type { Unlisten } from '../shell';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

const flush = () => act(async () => settle());

describe('useWindowSync', () => {
  it('asks for the states once both subscriptions stand, then follows the events', async () => {
    const store = createWindowStateStore();
    shell.handle('get_window_states', () => {
      expect(shell.listenerCount('window-state-changed')).toBe(1);
      expect(shell.listenerCount('window-message')).toBe(1);
      return [{ label: 'main', visible: true }, { label: 'transfers', visible: false }, { label: 'sd-popup', visible: false }];
    });
    const unmount = mountHook(() => useWindowSync(store));
    await flush();
    expect(store.getState().visibility.main).toBe(true);

    shell.emit('window-state-changed', { label: 'transfers', visible: true });
    shell.emit('window-message', { from: 'sd-popup', message: 'salut', sentAtMs: 1 });
    expect(store.getState().visibility.transfers).toBe(true);
    expect(store.getState().messages[0].message).toBe('salut');

    unmount();
    expect(shell.listenerCount('window-state-changed')).toBe(0);
    expect(shell.listenerCount('window-message')).toBe(0);
  });

  it('ends late subscriptions at once and applies no answer after an unmount', async () => {
    const store = createWindowStateStore();
    const pending: Deferred<Unlisten>[] = [];
    const ended: string[] = [];
    window.__TARNEL_IPC__!.listen = (event) => {
      const d = deferred<Unlisten>();
      pending.push(d);
      return d.promise.then(() => () => void ended.push(event));
    };
    shell.handle('get_window_states', () => [{ label: 'main', visible: true }]);
    const unmount = mountHook(() => useWindowSync(store));
    unmount();
    for (const d of pending) d.resolve(() => undefined);
    await flush();
    expect(ended.sort()).toEqual(['window-message', 'window-state-changed']);
    expect(shell.callsOf('get_window_states')).toEqual([]);
    expect(store.getState().visibility.main).toBe(false);
  });

  it('logs a failure of its steps', async () => {
    shell.handle('get_window_states', () => Promise.reject('nope'));
    const unmount = mountHook(() => useWindowSync(createWindowStateStore()));
    await flush();
    expect(shell.logs.map((l) => l.message)).toContain('window sync failed: IpcError: get_window_states: nope');
    unmount();
  });
});

describe('useVolumeSync', () => {
  it('lists camera cards at mount and routes the two volume events', async () => {
    const store = createVolumeStore();
    const card = volume('CARD');
    const drive = volume('DRIVE', { isSdCard: false });
    shell.handle('get_mounted_volumes', () => [card, drive]);
    shell.handle('scan_volume', () => ({ files: [], stats: null }));
    const unmount = mountHook(() => useVolumeSync(store));
    await flush();
    expect(store.getState().volumes).toEqual([card]);

    shell.emit('volume-mounted', drive);
    expect(store.getState().pendingNewVolume).toBe(drive);
    shell.emit('volumes-changed', []);
    await flush();
    expect(store.getState().volumes).toEqual([]);

    unmount();
    expect(shell.listenerCount('volumes-changed') + shell.listenerCount('volume-mounted')).toBe(0);
  });
});
