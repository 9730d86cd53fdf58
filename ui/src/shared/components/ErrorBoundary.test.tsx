import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from './ErrorBoundary';
import { mountApp } from '../mountApp';
import { installFakeShell, settle, type FakeShell } from '../../test/fakeShell';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  document.body.innerHTML = '';
});
afterEach(() => {
  document.body.innerHTML = '';
});

function Broken({ error }: { error: unknown }): never {
  throw error;
}

function render(node: React.ReactNode): HTMLElement {
  const container = document.createElement('div');
  document.body.append(container);
  act(() => createRoot(container).render(node));
  return container;
}

describe('ErrorBoundary', () => {
  it('replaces the view with the panel and logs the failure with its stacks', async () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const container = render(
      <ErrorBoundary>
        <Broken error={new Error('<b>cardul</b> lipsește')} />
      </ErrorBoundary>,
    );
    await settle();

    expect(container.querySelector('h1')?.textContent).toBe('Eroare de încărcare interfață');
    const boxes = container.querySelectorAll('pre');
    // Outside text is shown as text, never as markup.
    expect(boxes[0].textContent).toBe('<b>cardul</b> lipsește');
    expect(container.querySelector('b')).toBeNull();
    expect(boxes[1].textContent).toContain('Broken');
    expect(container.querySelector('button')?.textContent).toBe('Reîncarcă fereastra');

    expect(consoleError).toHaveBeenCalledWith('Uncaught application error:', expect.any(Error), expect.any(String));
    const line = shell.logs.find((l) => l.message.startsWith('UI Error: '));
    expect(line?.level).toBe(5);
    expect(line?.message).toMatch(/^UI Error: <b>cardul<\/b> lipsește\nStack: Error: <b>cardul<\/b> lipsește[\s\S]*\nComponent: [\s\S]*Broken/);
  });

  it('shows "Eroare necunoscută" for a failure without a message', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const container = render(
      <ErrorBoundary>
        <Broken error={{}} />
      </ErrorBoundary>,
    );
    await settle();
    expect(container.querySelector('pre')?.textContent).toBe('Eroare necunoscută');
  });

  it('reloads the page from its button', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const reload = vi.fn();
    vi.spyOn(window, 'location', 'get').mockReturnValue({ ...window.location, reload });
    const container = render(
      <ErrorBoundary>
        <Broken error={new Error('x')} />
      </ErrorBoundary>,
    );
    act(() => container.querySelector('button')!.click());
    expect(reload).toHaveBeenCalledOnce();
  });
});

describe('mountApp', () => {
  it('refuses a page without a root element', () => {
    expect(() => mountApp(() => null)).toThrow('#root element not found in the window HTML');
  });

  it('renders the root view into #root', async () => {
    document.body.innerHTML = '<div id="root"></div>';
    let root: Root | undefined;
    act(() => {
      root = mountApp(() => <p>gata</p>);
    });
    expect(document.getElementById('root')?.textContent).toBe('gata');
    act(() => root?.unmount());
  });
});
