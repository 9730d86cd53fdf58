// Formatters of sizes, speeds, durations and record dates, shared by every view.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'] as const;

export function formatBytes(n: number): string {
  if (!(n > 0)) return '0 B';
  // Counting powers instead of taking a logarithm keeps exact powers of 1024 in the higher unit.
  let i = 0;
  while (i < UNITS.length - 1 && n >= 1024 ** (i + 1)) i++;
  const v = n / 1024 ** i;
  const decimals = v >= 10 || i === 0 ? 1 : 2;
  return `${v.toFixed(decimals)} ${UNITS[i]}`;
}

export function formatSpeed(v: number): string {
  if (!(v > 0)) return '0 B/s';
  return `${formatBytes(v)}/s`;
}

/** Remaining time in seconds as "42s", "1m 1s", "1m" or "2h 1m"; "—" when unknown. */
export function formatDuration(s: number): string {
  if (!Number.isFinite(s) || s <= 0) return '—';
  const t = Math.floor(s + 0.5);
  if (t < 60) return `${t}s`;
  const m = Math.floor(t / 60);
  const r = t % 60;
  if (m < 60) return r === 0 ? `${m}m` : `${m}m ${r}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

const DASH = '—';
// Numbers below this are seconds since the epoch, the others milliseconds.
const SECONDS_LIMIT = 100_000_000_000;
const NUMBER_TEXT = /^\d+(?:\.\d+)?$/;
// The database's own timestamps: UTC without a zone designator.
const DATABASE_TIME = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/;
const ISO_DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?(Z|[+-]\d{2}(?::?\d{2})?)?)?$/i;

const DATE_OPTIONS: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };

function epochToMs(n: number): number | null {
  if (!Number.isFinite(n) || n <= 0) return null;
  return n < SECONDS_LIMIT ? n * 1000 : n;
}

// Out-of-range fields would silently roll over into the next month or day.
function inRange(month: number, day: number, hour: number, minute: number, second: number): boolean {
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 24 && minute <= 59 && second <= 60;
}

function parseIso(text: string): number | null {
  const db = DATABASE_TIME.exec(text);
  if (db) {
    const [, y, mo, d, h, mi, s] = db.map(Number);
    return inRange(mo, d, h, mi, s) ? Date.UTC(y, mo - 1, d, h, mi, s) : null;
  }
  // Without a "T", the first blank (when there is one) parts the date from the time.
  const m = ISO_DATE_TIME.exec(text.includes('T') ? text : text.replace(' ', 'T'));
  if (!m) return null;
  const [, y, mo, d, h, mi, s, frac, zone] = m;
  const year = Number(y);
  const month = Number(mo) - 1;
  const day = Number(d);
  if (!inRange(month + 1, day, Number(h ?? 0), Number(mi ?? 0), Number(s ?? 0))) return null;
  if (h === undefined) return Date.UTC(year, month, day);
  const ms = frac ? Math.floor(Number(`0.${frac}`) * 1000) : 0;
  const fields = [year, month, day, Number(h), Number(mi), s ? Number(s) : 0, ms] as const;
  if (zone === undefined) return new Date(...fields).getTime();
  const utc = Date.UTC(...fields);
  if (zone.toUpperCase() === 'Z') return utc;
  const sign = zone.startsWith('-') ? -1 : 1;
  const digits = zone.slice(1).replace(':', '');
  const offset = Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2) || '0');
  return utc - sign * offset * 60_000;
}

/** A record's date and time in local time for the Romanian locale, without year and seconds. */
export function formatDate(value: unknown): string {
  let ms: number | null;
  if (value === null || value === undefined) return DASH;
  if (typeof value === 'number') {
    ms = epochToMs(value);
  } else if (typeof value === 'string') {
    const text = value.trim();
    if (text === '') return DASH;
    if (NUMBER_TEXT.test(text) && Number(text) > 0) {
      ms = epochToMs(Number(text));
    } else {
      ms = parseIso(text);
      if (ms === null) return text;
    }
  } else {
    return DASH;
  }
  if (ms === null || !Number.isFinite(ms)) return DASH;
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return DASH;
  // Made at each call so that a change of the system's zone shows at once.
  return new Intl.DateTimeFormat('ro-RO', DATE_OPTIONS).format(date);
}

/**
 * A local path as the program gives it, for reading. A byte of a name that is not UTF-8 comes as
 * a NUL and two hex digits, so that the path sent back names the same file; it reads as U+FFFD.
 */
export function displayPath(path: string): string {
  return path.replace(/\u0000[0-9A-F]{2}/g, '\uFFFD');
}
