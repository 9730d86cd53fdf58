// The real quorvel in headless mode behind the built pages: a local server serves the page
// build and passes /ipc, /events and /log to the program's bridge with its token, so the pages
// talk to the real program exactly as the bridge's own pages do. The page interface given to
// the pages is the bridge's, plus the home folder the program was started with.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { assertNoSanitizerReport } from './sanitizer.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const uiDir = path.join(here, '..', 'ui');

export function playwright() {
  const require = createRequire(path.join(uiDir, 'package.json'));
  return require('playwright-core');
}

export function canRun() {
  if (!fs.existsSync(path.join(uiDir, 'node_modules', 'playwright-core'))) return 'ui/node_modules is missing (npm ci in ui/)';
  if (!fs.existsSync('/usr/bin/chromium')) return 'chromium is not installed';
  if (process.getuid?.() !== 0) return 'mounting a tmpfs card needs root';
  return null;
}

function buildPages(into) {
  execFileSync(path.join(uiDir, 'node_modules', '.bin', 'vite'), ['build', '--logLevel', 'error'], {
    cwd: uiDir,
    env: { ...process.env, QUORVEL_UI_OUT_DIR: into },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function pageServer(dist, bridge, home) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://page');
    if (url.pathname === '/tarnel-ipc.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(pageInterface(home));
      return;
    }
    if (/^\/(ipc\/|events|log)/.test(url.pathname)) {
      const headers = { ...req.headers, host: `127.0.0.1:${bridge.port}`, authorization: `Bearer ${bridge.token}` };
      delete headers.origin;
      delete headers.referer;
      const upstream = http.request({ host: '127.0.0.1', port: bridge.port, method: req.method, path: req.url, headers }, (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.headers);
        answer.pipe(res);
      });
      upstream.on('error', () => res.destroy());
      req.pipe(upstream);
      return;
    }
    const file = path.join(dist, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''));
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The page interface the bridge gives its pages (the shells serve it as tarnel-ipc.js), with the
// home folder added.
function pageInterface(home) {
  return `(() => {
    const label = location.pathname.replace(/^\\//, '').replace(/\\.html$/, '');
    const headers = { 'Content-Type': 'application/json', 'X-Tarnel-Window': label };
    const invoke = (command, args) =>
      fetch('/ipc/' + encodeURIComponent(command), { method: 'POST', headers, body: JSON.stringify(args || {}) }).then((r) =>
        r.json().catch(() => null).then((body) => { if (r.ok) return body; throw body; }));
    let source = null;
    let nextId = 1;
    const listen = (event, handler) => {
      source ??= new EventSource('/events?window=' + encodeURIComponent(label));
      const id = nextId++;
      const fn = (e) => { let payload = null; try { payload = JSON.parse(e.data); } catch {} handler({ event, id, payload }); };
      source.addEventListener(event, fn);
      return Promise.resolve(() => source.removeEventListener(event, fn));
    };
    const log = (level, message) =>
      fetch('/log', { method: 'POST', headers, body: JSON.stringify({ level, message: String(message) }) }).then(() => undefined);
    const none = () => Promise.reject('no update');
    window.__TARNEL_IPC__ = { invoke, listen, log, homeDir: () => Promise.resolve(${JSON.stringify(home)}),
      relaunch: () => Promise.resolve(), updater: { check: () => Promise.resolve(null), download: none, install: none, downloadAndInstall: none, close: none } };
  })();`;
}

export async function startApp(t) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-'));
  const home = path.join(work, 'home');
  const volumesRoot = path.join(work, 'Volumes');
  fs.mkdirSync(home);
  fs.mkdirSync(volumesRoot);
  const shots = process.env.QUORVEL_E2E_OUT ?? path.join(work, 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  const binary = process.env.QUORVEL_BINARY ?? path.join(here, '..', 'build', 'quorvel');
  const cleanups = [];
  t.after(async () => {
    for (const step of cleanups.reverse()) await step();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const app = {
    home,
    volumesRoot,
    pageErrors: [],
    bridge: null,
    async launch() {
      const dist = path.join(work, 'dist');
      buildPages(dist);
      const token = 'e2e'.padEnd(64, '0');
      const child = spawn(binary, [], {
        env: { ...process.env, HOME: home, TARNEL_SHELL: 'headless', TARNEL_BRIDGE_PORT: '0', TARNEL_BRIDGE_TOKEN: token, TARNEL_VOLUMES_ROOT: volumesRoot },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stderr.on('data', (d) => (output += d));
      const port = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`quorvel did not start: ${output}`)), 30000);
        child.stdout.on('data', (d) => {
          output += d;
          const m = output.match(/Quorvel UI: http:\/\/127\.0\.0\.1:(\d+)\//);
          if (m) {
            clearTimeout(timer);
            resolve(Number(m[1]));
          }
        });
        child.on('exit', (code) => reject(new Error(`quorvel exited with ${code}: ${output}`)));
      });
      cleanups.push(async () => {
        if (child.exitCode === null && child.signalCode === null) {
          await new Promise((resolve) => {
            child.on('exit', resolve);
            child.kill('SIGTERM');
            setTimeout(() => child.kill('SIGKILL'), 5000).unref();
          });
        }
        assertNoSanitizerReport(output);
      });
      app.bridge = { port, token };
      const server = await pageServer(dist, app.bridge, home);
      cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
      app.origin = `http://127.0.0.1:${server.address().port}`;
      const browser = await playwright().chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
      cleanups.push(() => browser.close());
      app.browser = browser;
    },
    async openPage(label, { permissions = [] } = {}) {
      const context = await app.browser.newContext({ viewport: { width: 1100, height: 720 } });
      if (permissions.length) await context.grantPermissions(permissions, { origin: app.origin });
      const page = await context.newPage();
      page.on('pageerror', (e) => app.pageErrors.push(`page error: ${e.message}`));
      page.on('response', (r) => r.status() === 404 && app.pageErrors.push(`not found: ${r.url()}`));
      page.on('console', (m) => {
        // a refused command answers 400, which the browser also reports as a failed load
        if (m.type() === 'error' && !/^Failed to load resource: the server responded with a status of 400/.test(m.text()))
          app.pageErrors.push(`console error: ${m.text()}`);
      });
      page.setDefaultTimeout(20000);
      await page.goto(`${app.origin}/${label}.html`);
      return page;
    },
    async invoke(command, args = {}) {
      const res = await fetch(`http://127.0.0.1:${app.bridge.port}/ipc/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.bridge.token}`, 'X-Tarnel-Window': 'main' },
        body: JSON.stringify(args),
      });
      const body = await res.json();
      if (!res.ok) throw new Error(`${command}: ${JSON.stringify(body)}`);
      return body;
    },
    // Each window is looked at in both appearances.
    async screenshot(page, name) {
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        // let the buttons' colour transitions finish
        await page.waitForTimeout(300);
        await page.screenshot({ path: path.join(shots, `${name}-${scheme}.png`) });
      }
      await page.emulateMedia({ colorScheme: null });
    },
    cleanup(step) {
      cleanups.push(step);
    },
  };
  return app;
}
