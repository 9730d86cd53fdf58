import { RotateCcw } from 'lucide-react';
import { Button } from '../shared/components/Button';
import { formatBytes, formatDate } from '../shared/format';
import type { TransferBatch, TransferJob } from '../shared/types';
import { JOB_ROW_HEIGHT, JobRow } from './JobRow';
import { canRetry } from './retry';
import { BatchStatusBadge } from './StatusBadges';
import { VirtualList } from './VirtualList';

export interface HistoryPanelProps {
  batches: TransferBatch[];
  selectedBatchId: string | null;
  selectedJobs: TransferJob[];
  onSelectBatch(id: string): void;
  onRetry(batch: TransferBatch): void;
  onOpenInfo(job: TransferJob): void;
  onNavigateCloud(job: TransferJob): void;
}

/** The highlighted batch: the selected one, or the first when none (or an unlisted one) is selected. */
export function highlightedBatch(batches: TransferBatch[], selectedBatchId: string | null): TransferBatch | null {
  return batches.find((b) => b.id === selectedBatchId) ?? batches[0] ?? null;
}

const whenText = (batch: TransferBatch) => (batch.completedAt ? formatDate(batch.completedAt) : 'Înregistrat');

export function HistoryPanel(props: HistoryPanelProps) {
  const { batches, selectedBatchId, selectedJobs, onSelectBatch, onRetry, onOpenInfo, onNavigateCloud } = props;
  const current = highlightedBatch(batches, selectedBatchId);
  const jobs = current && current.id === selectedBatchId ? selectedJobs : [];

  return (
    <div className="flex min-h-0 flex-1" data-view="history">
      {/* The batches take two fifths of the width, at most 300 px, so the files keep room. */}
      <ul className="smooth-scroll m-0 flex w-2/5 max-w-[300px] min-w-[180px] shrink-0 list-none flex-col gap-1 overflow-y-auto border-r border-hairline p-2">
        {batches.map((batch) => {
          const highlighted = batch.id === current?.id;
          return (
            <li key={batch.id}>
              <button
                type="button"
                data-batch-id={batch.id}
                aria-current={highlighted ? 'true' : undefined}
                onClick={() => onSelectBatch(batch.id)}
                className={`flex w-full flex-col gap-1 rounded-lg px-3 py-2 text-left ${
                  highlighted ? 'bg-accent/15' : 'hover:bg-raised'
                }`}
              >
                {/* A long name wraps whole and the badge moves under it. */}
                <span className="flex min-w-0 flex-wrap items-center justify-between gap-x-2 gap-y-1">
                  <span className="min-w-0 font-medium [overflow-wrap:anywhere]" data-field="batch-name">
                    {batch.name}
                  </span>
                  <BatchStatusBadge status={batch.status} />
                </span>
                <span className="flex flex-wrap justify-between gap-x-2 text-[11px] text-muted tabular-nums">
                  <span>
                    {batch.totalFiles} fișiere • {formatBytes(batch.totalBytes)}
                  </span>
                  <span>{whenText(batch)}</span>
                </span>
              </button>
            </li>
          );
        })}
      </ul>

      {current ? (
        <section className="flex min-w-0 flex-1 flex-col gap-3 pt-3">
          <div className="flex flex-wrap items-start justify-between gap-x-3 gap-y-2 px-4">
            <div className="flex min-w-[12rem] flex-1 flex-col">
              <h2 className="m-0 text-[15px] font-semibold [overflow-wrap:anywhere]">{current.name}</h2>
              <span className="text-[12px] text-muted tabular-nums">
                {current.totalFiles} fișiere • {formatBytes(current.totalBytes)} • {whenText(current)}
              </span>
            </div>
            {canRetry(jobs) ? (
              <Button onClick={() => onRetry(current)}>
                <RotateCcw size={14} aria-hidden="true" />
                Reîncearcă erorile
              </Button>
            ) : null}
          </div>
          {jobs.length === 0 ? (
            <p className="m-0 px-4 text-muted">Niciun fișier în acest lot.</p>
          ) : (
            <VirtualList
              label="Fișierele lotului"
              count={jobs.length}
              rowHeight={JOB_ROW_HEIGHT}
              renderRow={(i) => <JobRow job={jobs[i]} onOpenInfo={onOpenInfo} onNavigateCloud={onNavigateCloud} />}
            />
          )}
        </section>
      ) : null}
    </div>
  );
}
