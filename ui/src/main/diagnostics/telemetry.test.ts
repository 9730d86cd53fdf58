import { describe, expect, it } from 'vitest';
import {
  activityText,
  buildExport,
  buildMarkdown,
  drawGraph,
  exportFileName,
  frameTick,
  graphDescription,
  incidentId,
  memoryMbOf,
  pushSample,
  severityOf,
  startFrameClock,
  withIncident,
  type GraphContext,
  type Incident,
  type Sample,
} from './telemetry';

describe('telemetry rules', () => {
  it.each([
    [34.9, null], [35, 'micro'], [59.9, 'micro'], [60, 'moderate'], [99.9, 'moderate'], [100, 'severe'], [400, 'severe'],
  ])('a frame of %s ms is %s', (ms, severity) => {
    expect(severityOf(ms)).toBe(severity);
  });

  it('counts frames per second over windows of 500 ms, never above 120', () => {
    const clock = startFrameClock(0);
    expect(frameTick(clock, 16).fps).toBeNull();
    expect(frameTick(clock, 499).fps).toBeNull();
    expect(frameTick(clock, 500)).toEqual({ duration: 1, fps: 6 });
    for (let t = 501; t < 1000; t++) frameTick(clock, t);
    expect(frameTick(clock, 1000).fps).toBe(120);
  });

  it('keeps 150 samples and the newest 20 incidents', () => {
    const ring: Sample[] = [];
    for (let i = 0; i < 160; i++) pushSample(ring, { frameDurationMs: i, memoryMb: 45, activity: '' });
    expect(ring).toHaveLength(150);
    expect(ring[0].frameDurationMs).toBe(10);
    let list: Incident[] = [];
    for (let i = 0; i < 21; i++)
      list = withIncident(list, { id: String(i), timestamp: new Date(0), durationMs: 40, memoryMb: 1, activity: '', severity: 'micro' });
    expect(list).toHaveLength(20);
    expect(list[0].id).toBe('20');
    expect(list.at(-1)!.id).toBe('1');
  });

  it('names the incident after the time with four base-36 characters', () => {
    expect(incidentId(1700000000000, () => 0.999)).toBe('freeze-1700000000000-zzzz');
    expect(incidentId(5)).toMatch(/^freeze-5-[0-9a-z]{4}$/);
  });

  it.each([
    [{ volumeLoading: true, volumeName: 'EOS_DIGITAL', fileCount: 12 }, 'Scanare volum media: EOS_DIGITAL (12 fișiere)'],
    [{ volumeLoading: true, volumeName: null, fileCount: 0, cloudDownloading: true }, 'Scanare volum media: Unitate (0 fișiere)'],
    [{ cloudDownloading: true, cloudLoading: true, instanceName: 'Studio' }, 'Descărcare remote din Studio'],
    [{ cloudLoading: true }, 'Interogare structură directoare Cloud'],
    [{}, 'Inactiv (Așteptare evenimente)'],
  ])('activity %#', (inputs, text) => {
    const all = { volumeLoading: false, volumeName: null, fileCount: 0, cloudDownloading: false, cloudLoading: false, instanceName: null };
    expect(activityText({ ...all, ...inputs })).toBe(text);
  });

  it('reads memory in MB with one decimal and ignores a zero reading', () => {
    expect(memoryMbOf(0)).toBeNull();
    expect(memoryMbOf(1_048_576 * 82.46)).toBe(82.5);
  });
});

const incident: Incident = {
  id: 'freeze-1', timestamp: new Date('2026-12-16T08:09:10.500Z'), durationMs: 120, memoryMb: 90.5,
  activity: 'Inactiv (Așteptare evenimente)', severity: 'severe',
};
const samples: Sample[] = [
  { frameDurationMs: 16.66, memoryMb: 80, activity: 'a' },
  { frameDurationMs: 120.04, memoryMb: 90.5, activity: 'b' },
];

