import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, installFakeShell, settle, type FakeShell } from '../../test/fakeShell';
import type { UpdaterEvent } from '../../shared/shell';
import { UpdateModal, type UpdateModalProps } from './UpdateModal';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let root: Root;
let container: HTMLElement;
beforeEach(() => {
  shell = installFakeShell();
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const update = { rid: 3, version: '0.2.0', currentVersion: '0.1.0', body: null };
let closed = 0;
function render(props: Partial<UpdateModalProps> = {}) {
  act(() =>
    root.render(
      <UpdateModal isOpen update={update} version="0.2.0" currentVersion="0.1.0" notes="Note" onClose={() => closed++} {...props} />,
    ),
  );
}
const buttons = () => [...container.querySelectorAll('button')].map((b) => b.textContent?.trim() || b.getAttribute('aria-label'));
const click = (text: string) =>
  act(() => [...container.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!.click());

describe('UpdateModal', () => {
  it('renders nothing without both the open flag and a handle', () => {
    render({ isOpen: false });
    expect(container.innerHTML).toBe('');
    render({ update: null });
    expect(container.innerHTML).toBe('');
  });

  it('goes idle -> downloading -> ready, with no way to close while downloading', async () => {
    const run = deferred<void>();
    let emit!: (e: UpdaterEvent) => void;
    window.__TARNEL_IPC__!.updater.downloadAndInstall = (_rid, onEvent) => {
      emit = onEvent;
      return run.promise;
    };
    render();
    expect(container.textContent).toContain('Versiunea v0.2.0 este gata de instalare (folosești v0.1.0).');
    expect(buttons()).toEqual(['Închide fereastra de actualizare', 'Mai târziu', 'Actualizează acum']);
    click('Actualizează acum');
    act(() => {
      emit({ event: 'Started', data: { contentLength: 200 } });
      emit({ event: 'Progress', data: { chunkLength: 50 } });
    });
    expect(container.textContent).toContain('Se descarcă pachetul semnat…');
    expect(container.textContent).toContain('25%');
    expect(buttons()).toEqual(['Se instalează…']);
    await act(async () => {
      run.resolve();
      await settle();
    });
    expect(container.textContent).toContain('Pachetul a fost verificat și instalat.');
    shell.handle('relaunch_app', () => null);
    click('Repornește acum');
    await settle();
    expect(shell.callsOf('relaunch_app')).toHaveLength(1);
  });

  it('shows a failure with Reîncearcă, which starts again', async () => {
    let attempts = 0;
    window.__TARNEL_IPC__!.updater.downloadAndInstall = () => {
      attempts++;
      return Promise.reject(new Error('Semnătura pachetului de actualizare nu este validă'));
    };
    render();
    click('Actualizează acum');
    await act(() => settle());
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Semnătura pachetului de actualizare nu este validă');
    expect(shell.logs[0].message).toBe('Eșec la descărcarea sau instalarea actualizării: Error: Semnătura pachetului de actualizare nu este validă');
    expect(buttons()).toEqual(['Închide fereastra de actualizare', 'Închide', 'Reîncearcă']);
    click('Reîncearcă');
    await act(() => settle());
    expect(attempts).toBe(2);
  });

  it('shows release notes as text, and starts over for another version', async () => {
    window.__TARNEL_IPC__!.updater.downloadAndInstall = () => Promise.reject('');
    render({ notes: '<img src=x onerror=alert(1)>\nrândul doi' });
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror=alert(1)>');
    click('Actualizează acum');
    await act(() => settle());
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(
      'A apărut o eroare la descărcarea sau verificarea actualizării.',
    );
    render({ version: '0.3.0', update: { ...update, rid: 4, version: '0.3.0' } });
    expect(buttons()).toContain('Actualizează acum');
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });
});
