import { commands, errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';

// The cloud explorer lives in the main window and takes no folder by message: bringing that
// window forward is how a row "goes to the cloud".
export function goToCloud(): void {
  commands.showWindow('main').catch((error: unknown) => uiLog.error(`Eroare navigare cloud: ${errorText(error)}`));
}
