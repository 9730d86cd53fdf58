import { useEffect, useState } from 'react';
import { EVENTS } from '../shared/events';
import { errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';
import { listen } from '../shared/shell';
import { subscriptionSet } from '../shared/subscriptions';

/**
 * Why the transfer history cannot be written now (the disk under the data folder is full), or null.
 * The copies go on meanwhile, so the rows shown lag behind them until the notice goes.
 */
export function useHistoryNotice(): string | null {
  const [notice, setNotice] = useState<string | null>(null);
  useEffect(() => {
    const subscriptions = subscriptionSet();
    listen<string | null>(EVENTS.transferHistoryUnsaved, (e) => setNotice(typeof e.payload === 'string' ? e.payload : null))
      .then(subscriptions.keep, (error: unknown) => uiLog.error(`transfer events failed: ${errorText(error)}`));
    return subscriptions.close;
  }, []);
  return notice;
}
