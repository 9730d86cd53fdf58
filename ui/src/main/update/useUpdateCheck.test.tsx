import { act, StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../../test/fakeShell';
import { CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, useUpdateCheck, type UpdateCheck } from './useUpdateCheck';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let checks = 0;
let answer: () => Promise<unknown> = () => Promise.resolve(null);
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
  checks = 0;
  window.__TARNEL_IPC__!.updater.check = () => {
    checks++;
    return answer() as never;
  };
});
afterEach(() => vi.useRealTimers());

function mount(strict: boolean): { latest: () => UpdateCheck; unmount: () => void } {
  let latest!: UpdateCheck;
  function Probe() {
    latest = useUpdateCheck();
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() => root.render(strict ? <StrictMode><Probe /></StrictMode> : <Probe />));
  return { latest: () => latest, unmount: () => act(() => root.unmount()) };
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

describe('useUpdateCheck', () => {
  it.each([false, true])('checks after 3.5 s and every 4 hours, once per timer (StrictMode %s)', async (strict) => {
    const view = mount(strict);
    await advance(FIRST_CHECK_DELAY_MS - 1);
    expect(checks).toBe(0);
    await advance(1);
    expect(checks).toBe(1);
    await advance(CHECK_INTERVAL_MS - FIRST_CHECK_DELAY_MS);
    expect(checks).toBe(2);
    view.unmount();
    await advance(CHECK_INTERVAL_MS);
    expect(checks).toBe(2);
  });

  it('opens the dialog when a timed check finds an update, again after it was closed', async () => {
    answer = () => Promise.resolve({ rid: 1, version: '0.2.0', currentVersion: '0.1.0', body: 'Note' });
    const view = mount(false);
    await advance(FIRST_CHECK_DELAY_MS);
    expect(view.latest()).toMatchObject({ isModalOpen: true, version: '0.2.0', currentVersion: '0.1.0', notes: 'Note' });
    expect(shell.logs.map((l) => l.message)).toContain('Nouă versiune găsită: v0.2.0 (curentă: v0.1.0)');
    act(() => view.latest().setIsModalOpen(false));
    await advance(CHECK_INTERVAL_MS);
    expect(view.latest().isModalOpen).toBe(true);
    view.unmount();
  });

  it('says "up to date" only for a manual check, and shows the check in flight', async () => {
    let finish!: (v: null) => void;
    answer = () => new Promise((r) => (finish = r));
    const view = mount(false);
    let done!: Promise<void>;
    act(() => {
      done = view.latest().checkManually();
    });
    expect(view.latest().isChecking).toBe(true);
    await act(async () => {
      finish(null);
      await done;
    });
    expect(view.latest().isChecking).toBe(false);
    expect(view.latest().isModalOpen).toBe(false);
    expect(shell.logs.map((l) => l.message)).toEqual(['Quorvel este la zi. Nicio actualizare disponibilă.']);
    answer = () => Promise.resolve(null);
    await advance(FIRST_CHECK_DELAY_MS);
    expect(shell.logs).toHaveLength(1);
    view.unmount();
  });
});
