// Debian's Chromium spoken to over its debugging pipe, with no domain turned on in a page beyond
// what a measurement needs. Playwright turns on the inspector's Runtime domain in every page it
// opens, and with it V8 gathers the source positions of each function the page runs: on this
// machine that made the evaluation of the pages' shared chunk 45 ms instead of 6, a cost that no
// window of the program has. Timings of a page's start are taken here instead.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The switches of the browser tests' harness, and those Playwright adds that change how a page is
// loaded and drawn, so that the figures stay comparable with what the browser tests see.
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-field-trial-config', '--disable-back-forward-cache', '--disable-dev-shm-usage',
  '--disable-extensions', '--disable-features=PaintHolding,OptimizationHints,MediaRouter',
  '--allow-pre-commit-input', '--disable-hang-monitor', '--disable-ipc-flooding-protection',
  '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
  '--disable-backgrounding-occluded-windows', '--force-color-profile=srgb', '--hide-scrollbars',
  '--mute-audio', '--password-store=basic', '--remote-debugging-pipe',
];

/** Starts the browser; the answer sends protocol commands and waits for events. */
export async function launchPipeBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-bench-browser-'));
  const child = spawn('/usr/bin/chromium', [...FLAGS, `--user-data-dir=${profile}`, 'about:blank'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const pending = new Map();
  const waiters = new Set();
  let buffered = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      const call = pending.get(message.id);
      if (call) {
        pending.delete(message.id);
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
        continue;
      }
      for (const waiter of waiters) waiter(message);
    }
  });
  exited.then(() => {
    for (const call of pending.values()) call.reject(new Error(`the browser ended during ${call.method}`));
  });

  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { method, resolve, reject });
      toBrowser.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  const once = (method, sessionId) =>
    new Promise((resolve) => {
      const waiter = (message) => {
        if (message.method !== method || message.sessionId !== sessionId) return;
        waiters.delete(waiter);
        resolve(message.params);
      };
      waiters.add(waiter);
    });

  return {
    /**
     * Opens `url` in a fresh context (empty caches) at `viewport`, with `initScript` run before
     * the page's own; answers the value of `expression` (a promise in the page) once the page has
     * loaded, and closes the context.
     */
    async measure(url, viewport, initScript, expression) {
      const { browserContextId } = await send('Target.createBrowserContext');
      try {
        const { targetId } = await send('Target.createTarget', { url: 'about:blank', browserContextId });
        const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
        await send('Emulation.setDeviceMetricsOverride', { ...viewport, deviceScaleFactor: 1, mobile: false }, sessionId);
        await send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: 'light' }] }, sessionId);
        await send('Page.enable', {}, sessionId);
        await send('Page.addScriptToEvaluateOnNewDocument', { source: initScript }, sessionId);
        const loaded = once('Page.loadEventFired', sessionId);
        const { errorText } = await send('Page.navigate', { url }, sessionId);
        if (errorText) throw new Error(`${url}: ${errorText}`);
        await loaded;
        const { result, exceptionDetails } = await send(
          'Runtime.evaluate',
          { expression, awaitPromise: true, returnByValue: true },
          sessionId,
        );
        if (exceptionDetails) throw new Error(`${url}: ${exceptionDetails.text}`);
        return result.value;
      } finally {
        await send('Target.disposeBrowserContext', { browserContextId });
      }
    },
    async close() {
      await send('Browser.close').catch(() => undefined);
      await exited;
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
