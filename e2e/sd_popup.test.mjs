// The card pop-up against the real program: a card of real media appears, the pop-up shows it
// with its counts, and quick copy puts every file into ~/Movies/Ingest with the transfers window
// following the batch. A file name holding HTML stays text wherever it is shown.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, it } from 'node:test';
import { writeCardMedia } from './cardFixture.mjs';
import { mountFilledTmpfs } from './cardMounts.mjs';
import { openWithEvents, sha256, until } from './e2eSteps.mjs';
import { callCommand, launchBrowser, screenshotPage, startQuorvel } from './harness.mjs';

const CARD = 'EOS_DIGITAL';
// Renders as an image with a handler if a view ever treats the name as markup.
const HTML_NAME = '<img src=x data-injected onerror="window.__injected=1">.JPG';

let app;
let browser;
let unmountCard;
before(async () => {
  app = await startQuorvel();
  browser = await launchBrowser();
});
after(async () => {
  unmountCard?.();
  await browser?.close();
  await app?.stop();
});

const visibility = async (page) =>
  Object.fromEntries((await callCommand(page, 'get_window_states')).map((w) => [w.label, w.visible]));

it('a card shows the pop-up with its counts, and quick copy ingests it whole', { timeout: 300_000 }, async () => {
  const popup = await openWithEvents(browser, app, 'sd-popup');
  const transfers = await openWithEvents(browser, app, 'transfers');
  assert.equal((await visibility(popup.page))['sd-popup'], false);
  // Every height a tile takes from here on: the scan's placeholders stand where the counts come.
  await popup.page.evaluate(() => {
    const tile = [...document.querySelectorAll('span')].find((s) => s.textContent === 'Foto').parentElement;
    window.__tileHeights = new Set();
    new ResizeObserver(() => window.__tileHeights.add(tile.getBoundingClientRect().height)).observe(tile);
  });

  const card = path.join(app.volumesRoot, CARD);
  let originals;
  unmountCard = mountFilledTmpfs(card, (folder) => {
    const media = writeCardMedia(folder, { photos: 4 });
    const odd = path.join(folder, 'DCIM', '100CANON', HTML_NAME);
    fs.copyFileSync(media.find((f) => f.type === 'photo').path, odd);
    originals = [...media.map((f) => f.path), odd].map((file) => path.join(card, path.relative(folder, file)));
  });
  const hashes = new Map(originals.map((file) => [path.basename(file), sha256(file)]));

  const { page } = popup;
  await page.getByRole('heading', { name: CARD }).waitFor({ timeout: 30_000 });
  await until('the pop-up to be shown', async () => (await visibility(page))['sd-popup']);
  const quick = page.getByRole('button', { name: 'Copiere rapidă' });
  const ingest = path.join(app.home, 'Movies', 'Ingest');
  await until('the scan to end', async () => (await quick.getAttribute('title')) === `Copiază 9 fișiere în ${ingest}`);
  const tile = (label) => page.getByText(label, { exact: true }).locator('..').innerText();
  assert.deepEqual(await Promise.all(['Foto', 'Video', 'Audio'].map(tile)), ['5\nFoto', '3\nVideo', '1\nAudio']);
  assert.equal((await page.evaluate(() => [...window.__tileHeights])).length, 1, 'the tiles keep their height through the scan');
  assert.equal(await quick.isEnabled(), true);
  assert.match(await page.locator('[data-field="subtitle"]').innerText(), / liberi din 64\.0 MB$/);
  await screenshotPage(page, 'sd-popup');

  // A clip gone since the scan: the program refuses the batch, and the pop-up stays as it was.
  const gone = originals.find((file) => path.basename(file) === 'C0002.MP4');
  const clip = fs.readFileSync(gone);
  fs.rmSync(gone);
  await quick.click();
  await until('the refusal to be logged', () => /quick copy failed: IpcError: start_transfer: .*C0002\.MP4/.test(app.output().stderr + app.output().stdout));
  assert.deepEqual(await visibility(page), { main: true, transfers: false, 'sd-popup': true });
  const refusal = page.getByRole('alert');
  await refusal.waitFor();
  assert.match(await refusal.innerText(), /C0002\.MP4/);
  await screenshotPage(page, 'sd-popup-refused');
  // The message and the buttons share the small window without covering one another.
  const box = await refusal.boundingBox();
  const button = await quick.boundingBox();
  const viewport = page.viewportSize();
  assert.ok(box.y + box.height <= button.y, 'the refusal ends above the button');
  assert.ok(button.y + button.height <= viewport.height, 'the buttons stay in the window');
  assert.deepEqual(await callCommand(page, 'get_transfer_batches'), []);
  fs.writeFileSync(gone, clip);
  await until('quick copy to be offered again', () => quick.isEnabled());

  await quick.click();
  await until('transfers shown and the pop-up hidden', async () => {
    const shown = await visibility(page);
    return shown.transfers && !shown['sd-popup'];
  });

  const name = `Ingest_${CARD}_${new Date().toISOString().slice(0, 10)}`;
  const batch = await until('the quick copy to end', async () => {
    const found = (await callCommand(transfers.page, 'get_transfer_batches')).find((b) => b.name === name);
    return found && !['IN_PROGRESS', 'QUEUED', 'PAUSED'].includes(found.status) ? found : null;
  }, 120_000);
  assert.equal(batch.status, 'COMPLETED');
  assert.equal(batch.sourceVolume, CARD);
  assert.equal(batch.totalFiles, originals.length);
  assert.deepEqual(fs.readdirSync(ingest).sort(), [...hashes.keys()].sort());
  for (const [file, hash] of hashes) assert.equal(sha256(path.join(ingest, file)), hash, file);
  const jobs = await callCommand(transfers.page, 'get_transfer_jobs', { batchId: batch.id });
  assert.deepEqual(jobs.map((j) => j.hashAlgorithm), originals.map(() => 'XXH64'));
  for (const job of jobs) assert.equal(job.sourceHash, job.destinationHash, job.fileName);

  // The window that watched the batch lists it in its history, the odd name as plain text.
  const t = transfers.page;
  await t.getByRole('tab', { name: /^Istoric/ }).click();
  await t.locator('[data-view="history"]').getByText(name).first().waitFor();
  const rows = t.getByRole('list', { name: 'Fișierele lotului' });
  await rows.waitFor();
  const oddRow = rows.locator('[data-field="file-name"]').filter({ hasText: HTML_NAME });
  await oddRow.waitFor();
  assert.equal(await oddRow.textContent(), HTML_NAME);
  assert.equal(await t.locator('[data-injected]').count(), 0);
  await oddRow.click();
  const report = t.getByRole('dialog', { name: HTML_NAME });
  await report.waitFor();
  await report.getByText('Finalizat cu succes').waitFor();
  assert.equal(await t.locator('[data-injected]').count(), 0);
  assert.equal(await t.evaluate(() => window.__injected), undefined);
  await report.getByRole('button', { name: 'Închide', exact: true }).click();

  popup.assertNoErrors();
  transfers.assertNoErrors();
});

