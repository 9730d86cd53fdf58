import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTransferStore, type TransferStore } from '../shared/stores/transferStore';
import type { TransferBatch, TransferJob, TransferProgress } from '../shared/types';
import { deferred, installFakeShell, settle, type Deferred, type FakeShell } from '../test/fakeShell';
import { batch, job, volume } from '../test/fixtures';
import { TransfersWindow } from './TransfersWindow';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let store: TransferStore;
let root: Root;
let container: HTMLElement;
let batches: TransferBatch[];
let historyState: string | null;
let jobsOf: Record<string, TransferJob[]>;

beforeEach(() => {
  shell = installFakeShell();
  store = createTransferStore();
  batches = [];
  historyState = null;
  jobsOf = {};
  shell.handle('get_window_states', () => []);
  shell.handle('get_transfer_batches', () => batches);
  shell.handle('get_transfer_history_state', () => historyState);
  shell.handle('get_transfer_jobs', (args) => {
    const all = jobsOf[String(args?.batchId)] ?? [];
    const ids = args?.jobIds;
    return Array.isArray(ids) ? all.filter((j) => ids.includes(j.id)) : all;
  });
  shell.handle('show_window', () => null);
});

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  vi.useRealTimers();
});

async function mount() {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  act(() => root.render(<TransfersWindow store={store} />));
  await act(() => settle());
}

