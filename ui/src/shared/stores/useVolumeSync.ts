import { useEffect } from 'react';
import { EVENTS } from '../events';
import { errorText } from '../ipc';
import { uiLog } from '../log';
import { listen } from '../shell';
import { subscriptionSet } from '../subscriptions';
import type { VolumeInfo } from '../types';
import { useVolumeStore, type VolumeStore } from './volumeStore';

/** Keeps a window's VolumeStore in step with the volume events; called once by the root view. */
export function useVolumeSync(store: VolumeStore = useVolumeStore): void {
  useEffect(() => {
    const subscriptions = subscriptionSet();
    const failed = (error: unknown) => uiLog.error(`volume sync failed: ${errorText(error)}`);

    // At start only camera cards are listed; other drives join when the user takes them in.
    void store.getState().refreshVolumes(true);
    listen<VolumeInfo[]>(EVENTS.volumesChanged, (e) => store.getState().setVolumesFromEvent(e.payload))
      .then(subscriptions.keep, failed);
    listen<VolumeInfo>(EVENTS.volumeMounted, (e) => store.getState().setPendingNewVolume(e.payload))
      .then(subscriptions.keep, failed);

    return subscriptions.close;
  }, [store]);
}
