// The diagnostics panel against the real program: opened and closed by Ctrl+Alt+P, it reads the
// process's memory, catches a frame the page was blocked for, and exports what it measured as a
// JSON file that the browser downloads.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { layoutFaults } from './e2eSteps.mjs';
import { OUT_DIR, WINDOW_MIN_SIZES, WINDOW_SIZES, launchBrowser, openPage, startQuorvel } from './harness.mjs';

const PANEL = { name: 'Panou Telemetrie Performanță' };
const BLOCK_MS = 300;

let app;
let browser;
before(async () => {
  mkdirSync(OUT_DIR, { recursive: true });
  app = await startQuorvel();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

/** The process's resident memory in MB, as the kernel counts it. */
function residentMb(pid) {
  const kb = Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return kb / 1024;
}

describe('diagnostics panel', () => {
  it('opens on Ctrl+Alt+P and exports its measurements as a JSON download', { timeout: 180_000 }, async () => {
    const { page, context, assertNoErrors } = await openPage(browser, app, 'main');
    const panel = page.getByRole('region', PANEL);
    assert.equal(await panel.count(), 0);
    await page.keyboard.press('Control+Alt+KeyP');
    await panel.waitFor();

    // The first memory reading replaces the dash.
    const memory = panel.getByText(/^\d+(\.\d)? MB$/).first();
    await memory.waitFor({ timeout: 30_000 });
    // A frame the page is kept from drawing for 300 ms is a severe freeze (100 ms and more). The
    // browser stamps the frame after the block with a display tick that fell due during it, so
    // the frame reads somewhat shorter than the block; on a loaded machine it can last well over a
    // second. The export is asked for in the page as soon as the panel lists a new severe freeze,
    // so that the frame is still among the samples it holds.
    const download = page.waitForEvent('download');
    await page.evaluate(
      (block) =>
        new Promise((resolve) => {
          const panel = document.querySelector('[data-view="telemetry-hud"]');
          const severe = () => [...panel.querySelectorAll('li[data-severity="severe"]')];
          const before = new Set(severe());
          new MutationObserver((_, observer) => {
            if (severe().every((row) => before.has(row))) return;
            observer.disconnect();
            panel.querySelector('button[title="Descarcă întregul set de date din grafic (JSON)"]').click();
            resolve();
          }).observe(panel, { childList: true, subtree: true });
          const start = performance.now();
          while (performance.now() - start < block);
        }),
      BLOCK_MS,
    );
    const name = (await download).suggestedFilename();
    assert.match(name, /^quorvel-telemetry-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json$/);
    const text = readFileSync(await (await download).path(), 'utf8');
    assert.match(text, /^\{\n {2}"app": "Quorvel macOS",\n {2}"timestamp": "/, 'indented by two spaces');
    const record = JSON.parse(text);

    assert.deepEqual(Object.keys(record), ['app', 'timestamp', 'summary', 'incidents', 'graphPointsCount', 'graphData']);
    assert.match(record.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(name, `quorvel-telemetry-${record.timestamp.slice(0, 19).replaceAll(':', '-')}.json`);
    const { summary, incidents, graphData } = record;
    assert.deepEqual(Object.keys(summary), [
      'currentFps', 'averageFps', 'currentMemoryRssMb', 'peakMemoryRssMb', 'worstFrameLatencyMs',
      'totalMicroFreezesDetected', 'currentAppActivity',
    ]);
    assert.equal(summary.currentAppActivity, 'Inactiv (Așteptare evenimente)');
    assert.ok(summary.currentFps > 0 && summary.currentFps <= 120, `${summary.currentFps}`);

    // Memory: the program's own resident set, within what it can have moved since.
    const rss = residentMb(app.pid);
    assert.ok(Math.abs(summary.currentMemoryRssMb - rss) < Math.max(50, rss * 0.5), `${summary.currentMemoryRssMb} vs ${rss}`);
    assert.equal(Math.round(summary.currentMemoryRssMb * 10), summary.currentMemoryRssMb * 10, 'one decimal');

    // The samples: oldest first, numbered, at most 150, and the summary drawn from them.
    assert.equal(record.graphPointsCount, graphData.length);
    assert.ok(graphData.length >= 2 && graphData.length <= 150, `${graphData.length}`);
    graphData.forEach((point, i) => {
      assert.deepEqual(Object.keys(point), ['index', 'frameLatencyMs', 'memoryRssMb', 'correlatedActivity']);
      assert.equal(point.index, i);
      assert.equal(Math.round(point.frameLatencyMs * 10), point.frameLatencyMs * 10);
    });
    const latencies = graphData.map((p) => p.frameLatencyMs);
    const sum = latencies.reduce((a, b) => a + b, 0);
    assert.ok(Math.abs(summary.averageFps - (graphData.length * 1000) / sum) <= 1, `${summary.averageFps}`);
    assert.equal(summary.peakMemoryRssMb, Math.max(...graphData.map((p) => p.memoryRssMb)));
    assert.ok(Math.abs(summary.worstFrameLatencyMs - Math.max(...latencies)) <= 1);

    // The blocked frame, newest first among the incidents, and counted in the summary.
    assert.equal(summary.totalMicroFreezesDetected, incidents.length);
    const severe = incidents.find((i) => i.severity === 'severe');
    assert.ok(severe, JSON.stringify(incidents));
    assert.ok(severe.durationMs >= 100, JSON.stringify(severe));
    assert.deepEqual(Object.keys(severe), ['timestamp', 'severity', 'durationMs', 'memoryRssMb', 'activity']);
    assert.equal(severe.severity, 'severe');
    assert.equal(severe.activity, 'Inactiv (Așteptare evenimente)');
    assert.match(severe.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const times = incidents.map((i) => Date.parse(i.timestamp));
    assert.deepEqual(times, [...times].sort((a, b) => b - a), 'newest first');
    const severityOf = (ms) => (ms >= 100 ? 'severe' : ms >= 60 ? 'moderate' : 'micro');
    for (const incident of incidents) {
      assert.ok(incident.durationMs >= 35);
      // The severity is the frame's own; durationMs is rounded, so a 99.6 ms frame reads 100 and stays moderate.
      const allowed = [severityOf(incident.durationMs), severityOf(incident.durationMs - 0.5)];
      assert.ok(allowed.includes(incident.severity), JSON.stringify(incident));
    }
    // The blocked frame among the samples the summary was drawn from, and no longer than the worst.
    assert.ok(graphData.some((p) => Math.abs(p.frameLatencyMs - severe.durationMs) <= 0.55), JSON.stringify(latencies));
    assert.ok(summary.worstFrameLatencyMs >= severe.durationMs);

    // Its title whole, its buttons apart and clickable, on an opaque ground, at both sizes.
    for (const [size, viewport] of Object.entries({ default: WINDOW_SIZES.main, min: WINDOW_MIN_SIZES.main })) {
      await page.setViewportSize(viewport);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        const faults = await layoutFaults(page, { within: '[data-view="telemetry-hud"]', parts: ['h2', 'header button'], minWidth: Infinity, clickable: true });
        assert.deepEqual(faults, [], `${size} ${colorScheme}`);
        const ground = await panel.evaluate((el) => getComputedStyle(el).backgroundColor);
        assert.match(ground, /^rgb\(/, `${size} ${colorScheme}: ${ground}`);
        await page.screenshot({ path: join(OUT_DIR, `main-diagnostics${size === 'min' ? '-min' : ''}-${colorScheme}.png`) });
      }
    }
    await page.setViewportSize(WINDOW_SIZES.main);

    await page.keyboard.press('Control+Alt+KeyP');
    await panel.waitFor({ state: 'detached' });
    assertNoErrors();
    await context.close();
  });
});
