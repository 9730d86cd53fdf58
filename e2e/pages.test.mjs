// Every window's page loads from the binary, renders its root view without an error, talks to the
// program through its page interface, and is held to its content-security policy.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { WINDOW_MIN_SIZES, callCommand, launchBrowser, openPage, screenshotWindow, startQuorvel } from './harness.mjs';

const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; " +
  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// What each page asks of the program by itself once its root view is up.
const FIRST_CALLS = { main: 'get_window_states', transfers: 'get_window_states', 'sd-popup': 'get_mounted_volumes' };

let app;
let browser;
before(async () => {
  app = await startQuorvel();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

describe('pages', () => {
  for (const label of ['main', 'transfers', 'sd-popup']) {
    it(`${label} loads its root view from the binary and calls the program`, async () => {
      let firstCall;
      const { page, context, response, assertNoErrors } = await openPage(browser, app, label, {
        waitFor: null,
        beforeLoad: (p) => {
          firstCall = p.waitForResponse((r) => r.url().endsWith(`/ipc/${FIRST_CALLS[label]}`));
        },
      });

      assert.equal(response.status(), 200);
      assert.equal(response.headers()['content-security-policy'], POLICY);
      assert.match(response.headers()['content-type'], /^text\/html/);
      assert.equal((await firstCall).status(), 200);
      await page.waitForSelector('[data-view]');
      const policyMeta = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
      assert.match(policyMeta, /^default-src 'self'; script-src 'self'; style-src 'self';/);

      const states = await callCommand(page, 'get_window_states');
      assert.deepEqual(states.map((s) => s.label), ['main', 'transfers', 'sd-popup']);
      assert.equal(await page.evaluate(() => window.__TARNEL_IPC__.homeDir()), app.home);
      await assert.rejects(page.evaluate(() => window.__TARNEL_IPC__.updater.check()), /Actualizările nu sunt configurate/);
      assertNoErrors();
      await context.close();
    });
  }

  // What each window's first view shows before any answer of the program, drawn in its page.
  const FIRST_VIEWS = {
    main: [/Navigare principală/, /Nicio unitate externă montată/],
    // Before the batches are listed the window cannot know that nothing runs, so it does not say so.
    transfers: [/Categorii de transferuri/, /data-field="list-pending"/],
    'sd-popup': [/Card detectat/, /Conectați un card SD sau un SSD extern/],
  };

  for (const label of ['main', 'transfers', 'sd-popup']) {
    it(`${label}: a page interface script that arrives late still runs before the page modules`, async () => {
      // Held until the entry and the view's modules have been asked for, or for 10 s: a page whose
      // modules wait for the script asks for one module only, however loaded the machine is.
      let held = true;
      let askedWhileHeld = 0;
      let release;
      const modulesAsked = new Promise((resolve) => (release = resolve));
      const { page, context, assertNoErrors } = await openPage(browser, app, label, {
        beforeLoad: async (p) => {
          p.on('request', (r) => {
            if (held && r.url().includes('/assets/') && r.url().endsWith('.js') && ++askedWhileHeld >= 3) release();
          });
          await p.route('**/tarnel-ipc.js', async (route) => {
            const response = await route.fetch();
            await Promise.race([modulesAsked, new Promise((resolve) => setTimeout(resolve, 10_000))]);
            held = false;
            await route.fulfill({ response });
          });
        },
      });
      // The modules were fetched while the script was held back, and the page came up whole.
      assert.ok(askedWhileHeld >= 3, `modules asked while held: ${askedWhileHeld}`);
      assert.deepEqual((await callCommand(page, 'get_window_states')).map((s) => s.label), ['main', 'transfers', 'sd-popup']);
      assertNoErrors();
      await context.close();
    });

    it(`${label} carries its first view in the page, and the mounted view draws the same`, async () => {
      const { page, context, assertNoErrors } = await openPage(browser, app, label, {
        beforeLoad: (p) =>
          p.addInitScript(() => {
            // The page as parsed, before its scripts run; then the root view's first commit.
            document.addEventListener('readystatechange', () => {
              if (document.readyState === 'interactive') window.__drawn = document.getElementById('root').innerHTML;
            });
            new MutationObserver((_, observer) => {
              const view = document.querySelector('[data-view]');
              if (!view) return;
              const copy = view.cloneNode(true);
              copy.removeAttribute('data-view');
              window.__mounted = copy.outerHTML;
              observer.disconnect();
            }).observe(document, { childList: true, subtree: true });
          }),
      });
      const { drawn, mounted } = await page.evaluate(() => ({ drawn: window.__drawn, mounted: window.__mounted }));
      for (const text of FIRST_VIEWS[label]) assert.match(drawn, text);
      assert.doesNotMatch(drawn, /data-view/);
      assert.equal(mounted, drawn);
      assertNoErrors();
      await context.close();
    });
  }

  it('serves each built file with its content type, and 404 for any other path', async () => {
    const html = await (await fetch(`${app.base}/main.html`)).text();
    const assets = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+)"/g)].map((m) => m[1]);
    assert.ok(assets.some((a) => a.endsWith('.js')) && assets.some((a) => a.endsWith('.css')), html);
    for (const asset of assets) {
      const response = await fetch(`${app.base}/${asset}`);
      assert.equal(response.status, 200, asset);
      assert.match(response.headers.get('content-type'), asset.endsWith('.css') ? /^text\/css/ : /^text\/javascript/);
      assert.ok((await response.arrayBuffer()).byteLength > 0, asset);
    }
    for (const path of ['/nope.html', '/assets/missing.js', '/placeholder/main.html']) {
      assert.equal((await fetch(`${app.base}${path}`)).status, 404, path);
    }
  });

  it('keeps a page from reaching another origin', async () => {
    let reached = false;
    const other = createServer((_req, res) => {
      reached = true;
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.end('secret');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    try {
      const opened = await openPage(browser, app, 'main');
      const target = `http://127.0.0.1:${other.address().port}/`;
      const outcome = await opened.page.evaluate(
        (url) => fetch(url).then((r) => `fetched ${r.status}`, (e) => `refused ${e.name}`),
        target,
      );
      assert.equal(outcome, 'refused TypeError');
      assert.equal(reached, false);
      // The refusal itself is the only console error.
      assert.ok(opened.errors.length > 0 && opened.errors.every((e) => e.includes('Content Security Policy')), opened.errors.join('\n'));
      await opened.context.close();
    } finally {
      other.close();
    }
  });

  it('saves a light and a dark screenshot of each window, at its default and its smallest size', async () => {
    for (const label of ['main', 'transfers', 'sd-popup']) {
      const paths = await screenshotWindow(browser, app, label);
      assert.equal(paths.length, 2);
      if (WINDOW_MIN_SIZES[label]) await screenshotWindow(browser, app, label, { name: `${label}-min`, viewport: WINDOW_MIN_SIZES[label] });
    }
  });
});
