import { beforeEach, describe, expect, it } from 'vitest';
import { deferred, installFakeShell, type Deferred, type FakeShell } from '../../test/fakeShell';
import { instance } from '../../test/fixtures';
import type { SpeedTestResult } from '../../shared/types';
import { byLabel, byText, click, flush, press, render } from '../renderForTest';
import { SpeedTestDialog } from './SpeedTestDialog';

const EVENT = 'cloud-speed-test-progress';
const drive = instance('g1', 'Studio Drive');

let shell: FakeShell;
let runs: Deferred<SpeedTestResult>[];

beforeEach(() => {
  shell = installFakeShell();
  runs = [];
  shell.handle('run_cloud_speed_test', () => {
    const d = deferred<SpeedTestResult>();
    runs.push(d);
    return d.promise;
  });
  shell.handle('cancel_cloud_speed_test', () => true);
});

const result: SpeedTestResult = {
  latencyMs: 180.4,
  testBytes: 64 * 1_048_576,
  chunkBytes: 8 * 1_048_576,
  singleStreamBytesPerSec: 5_000_000,
  parallelStreams: 4,
  parallelBytesPerSec: 15_000_000,
  downloadBytesPerSec: null,
};

function Harness({ open, onClose = () => {} }: { open: boolean; onClose?: () => void }) {
  return <SpeedTestDialog isOpen={open} instance={drive} onClose={onClose} />;
}

const body = () => document.body.textContent ?? '';
const marks = () => [...document.querySelectorAll<HTMLElement>('li[data-mark]')].map((li) => `${li.textContent}:${li.dataset.mark}`);

describe('SpeedTestDialog', () => {
  it('runs with the chosen size, follows the phases and shows the tiles and advice', async () => {
    render(<Harness open />);
    expect(body()).toContain('Test viteză Google Drive · Studio Drive');
    expect(body()).toContain('Trafic estimat: ~768.0 MB.');
    click(byText(document.body, '[role="radio"]', /^Rapid/));
    click(byText(document.body, 'label', 'Măsoară și viteza de descărcare').querySelector('input')!);
    expect(body()).toContain('Trafic estimat: ~128.0 MB.');
    click(byText(document.body, 'button', 'Pornește testul'));
    await flush();
    // the listener is there before the command goes out
    expect(shell.listenerCount(EVENT)).toBe(1);
    expect(shell.callsOf('run_cloud_speed_test')[0].args).toEqual({ request: { instanceId: 'g1', sizeMb: 64, includeDownload: false } });
    expect(marks()).toEqual(['Latență:later', 'Upload — un flux:later', 'Upload — fluxuri paralele:later', 'Ștergere fișiere de test:later']);
    expect(document.querySelector('[role="progressbar"]')).toBeNull();
    shell.emit(EVENT, { phase: 'upload-single', bytesDone: 1, bytesTotal: 3, speedBytesPerSec: 12_500_000 });
    await flush();
    expect(marks()).toEqual(['Latență:done', 'Upload — un flux:current', 'Upload — fluxuri paralele:later', 'Ștergere fișiere de test:later']);
    expect(byLabel(document.body, 'Progres fază curentă').getAttribute('aria-valuenow')).toBe('33');
    expect(body()).toContain('11.9 MB/s100 Mbps');
    expect(byText(document.body, 'button', 'Anulează testul')).toBeTruthy();
    expect(body()).not.toContain('Închide');

    runs[0].resolve(result);
    await flush();
    expect(shell.listenerCount(EVENT)).toBe(0);
    expect(body()).toContain('Upload — 4 fișiere simultan14.3 MB/s120 Mbps');
    expect(body()).toContain('Descărcare—nemăsurat');
    expect(body()).toContain('Latență API180 mstest 64.0 MB');
    expect(body()).toContain('Uploadul paralel aduce ×3.0: Drive limitează viteza per conexiune, nu legătura ta.');
    expect(body()).toContain('Latența e mare (180 ms)');
    expect(byText(document.body, 'button', 'Rulează din nou')).toBeTruthy();
  });

  it('a cancelled run ends in the error view with the native text', async () => {
    render(<Harness open />);
    click(byText(document.body, 'button', 'Pornește testul'));
    await flush();
    click(byText(document.body, 'button', 'Anulează testul'));
    expect(shell.callsOf('cancel_cloud_speed_test')).toHaveLength(1);
    runs[0].reject('runtime error: Test de viteză anulat');
    await flush();
    expect(document.querySelector('[role="alert"]')!.textContent).toBe('run_cloud_speed_test: runtime error: Test de viteză anulat');
    expect(shell.logs.some((l) => l.level === 5 && l.message === 'Test viteză Google Drive eșuat: run_cloud_speed_test: runtime error: Test de viteză anulat')).toBe(true);
    expect(byText(document.body, 'button', 'Rulează din nou')).toBeTruthy();
  });

  it('Escape while running cancels and closes; a run left behind never writes into the reopened dialog', async () => {
    let closed = 0;
    const view = render(<Harness open onClose={() => closed++} />);
    click(byText(document.body, '[role="radio"]', /^Precis/));
    click(byText(document.body, 'button', 'Pornește testul'));
    await flush();
    press('Escape');
    expect(shell.callsOf('cancel_cloud_speed_test')).toHaveLength(1);
    expect(closed).toBe(1);
    view.rerender(<Harness open={false} />);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    view.rerender(<Harness open />);
    expect(body()).toContain('Trafic estimat: ~3.00 GB.');
    expect(byText(document.body, '[role="radio"]', /^Precis/).getAttribute('aria-checked')).toBe('true');
    // the old run still reports and then fails with its cancel: the new dialog stays idle
    shell.emit(EVENT, { phase: 'upload-parallel', bytesDone: 1, bytesTotal: 2, speedBytesPerSec: 1 });
    runs[0].reject('runtime error: Test de viteză anulat');
    await flush();
    expect(byText(document.body, 'button', 'Pornește testul')).toBeTruthy();
    expect(document.querySelector('[role="alert"]')).toBeNull();
    // closing outside a run sends no cancel
    press('Escape');
    expect(shell.callsOf('cancel_cloud_speed_test')).toHaveLength(1);
  });

  it('a failed cancel on closing is logged as a warning', async () => {
    shell.handle('cancel_cloud_speed_test', () => {
      throw 'bridge gone';
    });
    render(<Harness open />);
    click(byText(document.body, 'button', 'Pornește testul'));
    await flush();
    click(byLabel(document.body, 'Închide testul de viteză'));
    await flush();
    expect(shell.logs.some((l) => l.level === 4 && l.message === 'Anulare test viteză eșuată: IpcError: cancel_cloud_speed_test: bridge gone')).toBe(true);
  });
});
