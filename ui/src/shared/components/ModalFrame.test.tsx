import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ModalFrame } from './ModalFrame';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
const pageKeys: string[] = [];
const onPageKey = (e: KeyboardEvent) => pageKeys.push(e.key);

beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  pageKeys.length = 0;
  window.addEventListener('keydown', onPageKey);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  window.removeEventListener('keydown', onPageKey);
});

const show = (node: ReactNode) => act(() => root.render(node));
const frame = (onEscape?: () => void) => (
  <ModalFrame titleId="t" onEscape={onEscape}>
    <h2 id="t">Titlu</h2>
    <input aria-label="câmp" />
  </ModalFrame>
);
function press(key: string) {
  const target = container.querySelector('input') ?? window;
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  });
}

describe('ModalFrame', () => {
  it('closes on Escape with the latest handler, and the page under it never sees that Escape', () => {
    const first = vi.fn();
    const latest = vi.fn();
    show(frame(first));
    show(frame(latest));
    press('Escape');
    press('Enter');
    expect(first).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledTimes(1);
    expect(pageKeys).toEqual(['Enter']);
  });

  it('leaves Escape to the page when the dialog does not close on it, and once it is gone', () => {
    const onEscape = vi.fn();
    show(frame());
    press('Escape');
    show(frame(onEscape));
    show(null);
    press('Escape');
    expect(onEscape).not.toHaveBeenCalled();
    expect(pageKeys).toEqual(['Escape', 'Escape']);
  });
});