// Cameras number their files again from IMG_0001 in the next DCIM folder: quick copy (one fixed
// folder, no choice to make) copies both, the second under the next free name, and replaces
// nothing that the Ingest folder already holds.
it('a card whose numbering rolled over into the next folder is copied whole by quick copy', { timeout: 120_000 }, async () => {
  const popup = await openWithEvents(browser, app, 'sd-popup');
  const { page } = popup;
  const ingest = path.join(app.home, 'Movies', 'Ingest');
  const ingestBefore = fs.existsSync(ingest) ? fs.readdirSync(ingest).map((f) => [f, sha256(path.join(ingest, f))]) : [];

  const CARD2 = 'ROLLOVER';
  const card = path.join(app.volumesRoot, CARD2);
  const unmount = mountFilledTmpfs(card, (folder) => {
    writeCardMedia(folder, { photos: 1 });
    const first = path.join(folder, 'DCIM', '100CANON', 'IMG_0001.JPG');
    const second = path.join(folder, 'DCIM', '101CANON', 'IMG_0001.JPG');
    fs.mkdirSync(path.dirname(second));
    fs.copyFileSync(first, second);
    fs.appendFileSync(second, 'another photo');
  });
  try {
    await page.getByRole('heading', { name: CARD2 }).waitFor({ timeout: 30_000 });
    const quick = page.getByRole('button', { name: 'Copiere rapidă' });
    await until('the scan to end', async () => (await quick.getAttribute('title')) === `Copiază 6 fișiere în ${ingest}`);
    await until('the pop-up to be shown', async () => (await visibility(page))['sd-popup']);
    await quick.click();

    const name = `Ingest_${CARD2}_${new Date().toISOString().slice(0, 10)}`;
    const batch = await until('the quick copy to end', async () => {
      const found = (await callCommand(page, 'get_transfer_batches')).find((b) => b.name === name);
      return found && !['IN_PROGRESS', 'QUEUED', 'PAUSED'].includes(found.status) ? found : null;
    }, 90_000);
    assert.equal(batch.status, 'COMPLETED');
    assert.equal(batch.totalFiles, 6);
    const jobs = await callCommand(page, 'get_transfer_jobs', { batchId: batch.id });
    for (const job of jobs) {
      assert.equal(job.status, 'COMPLETED', job.sourcePath);
      assert.equal(path.dirname(job.destinationPath), ingest);
      assert.equal(sha256(job.destinationPath), sha256(job.sourcePath), job.destinationPath);
    }
    const rolled = jobs.filter((j) => j.fileName === 'IMG_0001.JPG');
    assert.equal(rolled.length, 2);
    assert.notEqual(rolled[0].destinationPath, rolled[1].destinationPath);
    assert.notEqual(sha256(rolled[0].destinationPath), sha256(rolled[1].destinationPath));
    for (const [file, hash] of ingestBefore) assert.equal(sha256(path.join(ingest, file)), hash, `${file} kept as it was`);
  } finally {
    unmount();
  }
  popup.assertNoErrors();
});
