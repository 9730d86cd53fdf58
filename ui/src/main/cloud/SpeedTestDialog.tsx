import { useEffect, useId, useRef, useState } from 'react';
import { Check, Circle, Gauge, Loader2, X } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { EVENTS } from '../../shared/events';
import { formatBytes, formatSpeed } from '../../shared/format';
import { commands, errorText } from '../../shared/ipc';
import { uiLog } from '../../shared/log';
import { listen, type Unlisten } from '../../shared/shell';
import type { CloudInstance, SpeedTestProgress, SpeedTestResult } from '../../shared/types';
import { ErrorNotice } from '../overlays/ErrorNotice';
import { ModalFrame } from '../../shared/components/ModalFrame';
import { SegmentedControl } from '../../shared/components/SegmentedControl';
import { estimatedTraffic, mbpsLine, phaseMarks, phasePercent, roundHalfUp, shownPhases, SPEED_TEST_SIZES, speedTestAdvice, toMbps } from './speedTest';

export interface SpeedTestDialogProps {
  isOpen: boolean;
  instance: CloudInstance | null;
  onClose: () => void;
}

type View = 'idle' | 'running' | 'done' | 'error';

function Tile({ label, value, line }: { label: string; value: string; line: string }) {
  return (
    <div className="rounded-lg border border-hairline bg-surface px-3 py-2">
      <div className="text-xs text-muted">{label}</div>
      <div className="text-lg font-semibold tabular-nums">{value}</div>
      <div className="text-xs text-muted">{line}</div>
    </div>
  );
}

