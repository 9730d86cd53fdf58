// A page hears the program's volume events: a tmpfs "card" mounted under the volumes root reaches
// the main window's page as volume-mounted and volumes-changed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import { launchBrowser, openPage, startQuorvel } from './harness.mjs';

let app;
let browser;
let card;
let mounted = false;
before(async () => {
  app = await startQuorvel();
  browser = await launchBrowser();
});
after(async () => {
  if (mounted) execFileSync('umount', ['-l', card]);
  await browser?.close();
  await app?.stop();
});

it('main hears volumes-changed when a card is mounted', async () => {
  const opened = await openPage(browser, app, 'main', { waitFor: null });
  // The page's event stream must be open before the card appears, or its events pass unheard.
  await opened.page.waitForResponse((r) => r.url().includes('/events?window=main'));
  await opened.page.waitForSelector('[data-view]');
  await opened.page.evaluate(() => {
    window.heard = [];
    for (const name of ['volume-mounted', 'volumes-changed']) {
      window.__TARNEL_IPC__.listen(name, (e) => window.heard.push({ name, payload: e.payload }));
    }
  });

  card = join(app.volumesRoot, 'EOS_DIGITAL');
  mkdirSync(card);
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=4m', 'tmpfs', card]);
  mounted = true;
  mkdirSync(join(card, 'DCIM', '100CANON'), { recursive: true });

  const heard = await opened.page.waitForFunction(
    (mountPoint) => {
      const changed = window.heard.find(
        (e) => e.name === 'volumes-changed' && e.payload.some((v) => v.mountPoint === mountPoint),
      );
      return changed ? window.heard : null;
    },
    card,
    { timeout: 30_000 },
  );
  const events = await heard.jsonValue();
  const announced = events.find((e) => e.name === 'volume-mounted');
  assert.equal(announced?.payload.mountPoint, card);
  assert.equal(announced?.payload.name, 'EOS_DIGITAL');
  opened.assertNoErrors();
});
