// Thumbnails are made by a child process per file on the native side: a few at a time keeps a
// fast scroll from starting hundreds of them, and one request per path and size serves every
// cell that shows that file. Recent answers are kept so scrolling back does not ask again.
export type ThumbnailFetcher = (path: string, size: number) => Promise<string>;

export interface ThumbnailQueue {
  request(path: string, size: number): { promise: Promise<string>; cancel: () => void };
}

interface Pending {
  key: string;
  promise: Promise<string>;
  run: () => void;
  waiters: number;
}

export function createThumbnailQueue(fetcher: ThumbnailFetcher, concurrency = 4, keep = 200): ThumbnailQueue {
  const done = new Map<string, string>();
  const inFlight = new Map<string, Pending>();
  const waiting: Pending[] = [];
  let running = 0;

  function remember(key: string, value: string) {
    done.delete(key);
    done.set(key, value);
    if (done.size > keep) done.delete(done.keys().next().value as string);
  }

  function pump() {
    while (running < concurrency && waiting.length > 0) waiting.shift()!.run();
  }

  // Whichever cell leaves last takes a request nobody waits for out of the queue before it
  // starts, so the next cell to ask for that path sends it again instead of waiting on it.
  function leave(pending: Pending) {
    pending.waiters -= 1;
    if (pending.waiters > 0) return;
    const i = waiting.indexOf(pending);
    if (i >= 0) {
      waiting.splice(i, 1);
      inFlight.delete(pending.key);
    }
  }

  function join(pending: Pending) {
    pending.waiters += 1;
    let left = false;
    return {
      promise: pending.promise,
      cancel: () => {
        if (left) return;
        left = true;
        leave(pending);
      },
    };
  }

  return {
    request(path, size) {
      const key = `${size}\u0000${path}`;
      const cached = done.get(key);
      if (cached !== undefined) {
        remember(key, cached);
        return { promise: Promise.resolve(cached), cancel: () => {} };
      }
      const flying = inFlight.get(key);
      if (flying) return join(flying);
      let resolve!: (v: string) => void;
      let reject!: (e: unknown) => void;
      const pending: Pending = {
        key,
        promise: new Promise<string>((res, rej) => {
          resolve = res;
          reject = rej;
        }),
        waiters: 0,
        run: () => {
          running += 1;
          fetcher(path, size)
            .then(
              (url) => {
                remember(key, url);
                resolve(url);
              },
              reject,
            )
            .finally(() => {
              inFlight.delete(key);
              running -= 1;
              pump();
            });
        },
      };
      inFlight.set(key, pending);
      waiting.push(pending);
      const joined = join(pending);
      pump();
      return joined;
    },
  };
}
