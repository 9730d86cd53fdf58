// The update flow against the real program: the timed check finds a release on a local update
// server, the signed package is downloaded with progress, verified and swapped in for a copy of
// the program, and the relaunch starts the installed file; a package that does not match its
// signature is refused, leaves the installed file alone and can be tried again.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BINARY, OUT_DIR, launchBrowser, openPage, startQuorvel } from './harness.mjs';
import { focusKeptFaults, focusedName, modalFocusFaults, until } from './e2eSteps.mjs';
import { makeSigningKey, startUpdateServer } from './updateServer.mjs';

const UI_LINE = /Quorvel UI: (http:\/\/127\.0\.0\.1:\d+)\/main\.html#token=([0-9A-Za-z]+)/g;
// Longer than the dialog's box, with a word longer than a line: the box scrolls and the word wraps.
const NOTES = [
  'Import mai rapid de pe carduri.',
  '<b>Verificare</b> la citire pentru fiecare clip.',
  ...Array.from({ length: 40 }, (_, i) => `- Îmbunătățirea ${i + 1} a listei de fișiere`),
  `Jurnal: ${'A001_C001_0624_'.repeat(8)}R3D`,
].join('\n');
const DIALOG = { name: 'Actualizare Quorvel Disponibilă' };

let browser;
let key;
before(async () => {
  mkdirSync(OUT_DIR, { recursive: true });
  browser = await launchBrowser();
  key = makeSigningKey();
});
after(async () => {
  await browser?.close();
  key?.remove();
});

