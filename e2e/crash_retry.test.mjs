// A batch cut by a crash, against the real program: killed with SIGKILL in the middle of a copy
// and started again on the same data, the batch reads FAILED with its unfinished files "Anulat",
// and "Reîncearcă erorile" in the transfers window finishes it: the files it had not finished
// copied and verified, the one it had not copied again.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, it } from 'node:test';
import { openWithEvents, sha256, until } from './e2eSteps.mjs';
import { invokeCommand, launchBrowser, startQuorvel } from './harness.mjs';

const SMALL = 2 * 1024 * 1024;
// Large enough that it is still being copied when the program is paused and killed.
const LARGE = 256 * 1024 * 1024;
const FILES = [
  ['A001.MOV', SMALL],
  ['A002.MOV', LARGE],
  ['A003.MOV', SMALL],
  ['A004.MOV', SMALL],
];
const ACTIVE = ['IN_PROGRESS', 'QUEUED', 'PAUSED'];

let app;
let browser;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

function writeRandom(file, bytes) {
  const fd = fs.openSync(file, 'w');
  for (let done = 0; done < bytes; ) {
    const piece = crypto.randomBytes(Math.min(8 * 1024 * 1024, bytes - done));
    fs.writeSync(fd, piece);
    done += piece.length;
  }
  fs.closeSync(fd);
}

it('finishes a batch cut by a crash through "Reîncearcă erorile"', { timeout: 600_000 }, async () => {
  app = await startQuorvel();
  const work = fs.mkdtempSync(path.join(app.home, 'card-'));
  const backup = path.join(app.home, 'Backup');
  const sources = FILES.map(([name, bytes]) => {
    const file = path.join(work, name);
    writeRandom(file, bytes);
    return file;
  });
  const hashes = new Map(sources.map((file) => [path.basename(file), sha256(file)]));
  const call = (name, args) => invokeCommand(app, name, args);
  const jobsOf = async (batchId) => call('get_transfer_jobs', { batchId });

  const batchId = await call('start_transfer', {
    request: { name: 'Card nunta', sourcePaths: sources, destinationDirectories: [backup], hashAlgorithm: 'XXH64' },
  });
  // Paused as soon as the large clip has bytes on disk, so the kill finds it neither empty nor done.
  const part = path.join(backup, '.A002.MOV.quorvel-part');
  const deadline = Date.now() + 60_000;
  while (!(fs.existsSync(part) && fs.statSync(part).size > 0)) {
    if (Date.now() > deadline) throw new Error('the large clip never began');
    await new Promise((r) => setTimeout(r, 1));
  }
  assert.equal(await call('pause_transfer', { id: batchId }), true);
  await until('the clip to be paused', async () => (await jobsOf(batchId)).find((j) => j.fileName === 'A002.MOV')?.status === 'PAUSED');
  await app.killHard();
  assert.ok(!fs.existsSync(path.join(backup, 'A002.MOV')), 'the clip finished before the kill');

  app = await startQuorvel({ home: app.home, volumesRoot: app.volumesRoot });
  const batch = (await call('get_transfer_batches')).find((b) => b.id === batchId);
  assert.equal(batch.status, 'FAILED');
  const cut = await jobsOf(batchId);
  assert.deepEqual(cut.map((j) => [j.fileName, j.status]), [
    ['A001.MOV', 'COMPLETED'],
    ['A002.MOV', 'CANCELLED'],
    ['A003.MOV', 'CANCELLED'],
    ['A004.MOV', 'CANCELLED'],
  ]);

  const opened = await openWithEvents(browser, app, 'transfers');
  const { page } = opened;
  await page.getByRole('tab', { name: /^Istoric/ }).click();
  await page
    .locator('[data-view="history"] button[data-batch-id]')
    .filter({ has: page.getByText('Card nunta', { exact: true }) })
    .click();
  const rows = page.getByRole('list', { name: 'Fișierele lotului' });
  await rows.getByRole('listitem').filter({ hasText: 'A003.MOV' }).getByText('Anulat', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Reîncearcă erorile' }).click();

  const retry = await until('the retry batch', async () =>
    (await call('get_transfer_batches')).find((b) => b.name === 'Card nunta (Reîncercare)'));
  const ended = await until('the retry to end', async () => {
    const b = (await call('get_transfer_batches')).find((x) => x.id === retry.id);
    return b && !ACTIVE.includes(b.status) ? b : null;
  }, 300_000);
  assert.equal(ended.status, 'COMPLETED');
  const again = await jobsOf(retry.id);
  assert.deepEqual(again.map((j) => [j.fileName, j.status]), [
    ['A002.MOV', 'COMPLETED'],
    ['A003.MOV', 'COMPLETED'],
    ['A004.MOV', 'COMPLETED'],
  ], 'the file already copied is not copied again');
  for (const job of again) assert.equal(job.sourceHash, job.destinationHash, job.fileName);
  for (const [name] of FILES) assert.equal(sha256(path.join(backup, name)), hashes.get(name), name);
  assert.ok(!fs.existsSync(part));
  opened.assertNoErrors();
  await opened.context.close();
});
