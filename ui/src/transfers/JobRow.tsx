import { memo, type MouseEvent, type ReactNode } from 'react';
import { ArrowRight, Cloud, FolderOpen, Info, Pause, Play } from 'lucide-react';
import { displayPath, formatBytes } from '../shared/format';
import { commands } from '../shared/ipc';
import type { TransferJob } from '../shared/types';
import { useIsCloudLookingPath } from './localRoots';
import { MiddlePath } from './MiddlePath';
import { JobStatusBadge } from './StatusBadges';

/** Every row has this height, so long lists render only the rows in view. */
export const JOB_ROW_HEIGHT = 68;

export interface JobRowProps {
  job: TransferJob;
  onOpenInfo(job: TransferJob): void;
  onNavigateCloud(job: TransferJob): void;
  onTogglePause?(job: TransferJob, paused: boolean): void;
}

const ICON_BUTTON = 'inline-flex size-6 items-center justify-center rounded-md text-muted hover:bg-raised hover:text-fg';

// A row button: the tooltip keeps the action's words, the name adds the file it acts on, as a
// list read aloud repeats the button on every row. Its click stays its own.
function RowButton({ title, label, onClick, children }: { title: string; label?: string; onClick(): void; children: ReactNode }) {
  return (
    <button
      type="button"
      className={ICON_BUTTON}
      title={title}
      aria-label={label ?? title}
      onClick={(event: MouseEvent) => {
        event.stopPropagation();
        onClick();
      }}
    >
      {children}
    </button>
  );
}

function JobRowView({ job, onOpenInfo, onNavigateCloud, onTogglePause }: JobRowProps) {
  const pausable = onTogglePause && (job.status === 'COPYING' || job.status === 'PAUSED');
  const paused = job.status === 'PAUSED';
  const completed = job.status === 'COMPLETED';
  const cloudLooking = useIsCloudLookingPath(job.sourcePath);
  return (
    <div
      data-job-id={job.id}
      title="Apasă pentru detalii complete de transfer"
      onClick={() => onOpenInfo(job)}
      className="group mx-2 flex h-full min-w-0 flex-col justify-center gap-0.5 rounded-lg px-3 hover:bg-raised"
    >
      <div className="flex min-w-0 items-center gap-1.5">
        <span className="truncate font-medium" data-field="file-name" title={job.fileName}>
          {job.fileName}
        </span>
        <span className="shrink-0 text-[11px] text-muted tabular-nums" data-field="file-size">
          ({formatBytes(job.fileSize)})
        </span>
        <span className="ml-auto flex shrink-0 items-center pl-2">
          <JobStatusBadge status={job.status} />
        </span>
      </div>
      <div className="flex min-w-0 items-center gap-2">
        {/* The two paths share the line by their lengths, each shortened in its middle. */}
        <div className="flex min-w-0 flex-1 items-center gap-1 text-[11px] text-muted" data-field="paths">
          <MiddlePath path={displayPath(job.sourcePath)} style={{ flex: `${job.sourcePath.length} 1 0` }} />
          <ArrowRight size={11} aria-hidden="true" className="shrink-0" />
          <MiddlePath path={displayPath(job.destinationPath)} style={{ flex: `${job.destinationPath.length} 1 0` }} />
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {pausable ? (
            <RowButton
              title={paused ? 'Reia acest fișier' : 'Pune acest fișier pe pauză'}
              label={(paused ? 'Reia ' : 'Pauză ') + job.fileName}
              onClick={() => onTogglePause(job, !paused)}
            >
              {paused ? <Play size={14} aria-hidden="true" /> : <Pause size={14} aria-hidden="true" />}
            </RowButton>
          ) : null}
          {completed ? (
            <span className="flex items-center gap-1 opacity-0 group-hover:opacity-100 focus-within:opacity-100">
              <RowButton
                title="Arată fișierul în Finder"
                label={`Arată ${job.fileName} în Finder`}
                onClick={() => void commands.revealInFinder(job.destinationPath).catch(() => undefined)}
              >
                <FolderOpen size={14} aria-hidden="true" />
              </RowButton>
              {cloudLooking ? (
                <RowButton title="Deschide locația în Cloud Explorer" label={`Deschide locația ${job.fileName} în Cloud Explorer`} onClick={() => onNavigateCloud(job)}>
                  <Cloud size={14} aria-hidden="true" />
                </RowButton>
              ) : null}
            </span>
          ) : null}
          <RowButton title="Informații tehnice & integritate hash" label={`Informații tehnice & integritate hash: ${job.fileName}`} onClick={() => onOpenInfo(job)}>
            <Info size={14} aria-hidden="true" />
          </RowButton>
        </div>
      </div>
      {job.errorMessage ? (
        <span className="truncate text-[11px] text-danger" title={job.errorMessage}>
          {job.errorMessage}
        </span>
      ) : null}
    </div>
  );
}

export const JobRow = memo(JobRowView);
