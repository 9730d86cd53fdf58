import { describe, expect, it } from 'vitest';
import { deferred, settle, type Deferred } from '../../test/fakeShell';
import { createCloudThumbnailCache } from './cloudThumbnailCache';

function fakeDrive() {
  const asked: string[] = [];
  const answers = new Map<string, Deferred<string>>();
  const fetcher = (instanceId: string, url: string) => {
    asked.push(`${instanceId} ${url}`);
    const d = deferred<string>();
    answers.set(url, d);
    return d.promise;
  };
  return { asked, answers, fetcher };
}

describe('cloud thumbnail cache', () => {
  it('keeps six in flight, asks each address once and keeps answers for good', async () => {
    const drive = fakeDrive();
    const cache = createCloudThumbnailCache(drive.fetcher);
    const got: string[] = [];
    for (let i = 0; i < 20; i++) void cache.request('g1', `https://t/${i}`).promise.then((d) => got.push(d));
    // a second card with the same address joins the first request
    void cache.request('g1', 'https://t/0').promise.then((d) => got.push(`again ${d}`));
    expect(drive.asked).toHaveLength(6);
    drive.answers.get('https://t/0')!.resolve('data:0');
    await settle();
    expect(got).toEqual(['data:0', 'again data:0']);
    expect(drive.asked).toHaveLength(7);
    expect(drive.asked.filter((a) => a === 'g1 https://t/0')).toHaveLength(1);
    expect(cache.cached('https://t/0')).toBe('data:0');
    await expect(cache.request('g1', 'https://t/0').promise).resolves.toBe('data:0');
    expect(drive.asked).toHaveLength(7);
  });

  it('does not keep a failure, and a cancelled request that has not started never goes out', async () => {
    const drive = fakeDrive();
    const cache = createCloudThumbnailCache(drive.fetcher, 1);
    const first = cache.request('g1', 'https://t/a');
    const second = cache.request('g1', 'https://t/b');
    second.cancel();
    drive.answers.get('https://t/a')!.reject('429 Too Many Requests');
    await expect(first.promise).rejects.toBe('429 Too Many Requests');
    await settle();
    expect(drive.asked).toEqual(['g1 https://t/a']);
    expect(cache.cached('https://t/a')).toBeUndefined();
    void cache.request('g1', 'https://t/a');
    expect(drive.asked).toEqual(['g1 https://t/a', 'g1 https://t/a']);
  });
});
