// The transfers window against the real program and real files: a batch from a slow card is
// followed live, paused and resumed as a whole and one file at a time, cancelled; a card slower
// still keeps a steady speed between its pieces and hears a cancel at once, and so does an upload
// from it to the fake Google server from its first bytes; a file that
// fails on a full backup drive is retried into a new batch; a file's report goes to the
// clipboard; the history is cleared without touching the copies.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { dropCached, mountLoopCard, readThrottleUnavailable, throttleReads, writeRandomFiles } from './cardMounts.mjs';
import { mountTmpfs } from './cardFixture.mjs';
import { accessibilityFaultsInBoth } from './accessibility.mjs';
import { focusKeptFaults, layoutFaults, modalFocusFaults, openWithEvents, sha256, until } from './e2eSteps.mjs';
import { WINDOW_MIN_SIZES, WINDOW_SIZES, callCommand, launchBrowser, screenshotPage, startQuorvel } from './harness.mjs';
import { ACCESS_TOKEN, SIGNED_IN_CREDENTIALS, cannotRunDriveTests, startFakeGoogle } from './fakeGoogle.mjs';

const CARD = 'SLOW_CARD';
// A name as long as a camera's ingest names: its card and date must stay readable.
const LONG_NAME = 'Ingest_SONY_A7IV_2026-03-01_Nunta';
const FILE_BYTES = 12 * 1024 * 1024;
const NAMES = ['A001.MP4', 'A002.MP4', 'A003.MP4', 'A004.MP4'];
// Slow enough that a file takes several seconds, so a click always lands while it is copied.
const SLOW = 1024 * 1024;
// Slower than 0.8 MiB/s: the card's pieces of 4 MiB come more than five seconds apart.
const VERY_SLOW = 512 * 1024;
const ACTIVE = ['IN_PROGRESS', 'QUEUED', 'PAUSED'];

let google;
let app;
let browser;
let card;
let throttle;
let opened;
let page;
let sources;
const hashes = new Map();
const cleanups = [];

const command = (name, args) => callCommand(page, name, args);
const jobsOf = (batchId) => command('get_transfer_jobs', { batchId });
const batchOf = async (id) => (await command('get_transfer_batches')).find((b) => b.id === id);
const start = (name, paths, destinationDirectories) =>
  command('start_transfer', {
    request: { name, sourceVolume: CARD, sourcePaths: paths, destinationDirectories, hashAlgorithm: 'XXH64' },
  });
// A batch that reads the card at the slow reader's pace: what an earlier batch read is cached.
const startSlow = (name, paths, destinationDirectories) => {
  dropCached(paths);
  throttle.limit(SLOW);
  return start(name, paths, destinationDirectories);
};
const jobNamed = async (batchId, fileName) => (await jobsOf(batchId)).find((j) => j.fileName === fileName);
const untilJob = (batchId, fileName, status) =>
  until(`${fileName} to be ${status}`, async () => (await jobNamed(batchId, fileName))?.status === status);
const untilJobIn = (batchId, fileName, statuses) =>
  until(`${fileName} to be one of ${statuses.join(', ')}`, async () =>
    statuses.includes((await jobNamed(batchId, fileName))?.status));
const untilEnded = (id) =>
  until('the batch to end', async () => {
    const batch = await batchOf(id);
    return batch && !ACTIVE.includes(batch.status) ? batch : null;
  }, 120_000);

const activePanel = () => page.locator('[data-view="active-batch"]');
const activeRows = () => page.getByRole('list', { name: 'Fișiere în transfer' });
const historyRows = () => page.getByRole('list', { name: 'Fișierele lotului' });
const rowOf = (list, fileName) => list.getByRole('listitem').filter({ has: page.locator('[data-field="file-name"]', { hasText: fileName }) });
const tab = (name) => page.getByRole('tab', { name: new RegExp(`^${name}`) });

const historyEntry = (batchName) =>
  page.locator('[data-view="history"] button[data-batch-id]').filter({ has: page.getByText(batchName, { exact: true }) });

async function showHistoryOf(batchName) {
  await tab('Istoric').click();
  await historyEntry(batchName).click();
  await page.locator('[data-view="history"]').getByRole('heading', { name: batchName, exact: true }).waitFor();
}

const SIZES = { default: WINDOW_SIZES.transfers, min: WINDOW_MIN_SIZES.transfers };

