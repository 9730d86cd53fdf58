// The diagnostics panel's measurements and reports, apart from the view so they can be tested.

export type Severity = 'severe' | 'moderate' | 'micro';

export interface Sample {
  frameDurationMs: number;
  memoryMb: number;
  activity: string;
}

export interface Incident {
  id: string;
  timestamp: Date;
  durationMs: number;
  memoryMb: number;
  activity: string;
  severity: Severity;
}

export const MAX_SAMPLES = 150;
export const MAX_INCIDENTS = 20;
export const MEMORY_BEFORE_READING_MB = 45;
export const FPS_WINDOW_MS = 500;
export const MAX_FPS = 120;
export const IDLE_ACTIVITY = 'Inactiv (Așteptare evenimente)';

export function severityOf(durationMs: number): Severity | null {
  if (durationMs >= 100) return 'severe';
  if (durationMs >= 60) return 'moderate';
  if (durationMs >= 35) return 'micro';
  return null;
}

export function incidentId(nowMs: number, random: () => number = Math.random): string {
  let suffix = '';
  for (let i = 0; i < 4; i++) suffix += Math.floor(random() * 36).toString(36);
  return `freeze-${nowMs}-${suffix}`;
}

/** Appends to the ring in place, dropping the oldest past its size. */
export function pushSample(ring: Sample[], sample: Sample): void {
  ring.push(sample);
  if (ring.length > MAX_SAMPLES) ring.splice(0, ring.length - MAX_SAMPLES);
}

/** The incident list with `incident` in front, newest first, at most 20. */
export function withIncident(list: Incident[], incident: Incident): Incident[] {
  return [incident, ...list].slice(0, MAX_INCIDENTS);
}

/** Frames-per-second counting over windows of at least 500 ms. */
export interface FrameClock {
  last: number;
  windowStart: number;
  frames: number;
}

export function startFrameClock(now: number): FrameClock {
  return { last: now, windowStart: now, frames: 0 };
}

/** One frame at `t`: its duration, and the frames per second when a window closed with it. */
export function frameTick(clock: FrameClock, t: number): { duration: number; fps: number | null } {
  const duration = t - clock.last;
  clock.last = t;
  clock.frames += 1;
  let fps: number | null = null;
  const elapsed = t - clock.windowStart;
  if (elapsed >= FPS_WINDOW_MS) {
    fps = Math.min(MAX_FPS, Math.round((clock.frames * 1000) / elapsed));
    clock.frames = 0;
    clock.windowStart = t;
  }
  return { duration, fps };
}

export interface ActivityInputs {
  volumeLoading: boolean;
  volumeName: string | null;
  fileCount: number;
  cloudDownloading: boolean;
  cloudLoading: boolean;
  instanceName: string | null;
}

export function activityText(a: ActivityInputs): string {
  if (a.volumeLoading) return `Scanare volum media: ${a.volumeName || 'Unitate'} (${a.fileCount} fișiere)`;
  if (a.cloudDownloading) return `Descărcare remote din ${a.instanceName || 'Cloud'}`;
  if (a.cloudLoading) return `Interogare structură directoare ${a.instanceName || 'Cloud'}`;
  return IDLE_ACTIVITY;
}

/** Megabytes with one decimal from a byte count; nothing for a reading that is not positive. */
export function memoryMbOf(residentMemoryBytes: number): number | null {
  if (!(residentMemoryBytes > 0)) return null;
  return Math.round((residentMemoryBytes / 1_048_576) * 10) / 10;
}

export interface TelemetryExport {
  app: string;
  timestamp: string;
  summary: {
    currentFps: number;
    averageFps: number;
    currentMemoryRssMb: number | null;
    peakMemoryRssMb: number;
    worstFrameLatencyMs: number;
    totalMicroFreezesDetected: number;
    currentAppActivity: string;
  };
  incidents: { timestamp: string; severity: Severity; durationMs: number; memoryRssMb: number; activity: string }[];
  graphPointsCount: number;
  graphData: { index: number; frameLatencyMs: number; memoryRssMb: number; correlatedActivity: string }[];
}

export interface TelemetrySnapshot {
  samples: readonly Sample[];
  incidents: readonly Incident[];
  fps: number;
  memoryMb: number | null;
  activity: string;
}

export function buildExport(s: TelemetrySnapshot, now: Date): TelemetryExport {
  const total = s.samples.reduce((sum, x) => sum + x.frameDurationMs, 0);
  const averageFps = s.samples.length > 0 && total > 0 ? Math.round((s.samples.length * 1000) / total) : s.fps;
  const peak = s.samples.length > 0 ? Math.max(...s.samples.map((x) => x.memoryMb)) : (s.memoryMb ?? 0);
  const worst = s.samples.length > 0 ? Math.round(Math.max(...s.samples.map((x) => x.frameDurationMs))) : 0;
  return {
    app: 'Quorvel macOS',
    timestamp: now.toISOString(),
    summary: {
      currentFps: s.fps,
      averageFps,
      currentMemoryRssMb: s.memoryMb,
      peakMemoryRssMb: peak,
      worstFrameLatencyMs: worst,
      totalMicroFreezesDetected: s.incidents.length,
      currentAppActivity: s.activity,
    },
    incidents: s.incidents.map((i) => ({
      timestamp: i.timestamp.toISOString(),
      severity: i.severity,
      durationMs: i.durationMs,
      memoryRssMb: i.memoryMb,
      activity: i.activity,
    })),
    graphPointsCount: s.samples.length,
    graphData: s.samples.map((x, index) => ({
      index,
      frameLatencyMs: Math.round(x.frameDurationMs * 10) / 10,
      memoryRssMb: x.memoryMb,
      correlatedActivity: x.activity,
    })),
  };
}

