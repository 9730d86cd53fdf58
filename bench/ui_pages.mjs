// The pages' weight and their time to first paint. For each window: the bytes of the scripts and
// the style sheet it loads, as the binary carries them (Brotli) and as gzip; then, in Chromium at
// the window's size, the time from navigation to the page's first contentful paint against a
// static page with a heading served from loopback (the floor any page has), and the time until
// the root view is mounted and answers the user (`[data-view]` in the page). Medians of
// interleaved runs, their ranges, and the machine's load around each window's runs.
// Usage: node bench/ui_pages.mjs [RUNS]. Fails above the goals of the main window: 120 KB of
// compressed script for its first view (with the modules it mounts that view with; the chunks of
// the views it loads later are not counted), and a first
// paint under 150 ms and at most twice the static page's. The pages are opened in a browser of
// the bench's own (pipe_browser.mjs), not through Playwright, whose inspector session slows a
// page's scripts.
import { createServer } from 'node:http';
import { loadavg } from 'node:os';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';
import { WINDOW_SIZES, startQuorvel } from '../e2e/harness.mjs';
import { launchPipeBrowser } from './pipe_browser.mjs';

const runs = Number(process.argv[2] ?? 7);
const LABELS = ['main', 'transfers', 'sd-popup'];
const SCRIPT_GOAL_KB = 120;
const PAINT_GOAL_MS = 150;
const RATIO_GOAL = 2;

const kb = (n) => (n / 1024).toFixed(1);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const brotli = (b) => brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

// A loaded machine can drop a loopback connection mid-answer; the weight is read again then.
async function bytesOf(url) {
  for (let attempt = 1; ; attempt++) {
    try {
      return Buffer.from(await (await fetch(url)).arrayBuffer());
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}

const app = await startQuorvel();
const timer = await launchPipeBrowser();
let status = 0;
const staticPage = createServer((_req, res) => {
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.end('<!doctype html><html lang="ro"><head><meta charset="utf-8"><title>Quorvel</title></head><body><h1>Quorvel</h1></body></html>');
});
await new Promise((resolve) => staticPage.listen(0, '127.0.0.1', resolve));

try {
  console.log('page        scripts raw   brotli    gzip   style brotli');
  const mainScript = { brotli: 0 };
  for (const label of LABELS) {
    const html = (await bytesOf(`${app.base}/${label}.html`)).toString('utf8');
    const assets = new Set([...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+)"/g)].map((m) => m[1]));
    // An entry that mounts its view after the first paint names the modules it imports for it
    // in its preload map; they are the view's script as much as those the page links.
    for (const entry of [...assets].filter((a) => a.endsWith('.js'))) {
      const map = /m\.f=\[([^\]]*)\]/.exec((await bytesOf(`${app.base}/${entry}`)).toString('utf8'));
      for (const [, file] of (map?.[1] ?? '').matchAll(/"\.\/([^"]+)"/g)) assets.add(`assets/${file}`);
    }
    const sums = { raw: 0, brotli: 0, gzip: 0, style: 0 };
    for (const asset of assets) {
      const bytes = await bytesOf(`${app.base}/${asset}`);
      if (asset.endsWith('.css')) sums.style += brotli(bytes);
      else {
        sums.raw += bytes.length;
        sums.brotli += brotli(bytes);
        sums.gzip += gzipSync(bytes, { level: 9 }).length;
      }
    }
    if (label === 'main') mainScript.brotli = sums.brotli;
    console.log(
      `${label.padEnd(10)} ${kb(sums.raw).padStart(9)} KB ${kb(sums.brotli).padStart(6)} KB ${kb(sums.gzip).padStart(6)} KB ${kb(sums.style).padStart(8)} KB`,
    );
  }
  const scriptOk = mainScript.brotli / 1024 < SCRIPT_GOAL_KB;
  console.log(`main compressed script ${kb(mainScript.brotli)} KB, goal < ${SCRIPT_GOAL_KB} KB: ${scriptOk ? 'ok' : 'ABOVE GOAL'}`);
  if (!scriptOk) status = 1;

  // Each run opens a fresh context (empty cache), so every page loads all its files again. The
  // time the root view is mounted is taken in the page, when the element appears, not when this
  // side next looks. A page is drawn at its window's size, and the static page beside it at the
  // same size: the time to raster a frame grows with its area, so a small window measured in a
  // large default viewport pays for pixels no user sees.
  const firstPaint = (url, selector, viewport) =>
    timer.measure(
      url,
      viewport,
      `window.__firstView = new Promise((resolve) => {
        let paint;
        let mounted;
        const answer = () => paint !== undefined && mounted !== undefined && resolve({ paint, mounted });
        new MutationObserver((_, observer) => {
          if (!document.querySelector(${JSON.stringify(selector)})) return;
          mounted = performance.now();
          observer.disconnect();
          answer();
        }).observe(document, { childList: true, subtree: true });
        new PerformanceObserver((list, observer) => {
          const entry = list.getEntriesByName('first-contentful-paint')[0];
          if (!entry) return;
          paint = entry.startTime;
          observer.disconnect();
          answer();
        }).observe({ type: 'paint', buffered: true });
      });`,
      'window.__firstView',
    );
  const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');
  const range = (xs) => `${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)}`;
  console.log(`\nfirst paint at each window's size, median of ${runs} interleaved runs   ours    static page   ratio   mounted`);
  const baseline = `http://127.0.0.1:${staticPage.address().port}/`;
  for (const label of LABELS) {
    const url = `${app.base}/${label}.html#token=${app.token}`;
    const size = WINDOW_SIZES[label];
    const before = load();
    // One pair first, not counted: the browser's first pages pay for starting its processes.
    await firstPaint(url, '[data-view]', size);
    await firstPaint(baseline, 'h1', size);
    const ours = [];
    const mounted = [];
    const floor = [];
    for (let i = 0; i < runs; i++) {
      // The order turns each run, so that neither page always comes after the other.
      let a;
      let b;
      if (i % 2 === 0) {
        a = await firstPaint(url, '[data-view]', size);
        b = await firstPaint(baseline, 'h1', size);
      } else {
        b = await firstPaint(baseline, 'h1', size);
        a = await firstPaint(url, '[data-view]', size);
      }
      ours.push(a.paint);
      mounted.push(a.mounted);
      floor.push(b.paint);
    }
    const a = median(ours);
    const b = median(floor);
    const ok = label !== 'main' || (a < PAINT_GOAL_MS && a / b <= RATIO_GOAL);
    if (!ok) status = 1;
    console.log(
      `${label.padEnd(10)} ${a.toFixed(1).padStart(30)} ms ${b.toFixed(1).padStart(9)} ms ${(a / b).toFixed(2).padStart(7)} ${median(mounted).toFixed(1).padStart(8)} ms` +
        `  (ours ${range(ours)} ms, static ${range(floor)} ms, mounted ${range(mounted)} ms; load ${before} -> ${load()})` +
        (label === 'main' ? `  goal < ${PAINT_GOAL_MS} ms and ratio <= ${RATIO_GOAL}: ${ok ? 'ok' : 'ABOVE GOAL'}` : ''),
    );
  }
  console.log(`load at the end ${load()}`);
} finally {
  staticPage.close();
  await timer.close();
  await app.stop();
}
process.exit(status);
