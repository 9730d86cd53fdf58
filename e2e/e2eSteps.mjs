// Small steps the browser tests share: waiting on the program, hashing files and reading the layout.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { openPage } from './harness.mjs';

export const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

/** Polls `probe` until it answers something truthy, which is answered. */
export async function until(what, probe, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

/** Waits until the page's event stream for its window is open, then for its root view. */
export async function openWithEvents(browser, app, label, options = {}) {
  let stream;
  const opened = await openPage(browser, app, label, {
    ...options,
    waitFor: null,
    beforeLoad: async (page) => {
      stream = page.waitForResponse((r) => r.url().includes(`/events?window=${label}`), { timeout: 30_000 });
      await options.beforeLoad?.(page);
    },
  });
  await stream;
  await opened.page.waitForSelector('[data-view]', { timeout: 30_000 });
  return opened;
}

/**
 * What is wrong with the layout of the page as it stands, as a list of texts (empty when nothing
 * is). In each element matching `within` (the page when absent), every element matching one of
 * `parts` must be shown, lie inside the window, keep at least `minWidth` px of its text in view
 * (all of it when shorter) and overlap none of the others; with `clickable`, the pointer over its
 * middle must reach it and not something painted above it.
 */
export function layoutFaults(page, { within = null, parts, minWidth = 40, clickable = false }) {
  return page.evaluate(
    ({ within, parts, minWidth, clickable }) => {
      const faults = [];
      const name = (el) => `${el.dataset.field ?? el.getAttribute('aria-label') ?? el.tagName.toLowerCase()} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
      const containers = within ? [...document.querySelectorAll(within)] : [document.body];
      if (containers.length === 0) faults.push(`nothing matches ${within}`);
      for (const container of containers) {
        const found = parts.flatMap((selector) => {
          const els = [...container.querySelectorAll(selector)];
          if (els.length === 0) faults.push(`no ${selector} in ${within ?? 'the page'}`);
          return els;
        });
        const boxes = found.map((el) => [el, el.getBoundingClientRect()]);
        for (const [el, r] of boxes) {
          const style = getComputedStyle(el);
          if (r.width < 1 || r.height < 1 || style.visibility === 'hidden' || Number(style.opacity) === 0) {
            faults.push(`${name(el)} is not shown`);
            continue;
          }
          if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
            faults.push(`${name(el)} lies outside the window (${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)})`);
          }
          if (el.clientWidth < Math.min(el.scrollWidth, minWidth)) faults.push(`${name(el)} shows ${el.clientWidth} px of its ${el.scrollWidth} px`);
          if (clickable) {
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (!hit || !el.contains(hit)) faults.push(`${name(el)} is covered by ${hit ? name(hit) : 'nothing'}`);
          }
        }
        for (let i = 0; i < boxes.length; i++) {
          for (let j = i + 1; j < boxes.length; j++) {
            const [a, ra] = boxes[i];
            const [b, rb] = boxes[j];
            if (a.contains(b) || b.contains(a)) continue;
            const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
            const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
            if (w > 0.5 && h > 0.5) faults.push(`${name(a)} overlaps ${name(b)}`);
          }
        }
      }
      return faults;
    },
    { within, parts, minWidth, clickable },
  );
}

/** How many rows the elements matching `selector` stand on: an element below every one before it starts a row. */
export function rowsOf(page, selector) {
  return page.evaluate((selector) => {
    const boxes = [...document.querySelectorAll(selector)].map((el) => el.getBoundingClientRect()).sort((a, b) => a.top - b.top);
    let rows = 0;
    let bottom = -Infinity;
    for (const box of boxes) {
      if (box.top >= bottom - 1) rows++;
      bottom = Math.max(bottom, box.bottom);
    }
    return rows;
  }, selector);
}

/** What holds the keyboard focus in the page: its label, else its text, else its tag. */
export function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40) || el.tagName.toLowerCase();
  });
}

/**
 * What breaks the keyboard rules of the open modal `dialog` (a locator), as a list of texts (empty
 * when nothing does): the focus must be in it, Tab must go round its controls back to where it
 * started without leaving it, Shift+Tab as well, and no control of the page behind it may be
 * reachable (each lies under an inert element). A dialog whose controls change while it is walked
 * (a folder list still arriving) is walked again once they stay the same for a whole walk.
 */
export async function modalFocusFaults(page, dialog) {
  const box = await dialog.elementHandle();
  const where = () =>
    page.evaluate((box) => {
      const el = document.activeElement;
      return { inside: box.contains(el), name: el === document.body ? 'body' : el?.getAttribute('aria-label') || el?.textContent.trim().slice(0, 40) || el?.tagName };
    }, box);
  const countStops = () =>
    box.evaluate(
      (el) =>
        [...el.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])')]
          // a control taken out of the Tab order (the unchecked radios of a group) is no stop
          .filter((c) => c.checkVisibility() && c.tabIndex >= 0).length,
    );
  let faults;
  for (let walk = 1; ; walk++) {
    faults = [];
    const start = await where();
    if (!start.inside) faults.push(`the focus is on ${start.name}, outside the dialog`);
    const stops = await countStops();
    if (stops === 0) faults.push('the dialog has no control');
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 1; i <= stops; i++) {
        await page.keyboard.press(key);
        const now = await where();
        if (!now.inside) faults.push(`${key} ${i} left the dialog for ${now.name}`);
      }
      const back = await where();
      if (back.name !== start.name) faults.push(`${stops} × ${key} went to ${back.name}, not round to ${start.name}`);
    }
    if (faults.length === 0 || walk === 3 || (await countStops()) === stops) break;
  }
  const reachable = await box.evaluate((el) =>
    [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]
      .filter((c) => !el.contains(c) && !c.closest('[inert]') && c.checkVisibility())
      .map((c) => c.getAttribute('aria-label') || c.textContent.trim().slice(0, 40) || c.tagName),
  );
  if (reachable.length) faults.push(`reachable behind the dialog: ${reachable.join(', ')}`);
  return faults;
}

/**
 * What is wrong with where the keyboard focus stands after a control went away or turned itself
 * off, as a list of texts (empty when nothing is): it must be on a control of the page, not the
 * page itself nor a dialog's own box, and show its ring.
 */
export function focusKeptFaults(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return ['the focus fell to the page'];
    const name = el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40) || el.tagName.toLowerCase();
    const faults = [];
    if (el.getAttribute('role') === 'dialog') faults.push(`the focus is on the dialog ${name} itself`);
    if (el.closest('[inert]') || el.matches(':disabled')) faults.push(`the focus is on ${name}, which cannot be used`);
    const style = getComputedStyle(el);
    if (style.outlineStyle === 'none' || parseFloat(style.outlineWidth) <= 0) faults.push(`${name} has the focus without a ring`);
    return faults;
  });
}
