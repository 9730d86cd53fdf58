// The main window against the real program: a tmpfs card of real media, the pending-volume
// dialog, the grid with its counts and thumbnails, filter, search, sort, paging, selection,
// preview, file information, copy path, a transfer to two local folders, and the starts the
// program refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { mountTmpfs, writeCardMedia } from './cardFixture.mjs';
import { layoutFaults, sha256, until } from './e2eSteps.mjs';
import { WINDOW_MIN_SIZES, WINDOW_SIZES, cannotRun, invokeCommand, launchBrowser, openPage, screenshotPage, startQuorvel } from './harness.mjs';

const SIZES = { default: WINDOW_SIZES.main, min: WINDOW_MIN_SIZES.main };

/** The alpha of an element's background colour (1 when opaque). */
const backgroundAlpha = (locator) =>
  locator.evaluate((el) => {
    const [, , , alpha = '1'] = getComputedStyle(el).backgroundColor.match(/[\d.]+/g);
    return Number(alpha);
  });

test('main window: explore a card and copy a selection to two folders', { timeout: 300000, skip: cannotRun({ root: true }) ?? false }, async (t) => {
  const unmounts = [];
  let media;
  const app = await startQuorvel({
    beforeStart: ({ volumesRoot }) => {
      const card = path.join(volumesRoot, 'EOS_DIGITAL');
      unmounts.push(mountTmpfs(card));
      media = writeCardMedia(card);
    },
  });
  let browser;
  t.after(async () => {
    await browser?.close();
    for (const unmount of unmounts.reverse()) unmount();
    await app.stop();
  });
  browser = await launchBrowser();
  const opened = await openPage(browser, app, 'main', { permissions: ['clipboard-read', 'clipboard-write'] });
  const { page } = opened;
  page.setDefaultTimeout(20000);
  const grid = page.locator('[data-path]');
  const screenshot = (name) => screenshotPage(page, name);

  await t.test('the card is listed and scanned, with counts and real thumbnails', async () => {
    await page.getByRole('button', { name: /EOS_DIGITAL/ }).first().waitFor();
    const filters = page.getByRole('radiogroup', { name: 'Filtrare media' });
    await filters.getByRole('radio', { name: 'Toate 74' }).waitFor();
    await filters.getByRole('radio', { name: 'Video 3' }).waitFor();
    await filters.getByRole('radio', { name: 'Foto 70' }).waitFor();
    await filters.getByRole('radio', { name: 'Audio 1' }).waitFor();
    await page.getByRole('button', { name: 'Afișează mai multe (afișate 60 din 74)' }).waitFor();
    assert.equal(await grid.first().getAttribute('data-path'), media[0].path);
    // only the cards near the view are in the page
    assert.ok((await grid.count()) < 60);
    const thumb = page.getByRole('img', { name: 'Miniatură C0001.MP4' }).locator('img');
    await thumb.waitFor();
    assert.match(await thumb.getAttribute('src'), /^data:image\/png;base64,/);
    // the sound take has no thumbnail and keeps its icon
    await page.getByRole('radio', { name: 'Audio 1' }).click();
    await page.getByRole('img', { name: 'Miniatură TAKE01.WAV' }).locator('svg').waitFor();
    await screenshot('main-grid');
    await page.getByRole('radio', { name: 'Toate 74' }).click();
  });

  await t.test('the explorer at the default and the smallest size: every control shown, apart and clickable', async () => {
    for (const [size, viewport] of Object.entries(SIZES)) {
      await page.setViewportSize(viewport);
      const faults = await layoutFaults(page, {
        parts: ['nav[aria-label="Navigare principală"] button', '[role="radiogroup"][aria-label="Filtrare media"]', 'input[placeholder="Caută fișier…"]',
          'select[aria-label="Criteriu de sortare"]', 'button[title*="(Click pentru"]', 'button[aria-label^="Vizualizare"]', 'main footer button'],
        clickable: true,
      });
      assert.deepEqual(faults, [], size);
      await screenshot(`main-grid-${size}`);
    }
    await page.setViewportSize(SIZES.default);
    // The field draws no outline of its own: its box shows the keyboard focus.
    const search = page.getByPlaceholder('Caută fișier…');
    await search.focus();
    const ring = await search.evaluate((el) => {
      const style = getComputedStyle(el.closest('label'));
      return `${style.outlineStyle} ${style.outlineWidth}`;
    });
    assert.equal(ring, 'solid 2px');
    await search.blur();
  });

  await t.test('the last cards keep their place and clear of the paging button while thumbnails arrive', async () => {
    await page.locator('.smooth-scroll').evaluate((box) => (box.scrollTop = box.scrollHeight));
    await page.locator(`[data-path="${media[59].path}"]`).waitFor();
    const layout = () =>
      page.evaluate(() => {
        const box = document.querySelector('.smooth-scroll');
        const view = box.getBoundingClientRect();
        const cards = [...box.querySelectorAll('[data-path]')];
        const rects = cards.map((c) => c.getBoundingClientRect());
        const more = [...box.querySelectorAll('button')].find((b) => b.textContent.startsWith('Afișează mai multe'));
        return {
          lowestCard: Math.max(...rects.map((r) => r.bottom)),
          moreTop: more.getBoundingClientRect().top,
          // where the button lies in the scrolled content, whatever the scroll
          moreOffset: more.getBoundingClientRect().top - view.top + box.scrollTop,
          cardHeights: [...new Set(rects.map((r) => r.height))],
          thumbnailsIn: cards.filter((c, i) => rects[i].bottom > view.top && rects[i].top < view.bottom).every((c) => c.querySelector('img')),
        };
      });
    const before = await layout();
    const after = await until('the thumbnails in view', async () => {
      const now = await layout();
      return now.thumbnailsIn ? now : null;
    });
    for (const seen of [before, after]) {
      assert.equal(seen.cardHeights.length, 1, `cards of several heights: ${seen.cardHeights}`);
      assert.ok(seen.lowestCard <= seen.moreTop, `a card reaches ${seen.lowestCard}, below the button's top ${seen.moreTop}`);
    }
    assert.equal(after.moreOffset, before.moreOffset);
    assert.deepEqual(after.cardHeights, before.cardHeights);
  });

  await t.test('paging, filter, search and sort', async () => {
    await page.getByRole('button', { name: 'Afișează mai multe (afișate 60 din 74)' }).click();
    await page.locator('.smooth-scroll').evaluate((box) => (box.scrollTop = box.scrollHeight));
    await page.locator('[data-path$="/IMG_0070.JPG"]').waitFor();
    assert.equal(await page.getByRole('button', { name: /^Afișează mai multe/ }).count(), 0);
    await page.locator('.smooth-scroll').evaluate((box) => (box.scrollTop = 0));
    await page.getByRole('radio', { name: 'Video 3' }).click();
    assert.deepEqual(await grid.evaluateAll((els) => els.map((e) => e.dataset.path.split('/').pop())), ['C0001.MP4', 'C0002.MP4', 'C0003.MOV']);
    await page.getByRole('radio', { name: 'Toate 74' }).click();
    await page.getByRole('button', { name: 'Afișează mai multe (afișate 60 din 74)' }).waitFor();
    await page.getByPlaceholder('Caută fișier…').fill('img_000');
    assert.equal(await grid.count(), 9);
    await page.getByLabel('Criteriu de sortare').selectOption('name');
    await page.getByRole('button', { name: 'Descrescător (Click pentru Crescător)' }).click();
    assert.equal((await grid.first().getAttribute('data-path')).split('/').pop(), 'IMG_0001.JPG');
    await page.getByPlaceholder('Caută fișier…').fill('nimic-aici');
    await page.getByText('Nu s-a găsit niciun fișier care să conțină „nimic-aici”.').waitFor();
    await page.getByPlaceholder('Caută fișier…').fill('');
    await page.getByLabel('Criteriu de sortare').selectOption('date');
    await page.getByRole('button', { name: 'Crescător (Click pentru Descrescător)' }).click();
  });

  await t.test('selection with click, Shift and Ctrl, and select-all under a search', async () => {
    const card = (name) => page.locator(`[data-path$="/${name}"]`);
    await card('C0001.MP4').click({ position: { x: 100, y: 150 } });
    await card('IMG_0001.JPG').click({ position: { x: 100, y: 150 }, modifiers: ['Shift'] });
    await page.getByText(/^5 fișiere gata de transfer/).waitFor();
    await card('C0002.MP4').click({ position: { x: 100, y: 150 }, modifiers: ['Control'] });
    await page.getByText(/^4 fișiere gata de transfer/).waitFor();
    await page.getByPlaceholder('Caută fișier…').fill('c000');
    await page.getByRole('button', { name: 'Selectează tot (3)' }).click();
    await page.getByText(/^3 fișiere gata de transfer/).waitFor();
    await page.getByPlaceholder('Caută fișier…').fill('');
    await page.getByRole('button', { name: 'Deselectează' }).click();
    await page.getByText('Selectați fișiere pentru copiere').waitFor();
  });

  await t.test('preview walks the list with the arrows and closes with Escape', async () => {
    await page.locator(`[data-path$="/C0002.MP4"]`).dblclick({ position: { x: 100, y: 150 } });
    const preview = page.getByRole('dialog', { name: 'Previzualizare C0002.MP4' });
    await preview.waitFor();
    await preview.getByText('Video', { exact: true }).waitFor();
    await screenshot('main-preview');
    await page.keyboard.press('ArrowRight');
    await page.getByRole('dialog', { name: 'Previzualizare C0003.MOV' }).waitFor();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await page.getByRole('dialog', { name: 'Previzualizare C0001.MP4' }).waitFor();
    await page.keyboard.press('ArrowLeft');
    await page.getByRole('dialog', { name: 'Previzualizare C0001.MP4' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  await t.test('the preview keeps its controls above a zoomed and turned picture, for a real pointer', async () => {
    await page.locator(`[data-path$="/IMG_0001.JPG"]`).dblclick({ position: { x: 100, y: 150 } });
    const preview = page.getByRole('dialog', { name: 'Previzualizare IMG_0001.JPG' });
    await preview.getByRole('img', { name: 'IMG_0001.JPG' }).waitFor();
    // A covered control fails at once, naming what covers it, instead of its click waiting for the
    // picture to move; a loaded machine may still take its time to let the click through.
    const press = async (name) => {
      const button = preview.getByRole('button', { name });
      const cover = await button.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit && el.contains(hit) ? null : (hit?.outerHTML.slice(0, 120) ?? 'nothing');
      });
      assert.equal(cover, null, `${name} is covered`);
      await button.click();
    };
    for (let i = 0; i < 4; i++) await press('Mărește (Zoom in)');
    await preview.getByText('200%', { exact: true }).waitFor();
    await press('Rotește 90°');
    await page.waitForTimeout(300);
    assert.deepEqual(await layoutFaults(page, { within: '[role="dialog"]', parts: ['button'], clickable: true }), []);
    await screenshot('main-preview-zoomed');
    await press('Micșorează (Zoom out)');
    await preview.getByText('175%', { exact: true }).waitFor();
    await press('Fișierul anterior');
    await page.getByRole('dialog', { name: /^Previzualizare (?!IMG_0001\.JPG)/ }).waitFor();
    await page.keyboard.press('ArrowRight');
    await preview.getByText('100%', { exact: true }).waitFor();
    for (let i = 0; i < 4; i++) await press('Mărește (Zoom in)');
    await preview.getByText('200%', { exact: true }).waitFor();
    await press('Închide previzualizarea');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  await t.test('the context menu opened at the right and the bottom edges stays 8 px inside the window', async () => {
    for (const [size, viewport] of Object.entries(SIZES)) {
      await page.setViewportSize(viewport);
      // The rightmost card in view, and the lowest part of a card that the list shows.
      const points = await page.locator('.smooth-scroll').evaluate((box) => {
        const view = box.getBoundingClientRect();
        const cards = [...box.querySelectorAll('[data-path]')].map((c) => c.getBoundingClientRect()).filter((r) => r.top >= view.top && r.top < view.bottom - 20);
        const right = cards.reduce((a, b) => (b.right > a.right ? b : a));
        const low = cards.reduce((a, b) => (b.top > a.top ? b : a));
        const corner = cards.filter((c) => c.right === right.right).reduce((a, b) => (b.top > a.top ? b : a));
        return [
          { edge: 'right', x: right.right - 3, y: right.top + 60 },
          { edge: 'bottom', x: low.left + 60, y: Math.min(low.bottom, view.bottom) - 10 },
          { edge: 'corner', x: corner.right - 3, y: Math.min(corner.bottom, view.bottom) - 10 },
        ];
      });
      for (const { edge, x, y } of points) {
        await page.mouse.click(x, y, { button: 'right' });
        const menu = page.getByRole('menu', { name: 'Meniu contextual' });
        await menu.waitFor();
        const r = await menu.boundingBox();
        const where = `${size}, ${edge}: ${JSON.stringify(r)}`;
        assert.ok(r.x >= 8 && r.y >= 8, where);
        assert.ok(r.x + r.width <= viewport.width - 8 + 0.5 && r.y + r.height <= viewport.height - 8 + 0.5, where);
        assert.deepEqual(await layoutFaults(page, { within: '[role="menu"]', parts: ['[role="menuitem"]'], clickable: true }), [], where);
        if (edge === 'corner') await screenshot(`main-context-menu-${size}`);
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });
      }
    }
    await page.setViewportSize(SIZES.default);
  });

  await t.test('file information and copy path from the context menu', async () => {
    const target = media.find((m) => m.name === 'IMG_0002.JPG');
    await page.locator(`[data-path$="/IMG_0002.JPG"]`).click({ button: 'right', position: { x: 100, y: 150 } });
    await page.getByRole('menuitem', { name: /Info/ }).click();
    const info = page.getByRole('dialog', { name: 'IMG_0002.JPG' });
    await info.getByText('Fișier Local pe disc').waitFor();
    await info.getByText(target.path, { exact: true }).waitFor();
    await info.getByText(`${fs.statSync(target.path).size.toLocaleString('en-US')} bytes`).waitFor();
    await screenshot('main-file-info');
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      assert.equal(await backgroundAlpha(info), 1, colorScheme);
    }
    await page.emulateMedia({ colorScheme: null });
    await info.getByRole('button', { name: 'Închide', exact: true }).click();
    await page.locator(`[data-path$="/IMG_0002.JPG"]`).click({ button: 'right', position: { x: 100, y: 150 } });
    await page.getByRole('menuitem', { name: /Copiază cale/ }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), target.path);
  });

  await t.test('a card inserted later is offered, then listed only once taken in', async () => {
    const second = path.join(app.volumesRoot, 'BACKUP_SSD');
    unmounts.push(mountTmpfs(second, '8m'));
    const dialog = page.getByRole('dialog', { name: 'Unitate externă conectată' });
    await dialog.waitFor({ timeout: 20000 });
    await dialog.getByText('A fost detectată unitatea „BACKUP_SSD”.', { exact: false }).waitFor();
    assert.equal(await page.getByRole('button', { name: /^BACKUP_SSD/ }).count(), 0);
    await screenshot('main-pending-volume');
    await dialog.getByRole('button', { name: 'Montează în Quorvel' }).click();
    await page.getByText('Niciun fișier media').waitFor();
    await page.getByRole('button', { name: /^EOS_DIGITAL/ }).click();
    await page.getByRole('radio', { name: 'Toate 74' }).waitFor();
  });

  await t.test('a transfer to two local folders ends with equal copies', async () => {
    const second = path.join(app.home, 'Backup2');
    const picked = ['C0001.MP4', 'C0003.MOV', 'IMG_0005.JPG'];
    await page.getByRole('radio', { name: 'Toate 74' }).click();
    for (const name of picked) await page.getByRole('checkbox', { name: `Selectează ${name}` }).check();
    await page.getByRole('button', { name: 'Copiază selecția…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Inițiere Transfer Media' });
    await dialog.getByText(path.join(app.home, 'Movies', 'Ingest'), { exact: true }).waitFor();
    await dialog.getByPlaceholder('Introdu o cale manuală sau alege folder...').fill(second);
    await dialog.getByPlaceholder('Introdu o cale manuală sau alege folder...').press('Enter');
    await dialog.getByText('2 destinații').waitFor();
    await dialog.getByPlaceholder('Ex: Proiect_Ziua_1').fill('Nunta_Ziua_1');
    await screenshot('main-transfer-setup');
    await dialog.getByRole('button', { name: 'Pornește Transferul' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Selectați fișiere pentru copiere').waitFor();

    const batch = await until('the batch to end', async () => {
      const batches = await invokeCommand(app, 'get_transfer_batches');
      const b = batches.find((x) => x.name === 'Nunta_Ziua_1');
      return b && !['IN_PROGRESS', 'QUEUED', 'PAUSED'].includes(b.status) ? b : null;
    }, 60000);
    assert.equal(batch.status, 'COMPLETED');
    assert.equal(batch.sourceVolume, 'EOS_DIGITAL');
    const jobs = await invokeCommand(app, 'get_transfer_jobs', { batchId: batch.id });
    assert.equal(jobs.length, 6);
    for (const job of jobs) {
      assert.equal(job.status, 'COMPLETED');
      assert.equal(job.hashAlgorithm, 'XXH64');
      assert.equal(job.sourceHash, job.destinationHash);
      assert.equal(sha256(job.destinationPath), sha256(job.sourcePath));
    }
    const roots = new Set(jobs.map((j) => (j.destinationPath.startsWith(second) ? 'second' : 'ingest')));
    assert.deepEqual([...roots].sort(), ['ingest', 'second']);
    const windows = await invokeCommand(app, 'get_window_states');
    assert.equal(windows.find((w) => w.label === 'transfers').visible, true);
  });

  await t.test('a start the program refuses is shown in the dialog, which stays open', async () => {
    const doomed = media.find((m) => m.name === 'IMG_0007.JPG');
    await page.getByRole('checkbox', { name: 'Selectează IMG_0007.JPG' }).check();
    fs.rmSync(doomed.path);
    await page.getByRole('button', { name: 'Copiază selecția…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Inițiere Transfer Media' });
    await dialog.getByRole('button', { name: 'Pornește Transferul' }).click();
    const alert = dialog.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.innerText(), /^IpcError: start_transfer: runtime error: Fișierul sursă nu poate fi citit: .*IMG_0007\.JPG/);
    await screenshot('main-transfer-refused');
    await dialog.getByRole('button', { name: 'Renunță' }).click();
  });

  await t.test('a destination the program refuses is shown in the dialog, with what was entered kept', async () => {
    await page.getByRole('button', { name: 'Deselectează' }).click();
    await page.getByRole('checkbox', { name: 'Selectează IMG_0008.JPG' }).check();
    await page.getByRole('button', { name: 'Copiază selecția…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Inițiere Transfer Media' });
    const manual = dialog.getByPlaceholder('Introdu o cale manuală sau alege folder...');
    const batchName = dialog.getByPlaceholder('Ex: Proiect_Ziua_1');
    const listed = dialog.getByRole('list', { name: 'Destinații' }).getByRole('listitem');
    const destinations = () => listed.locator('span[title]').evaluateAll((els) => els.map((e) => e.title));
    const kept = await destinations();
    const absent = path.join(app.volumesRoot, 'SSD_LIPSA', 'Ingest');
    // The presets name drives under this system's volumes root; a macOS volume path is not made in "/".
    const preset = path.join(fs.realpathSync(app.volumesRoot), 'SSD.SANDISK', 'Backup');
    const cases = [
      { entered: 'Proiect/Ziua_1', refusal: 'Destinația trebuie să fie o cale absolută: "Proiect/Ziua_1"' },
      { entered: absent, refusal: `Unitatea SSD_LIPSA nu este conectată; destinația ${absent} nu poate fi folosită.` },
      { entered: preset, button: '+ SANDISK', refusal: `Unitatea SSD.SANDISK nu este conectată; destinația ${preset} nu poate fi folosită.` },
    ];
    if (!fs.existsSync('/Volumes'))
      cases.push({
        entered: '/Volumes/RAID/Master',
        refusal: 'Dosarul /Volumes nu există și nu se creează dosare direct în /; destinația /Volumes/RAID/Master nu poate fi folosită.',
      });
    const card = path.join(app.volumesRoot, 'EOS_DIGITAL');
    const cardBefore = fs.readdirSync(card, { recursive: true }).sort();
    const sourceHash = sha256(media.find((m) => m.name === 'IMG_0008.JPG').path);
    await batchName.fill('Lot_Refuzat');
    for (const [i, { entered, button, refusal }] of cases.entries()) {
      if (button) {
        await dialog.getByRole('button', { name: button, exact: true }).click();
      } else {
        await manual.fill(entered);
        await manual.press('Enter');
      }
      await dialog.getByRole('button', { name: 'Pornește Transferul' }).click();
      await dialog.getByRole('alert').getByText(refusal, { exact: false }).waitFor();
      assert.deepEqual(await destinations(), [...kept, entered]);
      assert.equal(await batchName.inputValue(), 'Lot_Refuzat');
      await page.getByText('1 fișiere gata de transfer', { exact: false }).waitFor();
      if (i === 0) await screenshot('main-transfer-destination-refused');
      await listed.filter({ hasText: entered }).getByRole('button', { name: 'Șterge destinația' }).click();
    }
    const batches = await invokeCommand(app, 'get_transfer_batches');
    assert.equal(batches.filter((b) => b.name === 'Lot_Refuzat').length, 0);
    assert.equal(fs.existsSync(path.join(app.volumesRoot, 'SSD_LIPSA')), false);
    assert.equal(fs.existsSync(path.join(app.volumesRoot, 'SSD.SANDISK')), false);
    if (cases.some((c) => c.entered.startsWith('/Volumes/'))) assert.equal(fs.existsSync('/Volumes'), false);
    // Nothing was written anywhere, the card included.
    assert.deepEqual(fs.readdirSync(card, { recursive: true }).sort(), cardBefore);
    assert.equal(sha256(media.find((m) => m.name === 'IMG_0008.JPG').path), sourceHash);
    await dialog.getByRole('button', { name: 'Renunță' }).click();
  });

  opened.assertNoErrors();
});