describe('telemetry export', () => {
  it('builds the record with its keys in order and its summary figures', () => {
    const record = buildExport({ samples, incidents: [incident], fps: 58, memoryMb: 90.5, activity: 'b' }, new Date('2026-12-16T10:00:00.000Z'));
    expect(Object.keys(record)).toEqual(['app', 'timestamp', 'summary', 'incidents', 'graphPointsCount', 'graphData']);
    expect(Object.keys(record.summary)).toEqual([
      'currentFps', 'averageFps', 'currentMemoryRssMb', 'peakMemoryRssMb', 'worstFrameLatencyMs',
      'totalMicroFreezesDetected', 'currentAppActivity',
    ]);
    expect(record.summary).toEqual({
      currentFps: 58, averageFps: 15, currentMemoryRssMb: 90.5, peakMemoryRssMb: 90.5, worstFrameLatencyMs: 120,
      totalMicroFreezesDetected: 1, currentAppActivity: 'b',
    });
    expect(record.incidents[0]).toEqual({
      timestamp: '2026-12-16T08:09:10.500Z', severity: 'severe', durationMs: 120, memoryRssMb: 90.5, activity: 'Inactiv (Așteptare evenimente)',
    });
    expect(record.graphData[1]).toEqual({ index: 1, frameLatencyMs: 120, memoryRssMb: 90.5, correlatedActivity: 'b' });
    expect(record.graphData[0].frameLatencyMs).toBe(16.7);
  });

  it('falls back without samples or a reading', () => {
    const record = buildExport({ samples: [], incidents: [], fps: 60, memoryMb: null, activity: 'x' }, new Date(0));
    expect(record.summary).toMatchObject({ averageFps: 60, currentMemoryRssMb: null, peakMemoryRssMb: 0, worstFrameLatencyMs: 0 });
    const md = buildMarkdown(record, '16.12.2026, 10:00:00').split('\n');
    expect(md[4]).toBe('- **Memorie RSS:** — MB (Vârf: 0 MB)');
    expect(md[9]).toBe('*Niciun blocaj detectat. Execuție la 60+ FPS constant.*');
  });

  it('writes the Markdown summary line by line', () => {
    const record = buildExport({ samples, incidents: [incident], fps: 58, memoryMb: 90.5, activity: 'b' }, new Date(0));
    expect(buildMarkdown(record, '16.12.2026, 10:09:10')).toBe(
      [
        '# 📊 Raport Diagnostic Telemetrie — Quorvel macOS',
        '- **Data & Ora:** 16.12.2026, 10:09:10',
        '- **Stare curentă aplicație:** b',
        '- **Performanță FPS:** 15 FPS mediu (58 FPS curent)',
        '- **Memorie RSS:** 90.5 MB (Vârf: 90.5 MB)',
        '- **Cel mai mare spike de cadru:** 120 ms',
        '- **Total micro-freezes detectate:** 1',
        '',
        '## 🔍 Detalii Evenimente & Cauze Identificate (1)',
        '1. **+120ms** [SEVERE] la 08:09:10 — Activitate: *Inactiv (Așteptare evenimente)* (Memorie: 90.5 MB)',
        '',
        '## 📈 Date Puncte Grafic (2 eșantioane)',
        '*Ultimele 2 cadre au fost capturate și analizate.*',
      ].join('\n'),
    );
  });

  it('names the file after the UTC time without colons', () => {
    expect(exportFileName(new Date('2026-12-16T10:20:30.456Z'))).toBe('quorvel-telemetry-2026-12-16T10-20-30.json');
  });
});

describe('drawGraph', () => {
  function recorder() {
    const calls: string[] = [];
    const ctx = {
      strokeStyle: '', fillStyle: '', lineWidth: 0,
      clearRect: () => calls.push('clear'),
      beginPath: () => calls.push('begin'),
      moveTo: () => calls.push('move'),
      lineTo: () => calls.push('line'),
      stroke: () => calls.push('stroke'),
      fillRect(x: number, y: number, w: number, h: number) {
        calls.push(`bar ${x} ${y.toFixed(2)} ${w} ${h.toFixed(2)} ${String(this.fillStyle)}`);
      },
    };
    return { ctx: ctx as unknown as GraphContext, calls };
  }

  it('only clears with fewer than two samples', () => {
    const { ctx, calls } = recorder();
    drawGraph(ctx, samples.slice(0, 1));
    expect(calls).toEqual(['clear']);
  });

  it('draws one coloured bar a sample, capped at 140 ms', () => {
    const { ctx, calls } = recorder();
    drawGraph(ctx, [...samples, { frameDurationMs: 500, memoryMb: 70, activity: '' }, { frameDurationMs: 40, memoryMb: 70, activity: '' }]);
    const bars = calls.filter((c) => c.startsWith('bar'));
    const b = 440 / 150;
    expect(bars).toEqual([
      `bar 0 ${(100 - (16.66 / 140) * 75).toFixed(2)} ${b - 1} ${((16.66 / 140) * 75).toFixed(2)} #30d158`,
      `bar ${b} ${(100 - (120.04 / 140) * 75).toFixed(2)} ${b - 1} ${((120.04 / 140) * 75).toFixed(2)} #ff453a`,
      `bar ${2 * b} 25.00 ${b - 1} 75.00 #ff453a`,
      `bar ${3 * b} ${(100 - (40 / 140) * 75).toFixed(2)} ${b - 1} ${((40 / 140) * 75).toFixed(2)} #ff9f0a`,
    ]);
  });

  it('says in words what the graph shows, before and after the first memory reading', () => {
    expect(graphDescription(60, null, 0)).toBe('Grafic al duratei cadrelor și al memoriei: 60 FPS, memorie necitită încă, 0 întârzieri detectate');
    expect(graphDescription(58, 212.4, 3)).toBe('Grafic al duratei cadrelor și al memoriei: 58 FPS, memorie RSS 212.4 MB, 3 întârzieri detectate');
  });
});
