import { errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';

/** Runs an action of a button; a failure is only logged, with the action's label. */
export async function runLogged(label: string, action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch (error) {
    uiLog.error(`${label} failed: ${errorText(error)}`);
  }
}
