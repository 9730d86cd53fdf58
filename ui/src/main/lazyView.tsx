import { lazy, Suspense, useState, type ComponentType, type ReactNode } from 'react';

// Views the window does not show at first load as chunks of their own, so the first paint waits
// only for what it draws. A view's chunk loads when it is first shown, or earlier once the page
// is idle (`preloadLazyViews`); once loaded it renders at once, so it never shows its fallback
// again. A chunk that cannot load fails the render, and the window's error panel says so.

export interface LazyView<P> {
  (props: P): ReactNode;
  /** Loads the view's chunk; a failed load is tried again by the next call. */
  preload(): Promise<unknown>;
}

const registered = new Set<() => Promise<unknown>>();

export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | undefined;
  let loading: Promise<ComponentType<P>> | undefined;
  const preload = () =>
    (loading ??= load().then(
      (view) => (loaded = view),
      (error: unknown) => {
        loading = undefined;
        throw error;
      },
    ));
  const Deferred = lazy(() => preload().then((view) => ({ default: view })));
  // The fallback is nothing: the view's place keeps its size, so nothing moves when it arrives.
  // A view keeps the component it began with: changing it would remount the view and lose its state.
  const View = (props: P) => {
    const [Shown] = useState<ComponentType<P>>(() => loaded ?? Deferred);
    return (
      <Suspense fallback={null}>
        <Shown {...props} />
      </Suspense>
    );
  };
  View.preload = preload;
  registered.add(preload);
  return View;
}

/**
 * An overlay with an `isOpen` input: nothing is loaded or mounted until it first opens, and it
 * stays mounted afterwards, so it keeps its state across a close as an always-mounted one does.
 */
export function lazyOverlay<P extends { isOpen: boolean }>(load: () => Promise<ComponentType<P>>): LazyView<P> {
  const View = lazyView(load);
  const Overlay = (props: P) => {
    const [opened, setOpened] = useState(props.isOpen);
    if (props.isOpen && !opened) setOpened(true);
    return opened || props.isOpen ? <View {...props} /> : null;
  };
  Overlay.preload = View.preload;
  return Overlay;
}

/**
 * Loads every lazy view's chunk, those registered by the chunks it loads included; settles when
 * all have loaded or failed (a failure shows when the view is shown).
 */
export async function preloadLazyViews(): Promise<void> {
  const done = new Set<() => Promise<unknown>>();
  while (done.size < registered.size) {
    const next = [...registered].filter((p) => !done.has(p));
    for (const p of next) done.add(p);
    await Promise.allSettled(next.map((p) => p()));
  }
}

/** Runs `preloadLazyViews` once the page has nothing else to do. */
export function preloadWhenIdle(): () => void {
  const run = () => void preloadLazyViews();
  if (typeof window.requestIdleCallback === 'function') {
    const id = window.requestIdleCallback(run, { timeout: 2_000 });
    return () => window.cancelIdleCallback(id);
  }
  const id = window.setTimeout(run, 500);
  return () => window.clearTimeout(id);
}