export function exportJson(record: TelemetryExport): string {
  return JSON.stringify(record, null, 2);
}

export function exportFileName(now: Date): string {
  return `quorvel-telemetry-${now.toISOString().slice(0, 19).replaceAll(':', '-')}.json`;
}

export function buildMarkdown(record: TelemetryExport, localDateTime: string): string {
  const s = record.summary;
  const lines = [
    '# 📊 Raport Diagnostic Telemetrie — Quorvel macOS',
    `- **Data & Ora:** ${localDateTime}`,
    `- **Stare curentă aplicație:** ${s.currentAppActivity}`,
    `- **Performanță FPS:** ${s.averageFps} FPS mediu (${s.currentFps} FPS curent)`,
    `- **Memorie RSS:** ${s.currentMemoryRssMb ?? '—'} MB (Vârf: ${s.peakMemoryRssMb} MB)`,
    `- **Cel mai mare spike de cadru:** ${s.worstFrameLatencyMs} ms`,
    `- **Total micro-freezes detectate:** ${s.totalMicroFreezesDetected}`,
    '',
    `## 🔍 Detalii Evenimente & Cauze Identificate (${record.incidents.length})`,
  ];
  if (record.incidents.length === 0) lines.push('*Niciun blocaj detectat. Execuție la 60+ FPS constant.*');
  record.incidents.forEach((i, n) => {
    lines.push(
      `${n + 1}. **+${i.durationMs}ms** [${i.severity.toUpperCase()}] la ${i.timestamp.slice(11, 19)} — ` +
        `Activitate: *${i.activity}* (Memorie: ${i.memoryRssMb} MB)`,
    );
  });
  lines.push(
    '',
    `## 📈 Date Puncte Grafic (${record.graphPointsCount} eșantioane)`,
    `*Ultimele ${record.graphPointsCount} cadre au fost capturate și analizate.*`,
  );
  return lines.join('\n');
}

/** What the graph shows, said in words for a reader that cannot see it. */
export function graphDescription(fps: number, memoryMb: number | null, incidentCount: number): string {
  const memory = memoryMb === null ? 'memorie necitită încă' : `memorie RSS ${memoryMb} MB`;
  return `Grafic al duratei cadrelor și al memoriei: ${fps} FPS, ${memory}, ${incidentCount} întârzieri detectate`;
}

export const GRAPH_WIDTH = 440;
export const GRAPH_HEIGHT = 100;

/** The subset of a 2-D canvas context the graph draws with. */
export type GraphContext = Pick<
  CanvasRenderingContext2D,
  'clearRect' | 'beginPath' | 'moveTo' | 'lineTo' | 'stroke' | 'fillRect'
> & { strokeStyle: unknown; fillStyle: unknown; lineWidth: number };

export function barColour(durationMs: number): string {
  if (durationMs >= 80) return '#ff453a';
  if (durationMs >= 35) return '#ff9f0a';
  return '#30d158';
}

export function drawGraph(ctx: GraphContext, samples: readonly Sample[]): void {
  const w = GRAPH_WIDTH;
  const h = GRAPH_HEIGHT;
  ctx.clearRect(0, 0, w, h);
  if (samples.length < 2) return;
  const guide = (fps: number, colour: string) => {
    const y = h - (fps / 120) * (h - 30);
    ctx.strokeStyle = colour;
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, y);
    ctx.lineTo(w, y);
    ctx.stroke();
  };
  guide(16.6, 'rgba(50, 215, 75, 0.25)');
  guide(50, 'rgba(255, 159, 10, 0.25)');
  const b = Math.max(2, w / MAX_SAMPLES);
  samples.forEach((s, i) => {
    const height = (Math.min(s.frameDurationMs, 140) / 140) * (h - 25);
    ctx.fillStyle = barColour(s.frameDurationMs);
    ctx.fillRect(i * b, h - height, b - 1, height);
  });
  const memories = samples.map((s) => s.memoryMb);
  const high = Math.max(Math.max(...memories), 120);
  const low = Math.max(0, Math.min(...memories) - 20);
  ctx.strokeStyle = '#64d2ff';
  ctx.lineWidth = 2;
  ctx.beginPath();
  samples.forEach((s, i) => {
    const x = i * b + b / 2;
    const y = h - 10 - ((s.memoryMb - low) / Math.max(high - low, 1)) * (h - 35);
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  });
  ctx.stroke();
}

export function fpsTone(fps: number): 'good' | 'fair' | 'poor' {
  if (fps >= 50) return 'good';
  if (fps >= 30) return 'fair';
  return 'poor';
}

/** HH:MM:SS of the page's local time. */
export function localTimeOfDay(date: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}
