import { AlertTriangle } from 'lucide-react';
import { scanCutNotice } from './mediaList';

// Shown while the scan's list is not the whole volume, so a selection of it is never taken for all.
export function ScanCutNotice({ count }: { count: number }) {
  return (
    <div
      role="status"
      data-field="scan-cut"
      className="flex select-text items-start gap-2 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-sm text-warning"
    >
      <AlertTriangle size={16} className="mt-0.5 shrink-0" aria-hidden="true" />
      <span className="min-w-0 break-words">{scanCutNotice(count)}</span>
    </div>
  );
}