const $ = (selector: string) => container.querySelector<HTMLElement>(selector);
const text = () => container.textContent ?? '';
function button(name: string): HTMLButtonElement {
  const found = [...container.querySelectorAll('button')].find(
    (b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name || b.title === name,
  );
  if (!found) throw new Error(`no button ${name}`);
  return found;
}
async function click(element: HTMLElement) {
  act(() => element.click());
  await act(() => settle());
}
async function emit(event: string, payload: unknown) {
  act(() => shell.emit(event, payload));
  await act(() => settle());
}

const running = (id: string, over: Partial<TransferBatch> = {}): TransferBatch => ({
  ...batch(id, 'IN_PROGRESS'),
  totalFiles: 2,
  totalBytes: 2000,
  ...over,
});
const jobIn = (id: string, batchId: string, over: Partial<TransferJob> = {}): TransferJob => ({ ...job(id, batchId), ...over });
const progressOf = (batchId: string, over: Partial<TransferProgress> = {}): TransferProgress => ({
  batchId,
  activeJobId: 'j1',
  activeFileName: 'A001.mov',
  bytesTransferredInBatch: 500,
  totalBatchBytes: 2000,
  speedBytesPerSec: 1024,
  completedFiles: 1,
  totalFiles: 2,
  stage: 'Copiere',
  ...over,
});

describe('the active tab', () => {
  it('shows the newest active batch with its jobs and follows its progress', async () => {
    batches = [running('new', { sourceVolume: 'EOS_DIGITAL' }), running('old'), batch('done')];
    jobsOf.new = [jobIn('j1', 'new', { status: 'COPYING', bytesTransferred: 100 }), jobIn('j2', 'new')];
    await mount();

    expect(store.getState().selectedBatchId).toBe('new');
    expect($('#transfers-tab-active')?.textContent).toBe('În curs2');
    expect($('#transfers-tab-history')?.textContent).toBe('Istoric3');
    expect($('[data-field="status-pill"]')?.textContent).toBe('Transfer în execuție');
    expect(text()).toContain('EOS_DIGITAL');
    expect($('[data-field="stage"]')?.textContent).toBe('Inițializare transfer…');
    expect($('[data-field="bytes"]')?.textContent).toBe('100.0 B din 1.95 KB');
    expect(text()).toContain('Fișiere în transfer (2)');
    expect(text()).toContain('0 din 2');
    expect($('[data-field="header-speed"]')).toBeNull();

    await emit('transfer-progress', progressOf('new'));
    expect($('[data-field="stage"]')?.textContent).toBe('Copiere•A001.mov');
    expect($('[data-field="percent"]')?.textContent).toBe('25%');
    expect($('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('25');
    expect($('[data-field="header-speed"]')?.textContent).toBe('Viteză: 1.00 KB/s');
    expect(text()).toContain('1 din 2');
    expect(text()).toContain('1s'); // 1500 B left at 1 KB/s
  });

  it('uses its own figures while the progress record is of another batch, and follows a pause', async () => {
    batches = [running('new', { status: 'PAUSED' }), running('other')];
    jobsOf.new = [jobIn('j1', 'new', { status: 'PAUSED', bytesTransferred: 1000 })];
    await mount();
    await emit('transfer-progress', progressOf('other', { speedBytesPerSec: 2048 }));

    expect($('[data-field="status-pill"]')?.textContent).toBe('Transfer în pauză');
    expect($('[data-field="stage"]')?.textContent).toBe('Inițializare transfer…');
    expect($('[data-field="percent"]')?.textContent).toBe('50%');
    expect($('[data-field="header-speed"]')?.textContent).toBe('Viteză: 2.00 KB/s');
    // No per-file toggles while the batch is paused.
    expect(() => button('Reia j1.mov')).toThrow();

    shell.handle('resume_transfer', () => true);
    batches = [running('new'), running('other')];
    jobsOf.new = [jobIn('j1', 'new', { status: 'COPYING' })];
    await click(button('Reia transferul'));
    expect(shell.callsOf('resume_transfer')[0].args).toEqual({ id: 'new' });
    expect(button('Pune transferul pe pauză').textContent).toBe('Pauză');

    shell.handle('set_transfer_job_paused', () => true);
    await click(button('Pauză j1.mov'));
    expect(shell.callsOf('set_transfer_job_paused')[0].args).toEqual({ batchId: 'new', jobId: 'j1', paused: true });
    expect($('[role="dialog"]')).toBeNull();

    shell.handle('pause_transfer', () => true);
    await click(button('Pune transferul pe pauză'));
    expect(shell.callsOf('pause_transfer')[0].args).toEqual({ id: 'new' });
  });

  it('tells no speed before the first bytes of a batch, and the speed once they move', async () => {
    batches = [running('new')];
    jobsOf.new = [jobIn('j1', 'new', { status: 'COPYING' })];
    await mount();
    const shown = () => [$('[data-field="stage"]')?.textContent, $('[data-field="speed"]')?.textContent, $('[data-field="estimate"]')?.textContent];
    expect(shown()).toEqual(['Inițializare transfer…', '—', '—']);
    // An upload tells its file at once, before its first piece is read from the card.
    await emit('transfer-progress', progressOf('new', { stage: 'Încărcare Cloud…', bytesTransferredInBatch: 0, speedBytesPerSec: 0, completedFiles: 0 }));
    expect(shown()).toEqual(['Încărcare Cloud…•A001.mov', '—', '—']);
    await emit('transfer-progress', progressOf('new', { stage: 'Încărcare Cloud…', bytesTransferredInBatch: 500, speedBytesPerSec: 500, completedFiles: 0 }));
    expect(shown()).toEqual(['Încărcare Cloud…•A001.mov', '500.0 B/s', '3s']);
  });

  it('shows neither speed nor remaining time while its batch is paused, and both again once it runs', async () => {
    batches = [running('new')];
    jobsOf.new = [jobIn('j1', 'new', { status: 'COPYING' })];
    await mount();
    await emit('transfer-progress', progressOf('new'));
    expect($('[data-field="speed"]')?.textContent).toBe('1.00 KB/s');
    expect($('[data-field="estimate"]')?.textContent).toBe('1s');

    // The last record stays in the store through the pause.
    shell.handle('pause_transfer', () => true);
    batches = [running('new', { status: 'PAUSED' })];
    await click(button('Pune transferul pe pauză'));
    expect($('[data-field="speed"]')?.textContent).toBe('—');
    expect($('[data-field="estimate"]')?.textContent).toBe('—');
    expect($('[data-field="header-speed"]')).toBeNull();
    expect($('[data-field="percent"]')?.textContent).toBe('25%');

    shell.handle('resume_transfer', () => true);
    batches = [running('new')];
    await click(button('Reia transferul'));
    expect($('[data-field="speed"]')?.textContent).toBe('1.00 KB/s');
    expect($('[data-field="header-speed"]')?.textContent).toBe('Viteză: 1.00 KB/s');
  });

  it('tells no speed and no estimate once no byte has moved for a few seconds, and both again when bytes move', async () => {
    batches = [running('new'), running('other')];
    jobsOf.new = [jobIn('j1', 'new', { status: 'COPYING' })];
    await mount();
    vi.useFakeTimers();
    const shown = () => [$('[data-field="speed"]')?.textContent, $('[data-field="estimate"]')?.textContent, $('[data-field="header-speed"]')?.textContent];
    const emitNow = (p: TransferProgress) => act(() => shell.emit('transfer-progress', p));
    const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

    emitNow(progressOf('new'));
    expect(shown()).toEqual(['1.00 KB/s', '1s', 'Viteză: 1.00 KB/s']);
    wait(3000);
    // A record that moved nothing (a stage told again) does not make the old speed true again.
    emitNow(progressOf('new', { stage: 'Încărcare Cloud…' }));
    wait(1999);
    expect(shown()).toEqual(['1.00 KB/s', '1s', 'Viteză: 1.00 KB/s']);
    wait(1);
    expect(shown()).toEqual(['—', '—', undefined]);
    // The batch still runs: what it did is still told.
    expect($('[data-field="status-pill"]')?.textContent).toBe('Transfer în execuție');
    expect($('[data-field="percent"]')?.textContent).toBe('25%');

    emitNow(progressOf('new', { bytesTransferredInBatch: 1000, speedBytesPerSec: 500 }));
    expect(shown()).toEqual(['500.0 B/s', '2s', 'Viteză: 500.0 B/s']);
    // Another batch's record that moved says nothing of this one's stall, nor the reverse.
    wait(4000);
    emitNow(progressOf('other', { bytesTransferredInBatch: 10 }));
    emitNow(progressOf('new', { bytesTransferredInBatch: 1000, speedBytesPerSec: 500 }));
    wait(1000);
    expect(shown()).toEqual(['—', '—', undefined]);
  });

  it('keeps the speed of a slow card that reports a piece every six seconds, and drops it once the pieces stop coming', async () => {
    batches = [running('new')];
    jobsOf.new = [jobIn('j1', 'new', { status: 'COPYING' })];
    await mount();
    vi.useFakeTimers();
    const speed = () => $('[data-field="speed"]')?.textContent;
    const piece = (n: number) => act(() => shell.emit('transfer-progress', progressOf('new', { bytesTransferredInBatch: n * 4_194_304, speedBytesPerSec: 600_000 })));
    const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

    piece(1);
    const seen = new Set<string | undefined>();
    for (let n = 2; n <= 5; n++) {
      for (let t = 0; t < 6000; t += 500) {
        wait(500);
        seen.add(speed());
      }
      piece(n);
    }
    expect([...seen]).toEqual(['585.9 KB/s']);
    // Stopped: twice the time its last piece took (7 s) later, it has no speed.
    wait(13_500);
    expect(speed()).toBe('585.9 KB/s');
    wait(500);
    expect(speed()).toBe('—');
  });

  it('says at once that the cancel was heard, while the batch is still stopping', async () => {
    batches = [running('a')];
    jobsOf.a = [jobIn('j1', 'a', { status: 'COPYING' })];
    shell.handle('cancel_transfer', () => true);
    await mount();
    await emit('transfer-progress', progressOf('a'));
    const fileToggles = () => [...container.querySelectorAll('button')].filter((b) => b.getAttribute('aria-label')?.startsWith('Pauză '));
    expect($('[data-field="speed"]')?.textContent).toBe('1.00 KB/s');
    expect(fileToggles()).toHaveLength(1);
    await click(button('Anulează transferul'));
    // The batch is still running: its end comes with the events that follow.
    expect(store.getState().batches[0].status).toBe('IN_PROGRESS');
    expect($('[data-field="stage"]')?.textContent).toBe('Anulat de utilizator');
    expect([$('[data-field="speed"]')?.textContent, $('[data-field="estimate"]')?.textContent]).toEqual(['—', '—']);
    expect($('[data-field="header-speed"]')).toBeNull();
    expect(button('Anulează transferul').disabled).toBe(true);
    expect(button('Pune transferul pe pauză').disabled).toBe(true);
    expect(fileToggles()).toHaveLength(0);
    // A record sent before the stop does not bring the file's stage back.
    await emit('transfer-progress', progressOf('a', { bytesTransferredInBatch: 900 }));
    expect($('[data-field="stage"]')?.textContent).toBe('Anulat de utilizator');
  });

  it('cancels at once and moves to the next active batch, then to the empty state', async () => {
    batches = [running('a'), running('b')];
    shell.handle('cancel_transfer', () => {
      batches = [{ ...batches[0], status: 'FAILED' }, batches[1]];
      return true;
    });
    await mount();
    await click(button('Anulează transferul'));
    expect(shell.callsOf('cancel_transfer')[0].args).toEqual({ id: 'a' });
    expect($('#transfers-tab-active')?.textContent).toBe('În curs1');
    expect(store.getState().selectedBatchId).toBe('b');

    batches = [batches[0], { ...batches[1], status: 'COMPLETED' }];
    await emit('transfer-batch-changed', 'b');
    expect(text()).toContain('Niciun transfer în curs');
    expect($('[data-field="status-pill"]')).toBeNull();
  });

  it('says that nothing runs only once the list has answered and no batch an event named is on its way', async () => {
    const first = deferred<TransferBatch[]>();
    shell.handle('get_transfer_batches', () => first.promise);
    await mount();
    expect(text()).not.toContain('Niciun transfer în curs');
    expect($('[data-field="list-pending"]')?.getAttribute('aria-busy')).toBe('true');
    await click($('#transfers-tab-history')!);
    expect(text()).not.toContain('Istoric gol');
    await click($('#transfers-tab-active')!);
    first.resolve([]);
    await act(() => settle());
    expect(text()).toContain('Niciun transfer în curs');

    // A batch started in another window: its event comes before its row does.
    const row = deferred<TransferBatch[]>();
    shell.handle('get_transfer_batches', () => row.promise);
    jobsOf.quick = [jobIn('j1', 'quick', { status: 'COPYING' })];
    await emit('transfer-batch-changed', 'quick');
    expect(text()).not.toContain('Niciun transfer în curs');
    row.resolve([running('quick', { name: 'Ingest_EOS_DIGITAL_2026-03-14' })]);
    await act(() => settle());
    expect(text()).toContain('Ingest_EOS_DIGITAL_2026-03-14');
    expect(text()).toContain('Fișiere în transfer (1)');

    // A listed batch that ends leaves the empty state at once.
    shell.handle('get_transfer_batches', () => [batch('quick', 'COMPLETED')]);
    await emit('transfer-batch-changed', 'quick');
    expect(text()).toContain('Niciun transfer în curs');
  });

  it('folds a burst of job events into one listing under way and one more of the jobs they named', async () => {
    batches = [running('a')];
    jobsOf.a = [jobIn('j1', 'a'), jobIn('j2', 'a')];
    await mount();
    const listings = shell.callsOf('get_transfer_jobs').length;
    const answer = deferred<TransferJob[]>();
    shell.handle('get_transfer_jobs', () => answer.promise);
    act(() => {
      for (let i = 0; i < 200; i++) shell.emit('transfer-job-changed', i % 2 ? 'j2' : 'j1');
    });
    await act(() => settle());
    expect(shell.callsOf('get_transfer_jobs').length).toBe(listings + 1);
    shell.handle('get_transfer_jobs', () => [jobIn('j1', 'a', { status: 'COMPLETED' }), jobIn('j2', 'a', { status: 'COMPLETED' })]);
    answer.resolve([jobIn('j1', 'a', { status: 'COPYING' })]);
    await act(() => settle());
    const calls = shell.callsOf('get_transfer_jobs');
    expect(calls.length).toBe(listings + 2);
    expect((calls.at(-1)?.args?.jobIds as string[]).toSorted()).toEqual(['j1', 'j2']);
    expect(text()).toContain('Fișiere în transfer (2)');
    expect([...container.querySelectorAll('[data-job-id]')].map((row) => row.textContent?.includes('Finalizat'))).toEqual([true, true]);
  });

  it('renders only the rows in view of a batch of 5,000 files', async () => {
    batches = [running('big', { totalFiles: 5000 })];
    jobsOf.big = Array.from({ length: 5000 }, (_, i) => jobIn(`j${i}`, 'big'));
    await mount();
    expect(text()).toContain('Fișiere în transfer (5000)');
    expect(container.querySelectorAll('[data-job-id]').length).toBeLessThan(60);
  });
});

describe('the tab bar', () => {
  it('moves with the arrow keys, Home and End, and ties each tab to the panel', async () => {
    await mount();
    const active = $('#transfers-tab-active')!;
    const history = $('#transfers-tab-history')!;
    expect(active.getAttribute('aria-selected')).toBe('true');
    expect(active.tabIndex).toBe(0);
    expect(history.tabIndex).toBe(-1);
    expect($('[role="tabpanel"]')?.id).toBe('transfers-panel-active');
    expect($('[role="tabpanel"]')?.getAttribute('aria-labelledby')).toBe('transfers-tab-active');

    const key = async (el: HTMLElement, k: string) => {
      act(() => void el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));
      await act(() => settle());
    };
    await key(active, 'ArrowRight');
    expect(history.getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(history);
    expect($('[role="tabpanel"]')?.id).toBe('transfers-panel-history');
    expect(text()).toContain('Istoric gol');
    await key(history, 'ArrowRight');
    expect(active.getAttribute('aria-selected')).toBe('true');
    await key(active, 'End');
    expect(history.getAttribute('aria-selected')).toBe('true');
    await key(history, 'Enter');
    expect(history.getAttribute('aria-selected')).toBe('true');
    await key(history, 'Home');
    expect(active.getAttribute('aria-selected')).toBe('true');
  });
});

describe('the history tab', () => {
  const partial: TransferBatch = { ...batch('p', 'PARTIAL'), name: 'Nunta', totalFiles: 2, totalBytes: 2048, sourceVolume: 'CARD' };
  const failedJob = jobIn('f1', 'p', { status: 'FAILED', errorMessage: 'Anulat de utilizator', sourcePath: '/Volumes/CARD/f1.mov' });
  const doneJob = jobIn('d1', 'p', { status: 'COMPLETED', sourcePath: '/private/tmp/d1.mov', sourceHash: 'aa', destinationHash: 'aa' });

  async function openHistory() {
    await mount();
    await click($('#transfers-tab-history')!);
  }

  it('lists the batches, shows the highlighted one and retries its failed files into a new batch', async () => {
    batches = [partial, { ...batch('c'), completedAt: '2026-03-01 10:00:00' }];
    jobsOf.p = [failedJob, doneJob];
    shell.handle('start_transfer', () => {
      batches = [running('r', { name: 'Nunta (Reîncercare)' }), ...batches];
      return 'r';
    });
    await openHistory();

    expect($('[data-batch-id="p"]')?.getAttribute('aria-current')).toBe('true');
    expect($('[data-batch-id="p"]')?.textContent).toContain('2 fișiere • 2.00 KB');
    expect($('[data-batch-id="p"]')?.textContent).toContain('Înregistrat');
    expect($('[data-batch-id="p"]')?.textContent).toContain('Parțial');
    expect(text()).toContain('Anulat de utilizator');

    await click(button('Reîncearcă erorile'));
    expect(shell.callsOf('start_transfer')[0].args).toEqual({
      request: {
        name: 'Nunta (Reîncercare)',
        sourceVolume: 'CARD',
        sourcePaths: ['/Volumes/CARD/f1.mov'],
        destinationDirectories: ['/backup'],
        cloudDestinations: [],
        hashAlgorithm: 'XXH64',
      },
    });
    // The window stays on its tab; the new batch becomes the selection.
    expect($('#transfers-tab-history')?.getAttribute('aria-selected')).toBe('true');
    expect(store.getState().selectedBatchId).toBe('r');
    expect($('[data-batch-id="r"]')?.getAttribute('aria-current')).toBe('true');
  });

  it('shows a refused retry in the notice and offers no retry without failures', async () => {
    batches = [partial, batch('c')];
    jobsOf.p = [failedJob];
    jobsOf.c = [doneJob];
    shell.handle('start_transfer', () => Promise.reject('Fișierul sursă nu poate fi citit: /Volumes/CARD/f1.mov'));
    await openHistory();
    await click(button('Reîncearcă erorile'));
    expect($('[role="alert"]')?.textContent).toBe('IpcError: start_transfer: Fișierul sursă nu poate fi citit: /Volumes/CARD/f1.mov');

    await click($('[data-batch-id="c"]')!);
    expect($('[role="alert"]')).toBeNull();
    expect(() => button('Reîncearcă erorile')).toThrow();
  });

  it('clears the history at once', async () => {
    batches = [partial];
    shell.handle('clear_all_transfers', () => {
      batches = [];
      return null;
    });
    await openHistory();
    await click(button('Curăță istoric'));
    expect(shell.callsOf('clear_all_transfers')).toHaveLength(1);
    expect(text()).toContain('Istoric gol');
    expect(() => button('Curăță istoric')).toThrow();
  });

  it('offers no cloud place for completed files under the home folder or the volumes root', async () => {
    batches = [partial];
    shell.handle('get_mounted_volumes', () => [volume('EOS_DIGITAL', { mountPoint: '/srv/cards/EOS_DIGITAL' })]);
    jobsOf.p = [
      { ...doneJob, id: 'h', sourcePath: '/home/tester/Movies/a.mov' },
      { ...doneJob, id: 'v', sourcePath: '/srv/cards/EOS_DIGITAL/DCIM/b.mov' },
      { ...doneJob, id: 'o', sourcePath: '/srv/other/c.mov' },
    ];
    await openHistory();
    const offering = [...container.querySelectorAll('[data-job-id]')].filter((row) =>
      row.querySelector('[title="Deschide locația în Cloud Explorer"]'),
    );
    expect(offering.map((row) => row.getAttribute('data-job-id'))).toEqual(['o']);
    await click(container.querySelector<HTMLElement>('[data-job-id="h"] [data-field="file-name"]')!);
    expect(() => button('Mergi în Cloud')).toThrow();
  });

  it('brings the main window forward for a completed local file outside the volumes', async () => {
    batches = [partial];
    jobsOf.p = [doneJob, { ...doneJob, id: 'd2', sourcePath: '/Volumes/CARD/d2.mov' }];
    await openHistory();
    const cloudButtons = container.querySelectorAll('[title="Deschide locația în Cloud Explorer"]');
    expect(cloudButtons).toHaveLength(1);
    await click(cloudButtons[0] as HTMLElement);
    expect(shell.callsOf('show_window').map((c) => c.args)).toEqual([{ label: 'main' }]);
    expect($('[role="dialog"]')).toBeNull();
  });
});

describe('the report dialog', () => {
  const htmlName = '<img src=x onerror="window.__pwned=1">.mov';
  const done = jobIn('d1', 'c', {
    fileName: htmlName,
    status: 'COMPLETED',
    fileSize: 1234567,
    sourceHash: 'abc',
    destinationHash: 'ABC',
    destinationPath: '/backup/d1.mov',
  });

  it('shows the job, copies the report and tells how revealing went', async () => {
    batches = [batch('c')];
    jobsOf.c = [done];
    const writes: Deferred<void>[] = [];
    const writeText = vi.fn(() => {
      writes.push(deferred<void>());
      return writes[writes.length - 1].promise;
    });
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    Object.defineProperty(document, 'execCommand', { value: () => false, configurable: true });
    let revealed = true;
    shell.handle('reveal_in_finder', () => revealed);
    await mount();
    await click($('#transfers-tab-history')!);

    // Outside text stays text.
    expect(container.querySelector('img')).toBeNull();
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();

    await click($('[data-job-id="d1"]')!);
    const dialog = $('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-labelledby')).toBe(dialog.querySelector('h2')?.id);
    expect(dialog.querySelector('h2')?.textContent).toBe(htmlName);
    expect(dialog.textContent).toContain('Finalizat cu succes');
    expect(dialog.textContent).toContain(`${(1234567).toLocaleString()} bytes`);
    expect(dialog.textContent).toContain('Atenție: Nepotrivire sumă de control între sursă și destinație!');
    expect(dialog.textContent).not.toContain('Potrivire 100%');

    vi.useFakeTimers();
    act(() => button('Copiază raport').click());
    expect(writeText).toHaveBeenCalledWith(expect.stringMatching(/^Fișier: <img .*\nChecksum destinație: ABC$/s));
    // "Copiat" waits for the clipboard, and a refused write leaves the button as it was.
    expect(button('Copiază raport')).toBeTruthy();
    await act(async () => writes[0].resolve());
    expect(button('Copiat')).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    expect(button('Copiază raport')).toBeTruthy();
    act(() => button('Copiază raport').click());
    await act(async () => {
      writes[1].reject(new DOMException('Write permission denied.', 'NotAllowedError'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(button('Copiază raport')).toBeTruthy();
    delete (document as { execCommand?: unknown }).execCommand;

    await act(async () => {
      button('Arată în Finder').click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(shell.callsOf('reveal_in_finder')[0].args).toEqual({ path: '/backup/d1.mov' });
    expect(button('Deschis în Finder')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(2500));
    revealed = false;
    await act(async () => {
      button('Arată în Finder').click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(button('Eroare la deschidere')).toBeTruthy();
    vi.useRealTimers();

    await click(button('Închide'));
    expect($('[role="dialog"]')).toBeNull();
  });

  it('leaves out the hash lines of a job without hashes and names a failure', async () => {
    batches = [batch('c')];
    jobsOf.c = [jobIn('f', 'c', { status: 'FAILED', errorMessage: 'Disc plin' })];
    await mount();
    await click($('#transfers-tab-history')!);
    await click(button('Informații tehnice & integritate hash'));
    const dialog = $('[role="dialog"]')!;
    expect(dialog.textContent).not.toContain('Hash Sursă');
    expect(dialog.textContent).not.toContain('Potrivire');
    expect(dialog.textContent).toContain('Eroare: Disc plin');
    expect(() => button('Arată în Finder')).toThrow();
    await click(button('Închide dialogul'));
    expect($('[role="dialog"]')).toBeNull();
  });
});

describe('useTransferEvents', () => {
  it('removes its three listeners when the window goes', async () => {
    await mount();
    for (const e of ['transfer-progress', 'transfer-job-changed', 'transfer-batch-changed']) expect(shell.listenerCount(e)).toBe(1);
    act(() => root.unmount());
    for (const e of ['transfer-progress', 'transfer-job-changed', 'transfer-batch-changed']) expect(shell.listenerCount(e)).toBe(0);
  });
});

describe('the notice of a history that cannot be written', () => {
  const full =
    'Istoricul transferurilor nu poate fi scris: discul folderului de date /h/Library este plin. Copierile continuă, iar istoricul va fi completat când discul are din nou spațiu.';

  it('stays while the copies go on and their events reload the store, and goes once the history is whole', async () => {
    batches = [batch('b', 'IN_PROGRESS')];
    await mount();
    await emit('transfer-history-unsaved', full);
    expect($('[data-field="history-notice"]')?.textContent).toBe(full);

    // The store's own notice comes and goes with its actions; this one does not.
    await emit('transfer-batch-changed', 'b');
    await emit('transfer-progress', progressOf('b'));
    expect($('[data-field="history-notice"]')?.textContent).toBe(full);

    await emit('transfer-history-unsaved', null);
    expect($('[data-field="history-notice"]')).toBeNull();
    act(() => root.unmount());
    expect(shell.listenerCount('transfer-history-unsaved')).toBe(0);
  });

  it('shows in a window opened after the disk filled, and an event newer than the answer wins', async () => {
    historyState = full;
    await mount();
    expect($('[data-field="history-notice"]')?.textContent).toBe(full);
    act(() => root.unmount());

    const answer = deferred<string | null>();
    shell.handle('get_transfer_history_state', () => answer.promise);
    await mount();
    await emit('transfer-history-unsaved', null);
    await act(async () => answer.resolve(full));
    expect($('[data-field="history-notice"]')).toBeNull();
  });
});
