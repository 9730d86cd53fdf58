import type { ComponentType } from 'react';

// Settles once the page has painted what it holds: at the page's first paint entry, or, where the
// page has no paint entries, after the next frame; at once when the page is hidden, as a hidden
// page draws nothing. A frame callback is asked for only without paint entries: it would make the
// work that waits for this start before the first frame is rastered and shown, and hold it back.
// The wait is capped, so a page whose frames stall still comes up.
export function afterFirstPaint(capMs = 250): Promise<void> {
  return new Promise((resolve) => {
    if (document.visibilityState !== 'visible') return resolve();
    let observer: PerformanceObserver | undefined;
    const done = () => {
      clearTimeout(timer);
      observer?.disconnect();
      resolve();
    };
    const timer = setTimeout(done, capMs);
    if (typeof PerformanceObserver === 'function' && PerformanceObserver.supportedEntryTypes?.includes('paint')) {
      observer = new PerformanceObserver(done);
      observer.observe({ type: 'paint', buffered: true });
    } else {
      requestAnimationFrame(() => setTimeout(done, 0));
    }
  });
}

// Settles once the page's deferred scripts have run, the page interface among them: at the
// document's DOMContentLoaded, or its load, or at once when it is complete already.
export function afterPageScripts(): Promise<void> {
  return new Promise((resolve) => {
    if (document.readyState === 'complete') return resolve();
    const done = () => {
      document.removeEventListener('DOMContentLoaded', done);
      window.removeEventListener('load', done);
      resolve();
    };
    document.addEventListener('DOMContentLoaded', done);
    window.addEventListener('load', done);
  });
}

/**
 * The entry of a page whose first view comes drawn in it (ui/prerender.ts): the live view's
 * modules are fetched and evaluated after that view has painted, so that neither holds the paint
 * back, and the view is mounted once the page interface has run. The page loads its interface
 * script after its entry, so that a late one holds back no fetch.
 */
export function mountAfterFirstPaint(loadView: () => Promise<ComponentType>): void {
  const pageScripts = afterPageScripts();
  void afterFirstPaint().then(async () => {
    const modules = Promise.all([import('./mountApp'), loadView()]);
    await pageScripts;
    const [{ mountApp }, View] = await modules;
    mountApp(View);
  });
}
