import { describe, expect, it } from 'vitest';
import { createThumbnailQueue } from './thumbnailQueue';

function controlledFetcher() {
  const calls: { path: string; size: number; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
  const fetcher = (path: string, size: number) =>
    new Promise<string>((resolve, reject) => calls.push({ path, size, resolve, reject }));
  return { calls, fetcher };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('thumbnail queue', () => {
  it('runs at most the given number at once and starts the next as one ends', async () => {
    const { calls, fetcher } = controlledFetcher();
    const q = createThumbnailQueue(fetcher, 2);
    const results = ['a', 'b', 'c'].map((p) => q.request(p, 320).promise);
    expect(calls.map((c) => c.path)).toEqual(['a', 'b']);
    calls[0].resolve('data:a');
    await tick();
    expect(calls.map((c) => c.path)).toEqual(['a', 'b', 'c']);
    calls[1].resolve('data:b');
    calls[2].reject(new Error('no thumbnail'));
    await expect(results[0]).resolves.toBe('data:a');
    await expect(results[2]).rejects.toThrow('no thumbnail');
  });

  it('asks once per path and size, and answers later requests from what it kept', async () => {
    const { calls, fetcher } = controlledFetcher();
    const q = createThumbnailQueue(fetcher, 4);
    const first = q.request('/a.mov', 320).promise;
    const second = q.request('/a.mov', 320).promise;
    q.request('/a.mov', 48);
    expect(calls.map((c) => `${c.path}@${c.size}`)).toEqual(['/a.mov@320', '/a.mov@48']);
    calls[0].resolve('data:a');
    await expect(first).resolves.toBe('data:a');
    await expect(second).resolves.toBe('data:a');
    await expect(q.request('/a.mov', 320).promise).resolves.toBe('data:a');
    expect(calls).toHaveLength(2);
  });

  it('a request cancelled before it started is never sent; one still wanted by another cell is', async () => {
    const { calls, fetcher } = controlledFetcher();
    const q = createThumbnailQueue(fetcher, 1);
    q.request('/busy', 320);
    const gone = q.request('/gone', 320);
    const shared1 = q.request('/shared', 320);
    q.request('/shared', 320);
    gone.cancel();
    shared1.cancel();
    calls[0].resolve('x');
    await tick();
    expect(calls.map((c) => c.path)).toEqual(['/busy', '/shared']);
  });

  it('a request every cell left before it started is sent again when a cell asks for it later', async () => {
    const { calls, fetcher } = controlledFetcher();
    const q = createThumbnailQueue(fetcher, 1);
    q.request('/busy', 320);
    const cells = [q.request('/shared', 320), q.request('/shared', 320)];
    // the second cell leaves first, and a cancel said twice counts once
    cells[1].cancel();
    cells[1].cancel();
    expect(calls.map((c) => c.path)).toEqual(['/busy']);
    cells[0].cancel();
    calls[0].resolve('x');
    await tick();
    expect(calls.map((c) => c.path)).toEqual(['/busy']);
    const later = q.request('/shared', 320).promise;
    await tick();
    expect(calls.map((c) => c.path)).toEqual(['/busy', '/shared']);
    calls[1].resolve('data:shared');
    await expect(later).resolves.toBe('data:shared');
  });

  it('a failure is not kept: the path can be asked again', async () => {
    const { calls, fetcher } = controlledFetcher();
    const q = createThumbnailQueue(fetcher, 1);
    const p = q.request('/a', 320).promise;
    calls[0].reject(new Error('busy'));
    await expect(p).rejects.toThrow();
    await tick();
    q.request('/a', 320);
    expect(calls).toHaveLength(2);
  });
});
