// Names of the native events the pages listen to, and the window labels.
import type { WindowLabel } from './types';

export const EVENTS = {
  windowState: 'window-state-changed',
  windowMessage: 'window-message',
  volumesChanged: 'volumes-changed',
  volumeMounted: 'volume-mounted',
  transferProgress: 'transfer-progress',
  transferJobChanged: 'transfer-job-changed',
  transferBatchChanged: 'transfer-batch-changed',
  transferHistoryUnsaved: 'transfer-history-unsaved',
  cloudSpeedTestProgress: 'cloud-speed-test-progress',
  // From the desktop shell, which saves a page's downloads itself.
  downloadFinished: 'download-finished',
} as const;

export type EventName = (typeof EVENTS)[keyof typeof EVENTS];

export const WINDOW_LABELS: readonly WindowLabel[] = ['main', 'transfers', 'sd-popup'];

export function isWindowLabel(value: unknown): value is WindowLabel {
  return typeof value === 'string' && (WINDOW_LABELS as readonly string[]).includes(value);
}
