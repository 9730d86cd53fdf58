// The keyboard rules of a modal dialog: the focus moves into it on opening, Tab and Shift+Tab go
// round inside it, the page behind it is inert, and the focus goes back to the control that
// opened it on closing.
import { useLayoutEffect, useState, type RefObject } from 'react';
import { focusNear, focusWithRing } from '../focusKeeper';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]',
].join(',');

/**
 * Where Tab (Shift+Tab when `backwards`) moves the focus among `count` stops from the stop
 * `current` (-1 when the focus is on none of them): round from the last to the first and back;
 * -1 when there is no stop.
 */
export function nextFocusIndex(count: number, current: number, backwards: boolean): number {
  if (count <= 0) return -1;
  if (current < 0 || current >= count) return backwards ? count - 1 : 0;
  return (current + (backwards ? count - 1 : 1)) % count;
}

const shown = (el: HTMLElement) => (typeof el.checkVisibility === 'function' ? el.checkVisibility() : true);

/**
 * The controls inside `root` that Tab stops at, in document order; a control that took itself out
 * of the Tab order (the unchecked options of a radio group) is none.
 */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.closest('[inert]') && shown(el));
}

// The open dialogs, the one on top last: only that one takes Tab, and everything else is inert.
const openDialogs: HTMLElement[] = [];
const madeInert = new Set<Element>();

/** Whether `el` is the outermost element of the dialog on top, the one the keys are for. */
export function isTopDialog(el: Element | null): boolean {
  return el !== null && openDialogs.at(-1) === el;
}

// Every element that neither holds the top dialog nor lies inside it is made inert: the siblings
// of each of its ancestors up to the body.
function markPageBehind() {
  for (const el of madeInert) el.removeAttribute('inert');
  madeInert.clear();
  const top = openDialogs.at(-1);
  for (let node: HTMLElement | undefined = top; node?.parentElement && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement.children) {
      if (sibling === node || sibling.hasAttribute('inert')) continue;
      sibling.setAttribute('inert', '');
      madeInert.add(sibling);
    }
  }
}

/**
 * Applies the rules for as long as the calling component is mounted: `host` is the dialog's
 * outermost element (its backdrop), `dialog` the box the focus stays in (focusable itself, with a
 * tabindex of -1, for a dialog without controls).
 */
export function useModalFocus(host: RefObject<HTMLElement | null>, dialog: RefObject<HTMLElement | null> = host) {
  // Read while rendering, before a field of the dialog takes the focus for itself.
  const [openerAtRender] = useState(() => document.activeElement);

  useLayoutEffect(() => {
    const box = dialog.current;
    const outer = host.current ?? box;
    if (!box || !outer) return;
    // A control that went away as the dialog came (a menu item) leaves the focus where its own
    // closing put it back.
    const active = document.activeElement;
    const opener = openerAtRender?.isConnected ? openerAtRender : active && !box.contains(active) ? active : null;

    openDialogs.push(outer);
    markPageBehind();
    if (!box.contains(document.activeElement)) (focusableIn(box)[0] ?? box).focus();

    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey || !isTopDialog(outer)) return;
      e.preventDefault();
      const stops = focusableIn(box);
      const next = nextFocusIndex(stops.length, stops.indexOf(document.activeElement as HTMLElement), e.shiftKey);
      (stops[next] ?? box).focus();
    };
    window.addEventListener('keydown', onKey, true);
    // A control that goes away or is disabled under the focus (a button that becomes another)
    // drops it to the page's body: it is taken back to the dialog, which still holds the user.
    const keepFocus = new MutationObserver(() => {
      const now = document.activeElement;
      if (isTopDialog(outer) && (!now || now === document.body)) focusWithRing(box);
    });
    keepFocus.observe(box, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
    return () => {
      keepFocus.disconnect();
      window.removeEventListener('keydown', onKey, true);
      openDialogs.splice(openDialogs.indexOf(outer), 1);
      markPageBehind();
      // Only a focus still in the dialog (or lost with it) goes back: a click elsewhere keeps its own.
      const now = document.activeElement;
      const lost = !now || now === document.body || box.contains(now);
      if (!lost || !(opener instanceof HTMLElement) || !opener.isConnected) return;
      opener.focus();
      // An opener that turned itself off meanwhile (a start button with nothing left to start)
      // passes the focus to its neighbour rather than to the page.
      if (document.activeElement !== opener) focusNear(opener);
    };
  }, [host, dialog, openerAtRender]);
}
