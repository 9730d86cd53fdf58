// The accessibility check of a page as it stands: axe-core, from the front end's own packages,
// run inside the page. Its source is evaluated over the browser's debugging protocol, which the
// pages' policy against inline scripts does not govern; the pages themselves stay as shipped.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const AXE_SOURCE = readFileSync(createRequire(join(here, '../ui/package.json')).resolve('axe-core/axe.min.js'), 'utf8');

// What a user who depends on the keyboard, a screen reader or contrast cannot get past.
const BLOCKING = new Set(['serious', 'critical']);

/** The serious and critical findings of axe on the page as it stands, as texts (empty when none). */
export async function accessibilityFaults(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  // The pages leave their root transparent over the browser's canvas, which their colour scheme
  // makes dark in dark mode; axe takes any transparent root for white. For the check the root is
  // given the canvas colour that the browser paints there anyway, and then left as it was.
  const violations = await page.evaluate(async () => {
    const root = document.documentElement;
    const before = root.style.backgroundColor;
    root.style.backgroundColor = 'Canvas';
    try {
      return (await window.axe.run(document, { resultTypes: ['violations'] })).violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ')}`),
      }));
    } finally {
      root.style.backgroundColor = before;
    }
  });
  return violations
    .filter((v) => BLOCKING.has(v.impact))
    .map((v) => `${v.id} (${v.impact}) ${v.help}: ${v.nodes.slice(0, 4).join(' | ')}${v.nodes.length > 4 ? ` (+${v.nodes.length - 4})` : ''}`);
}

/**
 * The findings in light and in dark, each as the browser shows the page and as the desktop shell
 * marks it (`data-material="none"`: no window material behind it, so other grounds), each
 * prefixed by its appearance.
 */
export async function accessibilityFaultsInBoth(page) {
  const faults = [];
  const setMaterial = (none) =>
    page.evaluate((none) => {
      if (none) document.documentElement.dataset.material = 'none';
      else delete document.documentElement.dataset.material;
    }, none);
  const before = await page.evaluate(() => document.documentElement.dataset.material ?? null);
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    for (const none of [false, true]) {
      await setMaterial(none);
      // The colours of the new appearance come in by transitions: checked once they have ended.
      await page.evaluate(() => new Promise(requestAnimationFrame));
      await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => undefined))));
      const label = `${colorScheme}${none ? ', desktop shell' : ''}`;
      for (const fault of await accessibilityFaults(page)) faults.push(`${label}: ${fault}`);
    }
  }
  await setMaterial(before === 'none');
  await page.emulateMedia({ colorScheme: null });
  return faults;
}
