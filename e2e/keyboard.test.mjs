// The windows by keyboard alone, against the real program: every kind of modal dialog takes the
// focus, keeps Tab and Shift+Tab inside and gives the focus back on closing; the context menu
// opens from the keyboard and is worked with the arrows; the radio groups are one Tab stop each
// and the arrows move their choice; the search boxes have names; a cloud folder opened by Enter
// leaves the focus on its place in the path; a drive with a 50-character name stays whole
// inside the new-drive question and reachable in the card pop-up; and a control that goes away or
// turns itself off under the focus (the parent button at the root, a refresh, a root and a folder
// of the Drive picker, the start of a transfer, an ejected card) leaves it on a neighbour, with
// its ring.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mountTmpfs, writeCardMedia } from './cardFixture.mjs';
import { focusKeptFaults, focusedName, modalFocusFaults, openWithEvents, until } from './e2eSteps.mjs';
import { WINDOW_MIN_SIZES, WINDOW_SIZES, cannotRun, invokeCommand, launchBrowser, openPage, screenshotPage, startQuorvel } from './harness.mjs';
import { ACCESS_TOKEN, SIGNED_IN_CREDENTIALS, cannotRunDriveTests, startFakeGoogle } from './fakeGoogle.mjs';

const LONG_NAME = 'CARD_CU_UN_NUME_FOARTE_LUNG_PENTRU_NUNTA_DIN_2026A';

// A Drive account beside the sample one, whose root holds a folder for the picker to open.
const FOLDER = 'application/vnd.google-apps.folder';
const DRIVE = {
  accessTokens: [ACCESS_TOKEN],
  files: [
    { id: 'camp', name: 'Campanie', mimeType: FOLDER, parents: ['root'] },
    { id: 'sub', name: 'Sub', mimeType: FOLDER, parents: ['camp'] },
  ],
};