export function SpeedTestResults({ result }: { result: SpeedTestResult }) {
  const download = result.downloadBytesPerSec;
  return (
    <div className="flex flex-col gap-3">
      <div className="grid grid-cols-2 gap-2">
        <Tile label="Upload — un fișier" value={formatSpeed(result.singleStreamBytesPerSec)} line={mbpsLine(result.singleStreamBytesPerSec)} />
        <Tile label={`Upload — ${result.parallelStreams} fișiere simultan`} value={formatSpeed(result.parallelBytesPerSec)} line={mbpsLine(result.parallelBytesPerSec)} />
        <Tile label="Descărcare" value={download == null ? '—' : formatSpeed(download)} line={download == null ? 'nemăsurat' : mbpsLine(download)} />
        <Tile label="Latență API" value={`${roundHalfUp(result.latencyMs)} ms`} line={`test ${formatBytes(result.testBytes)}`} />
      </div>
      <ul className="m-0 list-disc pl-5 text-sm">
        {speedTestAdvice(result).map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
    </div>
  );
}

// The dialog stays mounted while closed so the chosen size and download setting are kept.
export function SpeedTestDialog({ isOpen, instance, onClose }: SpeedTestDialogProps) {
  const titleId = useId();
  const [sizeMb, setSizeMb] = useState(256);
  const [includeDownload, setIncludeDownload] = useState(true);
  const [view, setView] = useState<View>('idle');
  const [progress, setProgress] = useState<SpeedTestProgress | null>(null);
  const [result, setResult] = useState<SpeedTestResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Every opening and every run takes a new token: a run that was left behind (the dialog closed
  // and opened again) can no longer write into what the dialog now shows.
  const token = useRef(0);
  const viewRef = useRef(view);
  viewRef.current = view;

  useEffect(() => {
    token.current++;
    if (!isOpen) return;
    setView('idle');
    setProgress(null);
    setResult(null);
    setError(null);
  }, [isOpen]);

  async function run() {
    if (!instance) return;
    const mine = ++token.current;
    const live = () => token.current === mine;
    setView('running');
    setProgress(null);
    setResult(null);
    setError(null);
    let unlisten: Unlisten | null = null;
    try {
      unlisten = await listen<SpeedTestProgress>(EVENTS.cloudSpeedTestProgress, (e) => {
        if (live()) setProgress(e.payload);
      });
      const answer = await commands.runCloudSpeedTest({ instanceId: instance.id, sizeMb, includeDownload });
      if (live()) {
        setResult(answer);
        setView('done');
      }
    } catch (e) {
      const text = e instanceof Error ? e.message : errorText(e);
      uiLog.error(`Test viteză Google Drive eșuat: ${text}`);
      if (live()) {
        setError(text);
        setView('error');
      }
    } finally {
      unlisten?.();
    }
  }

  const close = () => {
    if (viewRef.current === 'running') {
      commands.cancelCloudSpeedTest().catch((e) => uiLog.warn(`Anulare test viteză eșuată: ${errorText(e)}`));
    }
    onClose();
  };

  if (!isOpen) return null;
  const phases = shownPhases(includeDownload);
  const marks = phaseMarks(phases, progress);
  const percent = phasePercent(progress);
  const speed = progress?.speedBytesPerSec ?? 0;

  return (
    <ModalFrame titleId={titleId} className="max-w-lg" raised onEscape={close}>
      <header className="flex items-center gap-2 border-b border-hairline px-5 py-4">
        <Gauge size={18} className="text-copy" aria-hidden="true" />
        <h2 id={titleId} className="m-0 min-w-0 flex-1 truncate text-[15px] font-semibold">
          Test viteză Google Drive
          {instance && <span className="font-normal text-muted"> · {instance.name}</span>}
        </h2>
        <button type="button" aria-label="Închide testul de viteză" className="rounded-md p-1 text-muted hover:bg-surface" onClick={close}>
          <X size={16} />
        </button>
      </header>
      <div className="flex min-h-0 flex-col gap-4 overflow-y-auto px-5 py-4 text-sm">
        {view === 'idle' && (
          <>
            <p className="m-0 text-muted">
              Încarcă date de test direct din memorie (fără disc), pe același drum ca transferurile reale, apoi le șterge. Rezultatul e plafonul la care Quorvel
              poate urca pe conexiunea ta.
            </p>
            <div className="flex flex-col gap-2">
              <h3 className="m-0 text-xs font-semibold uppercase text-muted">Mărime test</h3>
              <SegmentedControl
                label="Mărime test"
                look="cards"
                value={sizeMb}
                onChange={setSizeMb}
                segments={SPEED_TEST_SIZES.map((s) => ({ id: s.sizeMb, label: s.label, detail: s.hint }))}
              />
            </div>
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={includeDownload} onChange={(e) => setIncludeDownload(e.target.checked)} />
              Măsoară și viteza de descărcare
            </label>
            <p className="m-0 text-xs text-muted">
              {`Trafic estimat: ~${estimatedTraffic(sizeMb, includeDownload)}. Pentru o măsurătoare corectă, oprește alte transferuri în timpul testului.`}
            </p>
          </>
        )}
        {view === 'running' && (
          <div aria-live="polite" className="flex flex-col gap-3">
            <div className="flex items-baseline gap-3">
              <span className="text-3xl font-semibold tabular-nums">{formatSpeed(speed)}</span>
              <span className="text-muted tabular-nums">{roundHalfUp(toMbps(speed))} Mbps</span>
            </div>
            {percent !== null && (
              <div role="progressbar" aria-label="Progres fază curentă" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} className="h-2 overflow-hidden rounded-full bg-surface">
                <div className="h-full bg-copy transition-[width]" style={{ width: `${percent}%` }} />
              </div>
            )}
            <ol className="m-0 flex list-none flex-col gap-1 p-0">
              {phases.map((p, i) => (
                <li key={p.id} data-mark={marks[i]} className={`flex items-center gap-2 ${marks[i] === 'current' ? 'font-semibold' : marks[i] === 'later' ? 'text-muted' : ''}`}>
                  {marks[i] === 'done' ? (
                    <Check size={14} className="text-success" aria-hidden="true" />
                  ) : marks[i] === 'current' ? (
                    <Loader2 size={14} className="animate-spin text-copy" aria-hidden="true" />
                  ) : (
                    <Circle size={14} aria-hidden="true" />
                  )}
                  {p.label}
                </li>
              ))}
            </ol>
          </div>
        )}
        {view === 'done' && result && <SpeedTestResults result={result} />}
        {view === 'error' && error !== null && <ErrorNotice text={error} />}
      </div>
      <footer className="flex justify-end gap-2 border-t border-hairline px-5 py-3">
        {view === 'running' ? (
          <Button variant="danger" onClick={() => void commands.cancelCloudSpeedTest().catch(() => undefined)}>
            Anulează testul
          </Button>
        ) : (
          <>
            <Button onClick={close}>
              Închide
            </Button>
            <Button variant="primary" disabled={!instance} onClick={() => void run()}>
              <Gauge size={14} aria-hidden="true" />
              {view === 'idle' ? 'Pornește testul' : 'Rulează din nou'}
            </Button>
          </>
        )}
      </footer>
    </ModalFrame>
  );
}
