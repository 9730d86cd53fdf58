import { useCallback, useEffect, useState } from 'react';
import { Archive, LoaderCircle, Trash2 } from 'lucide-react';
import { DragRegion } from '../shared/components/DragRegion';
import { EmptyState } from '../shared/components/EmptyState';
import { formatSpeed } from '../shared/format';
import { useTransferStore, type TransferStore } from '../shared/stores/transferStore';
import { useWindowSync } from '../shared/stores/useWindowSync';
import type { TransferBatch, TransferJob } from '../shared/types';
import { ActiveBatchPanel } from './ActiveBatchPanel';
import { goToCloud } from './cloudNav';
import { activeBatches, headerSpeed, mayShowEmptyList, pillState, shownBatch, shownJobs, speedExpiry, type PillState } from './figures';
import { HistoryPanel } from './HistoryPanel';
import { useLocalRootsSync } from './localRoots';
import { retryRequests } from './retry';
import { panelId, TabBar, tabId, type Tab } from './TabBar';
import { TransferInfoModal } from './TransferInfoModal';
import { useHistoryNotice } from './useHistoryNotice';
import { useBefore } from './useBefore';
import { useTransferEvents } from './useTransferEvents';

export type TransfersTab = 'active' | 'history';

const TAB_PREFIX = 'transfers';

const PILLS: Record<PillState, { text: string; tone: string; dot: string }> = {
  running: { text: 'Transfer în execuție', tone: 'bg-success/15 text-success', dot: 'animate-pulse bg-success' },
  paused: { text: 'Transfer în pauză', tone: 'bg-warning/15 text-warning', dot: 'bg-warning' },
  waiting: { text: 'Aștept conexiunea…', tone: 'bg-offline/15 text-offline', dot: 'animate-pulse bg-offline' },
};

function StatusPill({ state }: { state: PillState }) {
  const pill = PILLS[state];
  return (
    <span
      data-field="status-pill"
      className={`inline-flex items-center gap-1.5 rounded-full px-2 py-0.5 text-[11px] font-medium ${pill.tone}`}
    >
      <span aria-hidden="true" className={`size-1.5 rounded-full ${pill.dot}`} />
      {pill.text}
    </span>
  );
}

