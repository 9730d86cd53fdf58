// A Drive account's folder downloaded and its line measured, through the real program and the
// fake Google server: the folder chooser cancelled and then answered, the files on disk checked
// by their MD5 against what the server held, and the speed test run to its result, then
// cancelled from its button and closed by Escape while an upload stands still at the server,
// with its test files removed from Drive each time; and a copy whose upload Drive stops
// answering, whose window stops telling a speed and a remaining time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { WINDOW_MIN_SIZES, WINDOW_SIZES, callCommand, OUT_DIR, screenshotPage, screenshotWindow } from './harness.mjs';
import { openWithEvents, until } from './e2eSteps.mjs';
import { ACCESS_TOKEN, SIGNED_IN_CREDENTIALS, cannotRunDriveTests, startDriveApp } from './fakeGoogle.mjs';

const FOLDER = 'application/vnd.google-apps.folder';
const md5 = (bytes) => crypto.createHash('md5').update(bytes).digest('hex');

// Sizes around the download's pieces, one empty file and names that need care on disk.
const MEDIA = [
  { id: 'f1', name: 'A001_C001.MOV', parent: 'camp', path: 'A001_C001.MOV', size: 5 * 1024 * 1024 + 3 },
  { id: 'f2', name: 'Interviu ăîșț.wav', parent: 'camp', path: 'Interviu ăîșț.wav', size: 262_145 },
  { id: 'f3', name: 'gol.txt', parent: 'camp', path: 'gol.txt', size: 0 },
  { id: 'f4', name: 'A002.MOV', parent: 'sub', path: 'Sub/A002.MOV', size: 123_457 },
].map((f) => ({ ...f, content: crypto.randomBytes(f.size) }));

const FIXTURE = {
  accessTokens: [ACCESS_TOKEN],
  files: [
    { id: 'camp', name: 'Campanie', mimeType: FOLDER, parents: ['root'] },
    { id: 'sub', name: 'Sub', mimeType: FOLDER, parents: ['camp'] },
    { id: 'other', name: 'Alt_proiect.mov', mimeType: 'video/quicktime', size: '10', md5: 'b'.repeat(32), parents: ['root'] },
    ...MEDIA.map((f) => ({ id: f.id, name: f.name, parents: [f.parent], contentBase64: f.content.toString('base64') })),
  ],
};


const CANCEL_TEXT = /^run_cloud_speed_test: runtime error: (Test de viteză anulat|Test anulat|Transfer cloud anulat)$/;

