// Opens a built page of the front end in Chromium with a scripted native side in place of the
// shell. The native side runs in a worker of the page, as the real one runs beside the web view:
// it answers commands from its `state` and sends events, each answer and event arriving in a task
// of its own as JSON text that the page decodes, as the shell's bridge delivers them. A page-
// specific `play` function runs in the worker to change the state and send events.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';

const require = createRequire(new URL('../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const NATIVE_SCRIPT = '/__native-side.js';

/**
 * Serves `dir` and the native side on a free loopback port; the answer holds the base address
 * and `close`. `play(native, options)` runs in the native side's worker (see `nativeSide`).
 */
export async function servePages(dir, play = () => undefined) {
  const extra = { [NATIVE_SCRIPT]: `(${nativeSide})(${play});\n` };
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    try {
      const body = path in extra ? extra[path] : await readFile(join(dir, path));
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

// Runs in the worker. Job listings are kept as the text of each job and joined per answer, so
// that encoding stays on this side, as it does in the program; the page pays for the decoding.
function nativeSide(play) {
  let state = {};
  const jobTexts = new Map();
  // With `jobIds`, only those jobs of the batch, in the batch's order, as the program answers.
  const jobsText = (batchId, jobIds) => {
    const jobs = (state.jobs ?? {})[batchId] ?? [];
    let texts = jobTexts.get(batchId);
    if (!texts || texts.length !== jobs.length) {
      texts = jobs.map((job) => JSON.stringify(job));
      jobTexts.set(batchId, texts);
    }
    if (!Array.isArray(jobIds)) return `[${texts.join(',')}]`;
    const asked = new Set(jobIds);
    return `[${texts.filter((_, i) => asked.has(jobs[i].id)).join(',')}]`;
  };
  const native = {
    get state() {
      return state;
    },
    /** Records a change of job `index` of a batch made in `state`. */
    touchJob(batchId, index) {
      const texts = jobTexts.get(batchId);
      if (texts) texts[index] = JSON.stringify(state.jobs[batchId][index]);
    },
    emit(event, payload) {
      postMessage({ kind: 'event', event, text: JSON.stringify(payload ?? null) });
    },
  };
  const answers = {
    get_window_states: () => '[]',
    get_transfer_batches: () => JSON.stringify(state.batches ?? []),
    get_transfer_jobs: ({ batchId, jobIds }) => jobsText(batchId, jobIds),
    get_mounted_volumes: () => JSON.stringify(state.volumes ?? []),
    scan_volume: ({ path }) => JSON.stringify((state.scans ?? {})[path] ?? { files: [], stats: null }),
  };
  onmessage = async ({ data }) => {
    if (data.kind === 'state') {
      state = data.state;
      jobTexts.clear();
    } else if (data.kind === 'invoke') {
      const answer = answers[data.command];
      const value = answer ? answer(data.args ?? {}) : 'true';
      postMessage({ kind: 'answer', id: data.id, text: `{"ok":true,"value":${value}}` });
    } else if (data.kind === 'play') {
      const value = await play(native, data.options);
      postMessage({ kind: 'played', id: data.id, value });
    }
  };
}

// Runs in the page before its scripts: the page interface, talking to the native side's worker.
function pageInterface({ initial, script }) {
  const worker = new Worker(script);
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  const request = (message) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      worker.postMessage({ ...message, id });
    });
  worker.onmessage = ({ data }) => {
    if (data.kind === 'event') {
      const payload = JSON.parse(data.text);
      for (const handler of [...(listeners.get(data.event) ?? [])]) handler({ event: data.event, id: 0, payload });
      return;
    }
    const waiting = pending.get(data.id);
    pending.delete(data.id);
    if (data.kind === 'played') return waiting.resolve(data.value);
    const answer = JSON.parse(data.text);
    if (answer.ok) waiting.resolve(answer.value);
    else waiting.reject(answer.value);
  };
  worker.postMessage({ kind: 'state', state: initial });
  const page = {
    calls: [],
    /** Runs the native side's `play` with `options`; answers what it answers. */
    play: (options) => request({ kind: 'play', options }),
  };
  window.__page = page;
  window.__TARNEL_IPC__ = {
    invoke(command, args) {
      page.calls.push({ command, args });
      return request({ kind: 'invoke', command, args: args ?? {} });
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return Promise.resolve(() => set.delete(handler));
    },
    log: () => Promise.resolve(),
    homeDir: () => Promise.resolve(initial.home ?? '/home/user'),
    relaunch: () => Promise.resolve(),
    updater: {},
  };
}

/** A page of the build at `base`, with the native side answering from `state`. */
export async function openPage(browser, base, file, state, { dark = false, width = 900, height = 640 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: dark ? 'dark' : 'light' });
  const page = await context.newPage();
  await page.addInitScript(pageInterface, { initial: state, script: `${base}${NATIVE_SCRIPT}` });
  await page.goto(`${base}/${file}`);
  return page;
}
