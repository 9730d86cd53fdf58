import { useEffect, useId, useState } from 'react';
import { Check, Copy, Folder, Info, Loader2, X } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { commands, errorText } from '../../shared/ipc';
import { displayPath, formatBytes, formatDate } from '../../shared/format';
import { errorMessage } from '../errorMessage';
import { uiLog } from '../../shared/log';
import type { CloudFolderSize } from '../../shared/types';
import { copyText } from '../../shared/clipboard';
import { ModalFrame } from '../../shared/components/ModalFrame';

export interface FileInfoData {
  name: string;
  path: string;
  size?: number | null;
  modifiedAtMs?: number | null;
  isDir?: boolean;
  isCloud: boolean;
  instanceId?: string | null;
  entryId?: string | null;
  hash?: string | null;
  hashType?: string | null;
}

export interface FileInfoDialogProps {
  isOpen: boolean;
  data: FileInfoData | null;
  onClose: () => void;
}

const groupBytes = (n: number) => `${n.toLocaleString()} bytes`;

/** The counts of a folder's totals, in the singular for one: "1 fișier, 3 foldere". */
export function folderCountsText(fileCount: number, folderCount: number): string {
  const files = fileCount === 1 ? '1 fișier' : `${fileCount} fișiere`;
  const folders = folderCount === 1 ? '1 folder' : `${folderCount} foldere`;
  return `${files}, ${folders}`;
}

export function kindLine(data: Pick<FileInfoData, 'isDir' | 'isCloud'>): string {
  if (data.isCloud) return data.isDir ? 'Dosar Cloud (Google Drive)' : 'Fișier Cloud (Google Drive)';
  return data.isDir ? 'Dosar Local pe disc' : 'Fișier Local pe disc';
}

// Drive folders are totalled on demand, each time the dialog opens on one.
function useFolderTotals(isOpen: boolean, data: FileInfoData | null) {
  const [totals, setTotals] = useState<CloudFolderSize | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const isDir = data?.isDir ?? false;
  const isCloud = data?.isCloud ?? false;
  const instanceId = data?.instanceId ?? null;
  const path = data?.path ?? '';
  const entryId = data?.entryId ?? null;

  useEffect(() => {
    setError(null);
    setTotals(null);
    setLoading(false);
    if (!isOpen || !isDir || !isCloud || !instanceId) return;
    let live = true;
    setLoading(true);
    commands
      .getCloudFolderSize(instanceId, path, entryId)
      .then(
        (t) => live && setTotals(t),
        (e) => {
          uiLog.error(`Calcul dimensiune folder cloud eșuat: ${errorText(e)}`);
          if (live) setError(errorMessage(e));
        },
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [isOpen, isDir, isCloud, instanceId, path, entryId]);

  return { totals, error, loading };
}

export function FileInfoDialog({ isOpen, data, onClose }: FileInfoDialogProps) {
  const titleId = useId();
  const { totals, error, loading } = useFolderTotals(isOpen, data);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);

  if (!isOpen || !data) return null;
  const size = data.size ?? 0;
  return (
    <ModalFrame titleId={titleId} className="max-w-lg">
      <header className="flex items-start gap-3 border-b border-hairline p-4">
        <span className="mt-0.5 text-accent">{data.isDir ? <Folder size={22} aria-hidden="true" /> : <Info size={22} aria-hidden="true" />}</span>
        <div className="min-w-0 flex-1">
          <h2 id={titleId} className="truncate text-[15px] font-semibold">
            {data.name}
          </h2>
          <div className="text-xs text-muted">{kindLine(data)}</div>
        </div>
        <Button variant="ghost" aria-label="Închide informațiile" onClick={onClose}>
          <X size={16} />
        </Button>
      </header>
      <dl className="flex flex-col gap-4 p-4">
        <div>
          <dt className="text-xs font-medium text-muted">Cale completă</dt>
          <dd className="mt-1 flex items-start gap-2">
            <span className="min-w-0 flex-1 select-text break-all font-mono text-xs">{displayPath(data.path)}</span>
            <Button
              variant="ghost"
              title="Copiază calea în clipboard"
              aria-label="Copiază calea în clipboard"
              onClick={() => {
                void copyText(displayPath(data.path)).then((ok) => ok && setCopied(true));
              }}
            >
              {copied ? <Check size={14} className="text-success" /> : <Copy size={14} />}
            </Button>
          </dd>
        </div>
        <div>
          <dt className="text-xs font-medium text-muted">Dimensiune</dt>
          <dd className="mt-1">
            {loading ? (
              <span className="flex items-center gap-2">
                <Loader2 size={14} className="animate-spin" aria-hidden="true" /> Se calculează…
              </span>
            ) : error !== null ? (
              <span role="alert" className="text-danger">
                Calculul a eșuat: {error}
              </span>
            ) : totals ? (
              <>
                <div>{formatBytes(totals.totalBytes)}</div>
                <div className="text-xs text-muted">{groupBytes(totals.totalBytes)}</div>
                <div className="text-xs text-muted">{folderCountsText(totals.fileCount, totals.folderCount)}</div>
              </>
            ) : size > 0 ? (
              <>
                <div>{formatBytes(size)}</div>
                <div className="text-xs text-muted">{groupBytes(size)}</div>
              </>
            ) : (
              '—'
            )}
          </dd>
        </div>
        <div>
          <dt className="text-xs font-medium text-muted">Dată modificare</dt>
          <dd className="mt-1">{data.modifiedAtMs ? formatDate(data.modifiedAtMs) : '—'}</dd>
        </div>
        {data.hash && (
          <div>
            <dt className="text-xs font-medium text-muted">Sumă de control ({data.hashType || 'Hash'})</dt>
            <dd className="mt-1 select-text break-all font-mono text-xs">{data.hash}</dd>
          </div>
        )}
      </dl>
      <footer className="flex justify-end border-t border-hairline p-3">
        <Button onClick={onClose}>Închide</Button>
      </footer>
    </ModalFrame>
  );
}
