// Drive thumbnails for the cloud explorer. A folder of thousands of clips mounts thousands of
// cards at once, so the requests wait in one queue with a few in flight (Drive rate-limits
// bursts), each address is asked once however many cards show it, and every answer is kept for
// the life of the page. A failure is not kept: a later mount asks again.
export type CloudThumbnailFetcher = (instanceId: string, thumbnailUrl: string) => Promise<string>;

export interface CloudThumbnailCache {
  cached(thumbnailUrl: string): string | undefined;
  /** The data address of a thumbnail; `cancel` drops a request still waiting when nobody else wants it. */
  request(instanceId: string, thumbnailUrl: string): { promise: Promise<string>; cancel: () => void };
}

interface Waiting {
  url: string;
  waiters: number;
  start: () => void;
}

export const CLOUD_THUMBNAIL_CONCURRENCY = 6;

export function createCloudThumbnailCache(fetcher: CloudThumbnailFetcher, concurrency = CLOUD_THUMBNAIL_CONCURRENCY): CloudThumbnailCache {
  const done = new Map<string, string>();
  const pending = new Map<string, { promise: Promise<string>; entry: Waiting }>();
  const queue: Waiting[] = [];
  let running = 0;

  function pump() {
    while (running < concurrency && queue.length > 0) queue.shift()!.start();
  }

  return {
    cached: (url) => done.get(url),
    request(instanceId, url) {
      const hit = done.get(url);
      if (hit !== undefined) return { promise: Promise.resolve(hit), cancel: () => {} };
      let known = pending.get(url);
      if (known) {
        known.entry.waiters++;
      } else {
        let resolve!: (v: string) => void;
        let reject!: (e: unknown) => void;
        const promise = new Promise<string>((res, rej) => {
          resolve = res;
          reject = rej;
        });
        const entry: Waiting = {
          url,
          waiters: 1,
          start: () => {
            running++;
            fetcher(instanceId, url)
              .then((data) => {
                done.set(url, data);
                resolve(data);
              }, reject)
              .finally(() => {
                pending.delete(url);
                running--;
                pump();
              });
          },
        };
        known = { promise, entry };
        pending.set(url, known);
        queue.push(entry);
        pump();
      }
      const { promise, entry } = known;
      let cancelled = false;
      return {
        promise,
        cancel: () => {
          if (cancelled) return;
          cancelled = true;
          entry.waiters--;
          const at = queue.indexOf(entry);
          if (entry.waiters === 0 && at >= 0) {
            queue.splice(at, 1);
            pending.delete(url);
          }
        },
      };
    },
  };
}
