// A page's own log lines reach the program's log with the place in the page that wrote them, as
// the native side's lines carry their module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './e2eSteps.mjs';
import { cannotRun, launchBrowser, openPage, startQuorvel } from './harness.mjs';

test('page log lines carry their location', { timeout: 120000, skip: cannotRun() ?? false }, async (t) => {
  const app = await startQuorvel();
  let browser;
  t.after(async () => {
    await browser?.close();
    await app.stop();
  });
  browser = await launchBrowser();
  const { page, assertNoErrors } = await openPage(browser, app, 'main');

  // The first timed update check fails here (no updates are configured), and the page logs it.
  const line = await until('the failed update check in the log', () =>
    app.output().stdout.split('\n').find((l) => l.includes('][WARN] Verificare actualizare eșuată sau offline: ')),
  );
  assert.match(line, /\]\[webview:main@[^\]]*\/assets\/[^\]]+\.js:\d+:\d+\)?\]\[WARN\] /);

  // A location given through the page interface stays on its own line, whatever it holds.
  await page.evaluate(() => window.__TARNEL_IPC__.log(3, 'sondă locație', 'a.js:1:2\n[2026-01-01][00:00:00][tarnel_app_lib][ERROR] fals'));
  const probe = await until('the probe line', () => app.output().stdout.split('\n').find((l) => l.endsWith('][INFO] sondă locație')));
  assert.match(probe, /\]\[webview:main@a\.js:1:2 \[2026-01-01\]\[00:00:00\]\[tarnel_app_lib\]\[ERROR\] fals\]\[INFO\] sondă locație$/);
  assert.ok(!app.output().stdout.split('\n').some((l) => l.startsWith('[2026-01-01][00:00:00]')));
  assertNoErrors();
});
