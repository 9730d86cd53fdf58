// A card with more media than one scan lists (a long timelapse): the explorer and the pop-up say
// that the list is cut and what to do, and quick copy never copies the cut list as the whole card.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { mountFilledTmpfs } from './cardMounts.mjs';
import { openWithEvents, until } from './e2eSteps.mjs';
import { callCommand, cannotRun, launchBrowser, openPage, screenshotPage, startQuorvel } from './harness.mjs';

const CARD = 'TIMELAPSE';
const FRAMES = 10_001;
// A camera folder holds at most 9999 numbered files; the last frames roll over into the next.
const frameFile = (folder, i) =>
  path.join(folder, 'DCIM', i <= 9999 ? '100CANON' : '101CANON', `TL_${String(i).padStart(5, '0')}.JPG`);

test('a card with more media than a scan lists says so in the explorer and the pop-up', { timeout: 300_000, skip: cannotRun({ root: true }) ?? false }, async (t) => {
  let unmount;
  const app = await startQuorvel({
    beforeStart: ({ volumesRoot }) => {
      unmount = mountFilledTmpfs(path.join(volumesRoot, CARD), (folder) => {
        fs.mkdirSync(path.join(folder, 'DCIM', '100CANON'), { recursive: true });
        fs.mkdirSync(path.join(folder, 'DCIM', '101CANON'));
        const first = frameFile(folder, 1);
        execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x48', '-frames:v', '1', first]);
        for (let i = 2; i <= FRAMES; i++) fs.copyFileSync(first, frameFile(folder, i));
      }, '160m');
    },
  });
  let browser;
  t.after(async () => {
    await browser?.close();
    unmount?.();
    await app.stop();
  });
  browser = await launchBrowser();

  await t.test('the explorer lists the first 10000 and says how to reach the rest', async () => {
    const opened = await openPage(browser, app, 'main');
    const { page } = opened;
    page.setDefaultTimeout(30_000);
    await page.getByRole('radio', { name: 'Toate 10000' }).waitFor();
    const notice = page.locator('[data-field="scan-cut"]');
    await notice.waitFor();
    assert.match(await notice.innerText(), /^Cardul are mai multe fișiere decât se pot afișa: sunt listate doar primele 10000,/);
    // The notice sits between the toolbar and the list, clear of both.
    const box = await notice.boundingBox();
    const search = await page.locator('input[type="search"]').boundingBox();
    const list = await page.locator('.smooth-scroll').boundingBox();
    assert.ok(search.y + search.height <= box.y, 'below the toolbar');
    assert.ok(box.y + box.height <= list.y, 'above the list');
    await page.locator('[data-path]').first().waitFor();
    await screenshotPage(page, 'main-scan-cut');
    opened.assertNoErrors();
  });

  await t.test('the pop-up warns, and copies nothing until the cut list is chosen knowingly', async () => {
    const popup = await openWithEvents(browser, app, 'sd-popup');
    const { page } = popup;
    const quick = page.getByRole('button', { name: 'Copiere rapidă' });
    const ingest = path.join(app.home, 'Movies', 'Ingest');
    await until('the scan to end', async () => (await quick.getAttribute('title'))?.startsWith('Copiază doar primele 10000 fișiere găsite în '));
    assert.equal(await quick.getAttribute('title'), `Copiază doar primele 10000 fișiere găsite în ${ingest}; restul rămân pe card`);
    const warning = page.locator('[data-field="scan-cut"]');
    assert.equal(await warning.innerText(), 'Cardul are mai multe fișiere decât se pot afișa: copierea rapidă ia doar primele 10000.');
    await screenshotPage(page, 'sd-popup-scan-cut');

    await quick.click();
    const confirm = page.getByRole('button', { name: 'Copiază doar primele 10000' });
    await confirm.waitFor();
    assert.match(await warning.innerText(), /^Se vor copia doar primele 10000 fișiere, iar restul rămân pe card\./);
    const viewport = page.viewportSize();
    const warned = await warning.boundingBox();
    const confirmBox = await confirm.boundingBox();
    const cancel = page.getByRole('button', { name: 'Renunță' });
    const cancelBox = await cancel.boundingBox();
    assert.ok(warned.y + warned.height <= confirmBox.y, 'the warning ends above the button');
    assert.ok(cancelBox.y + cancelBox.height <= viewport.height, 'the buttons stay in the window');
    await screenshotPage(page, 'sd-popup-scan-cut-confirm');
    await cancel.click();
    await quick.waitFor();
    assert.deepEqual(await callCommand(page, 'get_transfer_batches'), []);
    assert.equal(fs.existsSync(ingest), false);
    popup.assertNoErrors();
  });
});
