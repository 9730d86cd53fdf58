import { useEffect } from 'react';
import { EVENTS } from '../events';
import { commands, errorText } from '../ipc';
import { uiLog } from '../log';
import { listen } from '../shell';
import { subscriptionSet } from '../subscriptions';
import type { WindowMessage, WindowState } from '../types';
import { useWindowStateStore, type WindowStateStore } from './windowStateStore';

/** Keeps a window's WindowStateStore in step with the window events; called once by the root view. */
export function useWindowSync(store: WindowStateStore = useWindowStateStore): void {
  useEffect(() => {
    const subscriptions = subscriptionSet();

    // States are fetched only once both subscriptions stand, so no change falls between the two.
    Promise.all([
      listen<WindowState>(EVENTS.windowState, (e) => store.getState().applyState(e.payload)).then(subscriptions.keep),
      listen<WindowMessage>(EVENTS.windowMessage, (e) => store.getState().pushMessage(e.payload)).then(subscriptions.keep),
    ])
      .then(async () => {
        if (!subscriptions.active) return;
        const states = await commands.getWindowStates();
        if (subscriptions.active) store.getState().hydrate(states);
      })
      .catch((error: unknown) => uiLog.error(`window sync failed: ${errorText(error)}`));

    return subscriptions.close;
  }, [store]);
}
