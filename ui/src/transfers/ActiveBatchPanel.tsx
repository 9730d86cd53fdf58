import { memo, useCallback } from 'react';
import { HardDrive } from 'lucide-react';
import { Button } from '../shared/components/Button';
import { formatBytes, formatDuration, formatSpeed } from '../shared/format';
import type { TransferBatch, TransferJob, TransferProgress } from '../shared/types';
import { batchFigures } from './figures';
import { JOB_ROW_HEIGHT, JobRow } from './JobRow';
import { VirtualList } from './VirtualList';

// What the stage line says from the moment the program has heard the cancel until the batch ends:
// the words its stopped files end with.
const CANCEL_HEARD = 'Anulat de utilizator';

export interface ActiveBatchPanelProps {
  batch: TransferBatch;
  progress: TransferProgress | null;
  /** Whether the record's batch moved bytes lately: its speed is true only then. */
  moving: boolean;
  /** Whether the program has heard this batch's cancel: it stops, with nothing more to pause or cancel. */
  cancelHeard: boolean;
  jobs: TransferJob[];
  onCancel(id: string): void;
  onTogglePause(batch: TransferBatch): void;
  onToggleJobPause(batchId: string, jobId: string, paused: boolean): void;
  onOpenInfo(job: TransferJob): void;
  onNavigateCloud(job: TransferJob): void;
}

function Figure({ label, value, field }: { label: string; value: string; field: string }) {
  return (
    <div className="flex min-w-0 flex-1 flex-col rounded-lg border border-hairline bg-raised px-3 py-1">
      <span className="text-[11px] text-muted">{label}</span>
      <span className="font-semibold tabular-nums" data-field={field}>
        {value}
      </span>
    </div>
  );
}

interface JobListProps {
  jobs: TransferJob[];
  onOpenInfo(job: TransferJob): void;
  onNavigateCloud(job: TransferJob): void;
  onTogglePause?(job: TransferJob, paused: boolean): void;
}

// Its own component, so that a progress record, which arrives for every file, re-renders the
// figures and not the list.
const JobList = memo(function JobList({ jobs, onOpenInfo, onNavigateCloud, onTogglePause }: JobListProps) {
  return (
    <VirtualList
      label="Fișiere în transfer"
      count={jobs.length}
      rowHeight={JOB_ROW_HEIGHT}
      renderRow={(i) => (
        <JobRow job={jobs[i]} onOpenInfo={onOpenInfo} onNavigateCloud={onNavigateCloud} onTogglePause={onTogglePause} />
      )}
    />
  );
});

export function ActiveBatchPanel(props: ActiveBatchPanelProps) {
  const { batch, progress, moving, cancelHeard, jobs, onCancel, onTogglePause, onToggleJobPause, onOpenInfo, onNavigateCloud } = props;
  const figures = batchFigures(batch, progress, jobs, moving && !cancelHeard);
  const p = figures.progress;
  const paused = batch.status === 'PAUSED';
  const toggleJob = useCallback(
    (job: TransferJob, wanted: boolean) => onToggleJobPause(batch.id, job.id, wanted),
    [batch.id, onToggleJobPause],
  );
  const togglePause = paused || cancelHeard ? undefined : toggleJob;

  return (
    // Compact enough that the smallest window still lists files: the buttons stand beside the name.
    <section className="flex min-h-0 flex-1 flex-col gap-1.5 pt-2" data-view="active-batch">
      <div className="flex flex-wrap items-start justify-between gap-x-3 gap-y-2 px-4">
        <div className="flex min-w-[14rem] flex-1 flex-col gap-1">
          <div className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1">
            <h2 className="m-0 min-w-0 text-[15px] font-semibold [overflow-wrap:anywhere]">{batch.name}</h2>
            {batch.sourceVolume ? (
              <span className="inline-flex shrink-0 items-center gap-1 rounded-full bg-raised px-2 py-0.5 text-[11px] text-muted">
                <HardDrive size={12} aria-hidden="true" />
                {batch.sourceVolume}
              </span>
            ) : null}
          </div>
          <div className="flex min-w-0 items-center gap-1.5 text-[12px] text-muted" data-field="stage">
            <span className="shrink-0">{cancelHeard ? CANCEL_HEARD : p ? p.stage : 'Inițializare transfer…'}</span>
            {p?.activeFileName && !cancelHeard ? (
              <>
                <span aria-hidden="true">•</span>
                <span className="truncate font-mono">{p.activeFileName}</span>
              </>
            ) : null}
          </div>
        </div>
        <div className="flex shrink-0 gap-2" data-field="batch-actions">
          <Button
            aria-label={paused ? 'Reia transferul' : 'Pune transferul pe pauză'}
            disabled={cancelHeard}
            onClick={() => onTogglePause(batch)}
          >
            {paused ? 'Reia' : 'Pauză'}
          </Button>
          <Button variant="danger" disabled={cancelHeard} onClick={() => onCancel(batch.id)}>
            Anulează transferul
          </Button>
        </div>
      </div>

      <div className="flex flex-col gap-1.5 px-4">
        <div className="flex justify-between text-[12px] tabular-nums">
          <span data-field="bytes">
            {formatBytes(figures.doneBytes)} din {formatBytes(figures.totalBytes)}
          </span>
          <span data-field="percent">{figures.percent}%</span>
        </div>
        <div
          role="progressbar"
          aria-label={`Progres ${batch.name}`}
          aria-valuenow={figures.percent}
          aria-valuemin={0}
          aria-valuemax={100}
          className="h-2 overflow-hidden rounded-full bg-raised"
        >
          <div className="h-full rounded-full bg-copy transition-[width]" style={{ width: `${figures.percent}%` }} />
        </div>
      </div>

      <div className="flex gap-2 px-4">
        {/* No speed is known before the batch's first bytes (an upload's first piece is still being
            read from the card): that is not a speed of nothing. */}
        <Figure label="Viteză de transfer" field="speed" value={figures.stalled || !(figures.speed > 0) ? '—' : formatSpeed(figures.speed)} />
        <Figure label="Timp rămas estimat" field="estimate" value={formatDuration(figures.estimate)} />
        <Figure label="Fișiere procesate" field="files-done" value={`${figures.filesDone} din ${batch.totalFiles}`} />
      </div>

      <h3 className="m-0 px-4 text-[13px] font-semibold">Fișiere în transfer ({jobs.length})</h3>
      {jobs.length === 0 ? (
        <p className="m-0 px-4 text-muted">Se încarcă lista de fișiere…</p>
      ) : (
        <JobList jobs={jobs} onOpenInfo={onOpenInfo} onNavigateCloud={onNavigateCloud} onTogglePause={togglePause} />
      )}
    </section>
  );
}
