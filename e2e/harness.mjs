// The browser test harness: a real `quorvel` started headless with a temporary HOME and volumes
// root, its pages opened in Debian's Chromium, every page error and console error recorded, and
// screenshots of a page in light and dark saved into the build folder.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assertNoSanitizerReport } from './sanitizer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(join(here, '../ui/package.json'))('playwright-core');

export const BINARY = process.env.QUORVEL_BINARY ?? join(here, '../build/quorvel');
export const OUT_DIR = process.env.QUORVEL_E2E_OUT ?? join(here, '../build/e2e');

/** The logical size of each window, so that a page is shown as its window shows it. */
export const WINDOW_SIZES = {
  main: { width: 1100, height: 720 },
  transfers: { width: 720, height: 560 },
  'sd-popup': { width: 420, height: 320 },
};

/** The smallest size each resizable window can be given. */
export const WINDOW_MIN_SIZES = {
  main: { width: 1000, height: 640 },
  transfers: { width: 520, height: 360 },
};

// A command that fails answers 400 over the bridge, which Chromium reports on the console; that
// is the command's answer (the page handles it), not a fault of the page.
const COMMAND_REFUSAL = /^Failed to load resource: the server responded with a status of 400 \(Bad Request\)$/;

const UI_LINE = /Quorvel UI: http:\/\/127\.0\.0\.1:(\d+)\/main\.html#token=([0-9A-Za-z]+)/;

/**
 * Why the browser tests cannot run on this machine, or null when they can; `root` for tests that
 * mount tmpfs cards.
 */
export function cannotRun({ root = false } = {}) {
  if (!existsSync(join(here, '../ui/node_modules/playwright-core'))) return 'ui/node_modules is missing (npm ci in ui/)';
  if (!existsSync('/usr/bin/chromium')) return 'chromium is not installed';
  if (!existsSync(BINARY)) return `the program is not built (${BINARY})`;
  if (root && process.getuid?.() !== 0) return 'mounting a tmpfs card needs root';
  return null;
}

/**
 * Starts `quorvel` headless. Answers { base, port, token, pid, home, volumesRoot, output(), stop(),
 * killHard() }; `stop` ends the process and removes its folders (unmount any card under them
 * first); `killHard` ends it with SIGKILL, as a crash would, and keeps its folders.
 * `beforeStart({ home, volumesRoot })` runs before the process starts, for cards that are there
 * from the start; `binary` is the program to start; `home` and `volumesRoot` are those of an
 * earlier start to start again on (fresh ones otherwise).
 */
export async function startQuorvel({ env = {}, beforeStart, binary = BINARY, home: reusedHome, volumesRoot: reusedRoot } = {}) {
  const home = reusedHome ?? mkdtempSync(join(tmpdir(), 'quorvel-e2e-home-'));
  const volumesRoot = reusedRoot ?? mkdtempSync(join(tmpdir(), 'quorvel-e2e-volumes-'));
  if (beforeStart) await beforeStart({ home, volumesRoot });
  const childEnv = { ...process.env, HOME: home, TARNEL_SHELL: 'headless', TARNEL_BRIDGE_PORT: '0',
    TARNEL_VOLUMES_ROOT: volumesRoot, ...env };
  delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  const child = spawn(binary, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const [, port, token] = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no UI line within 30 s\n${stdout}\n${stderr}`)), 30_000);
    child.stdout.on('data', (d) => {
      stdout += d;
      const match = UI_LINE.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`quorvel ended (${code ?? signal}) before its UI line\n${stdout}\n${stderr}`));
    });
  });

  return {
    base: `http://127.0.0.1:${port}`,
    port: Number(port),
    token,
    pid: child.pid,
    home,
    volumesRoot,
    output: () => ({ stdout, stderr }),
    async killHard() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
      rmSync(volumesRoot, { recursive: true, force: true });
      assertNoSanitizerReport(stderr);
    },
  };
}

/** Debian's Chromium, headless, with a fresh empty profile. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

/**
 * Opens one window's page of `app` in its own browser context and waits for `waitFor` (its root
 * view unless told otherwise); `beforeLoad(page)` runs before the navigation; `permissions` are
 * granted to the program's pages (such as 'clipboard-read'); `viewport` is the window's size
 * (its default size unless told). Answers { page, context, response,
 * errors, assertNoErrors() }: `errors` collects page errors and console errors as they happen.
 */
export async function openPage(browser, app, label, { colorScheme = 'light', waitFor = '[data-view]', beforeLoad, permissions = [], viewport = WINDOW_SIZES[label] } = {}) {
  const context = await browser.newContext({ viewport, colorScheme });
  if (permissions.length) await context.grantPermissions(permissions, { origin: app.base });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !COMMAND_REFUSAL.test(message.text())) errors.push(`console error: ${message.text()}`);
  });
  if (beforeLoad) await beforeLoad(page);
  const response = await page.goto(`${app.base}/${label}.html#token=${app.token}`);
  if (waitFor) await page.waitForSelector(waitFor, { timeout: 30_000 });
  return {
    page,
    context,
    response,
    errors,
    assertNoErrors() {
      if (errors.length) throw new Error(`${label}: ${errors.join('\n')}`);
    },
  };
}

/** Calls a command of the program from inside the page, through the page interface. */
export function callCommand(page, command, args = {}) {
  return page.evaluate(([c, a]) => window.__TARNEL_IPC__.invoke(c, a), [command, args]);
}

/**
 * Calls a command of `app` from the test itself, as the main window does; answers its value and
 * throws a refusal with the program's answer.
 */
export async function invokeCommand(app, command, args = {}) {
  const response = await fetch(`${app.base}/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.token}`, 'X-Tarnel-Window': 'main' },
    body: JSON.stringify(args),
  });
  const body = await response.json().catch(() => null);
  if (!response.ok) throw new Error(`${command}: ${response.status} ${JSON.stringify(body)}`);
  return body;
}

/**
 * Saves an open page as it stands (its dialogs and selection kept) as OUT_DIR/<name>-light.png
 * and -dark.png; answers the two paths.
 */
export async function screenshotPage(page, name) {
  mkdirSync(OUT_DIR, { recursive: true });
  const paths = [];
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    // let the colour transitions of the change of appearance finish
    await page.waitForTimeout(300);
    const path = join(OUT_DIR, `${name}-${colorScheme}.png`);
    await page.screenshot({ path });
    paths.push(path);
  }
  await page.emulateMedia({ colorScheme: null });
  return paths;
}

/**
 * Saves `label`'s page as OUT_DIR/<name>-light.png and -dark.png (name: the label unless told),
 * at the window's default size unless `viewport` says otherwise; answers the two paths.
 */
export async function screenshotWindow(browser, app, label, { waitFor, prepare, name = label, viewport } = {}) {
  mkdirSync(OUT_DIR, { recursive: true });
  const paths = [];
  for (const colorScheme of ['light', 'dark']) {
    const opened = await openPage(browser, app, label, { colorScheme, waitFor, viewport });
    if (prepare) await prepare(opened.page);
    const path = join(OUT_DIR, `${name}-${colorScheme}.png`);
    await opened.page.screenshot({ path });
    opened.assertNoErrors();
    await opened.context.close();
    paths.push(path);
  }
  return paths;
}
