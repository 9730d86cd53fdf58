#!/usr/bin/env node
// The transfers window following a copy batch of 5,000 small files in Chromium: the longest
// main-thread task of the page during the batch and its script heap at the end (after a
// collection), medians of several runs. Goals: no task over 50 ms, heap under 50 MB.
//
// The page runs its real build; the native side, played in a worker of the page by ui_page.mjs,
// sends what the copy engine sends for each small file: a job event when the job starts, one when
// its verification starts (with a forced progress record) and one when it completes, every
// listing answered as JSON text that the page decodes, each answer and event in a task of its own;
// a listing asked for by job ids answers only those jobs, as `get_transfer_jobs` does.
// Usage: node bench/transfers_window.mjs PAGES_DIR [RUNS]   (PAGES_DIR: the vite build of ui/;
// FILES sets another batch size, TRACE_OUT keeps the last run's trace).
import { launch, openPage, servePages } from './ui_page.mjs';

const dir = process.argv[2];
const runs = Number(process.argv[3] ?? 3);
if (!dir) {
  console.error('usage: transfers_window.mjs PAGES_DIR [RUNS]');
  process.exit(2);
}
const FILES = Number(process.env.FILES ?? 5000);
const FILE_BYTES = 200_000;

function batchState() {
  const jobs = Array.from({ length: FILES }, (_, i) => ({
    id: `job-${i}`,
    batchId: 'bench',
    fileName: `C${String(i).padStart(4, '0')}.JPG`,
    mediaType: 'photo',
    sourcePath: `/Volumes/EOS_DIGITAL/DCIM/100CANON/C${String(i).padStart(4, '0')}.JPG`,
    destinationType: 'local',
    destinationPath: `/Users/ana/Movies/Ingest/C${String(i).padStart(4, '0')}.JPG`,
    cloudInstanceId: null,
    fileSize: FILE_BYTES,
    bytesTransferred: 0,
    status: 'QUEUED',
    hashAlgorithm: 'XXH64',
    sourceHash: null,
    destinationHash: null,
    errorMessage: null,
    updatedAt: '2026-03-14 10:00:00',
    cloudFolderId: null,
  }));
  const batch = {
    id: 'bench',
    name: 'Ingest_EOS_DIGITAL_2026-03-14',
    sourceVolume: 'EOS_DIGITAL',
    status: 'IN_PROGRESS',
    totalFiles: FILES,
    totalBytes: FILES * FILE_BYTES,
    createdAt: '2026-03-14 10:00:00',
    completedAt: null,
  };
  return { batches: [batch], jobs: { bench: jobs } };
}

// Runs in the native side's worker: plays the batch, `perTick` files every millisecond tick, then
// ends it, as the copy engine reports it (rows written, then their events).
function playBatch(native, { perTick, fileBytes }) {
  const { state, emit, touchJob } = native;
  const jobs = state.jobs.bench;
  const started = performance.now();
  const stamp = () => new Date(Date.UTC(2026, 2, 14, 10) + (performance.now() - started)).toISOString().slice(0, 19).replace('T', ' ');
  let speed = 0;
  let lastEmit = started - 100;
  let bytesAtLastEmit = 0;
  const progress = (i, bytesDone, completed, stage) => {
    const now = performance.now();
    const instant = (bytesDone - bytesAtLastEmit) / Math.max(0.001, (now - lastEmit) / 1000);
    speed = speed > 0 ? 0.7 * speed + 0.3 * instant : instant;
    lastEmit = now;
    bytesAtLastEmit = bytesDone;
    emit('transfer-progress', {
      batchId: 'bench',
      activeJobId: jobs[i].id,
      activeFileName: jobs[i].fileName,
      bytesTransferredInBatch: bytesDone,
      totalBatchBytes: jobs.length * fileBytes,
      speedBytesPerSec: Math.floor(speed),
      completedFiles: completed,
      totalFiles: jobs.length,
      stage,
    });
  };
  const change = (i, fields) => {
    Object.assign(jobs[i], fields, { updatedAt: stamp() });
    touchJob('bench', i);
    emit('transfer-job-changed', jobs[i].id);
  };
  let i = 0;
  return new Promise((resolve) => {
    const tick = () => {
      for (let n = 0; n < perTick && i < jobs.length; n++, i++) {
        change(i, { status: 'COPYING', bytesTransferred: 0 });
        // Progress while copying goes out at most every 100 ms; the stage change forces one.
        if (performance.now() - lastEmit >= 100) progress(i, (i + 1) * fileBytes, i, 'Copiere…');
        change(i, { status: 'VERIFYING', bytesTransferred: fileBytes });
        progress(i, (i + 1) * fileBytes, i, 'Verificare hash…');
        const hash = (0x9e3779b97f4a7c15n * BigInt(i + 1)).toString(16).slice(-16);
        change(i, { status: 'COMPLETED', bytesTransferred: fileBytes, sourceHash: hash, destinationHash: hash, errorMessage: null });
      }
      if (i < jobs.length) {
        setTimeout(tick, 1);
        return;
      }
      Object.assign(state.batches[0], { status: 'COMPLETED', completedAt: stamp() });
      emit('transfer-batch-changed', 'bench');
      resolve(performance.now() - started);
    };
    setTimeout(tick, 1);
  });
}

