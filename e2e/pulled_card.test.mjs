// A card pulled while a view of it is open, against the real program and real mounts: the
// preview of one of its files closes instead of showing the file of another card that now stands
// at its place, and the transfer dialog keeps the files it was opened with and says that their
// card is gone, instead of turning into an empty copy from a card the user did not choose.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mountTmpfs, writeCardMedia } from './cardFixture.mjs';
import { WINDOW_SIZES, cannotRun, invokeCommand, launchBrowser, openPage, screenshotPage, startQuorvel } from './harness.mjs';

const CARDS = ['BIGCARD', 'EOS_DIGITAL', 'SPARE_CARD'];

test('a card pulled under an open view', { timeout: 300000, skip: cannotRun({ root: true }) ?? false }, async (t) => {
  const unmounts = new Map();
  const app = await startQuorvel({
    beforeStart: ({ volumesRoot }) => {
      for (const name of CARDS) {
        const card = path.join(volumesRoot, name);
        unmounts.set(name, mountTmpfs(card));
        writeCardMedia(card, { photos: 3 });
      }
    },
  });
  let browser;
  t.after(async () => {
    await browser?.close();
    for (const unmount of unmounts.values()) unmount();
    await app.stop();
  });
  browser = await launchBrowser();
  const opened = await openPage(browser, app, 'main', { viewport: WINDOW_SIZES.main });
  const { page } = opened;
  page.setDefaultTimeout(20000);
  const chip = (name) => page.getByRole('group', { name: 'Unități de stocare montate' }).getByRole('button', { name: new RegExp(`^${name}`) });
  const choose = async (name) => {
    await chip(name).click();
    await page.locator(`[data-path^="${path.join(app.volumesRoot, name)}/"]`).first().waitFor();
    await page.getByRole('radio', { name: 'Toate 7' }).waitFor();
  };
  const pull = async (name) => {
    unmounts.get(name)();
    unmounts.delete(name);
    await chip(name).waitFor({ state: 'detached' });
  };
  for (const name of CARDS) await chip(name).waitFor();

  await t.test('the preview of a file on the pulled card closes', async () => {
    await choose('EOS_DIGITAL');
    const card = page.locator(`[data-path="${path.join(app.volumesRoot, 'EOS_DIGITAL', 'DCIM', '100CANON', 'IMG_0002.JPG')}"]`);
    await card.hover();
    await card.getByRole('button', { name: 'Previzualizează IMG_0002.JPG' }).click();
    const preview = page.getByRole('dialog', { name: 'Previzualizare IMG_0002.JPG' });
    await preview.waitFor();
    await preview.getByText(path.join(app.volumesRoot, 'EOS_DIGITAL'), { exact: false }).waitFor();

    await pull('EOS_DIGITAL');
    await preview.waitFor({ state: 'detached' });
    // Another card is shown now, and no preview walks it.
    await page.getByRole('radio', { name: 'Toate 7' }).waitFor();
    assert.equal(await page.getByRole('dialog', { name: /^Previzualizare/ }).count(), 0);
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('dialog', { name: /^Previzualizare/ }).count(), 0);
    await screenshotPage(page, 'main-card-pulled-under-preview');
  });

  await t.test('the transfer dialog says that its source card was pulled and starts nothing', async () => {
    await choose('BIGCARD');
    await page.getByRole('checkbox', { name: 'Selectează IMG_0003.JPG' }).check();
    await page.getByRole('checkbox', { name: 'Selectează C0001.MP4' }).check();
    await page.getByRole('button', { name: 'Copiază selecția…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Inițiere Transfer Media' });
    const summary = dialog.getByText(/^2 fișiere \(.+\) din BIGCARD$/);
    await summary.waitFor();
    const before = await summary.innerText();

    await pull('BIGCARD');
    await dialog.getByRole('alert').getByText('Cardul sursă „BIGCARD” a fost scos. Fișierele alese nu mai pot fi copiate de pe el.').waitFor();
    assert.equal(await summary.innerText(), before, 'the dialog still names what was chosen');
    assert.equal(await dialog.getByText(/din SPARE_CARD$/).count(), 0);
    assert.ok(await dialog.getByRole('button', { name: 'Pornește Transferul' }).isDisabled());
    await screenshotPage(page, 'main-card-pulled-under-transfer-setup');
    await dialog.getByRole('button', { name: 'Renunță' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await invokeCommand(app, 'get_transfer_batches'), []);
  });

  opened.assertNoErrors();
});