export function TransfersWindow({ store = useTransferStore }: { store?: TransferStore }) {
  useWindowSync();
  useTransferEvents(store);
  useLocalRootsSync();

  const batches = store((s) => s.batches);
  const selectedBatchId = store((s) => s.selectedBatchId);
  const selectedJobs = store((s) => s.selectedJobs);
  const activeProgress = store((s) => s.activeProgress);
  const moving = useBefore(speedExpiry(store((s) => s.progressMovedAt), store((s) => s.progressPace)));
  const error = store((s) => s.error);
  const cancelHeardIds = store((s) => s.cancelHeardIds);
  const emptyListKnown = store(mayShowEmptyList);
  const historyNotice = useHistoryNotice();

  const [tab, setTab] = useState<TransfersTab>('active');
  const [infoJob, setInfoJob] = useState<TransferJob | null>(null);
  // The open report follows the job's later states while its batch stays listed.
  const reportJob = infoJob ? (selectedJobs.find((j) => j.id === infoJob.id) ?? infoJob) : null;

  const active = activeBatches(batches);
  const shown = shownBatch(batches);
  const shownId = shown?.id ?? null;

  // The active tab lists the jobs of the batch it shows, so a new shown batch becomes the selection.
  useEffect(() => {
    if (shownId && shownId !== store.getState().selectedBatchId) void store.getState().selectBatch(shownId);
  }, [shownId, store]);

  const onOpenInfo = useCallback((job: TransferJob) => setInfoJob(job), []);
  const onNavigateCloud = useCallback(() => goToCloud(), []);
  const onToggleJobPause = useCallback(
    (batchId: string, jobId: string, paused: boolean) => void store.getState().setJobPaused(batchId, jobId, paused),
    [store],
  );
  const onTogglePause = (batch: TransferBatch) =>
    void (batch.status === 'PAUSED' ? store.getState().resumeBatch(batch.id) : store.getState().pauseBatch(batch.id));
  const onRetry = (batch: TransferBatch) => {
    const { selectedBatchId: selected, selectedJobs: jobs } = store.getState();
    const requests = retryRequests(batch, selected, jobs);
    // One after another, so the last one started is the one selected; the store logs a refusal
    // and shows it in the notice, and the rest are not started.
    void requests
      .reduce<Promise<unknown>>((started, request) => started.then(() => store.getState().startBatch(request)), Promise.resolve())
      .catch(() => undefined);
  };

  const tabs: Tab<TransfersTab>[] = [
    { id: 'active', label: 'În curs', count: active.length },
    { id: 'history', label: 'Istoric', count: batches.length },
  ];
  const speed = headerSpeed(batches, activeProgress, moving && !(activeProgress && cancelHeardIds.has(activeProgress.batchId)));

  return (
    <main data-view="transfers-window" className="flex h-full w-full flex-col bg-surface text-fg">
      <DragRegion />
      <header className="flex h-11 shrink-0 items-end justify-between gap-3 px-4 pb-1.5">
        <div className="flex items-center gap-2">
          <h1 className="m-0 text-[15px] font-semibold">Transferuri</h1>
          {shown ? <StatusPill state={pillState(shown, activeProgress)} /> : null}
        </div>
        <div className="relative z-20 flex items-center gap-3">
          {speed > 0 ? (
            <span data-field="header-speed" className="text-[12px] text-muted tabular-nums">
              Viteză: {formatSpeed(speed)}
            </span>
          ) : null}
          {tab === 'history' && batches.length > 0 ? (
            <button
              type="button"
              title="Curăță întregul istoric de transferuri"
              onClick={() => void store.getState().clearHistory()}
              className="inline-flex items-center gap-1 rounded-md px-2 py-1 text-[12px] text-danger hover:bg-raised"
            >
              <Trash2 size={13} aria-hidden="true" />
              Curăță istoric
            </button>
          ) : null}
        </div>
      </header>

      {historyNotice ? (
        <div
          role="alert"
          data-field="history-notice"
          className="mx-4 mb-2 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-[12px] text-warning"
        >
          {historyNotice}
        </div>
      ) : null}

      {error ? (
        <div role="alert" className="mx-4 mb-2 rounded-lg border border-danger/40 bg-danger/10 px-3 py-2 text-[12px] text-danger">
          {error}
        </div>
      ) : null}

      <TabBar<TransfersTab> label="Categorii de transferuri" idPrefix={TAB_PREFIX} tabs={tabs} value={tab} onChange={setTab} />

      <div
        role="tabpanel"
        id={panelId(TAB_PREFIX, tab)}
        aria-labelledby={tabId(TAB_PREFIX, tab)}
        className="flex min-h-0 flex-1 flex-col"
      >
        {tab === 'active' ? (
          shown ? (
            <ActiveBatchPanel
              batch={shown}
              progress={activeProgress}
              moving={moving}
              cancelHeard={cancelHeardIds.has(shown.id)}
              jobs={shownJobs(shown, selectedBatchId, selectedJobs)}
              onCancel={(id) => void store.getState().cancelBatch(id)}
              onTogglePause={onTogglePause}
              onToggleJobPause={onToggleJobPause}
              onOpenInfo={onOpenInfo}
              onNavigateCloud={onNavigateCloud}
            />
          ) : !emptyListKnown ? (
            <div data-field="list-pending" aria-busy="true" className="flex-1" />
          ) : (
            <EmptyState
              icon={<LoaderCircle size={32} />}
              title="Niciun transfer în curs"
              description="Copierile și descărcările active vor apărea aici în timp real cu progres și viteză."
            />
          )
        ) : batches.length > 0 ? (
          <HistoryPanel
            batches={batches}
            selectedBatchId={selectedBatchId}
            selectedJobs={selectedJobs}
            onSelectBatch={(id) => void store.getState().selectBatch(id)}
            onRetry={onRetry}
            onOpenInfo={onOpenInfo}
            onNavigateCloud={onNavigateCloud}
          />
        ) : !emptyListKnown ? (
          <div data-field="list-pending" aria-busy="true" className="flex-1" />
        ) : (
          <EmptyState
            icon={<Archive size={32} />}
            title="Istoric gol"
            description="Nu există transferuri finalizate sau înregistrate în istoric."
          />
        )}
      </div>

      <TransferInfoModal isOpen={reportJob !== null} job={reportJob} onClose={() => setInfoJob(null)} onNavigateCloud={onNavigateCloud} />
    </main>
  );
}
