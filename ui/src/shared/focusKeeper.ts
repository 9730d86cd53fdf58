// When the control that holds the keyboard focus goes away or turns itself off (a button that
// disables itself while it works, a row that re-renders, a toggle of a file that ended), the
// browser drops the focus to the page and a keyboard or screen-reader user is lost. The keeper
// moves it to the nearest control that still means something, with its ring shown. One keeper
// watches a whole page, so every control of every window is covered.
import { focusableIn } from './components/modalFocus';

/**
 * A control or one of its containers may name, as a CSS selector, the control that should take
 * the focus in its place (the path's last button, for a control that opened a folder).
 */
export const FOCUS_FALLBACK_ATTR = 'data-focus-fallback';
/** Marks a control that took the focus from the keeper, so its ring shows whatever the last input was. */
export const FOCUS_RING_ATTR = 'data-focus-ring';

/** Where the lost control stood: its old parent and its neighbours then (null where it had none). */
export interface LostPlace {
  parent: Element | null;
  before: Node | null;
  after: Node | null;
}

// A Tab stop, for a control to hand the focus to.
function canTakeFocus(el: Element): el is HTMLElement {
  return el instanceof HTMLElement && el.isConnected && focusableIn(el.parentElement ?? document.body).includes(el);
}

// Whether the control that has the focus can keep it: also one outside the Tab order (a menu's
// item, a dialog's own box) can, until it leaves, is disabled, hidden or made inert.
function canHoldFocus(el: HTMLElement): boolean {
  if (!el.isConnected || el.closest('[inert]') || el.matches(':disabled')) return false;
  return typeof el.checkVisibility === 'function' ? el.checkVisibility() : !el.closest('[hidden]');
}

/** The first control that a fallback selector on `lost` or one of its old containers names. */
function namedFallback(lost: Element, chain: readonly Element[]): HTMLElement | null {
  for (const el of [lost, ...chain]) {
    const selector = el.getAttribute(FOCUS_FALLBACK_ATTR);
    if (!selector) continue;
    for (const found of document.querySelectorAll(selector)) if (canTakeFocus(found)) return found;
  }
  return null;
}

const follows = (mark: Node, node: Node) => (mark.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

// Whether a control lies after the place the lost control held in document order.
function afterPlace(lost: Element, place: LostPlace | null): (el: Element) => boolean {
  if (!place) return lost.isConnected ? (el) => follows(lost, el) : () => true;
  const { parent, before, after } = place;
  if (after?.isConnected) return (el) => el === after || follows(after, el);
  if (before?.isConnected) return (el) => follows(before, el) && !before.contains(el);
  // It was the last thing its old parent held: what follows the parent follows it.
  if (parent?.isConnected) return (el) => follows(parent, el) && !parent.contains(el);
  return () => false;
}

/**
 * The control nearest to where `lost` stood: within the smallest of its old containers that still
 * holds one, the first after its place, else the last before it. `chain` is its containers at the
 * time it had the focus, innermost first; `place` where it stood when it was taken out of the page
 * (null while it is still there, disabled or hidden).
 */
export function nearestControl(lost: Element, chain: readonly Element[], place: LostPlace | null): HTMLElement | null {
  const named = namedFallback(lost, chain);
  if (named) return named;
  const isAfter = afterPlace(lost, place);
  const scopes = [...(place?.parent ? [place.parent] : []), ...chain].filter((el) => el.isConnected && el !== lost);
  for (const scope of scopes) {
    const controls = focusableIn(scope as HTMLElement).filter((el) => el !== lost);
    if (controls.length === 0) continue;
    return controls.find(isAfter) ?? controls.filter((el) => !isAfter(el)).at(-1) ?? controls[0];
  }
  return null;
}

/** Gives `el` the focus with its ring showing, as a keyboard user must see where they are. */
export function focusWithRing(el: HTMLElement): void {
  el.setAttribute(FOCUS_RING_ATTR, '');
  el.addEventListener('blur', () => el.removeAttribute(FOCUS_RING_ATTR), { once: true });
  el.focus({ focusVisible: true } as FocusOptions);
}

function containers(el: Element): Element[] {
  const chain: Element[] = [];
  for (let node = el.parentElement; node && node !== document.documentElement; node = node.parentElement) chain.push(node);
  return chain;
}

/**
 * Moves the focus from a control that can no longer hold it (`lost`, still in the page but
 * disabled or hidden) to its nearest neighbour; for a dialog that hands the focus back to a
 * control that turned itself off meanwhile.
 */
export function focusNear(lost: Element): boolean {
  const target = nearestControl(lost, containers(lost), null);
  if (target) focusWithRing(target);
  return target !== null;
}

/** Watches the page for as long as it lives; answers the function that stops it (for tests). */
export function startFocusKeeper(): () => void {
  let held: { el: HTMLElement; chain: Element[] } | null = null;
  const onFocus = (e: FocusEvent) => {
    if (e.target instanceof HTMLElement && e.target !== document.body) held = { el: e.target, chain: containers(e.target) };
  };
  // A blur to another control or out of the window is the user's own move; only a control that
  // leaves the page, or stops being one, while it has the focus is the keeper's. The browser may
  // send the blur of a control being taken out while it is still in the page, so this is judged
  // once the change that caused it has been seen.
  const onBlur = (e: FocusEvent) => {
    const el = held?.el;
    if (e.relatedTarget !== null || !el || e.target !== el) return;
    setTimeout(() => {
      if (held?.el === el && canHoldFocus(el)) held = null;
    }, 0);
  };
  const observer = new MutationObserver((records) => {
    if (!held) return;
    const { el, chain } = held;
    const active = document.activeElement;
    if (active && active !== document.body && active !== el) return;
    if (canHoldFocus(el)) return;
    let place: LostPlace | null = null;
    if (!el.isConnected) {
      // The outermost node taken out with it, whose old neighbours are still in the page.
      for (const r of records) {
        if (r.type !== 'childList' || !r.target.isConnected) continue;
        if ([...r.removedNodes].some((n) => n === el || n.contains(el))) {
          place = { parent: r.target as Element, before: r.previousSibling, after: r.nextSibling };
          break;
        }
      }
    }
    held = null;
    const target = nearestControl(el, chain, place);
    if (target) focusWithRing(target);
  });
  document.addEventListener('focusin', onFocus, true);
  document.addEventListener('focusout', onBlur, true);
  observer.observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['disabled', 'inert', 'hidden', 'tabindex'],
  });
  return () => {
    observer.disconnect();
    document.removeEventListener('focusin', onFocus, true);
    document.removeEventListener('focusout', onBlur, true);
  };
}
