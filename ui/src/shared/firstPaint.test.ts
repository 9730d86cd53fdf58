import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterFirstPaint, afterPageScripts } from './firstPaint';

// Frames and paint entries come by hand: `frame()` runs the next frame's callbacks, `paint()`
// delivers a paint entry to the observers.
function stubPage(visibility: DocumentVisibilityState, paintEntries: boolean) {
  const frames: FrameRequestCallback[] = [];
  const observers = new Set<() => void>();
  vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(visibility);
  vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
  vi.stubGlobal(
    'PerformanceObserver',
    class {
      static supportedEntryTypes = paintEntries ? ['paint'] : ['mark'];
      constructor(private readonly callback: () => void) {}
      observe() {
        observers.add(this.callback);
      }
      disconnect() {
        observers.delete(this.callback);
      }
    },
  );
  return {
    frame: () => frames.splice(0).forEach((cb) => cb(performance.now())),
    paint: () => [...observers].forEach((cb) => cb()),
  };
}

describe('afterFirstPaint', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([
    { name: 'a visible page waits for its paint', visibility: 'visible' as const, paintEntries: true, frames: 0, paints: 0, waitMs: 0, want: false },
    { name: 'a frame does not stand for the paint entry it waits for', visibility: 'visible' as const, paintEntries: true, frames: 2, paints: 0, waitMs: 0, want: false },
    { name: 'a paint entry is enough when frames are held back', visibility: 'visible' as const, paintEntries: true, frames: 0, paints: 1, waitMs: 0, want: true },
    { name: 'a page without paint entries goes on after the next frame', visibility: 'visible' as const, paintEntries: false, frames: 1, paints: 0, waitMs: 0, want: true },
    { name: 'a page without paint entries waits for a frame', visibility: 'visible' as const, paintEntries: false, frames: 0, paints: 0, waitMs: 0, want: false },
    { name: 'a page whose frames stall goes on at the cap', visibility: 'visible' as const, paintEntries: true, frames: 0, paints: 0, waitMs: 250, want: true },
    { name: 'a hidden page, which draws nothing, goes on at once', visibility: 'hidden' as const, paintEntries: true, frames: 0, paints: 0, waitMs: 0, want: true },
  ])('$name', async ({ visibility, paintEntries, frames, paints, waitMs, want }) => {
    vi.useFakeTimers();
    const page = stubPage(visibility, paintEntries);
    let settled = false;
    void afterFirstPaint(250).then(() => (settled = true));
    for (let i = 0; i < frames; i++) page.frame();
    for (let i = 0; i < paints; i++) page.paint();
    await vi.advanceTimersByTimeAsync(waitMs);
    expect(settled).toBe(want);
  });
});

describe('afterPageScripts', () => {
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it.each([
    { name: 'a page still parsing waits for its DOMContentLoaded', state: 'loading' as const, event: 'DOMContentLoaded', target: 'document' },
    { name: 'a parsed page whose deferred scripts may still run waits too', state: 'interactive' as const, event: 'DOMContentLoaded', target: 'document' },
    { name: 'a page past its DOMContentLoaded goes on at its load', state: 'interactive' as const, event: 'load', target: 'window' },
  ])('$name', async ({ state, event, target }) => {
    vi.spyOn(document, 'readyState', 'get').mockReturnValue(state);
    let settled = false;
    void afterPageScripts().then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    (target === 'document' ? document : window).dispatchEvent(new Event(event));
    await Promise.resolve();
    expect(settled).toBe(true);
  });

  it('a complete page goes on at once', async () => {
    vi.spyOn(document, 'readyState', 'get').mockReturnValue('complete');
    let settled = false;
    void afterPageScripts().then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(true);
  });
});
