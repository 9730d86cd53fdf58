import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { ChevronLeft, ChevronRight, Download, Film, HardDrive, Image as ImageIcon, Loader2, Music, RotateCw, X, ZoomIn, ZoomOut } from 'lucide-react';
import { commands } from '../../shared/ipc';
import { displayPath, formatBytes, formatDate } from '../../shared/format';
import { isTopDialog, useModalFocus } from '../../shared/components/modalFocus';
import type { MediaType } from '../../shared/types';
import { hiResThumbnailUrl, previewKind, rotateQuarter, zoomIn, zoomOut, zoomPercent, type PreviewKind } from './previewLogic';

export interface PreviewItem {
  name: string;
  path: string;
  size?: number;
  mediaType?: MediaType;
  modifiedAtMs?: number;
  thumbnailUrl?: string | null;
  isCloud: boolean;
}

export interface PreviewOverlayProps {
  isOpen: boolean;
  item: PreviewItem | null;
  instanceId?: string | null;
  onClose: () => void;
  onPrev?: () => void;
  onNext?: () => void;
  hasPrev?: boolean;
  hasNext?: boolean;
  onDownload?: () => void;
}

function HeaderButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" title={label} aria-label={label} onClick={onClick} className="inline-flex min-h-8 min-w-8 items-center justify-center rounded-lg px-2 text-white/90 hover:bg-white/15">
      {children}
    </button>
  );
}

function KindIcon({ kind, size }: { kind: PreviewKind; size: number }) {
  const Icon = kind === 'video' ? Film : kind === 'audio' ? Music : ImageIcon;
  return <Icon size={size} aria-hidden="true" />;
}

// Mounted only while the preview shows, so that the dialog's keyboard rules hold exactly then.
function PreviewFrame({ label, frame, children }: { label: string; frame: RefObject<HTMLDivElement | null>; children: ReactNode }) {
  useModalFocus(frame);
  return (
    <div ref={frame} role="dialog" aria-modal="true" tabIndex={-1} aria-label={label} className="fixed inset-0 z-50 flex flex-col bg-black/85 text-white outline-none backdrop-blur-md">
      {children}
    </div>
  );
}

