import { useEffect, useId, useRef, useState } from 'react';
import { Check, CircleCheck, Cloud, Copy, FolderOpen, ShieldAlert, X } from 'lucide-react';
import { Button } from '../shared/components/Button';
import { ModalFrame } from '../shared/components/ModalFrame';
import { copyText } from '../shared/clipboard';
import { displayPath, formatBytes } from '../shared/format';
import { commands } from '../shared/ipc';
import type { TransferJob } from '../shared/types';
import { useIsCloudLookingPath } from './localRoots';
import { hashVerdict, reportText, STATE_TEXT } from './report';

export const COPIED_MS = 2000;
export const REVEAL_FEEDBACK_MS = 2500;

export interface TransferInfoModalProps {
  isOpen: boolean;
  job: TransferJob | null;
  onClose(): void;
  onNavigateCloud(job: TransferJob): void;
}

type RevealState = 'idle' | 'opened' | 'failed';

const REVEAL_TEXT: Record<RevealState, string> = {
  idle: 'Arată în Finder',
  opened: 'Deschis în Finder',
  failed: 'Eroare la deschidere',
};

/** A label over a monospace value cut with an ellipsis, the whole value as its tooltip. */
function PathField({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex min-w-0 flex-col gap-0.5">
      <span className="text-[11px] text-muted">{label}</span>
      <span className="truncate font-mono text-[12px]" title={value}>
        {value}
      </span>
    </div>
  );
}

function HashField({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex min-w-0 flex-col gap-0.5">
      <span className="text-[11px] text-muted">{label}</span>
      <code className="rounded-md bg-raised px-2 py-1 text-[12px] break-all select-text">{value}</code>
    </div>
  );
}

// A timer that sets a state back after a while, dropped when it is set again or the view goes.
function useResettingState<T>(initial: T, ms: number): [T, (value: T) => void] {
  const [value, setValue] = useState(initial);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const set = (next: T) => {
    clearTimeout(timer.current);
    setValue(next);
    timer.current = setTimeout(() => setValue(initial), ms);
  };
  return [value, set];
}

