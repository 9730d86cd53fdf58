import { describe, expect, it, vi } from 'vitest';
import { byText, press, render } from '../../test/render';
import { ContextMenu, type MenuItem } from './ContextMenu';

const items = (chosen: string[]): MenuItem[] =>
  ['Reactualizare', 'Info', 'Copiază cale'].map((label) => ({ id: label, label, action: () => chosen.push(label) }));

describe('ContextMenu from the keyboard', () => {
  const focused = () => document.activeElement?.textContent;

  function open(onClose: () => void, chosen: string[]) {
    const view = render(<button>card</button>);
    const card = byText(view.container, 'button', 'card');
    card.focus();
    view.rerender(
      <>
        <button>card</button>
        <ContextMenu x={10} y={10} items={items(chosen)} onClose={onClose} />
      </>,
    );
    return { view, card };
  }

  it('focuses the first item, goes round with the arrows and gives the focus back on closing', () => {
    const onClose = vi.fn();
    const { view, card } = open(onClose, []);
    expect(focused()).toBe('Reactualizare');
    const seen: (string | null | undefined)[] = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'End', 'Home']) {
      press(key, {}, document.activeElement!);
      seen.push(focused());
    }
    expect(seen).toEqual(['Info', 'Copiază cale', 'Reactualizare', 'Copiază cale', 'Copiază cale', 'Reactualizare']);
    press('Escape', {}, document.activeElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
    view.rerender(<button>card</button>);
    expect(document.activeElement).toBe(card);
  });

  it('Tab closes it; the items are no Tab stops of their own', () => {
    const onClose = vi.fn();
    const { view } = open(onClose, []);
    const menuItems = [...view.container.querySelectorAll('[role="menuitem"]')];
    expect(menuItems.every((item) => item.getAttribute('tabindex') === '-1')).toBe(true);
    press('Tab', {}, document.activeElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
