import { describe, expect, it } from 'vitest';
import type { SpeedTestResult } from '../../shared/types';
import { estimatedTraffic, formatSpeedMbps, phaseMarks, phasePercent, shownPhases, speedTestAdvice, toMbps } from './speedTest';

const result = (over: Partial<SpeedTestResult> = {}): SpeedTestResult => ({
  latencyMs: 40,
  testBytes: 256 * 1_048_576,
  chunkBytes: 8 * 1_048_576,
  singleStreamBytesPerSec: 10_000_000,
  parallelStreams: 4,
  parallelBytesPerSec: 13_000_000,
  downloadBytesPerSec: null,
  ...over,
});

const GAIN = 'Uploadul paralel aduce';
const NO_GAIN = 'Paralelismul nu aduce câștig: un singur flux îți saturează deja conexiunea.';

describe('speed test arithmetic', () => {
  it.each([
    [256, true, '768.0 MB'],
    [64, false, '128.0 MB'],
    [1024, true, '3.00 GB'],
  ])('traffic of %i MB, download %s: %s', (size, download, text) => {
    expect(estimatedTraffic(size, download)).toBe(text);
  });

  it('speeds in megabits, halves upward, nothing for zero or less', () => {
    expect(toMbps(0)).toBe(0);
    expect(toMbps(-5)).toBe(0);
    expect(formatSpeedMbps(12_500_000)).toBe('11.9 MB/s (≈ 100 Mbps)');
    expect(formatSpeedMbps(62_500)).toBe('61.0 KB/s (≈ 1 Mbps)'); // 0.5 Mbps rounds up
  });

  it.each<[string, Partial<SpeedTestResult>, string | null, string | null]>([
    ['gain exactly 1.3', { parallelBytesPerSec: 13_000_000 }, `${GAIN} ×1.3: Drive limitează viteza per conexiune, nu legătura ta.`, null],
    ['gain 1.29', { parallelBytesPerSec: 12_900_000 }, NO_GAIN, null],
    ['gain 1.25 is below the mark', { parallelBytesPerSec: 8_000_000, singleStreamBytesPerSec: 6_400_000 }, NO_GAIN, null],
    ['gain 2.25 shows ×2.3', { parallelBytesPerSec: 22_500_000 }, `${GAIN} ×2.3: Drive limitează viteza per conexiune, nu legătura ta.`, null],
    ['single stream of 0: no gain line', { singleStreamBytesPerSec: 0 }, null, null],
    ['latency exactly 150: no line', { latencyMs: 150 }, null, null],
    ['latency 150.4', { latencyMs: 150.4 }, null, 'Latența e mare (150 ms): fișierele mici vor merge vizibil sub aceste valori.'],
  ])('advice: %s', (_, over, gainLine, latencyLine) => {
    const lines = speedTestAdvice(result(over));
    expect(lines[0]).toMatch(/^Un singur fișier mare ar trebui să urce cu ~.* Mbps\)\.$/);
    expect(lines[1]).toMatch(/^Un lot cu multe fișiere \(4 simultan\) poate atinge ~/);
    expect(lines.at(-1)).toMatch(/^Orientativ: /);
    if (gainLine) expect(lines).toContain(gainLine);
    if (over.singleStreamBytesPerSec === 0) expect(lines.some((l) => l.startsWith(GAIN) || l === NO_GAIN)).toBe(false);
    expect(lines.filter((l) => l.startsWith('Latența e mare'))).toEqual(latencyLine ? [latencyLine] : []);
  });

  it('phase list, marks and percent', () => {
    const four = shownPhases(false);
    expect(four.map((p) => p.id)).toEqual(['latency', 'upload-single', 'upload-parallel', 'cleanup']);
    expect(phaseMarks(four, null)).toEqual(['later', 'later', 'later', 'later']);
    const progress = { phase: 'upload-parallel' as const, bytesDone: 2, bytesTotal: 3, speedBytesPerSec: 1 };
    expect(phaseMarks(four, progress)).toEqual(['done', 'done', 'current', 'later']);
    // a download phase that is not shown marks nothing as current
    expect(phaseMarks(four, { ...progress, phase: 'download' })).toEqual(['later', 'later', 'later', 'later']);
    expect(phasePercent(progress)).toBe(67);
    expect(phasePercent({ ...progress, bytesDone: 5 })).toBe(100);
    expect(phasePercent({ ...progress, bytesTotal: 0 })).toBeNull();
    expect(phasePercent(null)).toBeNull();
  });
});