// The image always comes from the program (a data address): a remote address is never loaded
// by the page itself, so a Drive item without an instance, or whose thumbnail fails, shows the
// no-preview panel.
function usePreviewImage(isOpen: boolean, item: PreviewItem | null, instanceId: string | null | undefined) {
  const [image, setImage] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const path = item?.path;
  const thumbnailUrl = item?.thumbnailUrl;
  const isCloud = item?.isCloud;

  useEffect(() => {
    setImage(null);
    setLoading(false);
    if (!isOpen || path === undefined) return;
    let live = true;
    let request: Promise<string> | null = null;
    if (thumbnailUrl) {
      if (instanceId) request = commands.getCloudThumbnail(instanceId, hiResThumbnailUrl(thumbnailUrl));
    } else if (path && !isCloud) {
      request = commands.getMediaThumbnail(path, 1024);
    }
    if (!request) return;
    setLoading(true);
    request
      .then(
        (url) => live && setImage(url),
        () => live && setImage(null),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [isOpen, path, thumbnailUrl, isCloud, instanceId]);

  return { image, loading };
}

export function PreviewOverlay(props: PreviewOverlayProps) {
  const { isOpen, item, instanceId, onClose, onPrev, onNext, hasPrev = false, hasNext = false, onDownload } = props;
  const { image, loading } = usePreviewImage(isOpen, item, instanceId);
  const [zoom, setZoom] = useState(1);
  const [rotation, setRotation] = useState(0);
  const latest = useRef(props);
  latest.current = props;
  const frame = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setZoom(1);
    setRotation(0);
  }, [isOpen, item?.path, item?.thumbnailUrl, instanceId]);

  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      const p = latest.current;
      if (!isTopDialog(frame.current)) return;
      if (e.key === 'Escape') p.onClose();
      else if (e.key === 'ArrowLeft' && p.hasPrev) p.onPrev?.();
      else if (e.key === 'ArrowRight' && p.hasNext) p.onNext?.();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isOpen]);

  if (!isOpen || !item) return null;
  const kind = previewKind(item.name, item.mediaType);
  const meta: string[] = [];
  if (item.size !== undefined && item.size !== null) meta.push(formatBytes(item.size));
  if (item.modifiedAtMs !== undefined && item.modifiedAtMs !== null) meta.push(formatDate(item.modifiedAtMs));
  if (item.isCloud) meta.push('Google Drive');

  return (
    <PreviewFrame label={`Previzualizare ${item.name}`} frame={frame}>
      <header className="relative z-10 flex items-center gap-3 py-3 pl-20 pr-4">
        <KindIcon kind={kind} size={18} />
        <div className="min-w-0 flex-1">
          <div className="truncate font-semibold" title={item.name}>
            {item.name}
          </div>
          {meta.length > 0 && <div className="truncate text-xs text-white/70">{meta.join(' • ')}</div>}
        </div>
        {kind === 'image' && (
          <div className="flex items-center gap-1">
            <HeaderButton label="Micșorează (Zoom out)" onClick={() => setZoom(zoomOut)}>
              <ZoomOut size={16} />
            </HeaderButton>
            <span className="w-12 text-center font-mono text-xs">{zoomPercent(zoom)}</span>
            <HeaderButton label="Mărește (Zoom in)" onClick={() => setZoom(zoomIn)}>
              <ZoomIn size={16} />
            </HeaderButton>
            <span className="mx-1 h-5 w-px bg-white/25" />
            <HeaderButton label="Rotește 90°" onClick={() => setRotation(rotateQuarter)}>
              <RotateCw size={16} />
            </HeaderButton>
          </div>
        )}
        {onDownload && (
          <button type="button" onClick={onDownload} className="inline-flex min-h-8 items-center gap-1.5 rounded-lg bg-white/15 px-3 font-medium hover:bg-white/25">
            <Download size={16} aria-hidden="true" /> Descarcă
          </button>
        )}
        <button type="button" aria-label="Închide previzualizarea" onClick={onClose} className="inline-flex min-h-8 min-w-8 items-center justify-center rounded-lg text-white/90 hover:bg-white/15">
          <X size={18} />
        </button>
      </header>
      {/* A zoomed or turned picture stays inside its own area, below the controls, so that every
          control keeps taking the pointer. */}
      <div className="relative flex min-h-0 flex-1 items-center justify-center overflow-hidden px-16">
        {hasPrev && onPrev && (
          <button type="button" aria-label="Fișierul anterior" onClick={onPrev} className="absolute left-4 z-10 rounded-full bg-white/15 p-2 hover:bg-white/25">
            <ChevronLeft size={22} />
          </button>
        )}
        {loading ? (
          <div className="flex items-center gap-2 text-white/80">
            <Loader2 size={18} className="animate-spin" aria-hidden="true" /> Se generează previzualizarea de înaltă rezoluție…
          </div>
        ) : image ? (
          <div className="relative">
            <img
              src={image}
              alt={item.name}
              draggable={false}
              className="object-contain transition-transform duration-150 ease-out"
              style={{
                maxHeight: '82vh',
                maxWidth: '88vw',
                minWidth: 'min(720px, 90vw)',
                transform: `scale(${zoom}) rotate(${rotation}deg)`,
              }}
            />
            {kind === 'video' && <span className="absolute bottom-2 right-2 rounded bg-black/70 px-2 py-0.5 text-xs font-semibold">Video</span>}
          </div>
        ) : (
          <div className="flex flex-col items-center gap-3 rounded-xl bg-white/10 px-10 py-8 text-center">
            {kind === 'image' ? <HardDrive size={48} aria-hidden="true" /> : <KindIcon kind={kind} size={48} />}
            <div className="font-semibold">{item.name}</div>
            <div className="text-sm text-white/70">Previzualizarea grafică directă nu este disponibilă pentru acest format.</div>
          </div>
        )}
        {hasNext && onNext && (
          <button type="button" aria-label="Fișierul următor" onClick={onNext} className="absolute right-4 z-10 rounded-full bg-white/15 p-2 hover:bg-white/25">
            <ChevronRight size={22} />
          </button>
        )}
      </div>
      <footer className="relative z-10 flex items-center justify-between gap-4 px-4 py-2 text-xs text-white/70">
        <span className="min-w-0 truncate" title={displayPath(item.path)}>
          Cale: <span className="font-mono">{displayPath(item.path)}</span>
        </span>
        <span className="shrink-0">Navigare: [← / →] · Închide: [ESC]</span>
      </footer>
    </PreviewFrame>
  );
}
