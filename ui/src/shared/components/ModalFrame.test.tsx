import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { press, render, type Rendered } from '../../test/render';
import { ModalFrame } from './ModalFrame';

const pageKeys: string[] = [];
const onPageKey = (e: KeyboardEvent) => pageKeys.push(e.key);
beforeEach(() => {
  pageKeys.length = 0;
  window.addEventListener('keydown', onPageKey);
});
afterEach(() => window.removeEventListener('keydown', onPageKey));

const frame = (onEscape?: () => void) => (
  <ModalFrame titleId="t" onEscape={onEscape}>
    <h2 id="t">Titlu</h2>
    <input aria-label="câmp" />
  </ModalFrame>
);
// Keys go to the dialog's field, as when the user types in it.
const pressIn = (view: Rendered, key: string) => press(key, {}, view.container.querySelector('input') ?? window);

describe('ModalFrame', () => {
  it('closes on Escape with the latest handler, and the page under it never sees that Escape', () => {
    const first = vi.fn();
    const latest = vi.fn();
    const view = render(frame(first));
    view.rerender(frame(latest));
    pressIn(view, 'Escape');
    pressIn(view, 'Enter');
    expect(first).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledTimes(1);
    expect(pageKeys).toEqual(['Enter']);
  });

  it('leaves Escape to the page when the dialog does not close on it, and once it is gone', () => {
    const onEscape = vi.fn();
    const view = render(frame());
    pressIn(view, 'Escape');
    view.rerender(frame(onEscape));
    view.rerender(null);
    pressIn(view, 'Escape');
    expect(onEscape).not.toHaveBeenCalled();
    expect(pageKeys).toEqual(['Escape', 'Escape']);
  });
});
