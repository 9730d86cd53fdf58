import { Activity, AlertTriangle, Check, ChevronDown, ChevronUp, Copy, Download, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { copyText } from '../../shared/clipboard';
import { EVENTS } from '../../shared/events';
import { commands, errorText } from '../../shared/ipc';
import { uiLog } from '../../shared/log';
import { listen } from '../../shared/shell';
import { useCloudStore } from '../../shared/stores/cloudStore';
import { useVolumeStore } from '../../shared/stores/volumeStore';
import { subscriptionSet } from '../../shared/subscriptions';
import { exportDataUrl, exportOutcome, type DownloadFinished, type ExportOutcome } from './exportOutcome';
import {
  activityText,
  buildExport,
  buildMarkdown,
  drawGraph,
  exportFileName,
  exportJson,
  fpsTone,
  frameTick,
  GRAPH_HEIGHT,
  GRAPH_WIDTH,
  graphDescription,
  incidentId,
  localTimeOfDay,
  MEMORY_BEFORE_READING_MB,
  memoryMbOf,
  pushSample,
  severityOf,
  startFrameClock,
  withIncident,
  type Incident,
  type Sample,
  type Severity,
} from './telemetry';

export interface TelemetryHudProps {
  isOpen: boolean;
  onClose(): void;
}

const MEMORY_POLL_MS = 1_000;
const COPIED_MS = 2_000;

const TONE_CLASS = { good: 'text-success', fair: 'text-warning', poor: 'text-danger' } as const;
const SEVERITY_CLASS: Record<Severity, string> = {
  severe: 'text-danger bg-danger/10',
  moderate: 'text-warning bg-warning/10',
  micro: 'text-muted bg-surface',
};

function useActivity(): string {
  const volumeLoading = useVolumeStore((s) => s.isLoadingVolumes || s.isLoadingFiles);
  const volumeName = useVolumeStore((s) => s.selectedVolume?.name ?? null);
  const fileCount = useVolumeStore((s) => s.mediaFiles.length);
  const cloudDownloading = useCloudStore((s) => s.isDownloading);
  const cloudLoading = useCloudStore((s) => s.isLoadingEntries || s.isLoadingInstances);
  const instanceName = useCloudStore((s) => s.selectedInstance?.name ?? null);
  return activityText({ volumeLoading, volumeName, fileCount, cloudDownloading, cloudLoading, instanceName });
}

export function TelemetryHud({ isOpen, onClose }: TelemetryHudProps) {
  const [minimised, setMinimised] = useState(false);
  const [incidents, setIncidents] = useState<Incident[]>([]);
  const [fps, setFps] = useState(60);
  const [memoryMb, setMemoryMb] = useState<number | null>(null);
  const [copied, setCopied] = useState(false);
  // Samples live outside the page state: a frame must not redraw the page.
  const samples = useRef<Sample[]>([]);
  const canvas = useRef<HTMLCanvasElement>(null);
  const activity = useActivity();
  const exportedName = useRef<string | null>(null);
  const [outcome, setOutcome] = useState<ExportOutcome | null>(null);

  useEffect(() => {
    if (!isOpen) return;
    const subscriptions = subscriptionSet();
    listen<DownloadFinished>(EVENTS.downloadFinished, (e) => {
      const said = exportOutcome(e.payload, exportedName.current);
      if (!said) return;
      if (said.failed) uiLog.error(`Export telemetrie: ${said.text}`);
      else uiLog.info(`Export telemetrie: ${said.text}`);
      setOutcome(said);
    }).then(subscriptions.keep, (error) => uiLog.error(`telemetry export events failed: ${errorText(error)}`));
    return subscriptions.close;
  }, [isOpen]);

  useEffect(() => {
    if (!isOpen) return;
    let live = true;
    const read = () => {
      commands
        .getProcessMetrics()
        .then((m) => {
          const mb = memoryMbOf(m.residentMemoryBytes);
          if (live && mb !== null) setMemoryMb(mb);
        })
        .catch(() => undefined);
    };
    read();
    const timer = setInterval(read, MEMORY_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [isOpen]);

  useEffect(() => {
    if (!isOpen) return;
    const clock = startFrameClock(performance.now());
    let pending = 0;
    const frame = (t: number) => {
      const { duration, fps: measured } = frameTick(clock, t);
      if (measured !== null) setFps(measured);
      const memory = memoryMb ?? MEMORY_BEFORE_READING_MB;
      pushSample(samples.current, { frameDurationMs: duration, memoryMb: memory, activity });
      const severity = severityOf(duration);
      if (severity) {
        const now = Date.now();
        const incident: Incident = {
          id: incidentId(now),
          timestamp: new Date(now),
          durationMs: Math.round(duration),
          memoryMb: memory,
          activity,
          severity,
        };
        setIncidents((list) => withIncident(list, incident));
      }
      const ctx = canvas.current?.getContext('2d');
      if (ctx) drawGraph(ctx, samples.current);
      pending = requestAnimationFrame(frame);
    };
    pending = requestAnimationFrame(frame);
    return () => cancelAnimationFrame(pending);
  }, [isOpen, memoryMb, activity]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  if (!isOpen) return null;

  const snapshot = () => ({ samples: samples.current, incidents, fps, memoryMb, activity });
  const copySummary = () => {
    const record = buildExport(snapshot(), new Date());
    void copyText(buildMarkdown(record, new Date().toLocaleString())).then((ok) => ok && setCopied(true));
  };
  const exportData = () => {
    const now = new Date();
    const link = document.createElement('a');
    link.href = exportDataUrl(exportJson(buildExport(snapshot(), now)));
    link.download = exportFileName(now);
    exportedName.current = link.download;
    setOutcome(null);
    link.click();
  };

  const copyLabel = copied ? (
    <>
      <Check className="size-3.5" aria-hidden="true" /> Copiat!
    </>
  ) : null;
  const headerButton = 'inline-flex items-center gap-1 rounded-md px-2 py-1 text-[12px] hover:bg-surface';

  return (
    <section
      role="region"
      aria-label="Panou Telemetrie Performanță"
      data-view="telemetry-hud"
      className={`fixed right-4 bottom-4 z-40 flex flex-col gap-3 rounded-xl border border-hairline bg-dialog p-3 text-fg shadow-2xl ${
        minimised ? 'w-[320px]' : 'w-[480px]'
      }`}
    >
      {/* The title keeps its whole text: the buttons move under it when the panel is too narrow. */}
      <header className="flex flex-wrap items-center justify-end gap-x-2 gap-y-1">
        <div className="flex min-w-[16rem] flex-1 items-center gap-2">
          <Activity className="size-4 shrink-0 text-success" aria-hidden="true" />
          <h2 className="m-0 min-w-0 text-[13px] font-semibold">Telemetrie Performanță & Memorie</h2>
          <span className="rounded bg-danger/15 px-1.5 text-[10px] font-bold text-danger">LIVE</span>
        </div>
        <div className="flex items-center gap-1">
          <button type="button" className={headerButton} title="Copiază sumarul de diagnoză și bottleneck-uri în format Markdown" onClick={copySummary}>
            {copyLabel ?? (
              <>
                <Copy className="size-3.5" aria-hidden="true" /> Copiază
              </>
            )}
          </button>
          <button type="button" className={headerButton} title="Descarcă întregul set de date din grafic (JSON)" onClick={exportData}>
            <Download className="size-3.5" aria-hidden="true" /> Exportă
          </button>
          <button
            type="button"
            className={headerButton}
            title={minimised ? 'Extinde panoul' : 'Minimizează'}
            aria-label={minimised ? 'Extinde panoul' : 'Minimizează'}
            onClick={() => setMinimised((m) => !m)}
          >
            {minimised ? <ChevronUp className="size-3.5" aria-hidden="true" /> : <ChevronDown className="size-3.5" aria-hidden="true" />}
          </button>
          <button type="button" className={headerButton} title="Închide telemetria" aria-label="Închide telemetria" onClick={onClose}>
            <X className="size-3.5" aria-hidden="true" />
          </button>
        </div>
      </header>

      {/* Always there, so that what comes into it is announced; empty, it takes no room. */}
      <p role="status" className={`break-all text-[12px] empty:-mt-3 ${outcome?.failed ? 'text-danger' : 'text-muted'}`}>
        {outcome?.text}
      </p>

      <div className="grid grid-cols-3 gap-2">
        <Figure label="Frame Rate" value={`${fps} FPS`} className={TONE_CLASS[fpsTone(fps)]} />
        <Figure label="Memorie RSS" value={memoryMb === null ? '—' : `${memoryMb} MB`} />
        <Figure
          label="Micro-Freezes"
          value={`${incidents.length} detectate`}
          className={incidents.length > 0 ? 'text-warning' : 'text-success'}
        />
      </div>

      {!minimised && (
        <>
          <p className="truncate text-[12px]" title={activity}>
            <span className="text-muted">Activitate proces:</span> {activity}
          </p>
          <div className="flex flex-col gap-1">
            <div className="flex justify-end text-[11px] text-muted">
              <span className="inline-flex items-center gap-1">
                <span className="size-2 rounded-full bg-[#64d2ff]" aria-hidden="true" /> Linie Memorie (RSS)
              </span>
            </div>
            <canvas
              ref={canvas}
              role="img"
              aria-label={graphDescription(fps, memoryMb, incidents.length)}
              width={GRAPH_WIDTH}
              height={GRAPH_HEIGHT}
              className="h-[100px] w-full rounded-md bg-surface"
            />
          </div>
          <div className="flex items-center justify-between">
            <h3 className="text-[12px] font-semibold">Jurnal Întârzieri Detectate ({incidents.length})</h3>
            {incidents.length > 0 && (
              <button type="button" className={headerButton} onClick={() => setIncidents([])}>
                Resetează
              </button>
            )}
          </div>
          {incidents.length === 0 ? (
            <p className="text-[12px] text-muted">Niciun micro-freeze detectat. Rulare la 60+ FPS fluid.</p>
          ) : (
            // a Tab stop, so that a log longer than its box scrolls from the keyboard
            <ul tabIndex={0} aria-label="Jurnal Întârzieri Detectate" className="flex max-h-32 flex-col gap-1 overflow-y-auto">
              {incidents.map((i) => (
                <li key={i.id} data-severity={i.severity} className={`flex items-center gap-2 rounded-md px-2 py-1 text-[12px] ${SEVERITY_CLASS[i.severity]}`}>
                  <AlertTriangle className="size-3.5 shrink-0" aria-hidden="true" />
                  <span className="font-semibold tabular-nums">+{i.durationMs}ms</span>
                  <span className="min-w-0 flex-1 truncate">{i.activity}</span>
                  <span className="tabular-nums">{i.memoryMb} MB</span>
                  <span className="tabular-nums text-muted">{localTimeOfDay(i.timestamp)}</span>
                </li>
              ))}
            </ul>
          )}
          <footer className="flex items-center gap-2 border-t border-hairline pt-2 text-[12px]">
            <span className="flex-1 text-muted">Diagnoză activă ({samples.current.length} puncte grafic)</span>
            <button type="button" className={headerButton} title="Copiază sumarul complet în format Markdown" onClick={copySummary}>
              {copyLabel ?? (
                <>
                  <Copy className="size-3.5" aria-hidden="true" /> Copiază Diagnoză
                </>
              )}
            </button>
            <button type="button" className={headerButton} title="Descarcă datele brute ale graficului (JSON)" onClick={exportData}>
              <Download className="size-3.5" aria-hidden="true" /> Exportă JSON
            </button>
          </footer>
        </>
      )}
    </section>
  );
}

function Figure({ label, value, className = '' }: { label: string; value: string; className?: string }) {
  return (
    <div className="flex flex-col rounded-lg bg-surface px-2 py-1.5">
      <span className="text-[11px] text-muted">{label}</span>
      <span className={`text-[14px] font-semibold tabular-nums ${className}`}>{value}</span>
    </div>
  );
}
