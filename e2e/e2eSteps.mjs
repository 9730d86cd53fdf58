// Small steps the browser tests share: waiting on the program, hashing files, and screenshots of
// a page that is already open, light and dark.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { OUT_DIR, openPage } from './harness.mjs';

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

/** Saves the open page as OUT_DIR/<name>-light.png and -dark.png, and leaves it light. */
export async function screenshotBoth(page, name) {
  fs.mkdirSync(OUT_DIR, { recursive: true });
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    // The colours change with a short transition.
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(OUT_DIR, `${name}-${colorScheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}
