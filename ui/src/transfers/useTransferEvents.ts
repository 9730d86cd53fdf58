import { useEffect } from 'react';
import { EVENTS } from '../shared/events';
import { errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';
import { listen } from '../shared/shell';
import { useTransferStore, type TransferStore } from '../shared/stores/transferStore';
import { subscriptionSet } from '../shared/subscriptions';
import type { TransferProgress } from '../shared/types';
import { coalescer } from './coalesce';

/** Loads the batches and keeps the window's TransferStore in step with the three transfer events. */
export function useTransferEvents(store: TransferStore = useTransferStore): void {
  useEffect(() => {
    const subscriptions = subscriptionSet();
    const failed = (error: unknown) => uiLog.error(`transfer events failed: ${errorText(error)}`);
    // Each job event asks for the whole listing of the selected batch; a batch of thousands of
    // files sends thousands of them, so they fold into one listing under way and one queued.
    let latestJobId = '';
    const reloadJobs = coalescer<string | null>(() => store.getState().onJobChanged(latestJobId));

    void store.getState().loadBatches();
    listen<TransferProgress>(EVENTS.transferProgress, (e) => store.getState().onProgress(e.payload))
      .then(subscriptions.keep, failed);
    listen<string>(EVENTS.transferJobChanged, (e) => {
      latestJobId = e.payload;
      void reloadJobs(store.getState().selectedBatchId);
    })
      .then(subscriptions.keep, failed);
    listen<string>(EVENTS.transferBatchChanged, (e) => void store.getState().onBatchChanged(e.payload))
      .then(subscriptions.keep, failed);

    return subscriptions.close;
  }, [store]);
}