/** A copy of the built program in a folder of its own, as an installed program. */
function installedCopy() {
  const folder = mkdtempSync(join(tmpdir(), 'quorvel-e2e-installed-'));
  const program = join(folder, 'quorvel');
  copyFileSync(BINARY, program);
  chmodSync(program, 0o755);
  return { folder, program, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

/** The next build: the same program with bytes after it, so it still starts and is told apart. */
function nextBuild(version) {
  return Buffer.concat([readFileSync(BINARY), Buffer.from(`\nquorvel update ${version}\n`)]);
}

/** Every percent the download view shows, in order, gathered in the page as it changes. */
function recordPercents(page) {
  return page.evaluate(() => {
    window.__percents = [];
    new MutationObserver(() => {
      const text = document.querySelector('[data-status="downloading"]')?.textContent ?? '';
      const match = /(\d+)%/.exec(text);
      if (match && window.__percents.at(-1) !== Number(match[1])) window.__percents.push(Number(match[1]));
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

describe('updates', () => {
  it('finds a release after the timed check, installs the signed package and starts it', { timeout: 300_000 }, async () => {
    const installed = installedCopy();
    const server = await startUpdateServer({ holdLast: true });
    const pkg = nextBuild('0.2.0');
    server.offer({ version: '0.2.0', notes: NOTES, bytes: pkg, signatureText: key.sign(pkg, '0.2.0') });
    const app = await startQuorvel({
      binary: installed.program,
      env: { TARNEL_UPDATE_ENDPOINT: server.manifestUrl, TARNEL_UPDATE_PUBKEY: key.setting },
    });
    try {
      const checks = [];
      const { page, context, errors } = await openPage(browser, app, 'main', {
        beforeLoad: async (p) => {
          // Page time stands still from the start: only the test moves it on.
          await p.clock.install({ time: new Date('2026-12-01T09:00:00Z') });
          await p.clock.pauseAt(new Date('2026-12-01T09:00:01Z'));
          p.on('request', (r) => r.url().endsWith('/shell-command/updater:check') && checks.push(r.url()));
        },
      });
      const dialog = page.getByRole('dialog', DIALOG);

      await page.clock.runFor(3_000);
      await page.waitForTimeout(500);
      assert.equal(checks.length, 0, 'no check before the first delay has passed');
      assert.equal(await dialog.count(), 0);
      await page.clock.runFor(600);
      await dialog.waitFor({ timeout: 30_000 });
      assert.equal(checks.length, 1);
      assert.ok(server.requests.includes('/updates/latest.json'));
      assert.equal(await dialog.locator('p').first().innerText(), 'Versiunea v0.2.0 este gata de instalare (folosești v0.1.0).');
      // The notes are the server's text, markup and line breaks included, never markup of the page.
      assert.equal(await dialog.getByText('Import mai rapid').innerText(), NOTES);
      assert.equal(await dialog.locator('b').count(), 0);
      // It came by itself, over the page: it holds the focus until it closes.
      assert.deepEqual(await modalFocusFaults(page, dialog), []);

      // The notes scroll from the keyboard: their box is a Tab stop of the dialog.
      const notes = dialog.getByRole('region', { name: 'Noutăți în această versiune' });
      const scrolled = () => notes.evaluate((el) => ({ top: el.scrollTop, bottom: el.scrollTop + el.clientHeight >= el.scrollHeight - 1,
        overflows: el.scrollHeight > el.clientHeight, wide: el.scrollWidth > el.clientWidth }));
      assert.deepEqual(await scrolled(), { top: 0, bottom: false, overflows: true, wide: false });
      for (let i = 0; i < 8 && !(await notes.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab');
      assert.ok(await notes.evaluate((el) => el === document.activeElement), 'Tab reaches the notes');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('PageDown');
      await until('the notes to scroll', async () => (await scrolled()).top > 0);
      await page.keyboard.press('End');
      await until('the end of the notes', async () => (await scrolled()).bottom);
      await page.screenshot({ path: join(OUT_DIR, 'main-update-notes-scrolled-light.png') });

      // Started from the keyboard: the focus stays in the dialog while it downloads, the progress
      // and the end are announced, and the new button takes the focus.
      const inDialog = () => dialog.evaluate((el) => el.contains(document.activeElement));
      const announced = dialog.getByRole('status');
      await recordPercents(page);
      await dialog.getByRole('button', { name: 'Actualizează acum' }).focus();
      await page.keyboard.press('Enter');
      await dialog.getByRole('button', { name: 'Se instalează…' }).waitFor();
      await until('the focus kept in the dialog', inDialog);
      assert.deepEqual(await focusKeptFaults(page), [], 'the focus after the start of the download');
      assert.equal(await focusedName(page), 'Noutăți în această versiune');
      await until('the download announced', async () => (await announced.textContent()).startsWith('Se descarcă pachetul semnat… '));
      assert.equal(await dialog.getByRole('button', { name: 'Închide fereastra de actualizare' }).count(), 0,
        'no way to close the dialog while it downloads');
      assert.ok(await inDialog(), 'the focus stays in the dialog while it downloads');
      server.release();
      await dialog.getByText('Pachetul a fost verificat și instalat. Repornește pentru a aplica schimbările.').first().waitFor({ timeout: 120_000 });
      await until('the restart button focused', async () => (await page.evaluate(() => document.activeElement?.textContent?.trim())) === 'Repornește acum');
      assert.equal(await announced.textContent(), 'Pachetul a fost verificat și instalat. Repornește pentru a aplica schimbările.');
      const percents = await page.evaluate(() => window.__percents);
      assert.ok(percents.some((p) => p > 0 && p < 100), `progress on the way: ${percents}`);
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b), `progress only grows: ${percents}`);
      assert.ok(percents.every((p) => p <= 100), `${percents}`);

      assert.ok(readFileSync(installed.program).equals(pkg), 'the installed file is the package');
      assert.equal(statSync(installed.program).mode & 0o777, 0o755);
      assert.deepEqual(readdirSync(installed.folder), ['quorvel'], 'nothing left beside the program');
      assert.deepEqual(errors, []);

      await dialog.getByRole('button', { name: 'Repornește acum' }).click();
      const started = await until('the relaunched program', () => {
        const lines = [...app.output().stdout.matchAll(UI_LINE)];
        return lines.length >= 2 && lines[1];
      });
      // The same process, now running the installed file (not the old, replaced one).
      assert.equal(readlinkSync(`/proc/${app.pid}/exe`), installed.program);
      const [, base, token] = started;
      const again = await context.newPage();
      await again.goto(`${base}/main.html#token=${token}`);
      await again.waitForSelector('[data-view]', { timeout: 30_000 });
      await context.close();
    } finally {
      server.release();
      await app.stop();
      await server.close();
      installed.remove();
    }
  });

  it('refuses a package that does not match its signature, and installs it on retry once it does', { timeout: 300_000 }, async () => {
    const installed = installedCopy();
    const before = readFileSync(installed.program);
    const server = await startUpdateServer({ pieces: 2, pauseMs: 0 });
    const pkg = nextBuild('0.3.0');
    const tampered = Buffer.from(pkg);
    tampered[tampered.length - 3] ^= 0x01;
    server.offer({ version: '0.3.0', notes: NOTES, bytes: tampered, signatureText: key.sign(pkg, '0.3.0') });
    const app = await startQuorvel({
      binary: installed.program,
      env: { TARNEL_UPDATE_ENDPOINT: server.manifestUrl, TARNEL_UPDATE_PUBKEY: key.setting },
    });
    try {
      for (const colorScheme of ['light', 'dark']) {
        // Real timers here: the first check comes on its own after its delay.
        const { page, context, assertNoErrors } = await openPage(browser, app, 'main', { colorScheme });
        const dialog = page.getByRole('dialog', DIALOG);
        await dialog.waitFor({ timeout: 60_000 });
        await page.screenshot({ path: join(OUT_DIR, `main-update-${colorScheme}.png`) });
        if (colorScheme === 'light') {
          await dialog.getByRole('button', { name: 'Actualizează acum' }).click();
          const alert = dialog.getByRole('alert');
          await alert.waitFor({ timeout: 120_000 });
          assert.match(await alert.innerText(), /Semnătura pachetului de actualizare nu este validă/);
          await dialog.getByRole('button', { name: 'Închide', exact: true }).waitFor();
          assert.ok(readFileSync(installed.program).equals(before), 'the installed file is untouched');
          assert.deepEqual(readdirSync(installed.folder), ['quorvel']);
          await page.screenshot({ path: join(OUT_DIR, 'main-update-error-light.png') });

          server.replacePackage(pkg);
          await dialog.getByRole('button', { name: 'Reîncearcă' }).click();
          await dialog.getByText('Pachetul a fost verificat și instalat.', { exact: false }).first().waitFor({ timeout: 120_000 });
          assert.ok(readFileSync(installed.program).equals(pkg));
        }
        assertNoErrors();
        await context.close();
      }
    } finally {
      await app.stop();
      await server.close();
      installed.remove();
    }
  });
});