// The longest task of the page's main thread in thread time (µs in the trace): on a shared
// machine the wall time of a task also counts the time the thread waited for a processor.
function longestTaskCpu(trace) {
  const events = trace.traceEvents ?? trace;
  const main = new Set(
    events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  let longest = 0;
  for (const e of events) {
    if (e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && main.has(`${e.pid}:${e.tid}`)) longest = Math.max(longest, (e.tdur ?? e.dur) / 1000);
  }
  return longest;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await servePages(dir, playBatch);
const browser = await launch();
const longest = [];
const cpuLongest = [];
const heaps = [];
const durations = [];
try {
  for (let run = 0; run < runs; run++) {
    const page = await openPage(browser, server.base, 'transfers.html', batchState());
    await page.waitForSelector('[data-job-id]');
    const cdp = await page.context().newCDPSession(page);
    // Long tasks (50 ms and more) from the browser, and the longest gap of a 5 ms timer for the rest.
    await page.evaluate(() => {
      window.__tasks = { longest: 0, gap: 0 };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__tasks.longest = Math.max(window.__tasks.longest, e.duration);
      }).observe({ type: 'longtask' });
      let last = performance.now();
      window.__gapTimer = setInterval(() => {
        const now = performance.now();
        window.__tasks.gap = Math.max(window.__tasks.gap, now - last - 5);
        last = now;
      }, 5);
    });
    console.error(`run ${run + 1}: playing the batch`);
    await browser.startTracing(page, { categories: ['toplevel'] });
    durations.push(await page.evaluate((options) => window.__page.play(options), { perTick: 5, fileBytes: FILE_BYTES }));
    await page.waitForFunction(() => document.body.textContent.includes('Niciun transfer în curs'), null, { timeout: 120_000 });
    await page.waitForTimeout(500);
    const trace = JSON.parse((await browser.stopTracing()).toString());
    if (process.env.TRACE_OUT) (await import('node:fs')).writeFileSync(process.env.TRACE_OUT, JSON.stringify(trace));
    cpuLongest.push(longestTaskCpu(trace));
    const tasks = await page.evaluate(() => {
      clearInterval(window.__gapTimer);
      return window.__tasks;
    });
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    console.error(`run ${run + 1}: long task ${tasks.longest.toFixed(1)} ms, timer gap ${tasks.gap.toFixed(1)} ms`);
    longest.push(Math.max(tasks.longest, tasks.gap));
    heaps.push(usedSize / 2 ** 20);
    await page.context().close();
  }
} finally {
  await browser.close();
  await server.close();
}

const task = median(cpuLongest);
const wall = median(longest);
const heap = median(heaps);
console.log(`transfers window, ${FILES} files, ${runs} runs, batch played in ${median(durations).toFixed(0)} ms (median)`);
console.log(`longest main-thread task: ${task.toFixed(1)} ms of thread time  (goal 50 ms, ratio ${(task / 50).toFixed(2)})  runs: ${cpuLongest.map((v) => v.toFixed(1)).join(', ')}`);
console.log(`  in wall time, with the waits for a processor of a shared machine: ${wall.toFixed(1)} ms  runs: ${longest.map((v) => v.toFixed(1)).join(', ')}`);
console.log(`script heap at the end:  ${heap.toFixed(1)} MB  (goal 50 MB, ratio ${(heap / 50).toFixed(2)})  runs: ${heaps.map((v) => v.toFixed(1)).join(', ')}`);
process.exit(task <= 50 && heap < 50 ? 0 : 1);