/** Runs `check(size)` with the window at its default and at its smallest size, screenshots of each. */
async function atEachSize(name, check) {
  for (const [size, viewport] of Object.entries(SIZES)) {
    await page.setViewportSize(viewport);
    // the paths measure their room again once the window has its new size
    await page.waitForTimeout(300);
    await screenshotPage(page, `${name}-${size}`);
    await check(size);
  }
  await page.setViewportSize(SIZES.default);
}

// The first file row in view: its name, size, badge and paths shown side by side.
const firstRowFaults = () =>
  layoutFaults(page, {
    within: '[role="listitem"]:first-child [data-job-id]',
    parts: ['[data-field="file-name"]', '[data-field="file-size"]', '[data-badge]', '[data-field="paths"] > span'],
  });

/** The source path of a row as shown and whole (its tooltip). */
const shownSource = (list, fileName) =>
  rowOf(list, fileName).locator('[data-field="paths"] > span').first().evaluate((el) => ({ text: el.textContent, whole: el.title }));

const skip = readThrottleUnavailable() ?? (cannotRunDriveTests() || null);

describe('transfers window', { skip: skip ?? false, timeout: 600_000 }, () => {
  before(async () => {
    google = await startFakeGoogle({ accessTokens: [ACCESS_TOKEN] });
    app = await startQuorvel({ env: google.env() });
    browser = await launchBrowser();
    // Hashed before the card is mounted: a read of the mounted card by the test would leave its
    // pages cached, and the program would then copy them without waiting on the slow reader.
    card = mountLoopCard(path.join(app.volumesRoot, CARD), (folder) => {
      const written = writeRandomFiles(path.join(folder, 'DCIM', '100CANON'), NAMES.length, FILE_BYTES, (i) => NAMES[i]);
      for (const file of written) hashes.set(path.basename(file), sha256(file));
    });
    sources = NAMES.map((name) => path.join(app.volumesRoot, CARD, 'DCIM', '100CANON', name));
    throttle = throttleReads(app.pid, card.device);
    opened = await openWithEvents(browser, app, 'transfers');
    page = opened.page;
    await opened.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
  });
  after(async () => {
    throttle?.release();
    // Unmounted first: stopping the program removes its folders, and what is mounted in them.
    for (const cleanup of cleanups.reverse()) cleanup();
    card?.unmount();
    await browser?.close();
    await app?.stop();
    await google?.stop();
  });

  it('follows a batch to the end, paused and resumed whole and one file at a time', async () => {
    const ingest = path.join(app.home, 'Movies', 'Ingest');
    const id = await startSlow(LONG_NAME, sources, [ingest]);

    await activePanel().getByRole('heading', { name: LONG_NAME }).waitFor({ timeout: 30_000 });
    await page.getByText('Transfer în execuție').waitFor();
    await activeRows().getByRole('button', { name: 'Pauză A001.MP4' }).waitFor({ timeout: 30_000 });
    await until('bytes to arrive', async () => Number(await page.locator('[data-field="percent"]').innerText().then((t) => t.replace('%', ''))) > 0);
    assert.equal(await activePanel().getByText('0 din 4').count(), 1);
    await until('a speed', async () => /\/s$/.test(await page.locator('[data-field="speed"]').innerText()) && !(await page.locator('[data-field="speed"]').innerText()).startsWith('0 B'));
    assert.notEqual(await page.locator('[data-field="estimate"]').innerText(), '—');

    await page.getByRole('button', { name: 'Pune transferul pe pauză' }).click();
    await page.getByText('Transfer în pauză').waitFor();
    await page.getByRole('button', { name: 'Reia transferul' }).waitFor();
    assert.equal((await batchOf(id)).status, 'PAUSED');
    await untilJob(id, 'A001.MP4', 'PAUSED');
    await rowOf(activeRows(), 'A001.MP4').getByText('În pauză').waitFor();
    // While the batch is paused no file can be paused on its own.
    assert.equal(await activeRows().getByRole('button', { name: /^(Pauză|Reia) / }).count(), 0);
    // A paused batch shows neither its last speed nor a remaining time.
    assert.equal(await page.locator('[data-field="speed"]').innerText(), '—');
    assert.equal(await page.locator('[data-field="estimate"]').innerText(), '—');
    assert.equal(await page.locator('[data-field="header-speed"]').count(), 0);
    const held = (await jobNamed(id, 'A001.MP4')).bytesTransferred;
    const shown = await page.locator('[data-field="bytes"]').innerText();
    await page.waitForTimeout(2500);
    assert.equal((await jobNamed(id, 'A001.MP4')).bytesTransferred, held);
    assert.equal(await page.locator('[data-field="bytes"]').innerText(), shown);
    assert.ok(held < FILE_BYTES);
    await screenshotPage(page, 'transfers-paused');
    await atEachSize('transfers-paused', async (size) => {
      // The title and the pill lie under the strip that drags the window; the controls take the pointer.
      const shown = await layoutFaults(page, {
        parts: ['h1', '[data-field="status-pill"]', '[data-view="active-batch"] h2', '[data-field="bytes"]', '[data-field="percent"]',
          '[data-field="speed"]', '[data-field="estimate"]', '[data-field="files-done"]'],
      });
      assert.deepEqual(shown, [], size);
      const controls = await layoutFaults(page, { parts: ['[role="tab"]', '[data-field="batch-actions"] button'], clickable: true });
      assert.deepEqual(controls, [], size);
      assert.deepEqual(await firstRowFaults(), [], size);
      const source = await shownSource(activeRows(), 'A001.MP4');
      assert.equal(source.whole, sources[0]);
      assert.ok(source.text.endsWith('/DCIM/100CANON/A001.MP4'), `${size}: ${source.text}`);
    });

    await page.getByRole('button', { name: 'Reia transferul' }).click();
    await page.getByText('Transfer în execuție').waitFor();
    assert.equal((await batchOf(id)).status, 'IN_PROGRESS');
    await untilJob(id, 'A001.MP4', 'COMPLETED');
    await activePanel().getByText('1 din 4').waitFor();

    // One file paused holds it alone; the batch itself stays running.
    await untilJob(id, 'A002.MP4', 'COPYING');
    await activeRows().getByRole('button', { name: 'Pauză A002.MP4' }).click();
    await untilJob(id, 'A002.MP4', 'PAUSED');
    await rowOf(activeRows(), 'A002.MP4').getByText('În pauză').waitFor();
    await activeRows().getByRole('button', { name: 'Reia A002.MP4' }).waitFor();
    assert.equal((await batchOf(id)).status, 'IN_PROGRESS');
    // Nothing moves while its file is held: no speed, no estimate, and the pill does not say it runs.
    await until('the held file told', async () => (await page.locator('[data-field="status-pill"]').innerText()) === 'Transfer în pauză');
    assert.equal(await page.locator('[data-field="speed"]').innerText(), '—');
    assert.equal(await page.locator('[data-field="estimate"]').innerText(), '—');
    assert.equal(await page.locator('[data-field="header-speed"]').count(), 0);
    assert.equal(await page.getByText('Transfer în execuție').count(), 0);
    await screenshotPage(page, 'transfers-file-paused');
    assert.deepEqual(await accessibilityFaultsInBoth(page), [], 'a batch with a paused file');
    const heldJob = (await jobNamed(id, 'A002.MP4')).bytesTransferred;
    await page.waitForTimeout(2500);
    assert.equal((await jobNamed(id, 'A002.MP4')).bytesTransferred, heldJob);
    await activeRows().getByRole('button', { name: 'Reia A002.MP4' }).click();
    await page.getByText('Transfer în execuție').waitFor();
    // What was read ahead of the card while the file before was flushed can finish it at once.
    await untilJobIn(id, 'A002.MP4', ['COPYING', 'VERIFYING', 'COMPLETED']);

    throttle.limit(0);
    const batch = await untilEnded(id);
    assert.equal(batch.status, 'COMPLETED');
    await page.getByText('Niciun transfer în curs').waitFor({ timeout: 30_000 });
    const jobs = await jobsOf(id);
    assert.deepEqual(jobs.map((j) => j.status), NAMES.map(() => 'COMPLETED'));
    for (const job of jobs) {
      assert.equal(job.sourceHash, job.destinationHash, job.fileName);
      assert.equal(job.bytesTransferred, FILE_BYTES, job.fileName);
    }
    assert.deepEqual(fs.readdirSync(ingest).sort(), NAMES);
    for (const name of NAMES) assert.equal(sha256(path.join(ingest, name)), hashes.get(name), name);

    await showHistoryOf(LONG_NAME);
    await historyEntry(LONG_NAME).getByText('Finalizat').waitFor();
    for (const name of NAMES) await rowOf(historyRows(), name).getByText('Finalizat').waitFor();
    // Local files, from the card and into the home folder, have no place in the cloud explorer.
    await rowOf(historyRows(), 'A001.MP4').hover();
    await rowOf(historyRows(), 'A001.MP4').getByRole('button', { name: 'Arată A001.MP4 în Finder' }).waitFor();
    assert.equal(await historyRows().locator('button[title="Deschide locația în Cloud Explorer"]').count(), 0);
    await tab('În curs').click();
  });

  it('shows the newer of two running batches, and cancels each: the rest of its files end cancelled, nothing is left', async () => {
    const folders = [path.join(app.home, 'Anulare'), path.join(app.home, 'Anulare_2')];
    const older = await startSlow('Anulare', sources, [folders[0]]);
    await activePanel().getByRole('heading', { name: 'Anulare', exact: true }).waitFor({ timeout: 30_000 });
    await activeRows().getByRole('button', { name: 'Pauză A001.MP4' }).waitFor({ timeout: 30_000 });
    // Other clips than the older batch reads, so that none comes from the page cache.
    const newer = await startSlow('Anulare_2', sources.slice(2), [folders[1]]);
    await activePanel().getByRole('heading', { name: 'Anulare_2', exact: true }).waitFor({ timeout: 30_000 });
    await tab('În curs 2').waitFor();
    await activeRows().getByRole('button', { name: 'Pauză A003.MP4' }).waitFor({ timeout: 30_000 });

    await page.getByRole('button', { name: 'Anulează transferul' }).click();
    await untilEnded(newer);
    await activePanel().getByRole('heading', { name: 'Anulare', exact: true }).waitFor({ timeout: 30_000 });
    await tab('În curs 1').waitFor();
    await page.getByRole('button', { name: 'Anulează transferul' }).click();
    await untilEnded(older);
    throttle.limit(0);
    await page.getByText('Niciun transfer în curs').waitFor({ timeout: 30_000 });

    const runs = [
      { id: older, names: NAMES, folder: folders[0] },
      { id: newer, names: NAMES.slice(2), folder: folders[1] },
    ];
    for (const { id, names, folder } of runs) {
      assert.equal((await batchOf(id)).status, 'FAILED');
      const jobs = await jobsOf(id);
      assert.deepEqual(jobs.map((j) => j.status), names.map(() => 'FAILED'));
      // The file under way ends with its own message; those after it never began.
      for (const job of jobs.filter((j) => j.fileName !== names[0])) assert.equal(job.errorMessage, 'Anulat de utilizator', job.fileName);
      assert.deepEqual(fs.existsSync(folder) ? fs.readdirSync(folder) : [], []);
    }

    await showHistoryOf('Anulare');
    for (const name of NAMES.slice(1)) {
      const row = rowOf(historyRows(), name);
      await row.getByText('Anulat de utilizator').waitFor();
      await row.getByText('Eșuat').waitFor();
    }
    await tab('În curs').click();
  });

  it('retries a file that failed on a full drive into a new batch', async () => {
    const backup = path.join(app.home, 'Backup');
    cleanups.push(mountTmpfs(backup, '32m'));
    // An old project takes half of the drive: the second clip no longer fits.
    const old = path.join(backup, 'proiect_vechi.bin');
    fs.writeFileSync(old, Buffer.alloc(16 * 1024 * 1024, 1));
    const id = await start('Backup', sources.slice(0, 2), [backup]);
    const first = await untilEnded(id);
    assert.equal(first.status, 'PARTIAL');
    const failed = await jobNamed(id, 'A002.MP4');
    assert.equal(failed.status, 'FAILED');
    assert.ok(failed.errorMessage);

    await showHistoryOf('Backup');
    // A partial batch has no completion time.
    await historyEntry('Backup').getByText('Înregistrat').waitFor();
    await historyEntry('Backup').getByText('Parțial').waitFor();
    await rowOf(historyRows(), 'A002.MP4').getByText(failed.errorMessage).waitFor();
    await rowOf(historyRows(), 'A001.MP4').getByText('Finalizat').waitFor();
    fs.rmSync(old);
    await page.getByRole('button', { name: 'Reîncearcă erorile' }).click();

    const retry = await until('the retry batch', async () =>
      (await command('get_transfer_batches')).find((b) => b.name === 'Backup (Reîncercare)'));
    assert.equal(retry.totalFiles, 1);
    assert.equal((await untilEnded(retry.id)).status, 'COMPLETED');
    const [job] = await jobsOf(retry.id);
    assert.equal(job.sourcePath, sources[1]);
    assert.equal(job.destinationPath, path.join(backup, 'A002.MP4'));
    assert.equal(job.sourceHash, job.destinationHash);
    assert.equal(sha256(job.destinationPath), hashes.get('A002.MP4'));
    assert.equal(sha256(path.join(backup, 'A001.MP4')), hashes.get('A001.MP4'));
    await historyEntry('Backup (Reîncercare)').getByText('Finalizat').waitFor();
  });

  it('copies a file report to the clipboard, for a verified and for a failed file', async () => {
    const batches = await command('get_transfer_batches');
    const cases = [
      { batch: 'Backup (Reîncercare)', state: 'Finalizat cu succes' },
      { batch: 'Backup', state: 'Eșuat' },
    ];
    for (const { batch: name, state } of cases) {
      const batch = batches.find((b) => b.name === name);
      const job = await jobNamed(batch.id, 'A002.MP4');
      await showHistoryOf(name);
      await rowOf(historyRows(), 'A002.MP4').locator('[data-field="file-name"]').click();
      const dialog = page.getByRole('dialog', { name: 'A002.MP4' });
      await dialog.getByText(state, { exact: true }).waitFor();
      assert.equal(await dialog.getByRole('button', { name: 'Mergi în Cloud' }).count(), 0);
      await dialog.getByRole('button', { name: 'Copiază raport' }).click();
      await dialog.getByRole('button', { name: 'Copiat' }).waitFor();
      const lines = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
      assert.equal(lines.length, 8, lines.join('\n'));
      assert.equal(lines[0], 'Fișier: A002.MP4');
      assert.match(lines[1], new RegExp(`^Dimensiune: 12\\.0 MB \\(${FILE_BYTES} bytes\\)$`));
      assert.deepEqual(lines.slice(2), [
        `Stare: ${job.status}`,
        `Sursă: ${sources[1]}`,
        `Destinație: ${job.destinationPath}`,
        'Algoritm: XXH64',
        `Checksum sursă: ${job.sourceHash ?? 'N/A'}`,
        `Checksum destinație: ${job.destinationHash ?? 'N/A'}`,
      ]);
      if (job.status === 'COMPLETED') assert.match(lines[7], /^Checksum destinație: [0-9a-f]{16}$/);
      await dialog.getByRole('button', { name: 'Închide', exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
    }
    // The report dialog from the keyboard: it holds the focus and gives it back to its button.
    await showHistoryOf('Backup');
    const opener = rowOf(historyRows(), 'A002.MP4').getByRole('button', { name: 'Informații tehnice & integritate hash' });
    await opener.focus();
    await page.keyboard.press('Enter');
    const report = page.getByRole('dialog', { name: 'A002.MP4' });
    await report.waitFor();
    assert.deepEqual(await modalFocusFaults(page, report), []);
    await report.getByRole('button', { name: 'Închide', exact: true }).focus();
    await page.keyboard.press('Enter');
    await report.waitFor({ state: 'detached' });
    assert.equal(await opener.evaluate((el) => document.activeElement === el), true);

    // In the smallest window the hashes lie below the fold: the report's body scrolls from the keyboard.
    await page.setViewportSize(SIZES.min);
    await showHistoryOf('Backup (Reîncercare)');
    await rowOf(historyRows(), 'A002.MP4').getByRole('button', { name: 'Informații tehnice & integritate hash: A002.MP4' }).focus();
    await page.keyboard.press('Enter');
    const small = page.getByRole('dialog', { name: 'A002.MP4' });
    const body = small.getByRole('region', { name: 'Raport tehnic transfer & integritate date' });
    const verdictInView = () =>
      body.evaluate((el) => {
        const line = [...el.querySelectorAll('p')].find((p) => p.textContent.startsWith('Potrivire 100%'));
        const box = el.getBoundingClientRect();
        const at = line.getBoundingClientRect();
        return at.top >= box.top - 0.5 && at.bottom <= box.bottom + 0.5;
      });
    assert.equal(await verdictInView(), false, 'the verdict starts below the fold');
    for (let i = 0; i < 8 && !(await body.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab');
    assert.ok(await body.evaluate((el) => el === document.activeElement), 'Tab reaches the report');
    await page.keyboard.press('End');
    await until('the verdict scrolled into view', verdictInView);
    await screenshotPage(page, 'transfers-report-scrolled-min');
    await small.getByRole('button', { name: 'Închide', exact: true }).click();
    await small.waitFor({ state: 'detached' });
    await page.setViewportSize(SIZES.default);

    await showHistoryOf(LONG_NAME);
    await screenshotPage(page, 'transfers-history');
    await atEachSize('transfers-history', async (size) => {
      // The newest batch and the one with the long name, each scrolled into view.
      for (const batch of [batches[0], batches.find((b) => b.name === LONG_NAME)]) {
        await historyEntry(batch.name).scrollIntoViewIfNeeded();
        const entry = await layoutFaults(page, {
          within: `[data-view="history"] button[data-batch-id="${batch.id}"]`,
          parts: ['[data-field="batch-name"]', '[data-badge]'],
          minWidth: Infinity,
        });
        assert.deepEqual(entry, [], `${size}: ${batch.name}`);
      }
      assert.equal(await historyEntry(LONG_NAME).locator('[data-field="batch-name"]').innerText(), LONG_NAME);
      assert.deepEqual(await layoutFaults(page, { parts: ['[data-view="history"] h2', '[role="tab"]'], clickable: true }), [], size);
      assert.deepEqual(await firstRowFaults(), [], size);
      const source = await shownSource(historyRows(), 'A001.MP4');
      assert.equal(source.whole, sources[0]);
      assert.ok(source.text.endsWith('/A001.MP4'), `${size}: ${source.text}`);
    });
  });

  it('clearing the history during a copy keeps the running batch listed and controllable', async () => {
    const folder = path.join(app.home, 'Curatare');
    await tab('În curs').click();
    const id = await startSlow('Copie în curs', sources, [folder]);
    await activePanel().getByRole('heading', { name: 'Copie în curs', exact: true }).waitFor({ timeout: 30_000 });
    await activeRows().getByRole('button', { name: 'Pauză A001.MP4' }).waitFor({ timeout: 30_000 });
    assert.ok((await command('get_transfer_batches')).length > 1);

    await tab('Istoric').click();
    await page.getByRole('button', { name: 'Curăță istoric' }).click();
    await tab('Istoric 1').waitFor();
    assert.deepEqual((await command('get_transfer_batches')).map((b) => b.id), [id]);
    assert.equal((await jobsOf(id)).length, NAMES.length);
    await tab('În curs 1').click();
    await activePanel().getByRole('heading', { name: 'Copie în curs', exact: true }).waitFor();
    await page.locator('[data-field="header-speed"]').waitFor();

    await page.getByRole('button', { name: 'Pune transferul pe pauză' }).click();
    await page.getByText('Transfer în pauză').waitFor();
    assert.equal((await batchOf(id)).status, 'PAUSED');
    await page.getByRole('button', { name: 'Reia transferul' }).click();
    await page.getByText('Transfer în execuție').waitFor();
    await page.getByRole('button', { name: 'Anulează transferul' }).click();
    assert.equal((await untilEnded(id)).status, 'FAILED');
    throttle.limit(0);
    await page.getByText('Niciun transfer în curs').waitFor({ timeout: 30_000 });
    await page.locator('[data-field="header-speed"]').waitFor({ state: 'detached' });
    opened.assertNoErrors();
  });

  it('a card read slower than 0.8 MiB/s: a steady speed, the focus kept when a file\'s own button goes, a cancel told at once', async () => {
    const folder = path.join(app.home, 'Card_lent');
    await tab('În curs').click();
    dropCached(sources);
    throttle.limit(VERY_SLOW);
    const id = await start('Card lent', sources.slice(0, 2), [folder]);
    await activePanel().getByRole('heading', { name: 'Card lent', exact: true }).waitFor({ timeout: 30_000 });
    const speed = page.locator('[data-field="speed"]');
    const bytes = page.locator('[data-field="bytes"]');
    await until('a speed', async () => /\/s$/.test(await speed.innerText()) && !(await speed.innerText()).startsWith('0 B'));
    // The file's own pause button has the focus while its file is read, and goes once it is.
    const own = activeRows().getByRole('button', { name: 'Pauză A001.MP4' });
    await own.focus();
    // Between the card's pieces, seconds apart, the speed stays: looked at until the file is read.
    const shown = new Set();
    let last = await bytes.innerText();
    let pieces = 0;
    await until('the first file read', async () => {
      shown.add((await speed.innerText()) === '—' ? 'no speed' : 'a speed');
      const now = await bytes.innerText();
      if (now !== last) [pieces, last] = [pieces + 1, now];
      return (await own.count()) === 0;
    }, 180_000);
    assert.ok(pieces >= 2, `${pieces} pieces seen`);
    assert.deepEqual([...shown], ['a speed']);
    assert.deepEqual(await focusKeptFaults(page), [], 'the file\'s button gone');

    // The cancel is told at once, while the card still reads the piece under way.
    await untilJob(id, 'A002.MP4', 'COPYING');
    await page.getByRole('button', { name: 'Anulează transferul' }).focus();
    await page.keyboard.press('Enter');
    await activePanel().locator('[data-field="stage"]').getByText('Anulat de utilizator', { exact: true }).waitFor({ timeout: 5000 });
    assert.equal(await speed.innerText(), '—');
    assert.equal(await page.getByRole('button', { name: 'Anulează transferul' }).isDisabled(), true);
    assert.deepEqual(await focusKeptFaults(page), [], 'the cancel button turned off');
    await screenshotPage(page, 'transfers-cancel-heard');
    // The first file was copied whole before the cancel.
    assert.equal((await untilEnded(id)).status, 'PARTIAL');
    throttle.limit(0);
    await page.getByText('Niciun transfer în curs').waitFor({ timeout: 30_000 });
    assert.deepEqual(await focusKeptFaults(page), [], 'the cancelled batch gone');
    opened.assertNoErrors();
  });

  it('an upload from a card read slower than 0.8 MiB/s: no "0 B/s", and a steady speed from its first bytes', async () => {
    const drive = await command('save_cloud_instance', {
      config: { name: 'Producție', providerType: 'gdrive', credentialsJson: SIGNED_IN_CREDENTIALS },
    });
    await tab('În curs').click();
    const clip = sources[2];
    dropCached([clip]);
    throttle.limit(VERY_SLOW);
    const id = await command('start_transfer', {
      request: {
        name: 'Upload lent', sourceVolume: CARD, sourcePaths: [clip], destinationDirectories: [],
        cloudDestinations: [{ instanceId: drive.id, folderId: 'root', displayPath: '/' }], hashAlgorithm: 'XXH64',
      },
    });
    await activePanel().getByRole('heading', { name: 'Upload lent', exact: true }).waitFor({ timeout: 30_000 });
    // Read in one go, so that the panel's going away ends the looking rather than a wait for it.
    const figures = () => page.evaluate(() => {
      const field = (name) => document.querySelector(`[data-view="active-batch"] [data-field="${name}"]`)?.textContent ?? null;
      return { speed: field('speed'), bytes: field('bytes') };
    });
    const first = await figures();
    const shown = new Set();
    let last = first.bytes;
    let pieces = 0;
    await until('the upload read and sent', async () => {
      const now = await figures();
      if (now.bytes === null) return true;
      if (now.speed.startsWith('0 B')) shown.add('0 B/s');
      if (now.bytes !== last) [pieces, last] = [pieces + 1, now.bytes];
      // Before its first bytes the upload has no speed to tell.
      if (pieces > 0) shown.add(now.speed === '—' ? 'no speed' : 'a speed');
      return (await jobsOf(id))[0]?.status !== 'COPYING';
    }, 180_000);
    assert.ok(pieces >= 4, `${pieces} pieces seen`);
    assert.deepEqual([...shown], ['a speed']);
    throttle.limit(0);
    assert.equal((await untilEnded(id)).status, 'COMPLETED');
    assert.equal((await google.command({ do: 'files' })).files.filter((f) => f.name === 'A003.MP4').length, 1);
    opened.assertNoErrors();
  });

  it('clears the history and keeps every copy', async () => {
    await tab('Istoric').click();
    // By keyboard: the button goes with the history, the focus stays in the window.
    await page.getByRole('button', { name: 'Curăță istoric' }).focus();
    await page.keyboard.press('Enter');
    await page.getByText('Istoric gol').waitFor();
    assert.deepEqual(await focusKeptFaults(page), []);
    await tab('Istoric 0').waitFor();
    assert.deepEqual(await command('get_transfer_batches'), []);
    const ingest = path.join(app.home, 'Movies', 'Ingest');
    for (const name of NAMES) assert.equal(sha256(path.join(ingest, name)), hashes.get(name), name);
    opened.assertNoErrors();
  });
});
