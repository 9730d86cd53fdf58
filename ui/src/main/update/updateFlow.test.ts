import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../../test/fakeShell';
import type { ShellUpdater, UpdaterEvent } from '../../shared/shell';
import { checkForUpdate, DEFAULT_NOTES, downloadAndInstallUpdate, relaunchAfterUpdate, updateAnnouncement } from './updateFlow';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

function useUpdater(parts: Partial<ShellUpdater>) {
  Object.assign(window.__TARNEL_IPC__!.updater, parts);
}

const offer = { rid: 7, version: '0.2.0', currentVersion: '0.1.0', body: null };

describe('checkForUpdate', () => {
  it('offers the handle with its texts, notes defaulted when the release has none', async () => {
    useUpdater({ check: () => Promise.resolve(offer) });
    expect(await checkForUpdate()).toEqual({
      available: true, update: offer, version: '0.2.0', currentVersion: '0.1.0', notes: DEFAULT_NOTES,
    });
    useUpdater({ check: () => Promise.resolve({ ...offer, body: 'Linia 1\nLinia 2' }) });
    expect(await checkForUpdate()).toMatchObject({ notes: 'Linia 1\nLinia 2' });
  });

  it('counts no update and a failure alike, logging only the failure', async () => {
    useUpdater({ check: () => Promise.resolve(null) });
    expect(await checkForUpdate()).toEqual({ available: false, update: null });
    expect(shell.logs).toEqual([]);
    useUpdater({ check: () => Promise.reject('offline') });
    expect(await checkForUpdate()).toEqual({ available: false, update: null });
    expect(shell.logs[0]).toMatchObject({ level: 4, message: 'Verificare actualizare eșuată sau offline: offline' });
  });
});

describe('downloadAndInstallUpdate', () => {
  const table: { name: string; events: UpdaterEvent[]; percents: number[] }[] = [
    {
      name: 'whole percentages of the announced length',
      events: [
        { event: 'Started', data: { contentLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 333 } },
        { event: 'Progress', data: { chunkLength: 172 } },
        { event: 'Progress', data: { chunkLength: 495 } },
        { event: 'Finished' },
      ],
      percents: [33, 51, 100, 100],
    },
    {
      name: 'no length: nothing until Finished',
      events: [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 50 } }, { event: 'Finished' }],
      percents: [100],
    },
    {
      name: 'more than announced stops at 100',
      events: [
        { event: 'Started', data: { contentLength: 10 } },
        { event: 'Progress', data: { chunkLength: 25 } },
        { event: 'Finished' },
      ],
      percents: [100, 100],
    },
  ];
  it.each(table)('$name', async ({ events, percents }) => {
    useUpdater({
      downloadAndInstall: async (rid, onEvent) => {
        expect(rid).toBe(7);
        events.forEach(onEvent);
      },
    });
    const seen: number[] = [];
    await downloadAndInstallUpdate(offer, (p) => seen.push(p));
    expect(seen).toEqual(percents);
  });

  it('passes the updater error to the caller', async () => {
    useUpdater({ downloadAndInstall: () => Promise.reject(new Error('Semnătura pachetului de actualizare nu este validă')) });
    await expect(downloadAndInstallUpdate(offer)).rejects.toThrow('Semnătura');
  });
});

describe('relaunchAfterUpdate', () => {
  it('calls relaunch_app directly and only logs a failure', async () => {
    shell.handle('relaunch_app', () => {
      throw 'nu se poate';
    });
    await relaunchAfterUpdate();
    expect(shell.callsOf('relaunch_app')).toHaveLength(1);
    expect(shell.logs[0]).toMatchObject({ level: 5, message: 'Eroare la repornirea aplicației: nu se poate' });
  });
});

describe('updateAnnouncement', () => {
  it.each([
    ['idle', 0, ''],
    ['downloading', 0, 'Se descarcă pachetul semnat… 0%'],
    ['downloading', 37, 'Se descarcă pachetul semnat… 30%'],
    ['downloading', 100, 'Se descarcă pachetul semnat… 100%'],
    ['ready', 100, 'Pachetul a fost verificat și instalat. Repornește pentru a aplica schimbările.'],
    ['error', 42, ''],
  ] as const)('%s at %i%% says "%s"', (status, percent, text) => {
    expect(updateAnnouncement(status, percent)).toBe(text);
  });
});
