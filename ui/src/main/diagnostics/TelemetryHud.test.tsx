import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, settle, type Deferred, type FakeShell } from '../../test/fakeShell';
import { TelemetryHud } from './TelemetryHud';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let root: Root;
let container: HTMLElement;
let answers: Deferred<unknown>[];
beforeEach(() => {
  shell = installFakeShell();
  answers = [];
  shell.handle('get_process_metrics', () => {
    const answer = deferred<unknown>();
    answers.push(answer);
    return answer.promise;
  });
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const render = (isOpen: boolean) => act(() => root.render(<TelemetryHud isOpen={isOpen} onClose={() => undefined} />));
const memoryShown = () => container.querySelectorAll('.grid > div')[1]?.textContent;

describe('TelemetryHud', () => {
  it('reads the memory while open, keeps it on a zero reading and drops an answer that comes after closing', async () => {
    render(true);
    expect(container.querySelector('[aria-label="Panou Telemetrie Performanță"]')).not.toBeNull();
    expect(memoryShown()).toBe('Memorie RSS—');
    expect(answers).toHaveLength(1);
    await act(async () => {
      answers[0].resolve({ residentMemoryBytes: 100 * 1_048_576, timestampMs: 1 });
      await settle();
    });
    expect(memoryShown()).toBe('Memorie RSS100 MB');
    render(false);
    expect(container.innerHTML).toBe('');
    render(true);
    const late = answers.length;
    render(false);
    await act(async () => {
      answers[late - 1].resolve({ residentMemoryBytes: 0, timestampMs: 2 });
      await settle();
    });
    render(true);
    expect(memoryShown()).toBe('Memorie RSS100 MB');
    // Real frames run here, and a loaded machine may drop one: only the layout is certain.
    expect(container.textContent).toContain('Jurnal Întârzieri Detectate (');
  });

  it('says "Copiat!" only once the summary is on the clipboard, and lives without a clipboard', async () => {
    const copyButton = () => container.querySelector<HTMLButtonElement>('header button')!;
    try {
      // Pages outside a secure context have no asynchronous clipboard at all.
      Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
      render(true);
      act(() => copyButton().click());
      await act(() => settle());
      expect(copyButton().textContent?.trim()).toBe('Copiază');

      const write = deferred<void>();
      const writeText = vi.fn(() => write.promise);
      Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
      act(() => copyButton().click());
      expect(writeText).toHaveBeenCalledWith(expect.stringContaining('\n'));
      expect(copyButton().textContent?.trim()).toBe('Copiază');
      await act(async () => {
        write.resolve();
        await settle();
      });
      expect(copyButton().textContent?.trim()).toBe('Copiat!');
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });

  it('says where the shell saved its export, or why it did not, and nothing of other downloads', async () => {
    const names: string[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    try {
      render(true);
      await act(() => settle());
      const status = () => container.querySelector('[role="status"]')!;
      expect(status().textContent).toBe('');
      const exportButton = [...container.querySelectorAll('button')].find((b) => b.textContent?.includes('Exportă JSON'))!;
      act(() => exportButton.click());
      expect(names).toHaveLength(1);
      expect(names[0]).toMatch(/^quorvel-telemetry-.*\.json$/);

      act(() => shell.emit('download-finished', { fileName: 'alt.json', path: '/home/ana/Downloads/alt.json' }));
      expect(status().textContent).toBe('');
      act(() => shell.emit('download-finished', { fileName: names[0], path: `/home/ana/Downloads/${names[0]}` }));
      expect(status().textContent).toBe(`Exportat în /home/ana/Downloads/${names[0]}`);
      expect(status().className).not.toContain('text-danger');

      act(() => exportButton.click());
      expect(status().textContent).toBe('');
      act(() => shell.emit('download-finished', { fileName: names[1], error: 'Nu există spațiu pe disc' }));
      expect(status().textContent).toBe('Eroare la export: Nu există spațiu pe disc');
      expect(status().className).toContain('text-danger');
    } finally {
      click.mockRestore();
    }
  });
});
