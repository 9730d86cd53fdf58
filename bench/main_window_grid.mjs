// The local explorer on a card of 10,000 files, against the real program in headless mode:
//   first paint   from choosing the volume to the first painted grid, and the part of it that
//                 comes after the scan's answer (goal: under 500 ms)
//   longest task  the longest main-thread task while scrolling from the top to the bottom,
//                 paging through all 10,000 files (goal: none over 50 ms)
// Medians of several runs, each with a fresh process (the program keeps a scan for 5 s).
// Usage: node bench/main_window_grid.mjs [QUORVEL_BINARY] [RUNS]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { mountTmpfs } from '../e2e/cardFixture.mjs';
import { BINARY, cannotRun, launchBrowser, openPage, startQuorvel } from '../e2e/harness.mjs';

const FILES = 10000;
const binary = process.argv[2] || BINARY;
const runs = Number(process.argv[3] ?? 3);
const cannot = cannotRun({ root: true });
if (cannot) {
  console.log(`main window grid: skipped, ${cannot}`);
  process.exit(0);
}

// A small card is chosen at start; the big one is the card the user then chooses.
function makeCards(root, photo) {
  const small = path.join(root, 'A_SMALL');
  const big = path.join(root, 'B_BIG');
  const unmount = [mountTmpfs(small, '8m'), mountTmpfs(big, '256m')];
  fs.mkdirSync(path.join(small, 'DCIM', '100MSDCF'), { recursive: true });
  fs.copyFileSync(photo, path.join(small, 'DCIM', '100MSDCF', 'DSC00001.JPG'));
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < FILES; i++) {
    const dir = path.join(big, 'DCIM', `${100 + Math.floor(i / 1000)}MSDCF`);
    if (i % 1000 === 0) fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `DSC${String(i).padStart(5, '0')}.${i % 10 === 0 ? 'MP4' : 'JPG'}`);
    fs.copyFileSync(photo, file);
    fs.utimesSync(file, now - i, now - i);
  }
  return () => unmount.forEach((u) => u());
}

async function oneRun(browser, photo) {
  let unmount = () => {};
  const app = await startQuorvel({ binary, beforeStart: ({ volumesRoot }) => (unmount = makeCards(volumesRoot, photo)) });
  let opened;
  try {
    opened = await openPage(browser, app, 'main');
    const { page } = opened;
    await page.evaluate(() => {
      window.__longest = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
      }).observe({ type: 'longtask' });
    });
    await page.locator('[data-path$="DSC00001.JPG"]').waitFor();
    await page.waitForTimeout(1000);

    const timing = await page.evaluate(async () => {
      const chip = [...document.querySelectorAll('button')].find((b) => b.textContent?.startsWith('B_BIG'));
      const marks = {};
      const json = Response.prototype.json;
      Response.prototype.json = async function () {
        const started = performance.now();
        const body = await json.call(this);
        if (this.url.includes('scan_volume')) Object.assign(marks, { parseStart: started - t0, parsed: performance.now() - t0 });
        return body;
      };
      new MutationObserver((_, obs) => {
        if (document.querySelector('[data-path*="/B_BIG/"]')) {
          marks.committed = performance.now() - t0;
          obs.disconnect();
        }
      }).observe(document.body, { childList: true, subtree: true });
      const t0 = performance.now();
      chip.click();
      await new Promise((resolve) => {
        const check = () => (document.querySelector('[data-path*="/B_BIG/"]') ? resolve() : requestAnimationFrame(check));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const painted = performance.now();
      const scan = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/ipc/scan_volume') && e.startTime >= t0)
        .pop();
      const answered = scan ? scan.responseEnd : t0;
      return { total: painted - t0, scan: answered - t0, afterScan: painted - answered, parse: marks.parsed - (answered - t0), commit: marks.committed - marks.parsed };
    });

    await page.evaluate(() => (window.__longest = 0));
    const scrolling = await page.evaluate(async () => {
      const box = document.querySelector('.smooth-scroll');
      let worstFrame = 0;
      let last = performance.now();
      const frame = () =>
        new Promise((r) =>
          requestAnimationFrame(() => {
            const t = performance.now();
            worstFrame = Math.max(worstFrame, t - last);
            last = t;
            r();
          }),
        );
      for (let guard = 0; guard < 50000; guard++) {
        box.scrollTop += 900;
        await frame();
        if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) {
          const more = [...box.querySelectorAll('button')].find((b) => b.textContent?.startsWith('Afișează mai multe'));
          if (!more) break;
          more.click();
          await frame();
          last = performance.now();
        }
      }
      const bottom = document.querySelector('[data-path$="/DSC09999.JPG"]') !== null;
      return { worstFrame, reachedEnd: bottom && !box.textContent.includes('Afișează mai multe') };
    });
    const longest = await page.evaluate(() => window.__longest);
    return { ...timing, ...scrolling, longest, errors: opened.errors.length };
  } finally {
    await opened?.context.close();
    unmount();
    await app.stop();
  }
}

const work = fs.mkdtempSync('/tmp/quorvel-grid-');
const photo = path.join(work, 'photo.jpg');
execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', photo]);
const results = [];
const browser = await launchBrowser();
try {
  for (let i = 0; i < runs; i++) results.push(await oneRun(browser, photo));
} finally {
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
}

const median = (key) => [...results.map((r) => r[key])].sort((a, b) => a - b)[Math.floor(results.length / 2)];
const afterScan = median('afterScan');
const longest = median('longest');
const reachedEnd = results.every((r) => r.reachedEnd);
const paintOk = afterScan < 500;
const taskOk = longest <= 50;
console.log(`main window grid, ${FILES} files, median of ${runs} runs`);
console.log(`  choose volume -> first grid paint    ${median('total').toFixed(0)} ms (the scan answered after ${median('scan').toFixed(0)} ms)`);
console.log(`  first paint after the scan's answer  ${afterScan.toFixed(0)} ms   / 500 ms goal = ${(afterScan / 500).toFixed(2)}  ${paintOk ? 'ok' : 'ABOVE GOAL'}`);
console.log(`    of which: reading and parsing the answer ${median('parse').toFixed(0)} ms, rendering ${median('commit').toFixed(0)} ms`);
console.log(`  longest task while scrolling         ${longest > 0 ? `${longest.toFixed(0)} ms` : 'none over 50 ms'}   / 50 ms goal = ${(longest / 50).toFixed(2)}  ${taskOk ? 'ok' : 'ABOVE GOAL'}`);
console.log(`  worst frame interval while scrolling ${median('worstFrame').toFixed(0)} ms, ${reachedEnd ? `all ${FILES} files paged in` : 'THE END OF THE LIST WAS NOT REACHED'}`);
process.exit(paintOk && taskOk && reachedEnd && results.every((r) => r.errors === 0) ? 0 : 1);
