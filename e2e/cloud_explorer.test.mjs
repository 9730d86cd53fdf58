// The cloud explorer against the real program: the two sample connections (served by the
// demonstration provider while they hold no Drive credentials), the three roots, a folder and
// back through the crumbs, selection, the speed-test dialog's idle view and the deletion of a
// connection after its confirmation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { layoutFaults, rowsOf } from './e2eSteps.mjs';
import { WINDOW_MIN_SIZES, WINDOW_SIZES, cannotRun, invokeCommand, launchBrowser, openPage, screenshotPage, startQuorvel } from './harness.mjs';

const SIZES = { default: WINDOW_SIZES.main, min: WINDOW_MIN_SIZES.main };
const TOOLBAR = '[data-view="cloud-explorer"] [data-toolbar]';

test('cloud explorer: browse the sample connections and delete one', { timeout: 300000, skip: cannotRun() ?? false }, async (t) => {
  const app = await startQuorvel();
  let browser;
  t.after(async () => {
    await browser?.close();
    await app.stop();
  });
  browser = await launchBrowser();
  const opened = await openPage(browser, app, 'main');
  const { page } = opened;
  page.setDefaultTimeout(20000);
  const items = page.locator('[data-cloud-path]');
  const names = () => items.evaluateAll((els) => els.map((e) => e.dataset.cloudPath.split('/').pop()));
  const connections = page.getByRole('complementary', { name: 'Conexiuni Cloud' });

  await t.test('the first listing brings the sample connections and the root of the first', async () => {
    await page.getByRole('button', { name: 'Cloud', exact: true }).click();
    await connections.getByRole('button', { name: /^Google Drive \(Shared Drive Producție\)/ }).waitFor();
    await connections.getByRole('button', { name: /^Amazon S3 \(Cold Storage Vault\)/ }).waitFor();
    await items.first().waitFor();
    assert.deepEqual(await names(), ['Proiecte_2026', 'Arhiva_Dailies', 'Showreel_4K_ProRes.mov', 'Brand_Guidelines.pdf']);
    await page.getByRole('radio', { name: 'Toate 4' }).waitFor();
    await page.getByRole('radio', { name: 'Video 1' }).waitFor();
    await page.getByRole('radio', { name: 'Foldere 2' }).waitFor();
    await screenshotPage(page, 'cloud-grid');
  });

  await t.test('the three roots, a folder, the crumbs and the parent button', async () => {
    for (const root of ['Partajate cu mine', 'Unități partajate', 'Drive-ul meu']) {
      await page.getByRole('button', { name: root }).click();
      await page.getByRole('button', { name: root, pressed: true }).waitFor();
      await items.first().waitFor();
    }
    await items.filter({ hasText: 'Proiecte_2026' }).click();
    await page.locator('[data-cloud-path="/Proiecte_2026/A001_C001_0624_001.R3D"]').waitFor();
    assert.deepEqual(await names(), ['Campanie_Lansare', 'Cadre_Aeriene_RED', 'A001_C001_0624_001.R3D']);
    await items.filter({ hasText: 'Campanie_Lansare' }).click();
    await page.locator('[data-cloud-path$="/Soundtrack_Mix_Stereo.wav"]').waitFor();
    const crumbs = page.getByRole('navigation', { name: 'Cale' }).getByRole('button');
    assert.deepEqual(await crumbs.allTextContents(), ['Root', 'Proiecte_2026', 'Campanie_Lansare']);
    // Deep in a folder, with the longest crumbs, at both sizes: two rows of tools at most, each
    // control shown, apart from the others and clickable, and room left for the cards.
    for (const [size, viewport] of Object.entries(SIZES)) {
      await page.setViewportSize(viewport);
      assert.ok((await rowsOf(page, `${TOOLBAR} button, ${TOOLBAR} input`)) <= 2, size);
      const faults = await layoutFaults(page, {
        parts: [`${TOOLBAR} > * > button`, `${TOOLBAR} nav button`, `${TOOLBAR} input`, `${TOOLBAR} > div:last-child > div`,
          '[aria-label="Filtrare categorii cloud"]', 'select[aria-label="Criteriu de sortare"]', 'button[title^="Măsoară viteza"]'],
        clickable: true,
      });
      assert.deepEqual(faults, [], size);
      const cards = await page.locator('[data-scroller]').boundingBox();
      const card = await items.first().boundingBox();
      assert.ok(cards.height >= card.height + 40, `${size}: ${cards.height} px for cards of ${card.height} px`);
      await screenshotPage(page, `cloud-toolbar-${size}`);
    }
    await page.setViewportSize(SIZES.default);
    // A connection name cut by the pane shows whole on hover.
    const shownNames = await connections.locator('li button span[title]').evaluateAll((els) => els.map((e) => [e.title, e.textContent]));
    assert.deepEqual(shownNames.map(([title]) => title), ['Google Drive (Shared Drive Producție)', 'Amazon S3 (Cold Storage Vault)']);
    for (const [title, text] of shownNames) assert.equal(title, text);
    const search = page.getByPlaceholder('Caută fișiere remote…');
    await search.focus();
    assert.equal(await search.evaluate((el) => getComputedStyle(el.closest('label')).outlineStyle), 'solid');
    await search.blur();

    await page.getByRole('button', { name: 'Afișare Listă' }).click();
    await page.locator('[data-cloud-path$="/Master_Color_Grade.mov"]').getByText('Master_Color_Grade.mov').click();
    await page.getByText('1 selectate (7.92 GB)').waitFor();
    await screenshotPage(page, 'cloud-list');
    await page.getByRole('button', { name: 'Navighează un nivel mai sus' }).click();
    await page.locator('[data-cloud-path="/Proiecte_2026/Cadre_Aeriene_RED"]').waitFor();
    await crumbs.filter({ hasText: 'Root' }).click();
    await page.locator('[data-cloud-path="/Brand_Guidelines.pdf"]').waitFor();
    await page.getByText('Niciun element selectat').waitFor();
  });

  await t.test('a folder opens by keyboard alone, in the list and in the grid, and its menu opens from the keyboard', async () => {
    const press = (key) => page.keyboard.press(key);
    // Tab from where the focus stands until it reaches the folder, as a keyboard user goes.
    const tabTo = async (folder) => {
      for (let i = 0; i < 60; i++) {
        await press('Tab');
        const reached = await page.evaluate((name) => {
          const el = document.activeElement;
          return el?.matches('[data-open-folder]') && el.textContent === name;
        }, folder);
        if (reached) return;
      }
      throw new Error(`Tab never reached the folder ${folder}`);
    };
    // The list, as the test before left it, at the root.
    await page.getByPlaceholder('Caută fișiere remote…').focus();
    await tabTo('Proiecte_2026');
    await press('Enter');
    await page.locator('[data-cloud-path="/Proiecte_2026/A001_C001_0624_001.R3D"]').waitFor();
    assert.equal(await page.getByText('Niciun element selectat').count(), 1, 'opening a folder selects nothing');

    await page.getByRole('button', { name: 'Afișare Grilă' }).focus();
    await press('Enter');
    await page.getByRole('button', { name: 'Afișare Grilă', pressed: true }).waitFor();
    await tabTo('Campanie_Lansare');
    await press('Enter');
    await page.locator('[data-cloud-path$="/Soundtrack_Mix_Stereo.wav"]').waitFor();

    // The menu of a folder, from the keyboard: its information dialog.
    await page.getByRole('navigation', { name: 'Cale' }).getByRole('button', { name: 'Proiecte_2026' }).focus();
    await press('Enter');
    await page.locator('[data-cloud-path="/Proiecte_2026/Cadre_Aeriene_RED"]').waitFor();
    await page.getByPlaceholder('Caută fișiere remote…').focus();
    await tabTo('Cadre_Aeriene_RED');
    await press('Shift+F10');
    const menu = page.getByRole('menu', { name: 'Meniu contextual' });
    await menu.waitFor();
    await press('ArrowDown');
    await press('Enter');
    const info = page.getByRole('dialog', { name: 'Cadre_Aeriene_RED' });
    await info.getByText('Dosar Cloud (Google Drive)').waitFor();
    await info.getByRole('button', { name: 'Închide', exact: true }).focus();
    await press('Enter');
    await info.waitFor({ state: 'detached' });
    await page.getByRole('navigation', { name: 'Cale' }).getByRole('button', { name: 'Root' }).click();
    await page.locator('[data-cloud-path="/Brand_Guidelines.pdf"]').waitFor();
  });

  await t.test('the speed-test dialog opens for the Drive connection and closes on Escape', async () => {
    await page.getByRole('button', { name: 'Test viteză' }).click();
    const dialog = page.getByRole('dialog', { name: /Test viteză Google Drive/ });
    await dialog.getByText('Trafic estimat: ~768.0 MB.', { exact: false }).waitFor();
    await screenshotPage(page, 'speed-test');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  await t.test('the sign-in dialog', async () => {
    await page.getByRole('button', { name: 'Conexiune nouă' }).click();
    await page.getByRole('dialog', { name: 'Conectează Google Drive' }).waitFor();
    await screenshotPage(page, 'add-cloud');
    await page.getByRole('button', { name: 'Renunță' }).click();
  });

  await t.test('deleting a connection asks first, then it is gone for good', async () => {
    const s3 = connections.getByRole('button', { name: /^Amazon S3/ });
    await s3.hover();
    await page.getByRole('button', { name: 'Șterge conexiunea Amazon S3 (Cold Storage Vault)' }).click();
    await page.getByRole('dialog', { name: 'Șterge conexiunea Cloud' }).getByRole('button', { name: 'Anulează' }).click();
    assert.equal(await s3.count(), 1);
    await s3.hover();
    await page.getByRole('button', { name: 'Șterge conexiunea Amazon S3 (Cold Storage Vault)' }).click();
    await page.getByRole('button', { name: 'Șterge conexiunea', exact: true }).click();
    await s3.waitFor({ state: 'detached' });
    const stored = await invokeCommand(app, 'get_cloud_instances');
    assert.deepEqual(stored.map((i) => i.id), ['cloud-gdrive-main']);
  });

  opened.assertNoErrors();
});
