import { useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from '../shared/components/ErrorBoundary';
import { deferred, installFakeShell } from '../test/fakeShell';
import { lazyOverlay, lazyView, preloadLazyViews } from './lazyView';
import { byText, click, flush, render } from './renderForTest';

function Counter({ isOpen, label }: { isOpen: boolean; label: string }) {
  const [count, setCount] = useState(0);
  if (!isOpen) return null;
  return (
    <button type="button" onClick={() => setCount((n) => n + 1)}>
      {label} {count}
    </button>
  );
}

beforeEach(() => {
  installFakeShell();
});

describe('lazyView', () => {
  it('shows nothing in its place while its chunk loads, then the view; a later mount does not wait', async () => {
    const loading = deferred<typeof Counter>();
    const load = vi.fn(() => loading.promise);
    const View = lazyView(load);
    const first = render(
      <div data-box>
        <View isOpen label="Cloud" />
      </div>,
    );
    expect(first.container.querySelector('[data-box]')!.textContent).toBe('');
    loading.resolve(Counter);
    await flush();
    expect(first.container.textContent).toBe('Cloud 0');

    const second = render(<View isOpen label="Din nou" />);
    expect(second.container.textContent).toBe('Din nou 0');
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('a chunk that cannot load shows the window error panel, and the next attempt loads it again', async () => {
    const attempts = [deferred<typeof Counter>(), deferred<typeof Counter>()];
    let n = 0;
    const View = lazyView(() => attempts[n++].promise);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const view = render(
      <ErrorBoundary>
        <View isOpen label="Cloud" />
      </ErrorBoundary>,
    );
    attempts[0].reject(new TypeError('Failed to fetch dynamically imported module: ./assets/CloudExplorer.js'));
    await flush();
    const panel = view.container.querySelector('[role="alert"]')!;
    expect(panel.textContent).toContain('Eroare de încărcare interfață');
    expect(panel.textContent).toContain('Failed to fetch dynamically imported module: ./assets/CloudExplorer.js');

    const retry = View.preload();
    attempts[1].resolve(Counter);
    await expect(retry).resolves.toBe(Counter);
    expect(n).toBe(2);
  });
});

describe('lazyOverlay', () => {
  it('loads nothing until first opened, and keeps its state across a close', async () => {
    const load = vi.fn(() => Promise.resolve(Counter));
    const Overlay = lazyOverlay(load);
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen((o) => !o)}>
            comută
          </button>
          <Overlay isOpen={open} label="Dialog" />
        </>
      );
    }
    const view = render(<Host />);
    await flush();
    expect(load).not.toHaveBeenCalled();

    click(byText(view.container, 'button', 'comută'));
    await flush();
    click(byText(view.container, 'button', 'Dialog 0'));
    expect(view.container.textContent).toContain('Dialog 1');
    click(byText(view.container, 'button', 'comută'));
    expect(view.container.textContent).not.toContain('Dialog');
    click(byText(view.container, 'button', 'comută'));
    expect(view.container.textContent).toContain('Dialog 1');
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe('preloadLazyViews', () => {
  it('loads every registered view, those registered by the chunks it loads included, past a failing one', async () => {
    const inner = vi.fn(() => Promise.resolve(Counter));
    const outer = vi.fn(async () => {
      lazyView(inner);
      return Counter;
    });
    const failing = vi.fn(() => Promise.reject(new Error('no chunk')));
    lazyView(failing);
    lazyView(outer);
    await preloadLazyViews();
    expect(outer).toHaveBeenCalledTimes(1);
    expect(inner).toHaveBeenCalledTimes(1);
    expect(failing).toHaveBeenCalled();
  });
});
