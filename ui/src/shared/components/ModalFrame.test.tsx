import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { byText, press, render, type Rendered } from '../../test/render';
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

describe('ModalFrame keyboard focus', () => {
  const tab = (shiftKey = false) => press('Tab', { shiftKey }, document.activeElement ?? window);
  const active = () => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent;

  function page(dialogs: { lower?: boolean; upper?: boolean; onEscape?: () => void }) {
    return (
      <div>
        <button>Deschide</button>
        <main>
          <button>În pagină</button>
        </main>
        {dialogs.lower && (
          <ModalFrame titleId="a">
            <h2 id="a">Setare</h2>
            <button>Închide</button>
            <input aria-label="nume" />
            {/* out of the Tab order, as the unchecked options of a radio group */}
            <button tabIndex={-1}>Neales</button>
            <button disabled>Oprit</button>
            <button>Pornește</button>
          </ModalFrame>
        )}
        {dialogs.upper && (
          <ModalFrame titleId="b" raised onEscape={dialogs.onEscape}>
            <h2 id="b">Selector</h2>
            <button>Alege</button>
          </ModalFrame>
        )}
      </div>
    );
  }

  it('takes the focus, keeps Tab and Shift+Tab inside, makes the page inert and gives the focus back', () => {
    const view = render(page({}));
    const opener = byText(view.container, 'button', 'Deschide');
    opener.focus();
    view.rerender(page({ lower: true }));
    expect(active()).toBe('Închide');
    const seen = [active()];
    for (let i = 0; i < 3; i++) {
      tab();
      seen.push(active());
    }
    expect(seen).toEqual(['Închide', 'nume', 'Pornește', 'Închide']);
    tab(true);
    expect(active()).toBe('Pornește');
    expect(opener.hasAttribute('inert')).toBe(true);
    expect(view.container.querySelector('main')?.hasAttribute('inert')).toBe(true);

    view.rerender(page({}));
    expect(document.activeElement).toBe(opener);
    expect(view.container.querySelectorAll('[inert]')).toHaveLength(0);
  });

  it('leaves a field that took the focus itself where it is', () => {
    const view = render(page({}));
    view.rerender(
      <ModalFrame titleId="c">
        <h2 id="c">Folder</h2>
        <button>Închide</button>
        <input aria-label="folder nou" autoFocus />
      </ModalFrame>,
    );
    expect(active()).toBe('folder nou');
  });

  it('stacked: only the dialog on top takes Tab and Escape, and closing it gives the focus back below', () => {
    const onEscape = vi.fn();
    const view = render(page({ lower: true }));
    tab();
    expect(active()).toBe('nume');
    view.rerender(page({ lower: true, upper: true, onEscape }));
    expect(active()).toBe('Alege');
    const lower = view.container.querySelectorAll('[role="dialog"]')[0]!;
    expect(lower.closest('[inert]')).not.toBeNull();
    tab();
    tab(true);
    expect(active()).toBe('Alege');
    press('Escape', {}, document.activeElement!);
    expect(onEscape).toHaveBeenCalledTimes(1);

    view.rerender(page({ lower: true }));
    expect(active()).toBe('nume');
    expect(lower.closest('[inert]')).toBeNull();
    expect(view.container.querySelector('main')?.hasAttribute('inert')).toBe(true);
  });

  it('takes the focus back to the dialog when the focused control goes away under it', async () => {
    const steps = (step: 'start' | 'busy') => (
      <ModalFrame titleId="u">
        <h2 id="u">Actualizare</h2>
        {step === 'start' ? <button>Actualizează acum</button> : <p>Se descarcă…</p>}
      </ModalFrame>
    );
    const view = render(steps('start'));
    expect(active()).toBe('Actualizează acum');
    view.rerender(steps('busy'));
    // the frame hears of the change once the DOM has settled
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(document.activeElement).toBe(view.container.querySelector('[role="dialog"]'));
  });
});