export function TransferInfoModal({ isOpen, job, onClose, onNavigateCloud }: TransferInfoModalProps) {
  const titleId = useId();
  const [copied, setCopied] = useResettingState(false, COPIED_MS);
  const [reveal, setReveal] = useResettingState<RevealState>('idle', REVEAL_FEEDBACK_MS);
  const closeButton = useRef<HTMLButtonElement>(null);
  const cloudLooking = useIsCloudLookingPath(job?.sourcePath ?? '');

  useEffect(() => {
    if (isOpen) closeButton.current?.focus();
  }, [isOpen]);

  if (!isOpen || !job) return null;

  const verdict = hashVerdict(job);
  const failed = job.status === 'FAILED';
  const copyReport = () => {
    // A refused write leaves the button as it was: the dialog says "Copiat" only of a done copy.
    void copyText(reportText(job)).then((ok) => ok && setCopied(true));
  };
  const revealFile = () => {
    commands.revealInFinder(job.destinationPath).then(
      (ok) => setReveal(ok ? 'opened' : 'failed'),
      () => setReveal('failed'),
    );
  };

  return (
    <ModalFrame titleId={titleId} className="max-w-xl">
      <header className="flex items-start gap-3 border-b border-hairline px-5 py-4">
        <div className="flex min-w-0 flex-1 flex-col">
          <h2 id={titleId} className="m-0 truncate text-[15px] font-semibold" title={job.fileName}>
            {job.fileName}
          </h2>
          <span className="text-[12px] text-muted">Raport tehnic transfer & integritate date</span>
        </div>
        <button
          ref={closeButton}
          type="button"
          aria-label="Închide dialogul"
          onClick={onClose}
          className="inline-flex size-7 items-center justify-center rounded-md text-muted hover:bg-raised hover:text-fg"
        >
          <X size={16} aria-hidden="true" />
        </button>
      </header>

      {/* A Tab stop of its own: in a small window the hashes lie below the fold, and the keys scroll only what has the focus. */}
      <div
        tabIndex={0}
        role="region"
        aria-label="Raport tehnic transfer & integritate date"
        className="flex min-h-0 flex-col gap-4 overflow-y-auto px-5 py-4 outline-offset-[-2px]"
      >
        <div className="grid grid-cols-2 gap-3">
          <div className="flex flex-col gap-0.5">
            <span className="text-[11px] text-muted">Stare transfer</span>
            <span
              data-field="state"
              className={`flex items-center gap-1.5 font-medium ${
                job.status === 'COMPLETED' ? 'text-success' : failed ? 'text-danger' : ''
              }`}
            >
              {job.status === 'COMPLETED' ? <CircleCheck size={14} aria-hidden="true" /> : null}
              {failed ? <ShieldAlert size={14} aria-hidden="true" /> : null}
              {Object.hasOwn(STATE_TEXT, job.status) ? STATE_TEXT[job.status] : job.status}
            </span>
          </div>
          <div className="flex flex-col gap-0.5">
            <span className="text-[11px] text-muted">Dimensiune totală</span>
            <span className="font-medium">{formatBytes(job.fileSize)}</span>
            <span className="text-[11px] text-muted tabular-nums">{job.fileSize.toLocaleString()} bytes</span>
          </div>
        </div>

        <PathField label="Cale sursă" value={displayPath(job.sourcePath)} />
        <PathField label="Cale destinație (disc local)" value={displayPath(job.destinationPath)} />

        <div className="flex flex-col gap-2 rounded-lg border border-hairline p-3">
          <div className="flex items-center justify-between gap-2">
            <span className="font-semibold">Integritate & Checksum</span>
            <span className="rounded-full bg-raised px-2 py-0.5 text-[11px] text-muted">Algoritm: {job.hashAlgorithm}</span>
          </div>
          {job.sourceHash ? <HashField label="Hash Sursă (Server/Original)" value={job.sourceHash} /> : null}
          {job.destinationHash ? <HashField label="Hash Destinație (Fișier pe disc)" value={job.destinationHash} /> : null}
          {verdict === 'match' ? (
            <p className="m-0 text-[12px] font-medium text-success">Potrivire 100% verificată bit-cu-bit (Nicio corupere)</p>
          ) : null}
          {verdict === 'mismatch' ? (
            <p role="alert" className="m-0 text-[12px] font-medium text-danger">
              Atenție: Nepotrivire sumă de control între sursă și destinație!
            </p>
          ) : null}
        </div>

        {job.errorMessage ? (
          <div className="rounded-lg border border-danger/40 bg-danger/10 px-3 py-2 text-[12px] text-danger">
            Eroare: {job.errorMessage}
          </div>
        ) : null}
      </div>

      <footer className="flex items-center justify-between gap-2 border-t border-hairline px-5 py-3">
        <Button title="Copiază detaliile tehnice în clipboard" onClick={copyReport}>
          {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
          {copied ? 'Copiat' : 'Copiază raport'}
        </Button>
        <div className="flex gap-2">
          {job.status === 'COMPLETED' ? (
            <Button title="Deschide și evidențiază fișierul descărcat în macOS Finder" onClick={revealFile}>
              <FolderOpen size={14} aria-hidden="true" />
              {REVEAL_TEXT[reveal]}
            </Button>
          ) : null}
          {cloudLooking ? (
            <Button
              title="Navighează la acest fișier în Cloud Explorer"
              onClick={() => {
                onNavigateCloud(job);
                onClose();
              }}
            >
              <Cloud size={14} aria-hidden="true" />
              Mergi în Cloud
            </Button>
          ) : null}
          <Button variant="primary" onClick={onClose}>
            Închide
          </Button>
        </div>
      </footer>
    </ModalFrame>
  );
}
