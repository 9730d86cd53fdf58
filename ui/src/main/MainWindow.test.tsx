import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { scanOf, volume } from '../test/fixtures';
import { useVolumeStore } from '../shared/stores/volumeStore';
import { MainWindow } from './MainWindow';
import { byText, click, flush, press, render, type } from './renderForTest';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.handle('get_window_states', () => []);
  shell.handle('get_mounted_volumes', () => [volume('CARD')]);
  shell.handle('scan_volume', () => scanOf('/Volumes/CARD/a.mov', '/Volumes/CARD/b.mov'));
  shell.handle('get_cloud_instances', () => []);
  useVolumeStore.setState({ volumes: [], selectedVolume: null, mediaFiles: [], stats: null, selectedPaths: new Set() });
});

const telemetry = (root: HTMLElement) => byText(root, 'button', 'Telemetrie HUD').getAttribute('aria-pressed');
const current = (root: HTMLElement) => root.querySelector('nav [aria-current="page"]')?.textContent;

describe('MainWindow', () => {
  it('Cmd/Ctrl+Option+P toggles the diagnostics panel; Option+P or Cmd+P alone do not', async () => {
    const view = render(<MainWindow />);
    await flush();
    const root = view.container;
    expect(telemetry(root)).toBe('false');
    press('π', { code: 'KeyP', metaKey: true, altKey: true });
    expect(telemetry(root)).toBe('true');
    press('p', { code: 'KeyP', altKey: true });
    press('p', { code: 'KeyP', metaKey: true });
    expect(telemetry(root)).toBe('true');
    press('P', { code: 'KeyP', ctrlKey: true, altKey: true });
    expect(telemetry(root)).toBe('false');
    click(byText(root, 'button', 'Telemetrie HUD'));
    expect(telemetry(root)).toBe('true');
  });

  it('choosing another section discards the view state of the one left, the store keeps its own', async () => {
    const view = render(<MainWindow />);
    await flush();
    const root = view.container;
    expect(current(root)).toBe('Explorator local');
    expect(root.querySelector('h1')?.textContent).toBe('Explorator local');
    const search = () => root.querySelector<HTMLInputElement>('input[type="search"]')!;
    type(search(), 'a.mov');
    click(root.querySelector<HTMLElement>('[aria-label="Selectează a.mov"]')!);
    expect(useVolumeStore.getState().selectedPaths.size).toBe(1);

    click(byText(root, 'nav button', /Proiecte/));
    expect(current(root)).toMatch(/^Proiecte/);
    expect(root.textContent).toContain('Proiecte colaborative');
    expect(search()).toBeNull();

    click(byText(root, 'nav button', 'Explorator local'));
    await flush();
    expect(search().value).toBe('');
    expect(useVolumeStore.getState().selectedPaths.size).toBe(1);
    expect(shell.callsOf('scan_volume')).toHaveLength(1);
  });

  it('a failure to show the transfers window is only logged', async () => {
    shell.handle('show_window', () => {
      throw 'window error: transfers';
    });
    const view = render(<MainWindow />);
    await flush();
    click(byText(view.container, 'button', 'Transferuri'));
    await flush();
    expect(shell.logs.some((l) => l.level === 5 && l.message === 'open transfers failed: IpcError: show_window: window error: transfers')).toBe(true);
  });
});
