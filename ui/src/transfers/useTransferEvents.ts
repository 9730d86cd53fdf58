import { useEffect } from 'react';
import { EVENTS } from '../shared/events';
import { errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';
import { listen } from '../shared/shell';
import { useTransferStore, type TransferStore } from '../shared/stores/transferStore';
import { subscriptionSet } from '../shared/subscriptions';
import type { TransferProgress } from '../shared/types';

/** Loads the batches and keeps the window's TransferStore in step with the three transfer events. */
export function useTransferEvents(store: TransferStore = useTransferStore): void {
  useEffect(() => {
    const subscriptions = subscriptionSet();
    const failed = (error: unknown) => uiLog.error(`transfer events failed: ${errorText(error)}`);
    void store.getState().loadBatches();
    listen<TransferProgress>(EVENTS.transferProgress, (e) => store.getState().onProgress(e.payload))
      .then(subscriptions.keep, failed);
    // The store folds a burst of these into a few small listings of the jobs they name.
    listen<string>(EVENTS.transferJobChanged, (e) => void store.getState().onJobChanged(e.payload))
      .then(subscriptions.keep, failed);
    listen<string>(EVENTS.transferBatchChanged, (e) => void store.getState().onBatchChanged(e.payload))
      .then(subscriptions.keep, failed);

    return subscriptions.close;
  }, [store]);
}
