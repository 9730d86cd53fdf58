import { errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';

/** Runs an action of a button; a failure is logged with the action's label and its text answered. */
export async function runLogged(label: string, action: () => Promise<unknown>): Promise<string | null> {
  try {
    await action();
    return null;
  } catch (error) {
    const text = errorText(error);
    uiLog.error(`${label} failed: ${text}`);
    return text;
  }
}
