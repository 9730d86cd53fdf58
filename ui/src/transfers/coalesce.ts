/**
 * Runs `task` for a key at most once at a time: a call while one runs queues one more run, and
 * further calls meanwhile fold into that queued run. Events that each ask for a full listing
 * then cost at most two listings per key, whatever their number.
 */
export function coalescer<K>(task: (key: K) => Promise<void>): (key: K) => Promise<void> {
  const running = new Map<K, { queued: boolean; done: Promise<void> }>();

  return (key) => {
    const current = running.get(key);
    if (current) {
      current.queued = true;
      return current.done;
    }
    const entry = { queued: false, done: Promise.resolve() };
    entry.done = (async () => {
      try {
        do {
          entry.queued = false;
          await task(key).catch(() => undefined);
        } while (entry.queued);
      } finally {
        running.delete(key);
      }
    })();
    running.set(key, entry);
    return entry.done;
  };
}
