import { afterEach, describe, expect, it } from 'vitest';
import { displayPath, formatBytes, formatDate, formatDuration, formatSpeed } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [0.4, '0.4 B'],
    [512, '512.0 B'],
    [1023, '1023.0 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [10_240, '10.0 KB'],
    [1_048_575, '1024.0 KB'],
    [1_048_576, '1.00 MB'],
    [15_728_640, '15.0 MB'],
    [1024 ** 5, '1.00 PB'],
    [1024 ** 6, '1024.0 PB'],
    [5000 * 1024 ** 5, '5000.0 PB'],
  ])('%d gives %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatSpeed', () => {
  it.each([
    [0, '0 B/s'],
    [-1, '0 B/s'],
    [1536, '1.50 KB/s'],
    [15_728_640, '15.0 MB/s'],
  ])('%d gives %s', (v, text) => {
    expect(formatSpeed(v)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [Number.POSITIVE_INFINITY, '—'],
    [Number.NaN, '—'],
    [0, '—'],
    [-3, '—'],
    [0.3, '0s'],
    [42, '42s'],
    [59.4, '59s'],
    [59.5, '1m'],
    [61, '1m 1s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [7260, '2h 1m'],
  ])('%d gives %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

describe('formatDate', () => {
  const originalZone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = originalZone;
  });

  const local = (ms: number) =>
    new Intl.DateTimeFormat('ro-RO', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(
      new Date(ms),
    );

  it.each([null, undefined, '', '   ', 0, -1, Number.NaN, Number.POSITIVE_INFINITY, {}, true, 1e20])(
    '%j gives a dash',
    (value) => {
      expect(formatDate(value)).toBe('—');
    },
  );

  it('reads seconds, milliseconds and number texts as one instant', () => {
    const expected = local(1_700_000_000_000);
    expect(formatDate(1_700_000_000)).toBe(expected);
    expect(formatDate(1_700_000_000_000)).toBe(expected);
    expect(formatDate(' 1700000000 ')).toBe(expected);
  });

  it('answers a text that is no date unchanged, trimmed', () => {
    expect(formatDate(' ieri ')).toBe('ieri');
    expect(formatDate('2026-13-01 10:00:00')).toBe('2026-13-01 10:00:00');
    // only the first blank stands for the "T", and one beside a "T" stays a blank
    for (const text of ['2026-03-01  10:00', '2026-03-01 10:00 Z', '2026-03-01T10:00 Z', '2026-03-0110:00', '2026 03 01']) {
      expect(formatDate(text)).toBe(text);
    }
  });

  // The database writes UTC without a zone, so its timestamps must not shift with the local zone.
  it.each([
    ['UTC', '2026-03-01 10:00:00', '1 mar., 10:00'],
    ['Europe/Bucharest', '2026-03-01 10:00:00', '1 mar., 12:00'],
    ['America/New_York', '2026-03-01 10:00:00', '1 mar., 05:00'],
    ['Europe/Bucharest', '2026-03-01T10:00:00Z', '1 mar., 12:00'],
    ['Europe/Bucharest', '2026-03-01T10:00:00+01:00', '1 mar., 11:00'],
    ['America/New_York', '2026-03-01', '28 feb., 19:00'],
    // another date-time with a blank for its "T" is an ISO one, local without a zone
    ['Europe/Bucharest', '2026-03-01 10:00', '1 mar., 10:00'],
    ['America/New_York', '2026-03-01 10:00', '1 mar., 10:00'],
    ['Europe/Bucharest', '2026-03-01 10:00Z', '1 mar., 12:00'],
    ['UTC', '2026-03-01 10:00:00.5', '1 mar., 10:00'],
  ])('in %s, %s shows as %s', (zone, text, shown) => {
    process.env.TZ = zone;
    expect(formatDate(text)).toBe(shown);
  });

  it('reads a date-time with a T and no zone as local time', () => {
    for (const zone of ['Europe/Bucharest', 'America/New_York']) {
      process.env.TZ = zone;
      expect(formatDate('2026-03-01T10:00:00')).toBe('1 mar., 10:00');
    }
  });
});

describe('displayPath', () => {
  it.each([
    ['/Volumes/CARD/DCIM/IMG_0001.JPG', '/Volumes/CARD/DCIM/IMG_0001.JPG'],
    ['/media/card/Ședință/Clip ✓.mov', '/media/card/Ședință/Clip ✓.mov'],
    ['/media/card/A\u0000FF.MOV', '/media/card/A\uFFFD.MOV'],
    ['/media/card/\u0000E9t\u0000E9.MOV', '/media/card/\uFFFDt\uFFFD.MOV'],
    // Only the program's own form is read: a lone NUL or lower-case digits stay as they are.
    ['/a\u0000ff', '/a\u0000ff'],
    ['/a\u0000F', '/a\u0000F'],
  ])('%j reads as %j', (path, shown) => {
    expect(displayPath(path)).toBe(shown);
  });
});
