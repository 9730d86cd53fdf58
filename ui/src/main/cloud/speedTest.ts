// The speed-test dialog's tables and the arithmetic that turns a measurement into text.
import { formatBytes, formatSpeed } from '../../shared/format';
import type { SpeedTestPhase, SpeedTestProgress, SpeedTestResult } from '../../shared/types';

export const SPEED_TEST_SIZES = [
  { sizeMb: 64, label: 'Rapid', hint: '64 MB' },
  { sizeMb: 256, label: 'Standard', hint: '256 MB' },
  { sizeMb: 1024, label: 'Precis', hint: '1 GB' },
] as const;

export const SPEED_TEST_PHASES: readonly { id: SpeedTestPhase; label: string }[] = [
  { id: 'latency', label: 'Latență' },
  { id: 'upload-single', label: 'Upload — un flux' },
  { id: 'upload-parallel', label: 'Upload — fluxuri paralele' },
  { id: 'download', label: 'Descărcare' },
  { id: 'cleanup', label: 'Ștergere fișiere de test' },
];

const MIB = 1_048_576;

// Halves go upward, also for values that are negative zero or land just below a half in binary.
export const roundHalfUp = (v: number) => Math.floor(v + 0.5);

export const toMbps = (bytesPerSec: number) => (bytesPerSec > 0 ? (bytesPerSec * 8) / 1_000_000 : 0);

export const parallelGain = (r: SpeedTestResult) =>
  r.singleStreamBytesPerSec > 0 ? r.parallelBytesPerSec / r.singleStreamBytesPerSec : 0;

export const formatSpeedMbps = (bytesPerSec: number) => `${formatSpeed(bytesPerSec)} (≈ ${roundHalfUp(toMbps(bytesPerSec))} Mbps)`;

export const mbpsLine = (bytesPerSec: number) => `${roundHalfUp(toMbps(bytesPerSec))} Mbps`;

/** Uploads of twice the size, plus one download of it when measured. */
export function estimatedTraffic(sizeMb: number, includeDownload: boolean): string {
  return formatBytes((sizeMb * 2 + (includeDownload ? sizeMb : 0)) * MIB);
}

export function shownPhases(includeDownload: boolean) {
  return includeDownload ? SPEED_TEST_PHASES : SPEED_TEST_PHASES.filter((p) => p.id !== 'download');
}

export type PhaseMark = 'done' | 'current' | 'later';

export function phaseMarks(phases: readonly { id: SpeedTestPhase }[], progress: SpeedTestProgress | null): PhaseMark[] {
  const current = progress ? phases.findIndex((p) => p.id === progress.phase) : -1;
  return phases.map((_, i) => (current < 0 || i > current ? 'later' : i === current ? 'current' : 'done'));
}

/** The current phase's percent, or null when there is no bar to show. */
export function phasePercent(progress: SpeedTestProgress | null): number | null {
  if (!progress || !(progress.bytesTotal > 0)) return null;
  return Math.min(100, roundHalfUp((progress.bytesDone / progress.bytesTotal) * 100));
}

// One decimal with halves upward; scaling first keeps 1.25 from becoming 1.2 through binary noise.
const oneDecimal = (v: number) => (roundHalfUp(Number((v * 10).toPrecision(12))) / 10).toFixed(1);

export function speedTestAdvice(r: SpeedTestResult): string[] {
  const lines = [
    `Un singur fișier mare ar trebui să urce cu ~${formatSpeedMbps(r.singleStreamBytesPerSec)}.`,
    `Un lot cu multe fișiere (${r.parallelStreams} simultan) poate atinge ~${formatSpeedMbps(r.parallelBytesPerSec)}.`,
  ];
  const gain = parallelGain(r);
  if (gain >= 1.3) lines.push(`Uploadul paralel aduce ×${oneDecimal(gain)}: Drive limitează viteza per conexiune, nu legătura ta.`);
  else if (gain > 0) lines.push('Paralelismul nu aduce câștig: un singur flux îți saturează deja conexiunea.');
  if (r.latencyMs > 150)
    lines.push(`Latența e mare (${roundHalfUp(r.latencyMs)} ms): fișierele mici vor merge vizibil sub aceste valori.`);
  lines.push(
    'Orientativ: transferurile reale ar trebui să fie la ~85–95% din valori (citire disc + MD5). Mult sub ~70% înseamnă de obicei o limitare locală (card SD / disc lent), nu rețeaua.',
  );
  return lines;
}
