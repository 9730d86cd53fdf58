import { ArrowUpCircle, CheckCircle2, Download, Loader2, Sparkles, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import { Button } from '../../shared/components/Button';
import { ModalFrame } from '../../shared/components/ModalFrame';
import { errorText } from '../../shared/ipc';
import { uiLog } from '../../shared/log';
import type { UpdateMetadata } from '../../shared/shell';
import { downloadAndInstallUpdate, relaunchAfterUpdate, updateAnnouncement } from './updateFlow';

export type UpdateStatus = 'idle' | 'downloading' | 'ready' | 'error';

export const GENERIC_UPDATE_ERROR = 'A apărut o eroare la descărcarea sau verificarea actualizării.';

export interface UpdateModalProps {
  isOpen: boolean;
  update: UpdateMetadata | null;
  version: string | undefined;
  currentVersion: string | undefined;
  notes: string | undefined;
  onClose(): void;
}

/** The text kept for a failed download: the error's message, else its text form. */
export function updateErrorText(error: unknown): string {
  if (error instanceof Error) return error.message || errorText(error);
  return errorText(error);
}

export function UpdateModal({ isOpen, update, version, currentVersion, notes, onClose }: UpdateModalProps) {
  const [status, setStatus] = useState<UpdateStatus>('idle');
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const titleId = useId();
  const shownVersion = useRef(version);
  const restart = useRef<HTMLButtonElement>(null);

  // The button that started the download goes with it, and the focus would fall to the page: it
  // waits on the dialog itself (the frame keeps it there), then goes to the one way on.
  useEffect(() => {
    if (status === 'ready') restart.current?.focus();
  }, [status]);

  // Another version on offer is another update: what was done for the previous one no longer holds.
  useEffect(() => {
    if (version === shownVersion.current) return;
    shownVersion.current = version;
    if (status !== 'downloading') {
      setStatus('idle');
      setPercent(0);
      setError(null);
    }
  }, [version, status]);

  if (!isOpen || !update) return null;

  const startDownload = async () => {
    setStatus('downloading');
    setPercent(0);
    setError(null);
    try {
      await downloadAndInstallUpdate(update, setPercent);
      setStatus('ready');
    } catch (e) {
      uiLog.error(`Eșec la descărcarea sau instalarea actualizării: ${errorText(e)}`);
      setError(updateErrorText(e));
      setStatus('error');
    }
  };

  return (
    <ModalFrame titleId={titleId} view="update-modal" className="max-w-[480px] gap-4 p-5" raised>
      <header className="flex items-start gap-3">
        <Sparkles className="mt-0.5 size-5 shrink-0 text-copy" aria-hidden="true" />
        <div className="min-w-0 flex-1">
          <h2 id={titleId} className="text-[15px] font-semibold">
            Actualizare Quorvel Disponibilă
          </h2>
          <p className="text-[13px] text-muted">
            Versiunea <strong>v{version}</strong> este gata de instalare (folosești v{currentVersion}).
          </p>
        </div>
        {status !== 'downloading' && (
          <button
            type="button"
            aria-label="Închide fereastra de actualizare"
            className="rounded-md p-1 text-muted hover:bg-surface"
            onClick={onClose}
          >
            <X className="size-4" aria-hidden="true" />
          </button>
        )}
      </header>

      <section className="flex min-h-0 flex-col gap-2">
        <h3 className="text-[13px] font-semibold">Noutăți în această versiune:</h3>
        {/* A Tab stop, so that notes longer than the box can be scrolled from the keyboard; a word
            longer than a line wraps instead of running past the edge. */}
        <div
          tabIndex={0}
          role="region"
          aria-label="Noutăți în această versiune"
          className="max-h-48 overflow-y-auto whitespace-pre-wrap rounded-lg border border-hairline bg-surface p-3 text-[13px] [overflow-wrap:anywhere]"
        >
          {notes}
        </div>
      </section>

      {status === 'downloading' && (
        <div className="flex flex-col gap-2" data-status="downloading">
          <div className="flex items-center gap-2 text-[13px]">
            <Loader2 className="size-4 animate-spin" aria-hidden="true" />
            <span>Se descarcă pachetul semnat…</span>
            <span className="ml-auto tabular-nums">{percent}%</span>
          </div>
          <div
            role="progressbar"
            aria-label="Se descarcă pachetul semnat…"
            aria-valuenow={percent}
            aria-valuemin={0}
            aria-valuemax={100}
            className="h-1.5 overflow-hidden rounded-full bg-surface"
          >
            <div className="h-full rounded-full bg-copy" style={{ width: `${percent}%` }} />
          </div>
        </div>
      )}
      {status === 'ready' && (
        <p className="flex items-center gap-2 text-[13px] text-success" data-status="ready">
          <CheckCircle2 className="size-4" aria-hidden="true" />
          Pachetul a fost verificat și instalat. Repornește pentru a aplica schimbările.
        </p>
      )}
      {/* Always in the page, so that each change of its text is read out. */}
      <p role="status" className="sr-only" data-field="update-announcement">
        {updateAnnouncement(status, percent)}
      </p>
      {status === 'error' && (
        <p className="text-[13px] text-danger" role="alert" data-status="error">
          {error || GENERIC_UPDATE_ERROR}
        </p>
      )}

      <footer className="flex justify-end gap-2">
        {status === 'idle' && (
          <>
            <Button variant="ghost" onClick={onClose}>
              Mai târziu
            </Button>
            <Button variant="primary" onClick={() => void startDownload()}>
              <Download className="size-4" aria-hidden="true" />
              Actualizează acum
            </Button>
          </>
        )}
        {status === 'downloading' && (
          <Button variant="primary" disabled>
            <Loader2 className="size-4 animate-spin" aria-hidden="true" />
            Se instalează…
          </Button>
        )}
        {status === 'ready' && (
          <Button
            ref={restart}
            variant="primary"
            style={{ backgroundColor: 'var(--success)', color: '#fff' }}
            onClick={() => void relaunchAfterUpdate()}
          >
            <ArrowUpCircle className="size-4" aria-hidden="true" />
            Repornește acum
          </Button>
        )}
        {status === 'error' && (
          <>
            <Button variant="ghost" onClick={onClose}>
              Închide
            </Button>
            <Button variant="primary" onClick={() => void startDownload()}>
              Reîncearcă
            </Button>
          </>
        )}
      </footer>
    </ModalFrame>
  );
}