test('Google Drive: download a folder and measure the line', { timeout: 540_000, skip: cannotRunDriveTests() }, async (t) => {
  const { google, tools, app, browser, opened, page } = await startDriveApp(t, FIXTURE);
  const target = mkdtempSync(join(tmpdir(), 'quorvel-e2e-download-'));
  t.after(() => rmSync(target, { recursive: true, force: true }));
  const saved = await callCommand(page, 'save_cloud_instance', {
    config: { name: 'Producție', providerType: 'gdrive', credentialsJson: SIGNED_IN_CREDENTIALS },
  });
  // Listed anew by choosing a section again.
  await page.getByRole('button', { name: 'Explorator local' }).click();
  await page.getByRole('button', { name: 'Cloud', exact: true }).click();
  await page.getByRole('complementary', { name: 'Conexiuni Cloud' }).getByRole('button', { name: /^Producție/ }).click();
  await page.locator('[data-cloud-path="/Alt_proiect.mov"]').waitFor();
  const leftTestFiles = async () => (await google.command({ do: 'files' })).files.filter((f) => f.name.startsWith('.quorvel-speedtest-'));

  await t.test('a folder downloads with every file whole, checked against the server', async () => {
    await page.getByRole('checkbox', { name: 'Selectează folderul Campanie' }).check();
    const download = page.getByRole('button', { name: 'Descarcă selecția (1)…' });

    // The folder choice cancelled: nothing is sent, and the selection stays for the next try.
    await download.click();
    await until('the folder chooser', () => tools.chooserCalls() === 1);
    writeFileSync(tools.choice, `${target}\n`);
    await download.click();
    await page.getByText('Niciun element selectat').waitFor({ timeout: 60_000 });
    const batch = await until(
      'the download batch to end',
      async () => (await callCommand(page, 'get_transfer_batches')).find((b) => b.status !== 'IN_PROGRESS' && b.status !== 'PENDING'),
      180_000,
    );
    assert.equal(batch.status, 'COMPLETED', JSON.stringify(batch));
    assert.equal(tools.chooserCalls(), 2);
    assert.equal((await callCommand(page, 'get_transfer_batches')).length, 1, 'the cancelled choice sent nothing');
    const jobs = await callCommand(page, 'get_transfer_jobs', { batchId: batch.id });
    assert.equal(jobs.length, MEDIA.length, JSON.stringify(jobs));
    for (const job of jobs) assert.equal(job.sourceHash, job.destinationHash, JSON.stringify(job));
    for (const file of MEDIA) {
      const onDisk = readFileSync(join(target, 'Campanie', file.path));
      assert.equal(onDisk.length, file.size, file.path);
      assert.equal(md5(onDisk), md5(file.content), file.path);
    }
    opened.assertNoErrors();
  });

  const dialog = page.getByRole('dialog', { name: /^Test viteză Google Drive/ });
  const hold = () => google.command({ do: 'hold_chunks', inFlight: 1000, atMostMs: 120_000 });
  const release = () => google.command({ do: 'hold_chunks', inFlight: 0, atMostMs: 0 });

  await t.test('a speed test runs through its phases to the four tiles and leaves nothing on Drive', async () => {
    await page.getByRole('button', { name: 'Test viteză' }).click();
    await dialog.getByText('· Producție').waitFor();
    await dialog.getByRole('radio', { name: /^Rapid/ }).click();
    await dialog.getByText('Trafic estimat: ~192.0 MB.', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Pornește testul' }).click();
    await dialog.getByText('Upload — un fișier').waitFor({ timeout: 240_000 });
    for (const label of ['Upload — un fișier', /^Upload — \d+ fișiere simultan$/, 'Descărcare', 'Latență API'])
      await dialog.getByText(label, { exact: typeof label === 'string' }).first().waitFor();
    await dialog.getByText('test 64.0 MB').waitFor();
    await dialog.getByText(/^Un singur fișier mare ar trebui să urce cu ~.+ \(≈ \d+ Mbps\)\.$/).waitFor();
    await dialog.getByText(/^Orientativ: transferurile reale/).waitFor();
    assert.equal(await dialog.getByText('nemăsurat').count(), 0, 'the download was measured');
    assert.deepEqual(await leftTestFiles(), []);
    await dialog.getByRole('button', { name: 'Rulează din nou' }).waitFor();
    opened.assertNoErrors();
  });

  await t.test('"Anulează testul" ends a running test in the error view', async () => {
    // Every upload piece waits two minutes at the server before it is read: the test is still
    // running at the click, and the cancel must not wait for the connection to move.
    await hold();
    await dialog.getByRole('button', { name: 'Rulează din nou' }).click();
    await dialog.locator('li[data-mark="current"]', { hasText: 'Upload — un flux' }).waitFor({ timeout: 60_000 });
    await dialog.locator('li[data-mark="done"]', { hasText: 'Latență' }).waitFor();
    await dialog.getByRole('button', { name: 'Anulează testul' }).click();
    await dialog.getByRole('alert').getByText(CANCEL_TEXT).waitFor({ timeout: 60_000 });
    await dialog.getByRole('button', { name: 'Rulează din nou' }).waitFor();
    await release();
    await until('the test files to be removed', async () => (await leftTestFiles()).length === 0);
    mkdirSync(OUT_DIR, { recursive: true });
    await page.screenshot({ path: join(OUT_DIR, 'speed-test-cancelled-light.png'), animations: 'disabled' });
    await screenshotWindow(browser, app, 'main', {
      name: 'speed-test-account',
      async prepare(p) {
        await p.getByRole('button', { name: 'Cloud', exact: true }).click();
        await p.getByRole('complementary', { name: 'Conexiuni Cloud' }).getByRole('button', { name: /^Producție/ }).click();
        await p.locator('[data-cloud-path="/Alt_proiect.mov"]').waitFor();
        await p.getByRole('button', { name: 'Test viteză' }).click();
        await p.getByRole('dialog', { name: /^Test viteză Google Drive/ }).getByText('· Producție').waitFor();
      },
    });
  });

  await t.test('Escape while a test runs cancels it and closes the dialog', async () => {
    await dialog.getByRole('button', { name: 'Închide', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Test viteză' }).click();
    // Opened again: idle, with the size chosen before.
    await dialog.getByRole('radio', { name: /^Rapid/, checked: true }).waitFor();
    await hold();
    await dialog.getByRole('button', { name: 'Pornește testul' }).click();
    await dialog.locator('li[data-mark="current"]', { hasText: 'Upload — un flux' }).waitFor({ timeout: 60_000 });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // The run ends (a cancel finds nothing left to stop) and cleans up after itself.
    await until('the cancelled test to end', async () => (await callCommand(page, 'cancel_cloud_speed_test')) === false, 60_000);
    await release();
    await until('the test files to be removed', async () => (await leftTestFiles()).length === 0);
    opened.assertNoErrors();
  });

  await t.test('an upload that Drive stops answering shows no speed and no estimate a few seconds on', async () => {
    const clip = join(target, 'Card', 'A003.MOV');
    mkdirSync(dirname(clip), { recursive: true });
    writeFileSync(clip, crypto.randomBytes(40 * 1024 * 1024));
    const transfers = await openWithEvents(browser, app, 'transfers');
    const tp = transfers.page;
    tp.setDefaultTimeout(60_000);
    // Every upload piece waits at the server before it is read: what the connection takes in is
    // all that moves, and then nothing, while the job still copies.
    await hold();
    const id = await callCommand(page, 'start_transfer', {
      request: {
        name: 'Upload_oprit', sourceVolume: 'Card', sourcePaths: [clip], destinationDirectories: [join(target, 'Backup')],
        cloudDestinations: [{ instanceId: saved.id, folderId: 'root', displayPath: '/' }], hashAlgorithm: 'XXH64',
      },
    });
    const panel = tp.locator('[data-view="active-batch"]');
    await panel.getByRole('heading', { name: 'Upload_oprit' }).waitFor();
    const field = (name) => tp.locator(`[data-field="${name}"]`).innerText();
    await until('bytes counted and then none moving', async () => !(await field('bytes')).startsWith('0 B') && (await field('speed')) === '—', 60_000);
    assert.equal(await field('estimate'), '—');
    assert.equal(await tp.locator('[data-field="header-speed"]').count(), 0);
    // The batch still runs and its file is not yet known to wait: only the figures stopped.
    assert.equal(await field('status-pill'), 'Transfer în execuție');
    assert.equal((await callCommand(page, 'get_transfer_batches')).find((b) => b.id === id).status, 'IN_PROGRESS');
    assert.ok(!(await callCommand(page, 'get_transfer_jobs', { batchId: id })).some((j) => j.status === 'WAITING'));
    for (const [size, viewport] of [['default', WINDOW_SIZES.transfers], ['min', WINDOW_MIN_SIZES.transfers]]) {
      await tp.setViewportSize(viewport);
      await screenshotPage(tp, `transfers-upload-stalled-${size}`);
    }

    await release();
    const ended = await until('the upload to end', async () => {
      const batch = (await callCommand(page, 'get_transfer_batches')).find((b) => b.id === id);
      return batch && !['IN_PROGRESS', 'QUEUED', 'PAUSED'].includes(batch.status) ? batch : null;
    }, 180_000);
    assert.equal(ended.status, 'COMPLETED', JSON.stringify(ended));
    transfers.assertNoErrors();
    await transfers.context.close();
  });

  assert.ok(saved.id);
});
