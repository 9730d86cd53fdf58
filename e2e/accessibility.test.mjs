// The three pages against an accessibility checker, in their main states, light and dark (a
// context menu with highlighted items, a highlighted partial and failed batch among them): a
// serious or critical finding fails. Beside it, what a checker cannot judge: the buttons repeated
// on every card and row are named by the file they act on, so a list read aloud tells them apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { accessibilityFaultsInBoth } from './accessibility.mjs';
import { mountTmpfs, writeCardMedia } from './cardFixture.mjs';
import { openWithEvents, until } from './e2eSteps.mjs';
import { cannotRun, invokeCommand, launchBrowser, openPage, screenshotPage, startQuorvel } from './harness.mjs';

test('the pages pass the accessibility checker in their main states', { timeout: 480000, skip: cannotRun({ root: true }) ?? false }, async (t) => {
  const unmounts = [];
  const app = await startQuorvel({
    beforeStart: ({ volumesRoot }) => {
      const card = path.join(volumesRoot, 'EOS_DIGITAL');
      unmounts.push(mountTmpfs(card));
      writeCardMedia(card, { photos: 6 });
    },
  });
  let browser;
  t.after(async () => {
    await browser?.close();
    for (const unmount of unmounts.reverse()) unmount();
    await app.stop();
  });
  browser = await launchBrowser();
  const check = async (page, state) => assert.deepEqual(await accessibilityFaultsInBoth(page), [], state);

  await t.test('main: the local explorer, its dialogs, the cloud explorer and the diagnostics panel', async () => {
    const opened = await openPage(browser, app, 'main');
    const { page } = opened;
    page.setDefaultTimeout(20000);
    await page.getByRole('radio', { name: 'Toate 10' }).waitFor();
    await page.getByRole('img', { name: 'Miniatură IMG_0001.JPG' }).locator('img').waitFor();
    assert.equal(await page.getByRole('main').count(), 1);

    // Each card's preview button names its own file.
    const cards = page.locator('[data-path]');
    const named = await cards.evaluateAll((els) =>
      els.map((el) => [el.dataset.path.split('/').pop(), el.querySelector('button[title="Previzualizează fișierul"]')?.getAttribute('aria-label')]));
    assert.ok(named.length >= 10);
    for (const [file, label] of named) assert.equal(label, `Previzualizează ${file}`);
    await check(page, 'local grid');

    await page.getByRole('checkbox', { name: 'Selectează IMG_0002.JPG' }).check();
    await page.getByRole('button', { name: 'Vizualizare listă' }).click();
    await page.locator('tbody tr[data-path]').first().waitFor();
    await check(page, 'local list with a selection');

    await page.getByRole('button', { name: 'Copiază selecția…' }).click();
    const setup = page.getByRole('dialog', { name: 'Inițiere Transfer Media' });
    await setup.getByText('1 destinație').waitFor();
    await check(page, 'transfer setup dialog');
    await setup.getByRole('button', { name: 'Renunță' }).click();
    await setup.waitFor({ state: 'detached' });

    await page.locator('tbody tr[data-path$="/IMG_0003.JPG"]').dblclick();
    const preview = page.getByRole('dialog', { name: 'Previzualizare IMG_0003.JPG' });
    await preview.locator('img').waitFor();
    await check(page, 'preview');
    await page.keyboard.press('Escape');
    await preview.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Cloud', exact: true }).click();
    await page.locator('[data-cloud-path="/Proiecte_2026"]').waitFor();
    await check(page, 'cloud grid');
    await page.getByRole('button', { name: 'Afișare Listă' }).click();
    await page.locator('[data-cloud-path="/Proiecte_2026"]').waitFor();
    await check(page, 'cloud list');

    // The menu with an item under the pointer and another reached by the arrows: both highlighted.
    await page.locator('[data-cloud-path="/Proiecte_2026"]').click({ button: 'right' });
    const menu = page.getByRole('menu', { name: 'Meniu contextual' });
    await menu.getByRole('menuitem', { name: /^Reactualizare/ }).hover();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const highlighted = await menu.getByRole('menuitem').evaluateAll((items) =>
      items.filter((el) => el.matches(':hover, :focus-visible')).map((el) => el.firstElementChild.textContent));
    assert.deepEqual(highlighted, ['Reactualizare', 'Descarcă']);
    await check(page, 'context menu with highlighted items');
    await screenshotPage(page, 'main-context-menu-highlighted');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });

    await page.keyboard.press('Control+Alt+P');
    const hud = page.getByRole('region', { name: 'Panou Telemetrie Performanță' });
    await hud.waitFor();
    await hud.getByRole('img', { name: /^Grafic al duratei cadrelor și al memoriei: \d+ FPS/ }).waitFor();
    await check(page, 'diagnostics panel');
    opened.assertNoErrors();
    await opened.context.close();
  });

  await t.test('transfers: the empty active tab, the history of a batch and a file report', async () => {
    const opened = await openWithEvents(browser, app, 'transfers');
    const { page } = opened;
    page.setDefaultTimeout(20000);
    await page.getByText('Niciun transfer în curs').waitFor();
    assert.equal(await page.getByRole('main').count(), 1);
    await check(page, 'empty active tab');

    const card = path.join(app.volumesRoot, 'EOS_DIGITAL', 'DCIM', '100CANON');
    const names = ['IMG_0001.JPG', 'IMG_0002.JPG', 'C0001.MP4'];
    const id = await invokeCommand(app, 'start_transfer', {
      request: { name: 'Lot_Accesibil', sourceVolume: 'EOS_DIGITAL', sourcePaths: names.map((n) => path.join(card, n)),
        destinationDirectories: [path.join(app.home, 'Movies', 'Ingest')], hashAlgorithm: 'XXH64' },
    });
    await until('the batch to end', async () => (await invokeCommand(app, 'get_transfer_batches')).find((b) => b.id === id)?.status === 'COMPLETED');
    await page.getByRole('tab', { name: /^Istoric/ }).click();
    const rows = page.getByRole('list', { name: 'Fișierele lotului' });
    await rows.getByText('Finalizat').first().waitFor();
    await until('every row', async () => (await rows.getByRole('listitem').count()) === names.length);
    // Each row's report button names its own file.
    const reports = await rows.getByRole('button', { name: /^Informații tehnice & integritate hash/ }).evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')));
    assert.deepEqual(reports.sort(), names.map((n) => `Informații tehnice & integritate hash: ${n}`).sort());
    await check(page, 'history');

    await rows.getByRole('button', { name: 'Informații tehnice & integritate hash: C0001.MP4' }).click();
    const report = page.getByRole('dialog', { name: 'C0001.MP4' });
    await report.getByText('Potrivire 100% verificată bit-cu-bit (Nicio corupere)').waitFor();
    await check(page, 'file report');
    await report.getByRole('button', { name: 'Închide', exact: true }).click();
    await report.waitFor({ state: 'detached' });

    // A drive with room for one clip of two: a partial batch; then one with room for none: a failed one.
    const backup = path.join(app.home, 'Backup');
    unmounts.push(mountTmpfs(backup, '32m'));
    writeFileSync(path.join(backup, 'proiect_vechi.bin'), Buffer.alloc(16 * 1024 * 1024, 1));
    const clips = ['A001.MP4', 'A002.MP4'].map((name) => path.join(app.home, name));
    for (const clip of clips) writeFileSync(clip, crypto.randomBytes(12 * 1024 * 1024));
    const copyToBackup = async (name, sourcePaths) => {
      const batchId = await invokeCommand(app, 'start_transfer', {
        request: { name, sourceVolume: 'EOS_DIGITAL', sourcePaths, destinationDirectories: [backup], hashAlgorithm: 'XXH64' },
      });
      return until(`${name} to end`, async () => {
        const status = (await invokeCommand(app, 'get_transfer_batches')).find((b) => b.id === batchId)?.status;
        return ['COMPLETED', 'PARTIAL', 'FAILED'].includes(status) ? status : null;
      });
    };
    assert.equal(await copyToBackup('Backup', clips), 'PARTIAL');
    assert.equal(await copyToBackup('Backup_plin', [clips[1]]), 'FAILED');
    for (const [name, badge] of [['Backup', 'Parțial'], ['Backup_plin', 'Eșuat']]) {
      const entry = page.locator('[data-view="history"] button[data-batch-id]').filter({ has: page.getByText(name, { exact: true }) });
      await entry.click();
      await page.locator('[data-view="history"] button[aria-current="true"]').filter({ hasText: badge }).getByText(name, { exact: true }).waitFor();
      await page.locator('[data-view="history"]').getByRole('heading', { name, exact: true }).waitFor();
      await until(`the files of ${name}`, async () => (await rows.getByRole('listitem').count()) === (name === 'Backup' ? 2 : 1));
      await check(page, `a highlighted ${badge} batch in the history`);
      await screenshotPage(page, `transfers-history-highlighted-${badge === 'Parțial' ? 'partial' : 'failed'}`);
    }
    opened.assertNoErrors();
    await opened.context.close();
  });

  await t.test('sd-popup: the card present at start, scanned', async () => {
    const opened = await openWithEvents(browser, app, 'sd-popup');
    const { page } = opened;
    page.setDefaultTimeout(20000);
    await page.getByRole('heading', { name: 'EOS_DIGITAL' }).waitFor();
    await page.getByRole('button', { name: 'Copiere rapidă' }).and(page.locator(':enabled')).waitFor();
    assert.equal(await page.getByRole('main').count(), 1);
    await check(page, 'card shown');
    opened.assertNoErrors();
    await opened.context.close();
  });
});
