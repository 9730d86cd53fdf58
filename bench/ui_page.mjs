// Opens a built page of the front end in Chromium with a scripted page interface in place of
// the shell: commands are answered from `window.__page.state`, and `window.__page.emit` delivers
// an event to the page's listeners.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

/** Serves `dir` on a free loopback port; the answer holds the base address and `close`. */
export async function servePages(dir) {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    try {
      const body = await readFile(join(dir, path));
      res.writeHead(200, { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--enable-precise-memory-info', '--js-flags=--expose-gc'],
  });
}

// Runs in the page before its scripts. Answers are fresh copies, as a decoded reply would be.
// Job listings are kept as the text of each job, so that a listing costs the page what a reply
// of the shell costs it (the decoding), while the encoding stays on the other side as it does.
function pageInterface(initial) {
  const listeners = new Map();
  const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const jobTexts = new Map();
  const jobsText = (batchId) => {
    const jobs = (page.state.jobs ?? {})[batchId] ?? [];
    let texts = jobTexts.get(batchId);
    if (!texts || texts.length !== jobs.length) {
      texts = jobs.map((job) => JSON.stringify(job));
      jobTexts.set(batchId, texts);
    }
    return `[${texts.join(',')}]`;
  };
  const page = {
    state: initial,
    calls: [],
    /** Records a change of job `index` of a batch made in `state`. */
    touchJob(batchId, index) {
      const texts = jobTexts.get(batchId);
      if (texts) texts[index] = JSON.stringify(page.state.jobs[batchId][index]);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, id: 0, payload: clone(payload) });
    },
  };
  const answers = {
    get_window_states: () => [],
    get_transfer_batches: () => page.state.batches ?? [],
    get_transfer_jobs: ({ batchId }) => ({ text: jobsText(batchId) }),
    get_mounted_volumes: () => page.state.volumes ?? [],
    scan_volume: ({ path }) => (page.state.scans ?? {})[path] ?? { files: [], stats: null },
  };
  window.__page = page;
  window.__TARNEL_IPC__ = {
    invoke(command, args) {
      page.calls.push({ command, args });
      const answer = answers[command];
      const value = answer ? answer(args ?? {}) : true;
      return Promise.resolve(value && typeof value.text === 'string' ? JSON.parse(value.text) : clone(value));
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return Promise.resolve(() => set.delete(handler));
    },
    log: () => Promise.resolve(),
    homeDir: () => Promise.resolve(page.state.home ?? '/home/user'),
    relaunch: () => Promise.resolve(),
    updater: {},
  };
}

/** A page of the build at `base`, with the page interface answering from `state`. */
export async function openPage(browser, base, file, state, { dark = false, width = 900, height = 640 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: dark ? 'dark' : 'light' });
  const page = await context.newPage();
  await page.addInitScript(pageInterface, state);
  await page.goto(`${base}/${file}`);
  return page;
}
