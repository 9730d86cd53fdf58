import { useEffect, useState } from 'react';
import { EVENTS } from '../shared/events';
import { commands, errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';
import { listen } from '../shared/shell';
import { subscriptionSet } from '../shared/subscriptions';

/**
 * Why the transfer history cannot be written now (the disk under the data folder is full), or null.
 * The copies go on meanwhile, so the rows shown lag behind them until the notice goes. A window
 * opened after the disk filled asks for the state; an event that arrives first is newer than its answer.
 */
export function useHistoryNotice(): string | null {
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    const subscriptions = subscriptionSet();
    let told = false;
    listen<string | null>(EVENTS.transferHistoryUnsaved, (e) => {
      told = true;
      setNotice(typeof e.payload === 'string' ? e.payload : null);
    })
      .then(subscriptions.keep, (error: unknown) => uiLog.error(`transfer events failed: ${errorText(error)}`))
      .then(() => commands.getTransferHistoryState())
      .then(
        (state) => {
          if (!told) setNotice(typeof state === 'string' ? state : null);
        },
        (error: unknown) => uiLog.error(`transfer history state failed: ${errorText(error)}`),
      );
    return subscriptions.close;
  }, []);
  return notice;
}