test('the windows by keyboard alone', { timeout: 300000, skip: cannotRun({ root: true }) ?? cannotRunDriveTests() }, async (t) => {
  assert.equal(LONG_NAME.length, 50);
  const unmounts = [];
  const google = await startFakeGoogle(DRIVE);
  t.after(() => google.stop());
  const app = await startQuorvel({
    env: google.env(),
    beforeStart: ({ volumesRoot }) => {
      const card = path.join(volumesRoot, 'EOS_DIGITAL');
      unmounts.push(mountTmpfs(card));
      writeCardMedia(card, { photos: 4 });
    },
  });
  let browser;
  t.after(async () => {
    await browser?.close();
    for (const unmount of unmounts.reverse()) unmount();
    await app.stop();
  });
  await invokeCommand(app, 'save_cloud_instance', { config: { name: 'Producție', providerType: 'gdrive', credentialsJson: SIGNED_IN_CREDENTIALS } });
  browser = await launchBrowser();
  const opened = await openPage(browser, app, 'main');
  const { page } = opened;
  page.setDefaultTimeout(20000);
  const press = (key) => page.keyboard.press(key);
  // The label of the focused menu item, without its shortcut hint.
  const focusedItem = () => page.evaluate(() => document.activeElement?.closest('[role="menuitem"]')?.firstElementChild?.textContent ?? null);
  // Each radio of a group as "name:tabindex:checked", with ":focus" on the focused one.
  const radios = (group) =>
    group.getByRole('radio').evaluateAll((els) =>
      els.map((el) => `${el.getAttribute('aria-label') ?? el.textContent.trim()}:${el.tabIndex}:${el.getAttribute('aria-checked')}${el === document.activeElement ? ':focus' : ''}`));
  // Presses each key on the focused radio of `group` and answers the radio checked after each.
  const walk = async (group, keys) => {
    const seen = [];
    for (const key of keys) {
      await press(key);
      seen.push((await radios(group)).filter((r) => r.includes(':0:true:focus')).map((r) => r.split(':')[0]));
    }
    return seen.map((names) => names.join('|'));
  };
  const menu = page.getByRole('menu', { name: 'Meniu contextual' });
  const checkbox = page.getByRole('checkbox', { name: 'Selectează C0001.MP4' });
  await checkbox.waitFor();

  await t.test('the context menu opens from the keyboard, moves with the arrows and gives the focus back', async () => {
    await checkbox.focus();
    await press('Shift+F10');
    await menu.waitFor();
    assert.equal(await focusedItem(), 'Reactualizare');
    const seen = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'Home', 'End']) {
      await press(key);
      seen.push(await focusedItem());
    }
    assert.deepEqual(seen, ['Info', 'Previzualizare (Quick Look)', 'Info', 'Reactualizare', 'Selectează tot', 'Reactualizare', 'Selectează tot']);
    await press('ArrowUp');
    await screenshotPage(page, 'main-context-menu-keyboard');
    await press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), 'Selectează C0001.MP4');

    // The Menu key, then Enter on an item: it acts, and its dialog gives the focus back to the card.
    await press('ContextMenu');
    await menu.waitFor();
    await press('ArrowDown');
    assert.equal(await focusedItem(), 'Info');
    await press('Enter');
    const info = page.getByRole('dialog', { name: 'C0001.MP4' });
    await info.waitFor();
    assert.equal(await menu.count(), 0);
    assert.deepEqual(await modalFocusFaults(page, info), []);
    await info.getByRole('button', { name: 'Închide', exact: true }).focus();
    await press('Enter');
    await info.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), 'Selectează C0001.MP4');
  });

  await t.test('the preview keeps the focus and gives it back on Escape', async () => {
    const eye = page.locator('[data-path$="/C0002.MP4"]').getByRole('button', { name: 'Previzualizează C0002.MP4' });
    await eye.focus();
    await press('Enter');
    const preview = page.getByRole('dialog', { name: 'Previzualizare C0002.MP4' });
    await preview.waitFor();
    assert.deepEqual(await modalFocusFaults(page, preview), []);
    await press('Escape');
    await preview.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), 'Previzualizează C0002.MP4');
  });

  await t.test('the local search box is named, and the media filter is one Tab stop that the arrows move', async () => {
    assert.equal(await page.getByRole('searchbox', { name: 'Caută fișier…' }).count(), 1);
    const filter = page.getByRole('radiogroup', { name: 'Filtrare media' });
    assert.deepEqual(await radios(filter), ['Toate 8:0:true', 'Video 3:-1:false', 'Foto 4:-1:false', 'Audio 1:-1:false']);
    await filter.getByRole('radio', { checked: true }).focus();
    assert.deepEqual(await walk(filter, ['ArrowRight', 'ArrowDown', 'ArrowLeft', 'ArrowUp', 'ArrowUp', 'ArrowRight']), [
      'Video 3', 'Foto 4', 'Video 3', 'Toate 8', 'Audio 1', 'Toate 8',
    ]);
    // The filter follows the choice: only the videos while "Video" is checked.
    await press('ArrowRight');
    await page.locator('[data-path$="/IMG_0001.JPG"]').waitFor({ state: 'detached' });
    await press('ArrowLeft');
    await page.locator('[data-path$="/IMG_0001.JPG"]').waitFor();
    // Tab leaves the group from its one stop.
    await press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), null);
    assert.equal(await focusedName(page), 'Caută fișier…');
  });

  await t.test('the transfer setup and the Drive picker above it each hold the focus', async () => {
    await checkbox.focus();
    await press('Space');
    assert.equal(await checkbox.isChecked(), true);
    const copy = page.getByRole('button', { name: 'Copiază selecția…' });
    await copy.focus();
    await press('Enter');
    const setup = page.getByRole('dialog', { name: 'Inițiere Transfer Media' });
    await setup.waitFor();
    // the default destination arrives once the home folder is known
    await setup.getByRole('button', { name: /^Schimbă folderul / }).waitFor();
    assert.deepEqual(await modalFocusFaults(page, setup), []);
    // The section buttons behind it are out of reach: Enter cannot switch the section away.
    assert.equal(await page.getByRole('button', { name: 'Cloud', exact: true }).evaluate((el) => el.closest('[inert]') !== null), true);
    // This dialog does not close on Escape.
    await press('Escape');
    assert.equal(await setup.count(), 1);

    const drive = setup.getByRole('button', { name: '+ Google Drive…' });
    await drive.focus();
    await press('Enter');
    const picker = page.getByRole('dialog', { name: 'Alege destinația din Google Drive' });
    await picker.waitFor();
    assert.deepEqual(await modalFocusFaults(page, picker), []);
    assert.equal(await setup.evaluate((el) => el.closest('[inert]') !== null), true);
    await press('Escape');
    await picker.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), '+ Google Drive…');
    assert.deepEqual(await modalFocusFaults(page, setup), []);

    await setup.getByRole('button', { name: 'Renunță' }).focus();
    await press('Enter');
    await setup.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), 'Copiază selecția…');
    assert.equal(await page.locator('[inert]').count(), 0);
  });

  await t.test('a drive with a 50-character name: asked about whole at the smallest size, named whole in the pop-up', async () => {
    const popup = await openWithEvents(browser, app, 'sd-popup');
    await page.setViewportSize(WINDOW_MIN_SIZES.main);
    const search = page.getByPlaceholder('Caută fișier…');
    await search.focus();
    unmounts.push(mountTmpfs(path.join(app.volumesRoot, LONG_NAME), '8m'));

    const dialog = page.getByRole('dialog', { name: 'Unitate externă conectată' });
    await dialog.waitFor();
    const question = dialog.locator('p');
    assert.equal(await question.innerText(), `A fost detectată unitatea „${LONG_NAME}”. Doriți să o montați și să începeți scanarea fișierelor media în Quorvel?`);
    const fit = () =>
      dialog.evaluate((box) => {
        const outer = box.getBoundingClientRect();
        const p = box.querySelector('p');
        // every line of the text, as laid out
        const range = document.createRange();
        range.selectNodeContents(p);
        const lines = [...range.getClientRects()];
        return {
          inside: lines.length > 0 && lines.every((r) => r.left >= outer.left - 0.5 && r.right <= outer.right + 0.5),
          overflows: p.scrollWidth > p.clientWidth || box.scrollWidth > box.clientWidth,
          inWindow: outer.left >= 0 && outer.right <= innerWidth && outer.top >= 0 && outer.bottom <= innerHeight,
        };
      });
    for (const [size, viewport] of [['min', WINDOW_MIN_SIZES.main], ['default', WINDOW_SIZES.main]]) {
      await page.setViewportSize(viewport);
      assert.deepEqual(await fit(), { inside: true, overflows: false, inWindow: true }, size);
      await screenshotPage(page, `main-pending-long-name-${size}`);
    }
    assert.deepEqual(await modalFocusFaults(page, dialog), []);
    await dialog.getByRole('button', { name: 'Ignoră' }).focus();
    await press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await search.evaluate((el) => document.activeElement === el), true);

    // The pop-up cuts the name to its width and keeps it whole as the title's tooltip.
    const title = popup.page.getByRole('heading', { level: 1 });
    await popup.page.waitForFunction((name) => document.querySelector('h1')?.textContent === name, LONG_NAME);
    const cut = await title.evaluate((el) => ({ tooltip: el.title, ellipsis: getComputedStyle(el).textOverflow, cut: el.scrollWidth > el.clientWidth }));
    assert.deepEqual(cut, { tooltip: LONG_NAME, ellipsis: 'ellipsis', cut: true });
    const strip = await popup.page.locator('[data-tarnel-drag-region]').evaluate((el) => el.getBoundingClientRect().height);
    assert.equal(strip, 48);
    await screenshotPage(popup.page, 'sd-popup-long-name');
    popup.assertNoErrors();
    await popup.context.close();
  });

  await t.test('the cloud section\'s dialogs: sign-in, speed test and the delete question', async () => {
    await page.getByRole('button', { name: 'Cloud', exact: true }).click();
    const connections = page.getByRole('complementary', { name: 'Conexiuni Cloud' });
    await connections.getByRole('button', { name: /^Google Drive/ }).first().waitFor();
    const cases = [
      { opener: page.getByRole('button', { name: 'Conexiune nouă' }), dialog: 'Conectează Google Drive', close: 'Renunță' },
      { opener: page.getByRole('button', { name: 'Test viteză' }), dialog: /Test viteză Google Drive/, close: 'Escape' },
      { opener: page.getByRole('button', { name: 'Șterge conexiunea Amazon S3 (Cold Storage Vault)' }), dialog: 'Șterge conexiunea Cloud', close: 'Anulează' },
    ];
    for (const { opener, dialog: name, close } of cases) {
      const label = await opener.evaluate((el) => el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40));
      await opener.focus();
      await press('Enter');
      const dialog = page.getByRole('dialog', { name });
      await dialog.waitFor();
      assert.deepEqual(await modalFocusFaults(page, dialog), [], String(name));
      if (close === 'Escape') {
        await press('Escape');
      } else {
        await dialog.getByRole('button', { name: close, exact: true }).focus();
        await press('Enter');
      }
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await focusedName(page), label, String(name));
    }
  });

  await t.test('the cloud search box is named, the categories and the test size answer the arrows, and a folder opened by Enter keeps the focus', async () => {
    assert.equal(await page.getByRole('searchbox', { name: 'Caută fișiere remote…' }).count(), 1);
    const categories = page.getByRole('radiogroup', { name: 'Filtrare categorii cloud' });
    assert.equal((await radios(categories)).filter((r) => r.includes(':0:')).length, 1);
    await categories.getByRole('radio', { checked: true }).focus();
    const names = (await radios(categories)).map((r) => r.split(':')[0]);
    assert.deepEqual(await walk(categories, ['ArrowLeft', 'ArrowRight', 'ArrowDown', 'ArrowUp']), [names[4], names[0], names[1], names[0]]);

    await page.getByRole('button', { name: 'Test viteză' }).click();
    const dialog = page.getByRole('dialog', { name: /Test viteză Google Drive/ });
    const size = dialog.getByRole('radiogroup', { name: 'Mărime test' });
    await size.getByRole('radio', { checked: true }).focus();
    assert.deepEqual(await walk(size, ['ArrowRight', 'ArrowRight', 'ArrowUp']), ['Precis1 GB', 'Rapid64 MB', 'Precis1 GB']);
    await dialog.getByText('Trafic estimat: ~3.00 GB.', { exact: false }).waitFor();
    await press('ArrowLeft');
    await press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // Enter on a folder's name lists the folder and leaves the focus on the path's last button.
    const folder = page.locator('[data-cloud-path="/Proiecte_2026"]');
    await folder.locator('[data-open-folder]').focus();
    await press('Enter');
    const crumb = page.getByRole('navigation', { name: 'Cale' }).getByRole('button', { name: 'Proiecte_2026' });
    await crumb.waitFor();
    await folder.waitFor({ state: 'detached' });
    assert.equal(await crumb.evaluate((el) => el === document.activeElement && el.getAttribute('aria-current') === 'page' && el.matches(':focus-visible')), true);
    await screenshotPage(page, 'main-cloud-folder-opened-keyboard');
    await page.getByRole('navigation', { name: 'Cale' }).getByRole('button', { name: 'Root' }).click();
    await folder.waitFor();
  });

  await t.test('a control that goes away or turns itself off leaves the focus on its nearest neighbour, with its ring', async () => {
    const kept = async (what) => assert.deepEqual(await focusKeptFaults(page), [], what);
    const focusedIs = async (name) => {
      let now;
      await until(`the focus on ${name}`, async () => (now = await focusedName(page)) === name, 20_000).catch((e) => {
        throw new Error(`${e.message} (the focus is on ${now})`);
      });
    };

    // The cloud explorer: up one level into the root takes the parent button away.
    const folder = page.locator('[data-cloud-path="/Proiecte_2026"]');
    await folder.locator('[data-open-folder]').focus();
    await press('Enter');
    await page.getByRole('navigation', { name: 'Cale' }).getByRole('button', { name: 'Proiecte_2026' }).waitFor();
    await page.getByRole('button', { name: 'Navighează un nivel mai sus' }).focus();
    await press('Enter');
    await folder.waitFor();
    await focusedIs('Rădăcină (Root)');
    await kept('up into the root');
    // The refresh button turns itself off while the listing loads.
    const refresh = page.getByRole('button', { name: 'Reîmprospătează conținutul' });
    await refresh.focus();
    await press('Enter');
    await refresh.and(page.locator(':enabled')).waitFor();
    await kept('after a refresh');

    await page.getByRole('button', { name: 'Explorator local' }).click();
    const c0001 = page.getByRole('checkbox', { name: 'Selectează C0001.MP4' });
    await c0001.waitFor();
    if (!(await c0001.isChecked())) {
      await c0001.focus();
      await press('Space');
    }
    await page.getByRole('button', { name: 'Copiază selecția…' }).focus();
    await press('Enter');
    const setup = page.getByRole('dialog', { name: 'Inițiere Transfer Media' });
    await setup.getByRole('button', { name: /^Schimbă folderul / }).waitFor();

    // The Drive picker: a root opened by Enter leaves the focus on the path's last button.
    await setup.getByRole('button', { name: '+ Google Drive…' }).focus();
    await press('Enter');
    const picker = page.getByRole('dialog', { name: 'Alege destinația din Google Drive' });
    const where = picker.getByRole('navigation', { name: 'Locație curentă' });
    await picker.getByRole('button', { name: /^Drive-ul meu/ }).focus();
    await press('Enter');
    await where.getByRole('button', { name: 'Drive-ul meu' }).waitFor();
    await focusedIs('Drive-ul meu');
    await kept('a picker root opened by Enter');
    // The same in the account with folders, and a folder opened by Enter: the path's button for
    // the folder, which the list no longer shows, takes the focus.
    await picker.getByRole('combobox', { name: 'Cont Google Drive' }).selectOption({ label: 'Producție' });
    await picker.getByRole('button', { name: /^Drive-ul meu/ }).focus();
    await press('Enter');
    const campanie = picker.locator('[aria-busy="false"]').getByRole('button', { name: 'Campanie' });
    await campanie.focus();
    await press('Enter');
    const crumb = where.getByRole('button', { name: 'Campanie' });
    await crumb.waitFor();
    await picker.locator('[aria-busy="false"]').getByRole('button', { name: 'Sub' }).waitFor();
    await until('the focus on the path\'s button for the folder', () => crumb.evaluate((el) => el === document.activeElement && el.getAttribute('aria-current') === 'page'), 20_000);
    await kept('a picker folder opened by Enter');
    await press('Escape');
    await picker.waitFor({ state: 'detached' });

    // The start closes the dialog, and the button that opened it has nothing left to copy.
    await setup.getByRole('button', { name: 'Pornește Transferul' }).focus();
    await press('Enter');
    await setup.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Copiază selecția…' }).and(page.locator(':disabled')).waitFor();
    await kept('after the start');
    await until('the batch to end', async () =>
      (await invokeCommand(app, 'get_transfer_batches')).every((b) => !['IN_PROGRESS', 'QUEUED', 'PAUSED'].includes(b.status)));

    // The card shown is ejected from under its chip.
    const chip = page.getByRole('button', { name: /^EOS_DIGITAL/ });
    await chip.focus();
    unmounts.shift()();
    await chip.waitFor({ state: 'detached' });
    await kept('the card ejected');
    await screenshotPage(page, 'main-card-ejected-keyboard');
  });

  opened.assertNoErrors();
});
