import { startTransition, useCallback, useMemo, useRef, useState, type MouseEvent } from 'react';
import { FolderOpen, HardDrive, Plus, RefreshCw } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { EmptyState } from '../../shared/components/EmptyState';
import { displayPath, formatBytes } from '../../shared/format';
import { useVolumeStore } from '../../shared/stores/volumeStore';
import type { MediaFile } from '../../shared/types';
import { computeSelection } from '../computeSelection';
import { lazyOverlay } from '../lazyView';
import { ContextMenu, type MenuItem } from '../overlays/ContextMenu';
import { copyText } from '../../shared/clipboard';
import { ErrorNotice } from '../overlays/ErrorNotice';
import { FileInfoDialog, type FileInfoData } from '../overlays/FileInfoDialog';
import { ExplorerToolbar } from './ExplorerToolbar';
import { backgroundMenuItems, fileMenuItems } from './fileMenu';
import { MediaGrid, MediaTable, type MediaItemHandlers } from './MediaGrid';
import { emptyDescription, filterMediaFiles, PAGE_SIZE, pagingKey, selectedBytes, selectionStatus, sortMediaFiles, type SortDirection, type SortKey } from './mediaList';
import { PendingVolumeDialog } from './PendingVolumeDialog';
import { ScanCutNotice } from './ScanCutNotice';
import { VolumeChips } from './VolumeChips';

const PreviewOverlay = lazyOverlay(() => import('../overlays/PreviewOverlay').then((m) => m.PreviewOverlay));
const TransferSetupDialog = lazyOverlay(() => import('../transfer/TransferSetupDialog').then((m) => m.TransferSetupDialog));

interface MenuState {
  x: number;
  y: number;
  items: MenuItem[];
}

// What the transfer dialog copies, fixed when it opens: a card pulled meanwhile takes its
// selection with it, and the dialog must still name what was chosen, not the next card.
interface TransferSource {
  volumeId: string | null;
  name: string | undefined;
  paths: string[];
  bytes: number;
}

// The file a preview shows belongs to the volume it was opened on.
interface PreviewState {
  volumeId: string | null;
  path: string;
}

function LoadingCards() {
  return (
    <div className="grid gap-4" style={{ gridTemplateColumns: 'repeat(auto-fill, minmax(210px, 1fr))' }} aria-busy="true">
      {Array.from({ length: 12 }, (_, i) => (
        <div key={i} className="h-[170px] animate-pulse rounded-xl border border-hairline bg-raised" />
      ))}
    </div>
  );
}

export function LocalExplorer() {
  const volumes = useVolumeStore((s) => s.volumes);
  const selectedVolume = useVolumeStore((s) => s.selectedVolume);
  const mediaFiles = useVolumeStore((s) => s.mediaFiles);
  const filter = useVolumeStore((s) => s.filter);
  const viewMode = useVolumeStore((s) => s.viewMode);
  const selectedPaths = useVolumeStore((s) => s.selectedPaths);
  const isLoading = useVolumeStore((s) => s.isLoadingVolumes || s.isLoadingFiles);
  const error = useVolumeStore((s) => s.error);
  const isScanTruncated = useVolumeStore((s) => s.isScanTruncated);
  const refreshVolumes = useVolumeStore((s) => s.refreshVolumes);
  const pickAndAddStorage = useVolumeStore((s) => s.pickAndAddStorage);
  const setSelectedPaths = useVolumeStore((s) => s.setSelectedPaths);
  const clearSelection = useVolumeStore((s) => s.clearSelection);
  const toggleSelectPath = useVolumeStore((s) => s.toggleSelectPath);

  // Held as state, not a ref: the grid's effects run before a parent's ref is set, so a grid
  // mounted together with the box would otherwise never find it.
  const [scrollBox, setScrollBox] = useState<HTMLDivElement | null>(null);
  const [search, setSearch] = useState('');
  const [sortKey, setSortKey] = useState<SortKey>('date');
  const [direction, setDirection] = useState<SortDirection>('desc');
  const [page, setPage] = useState({ key: '', shown: PAGE_SIZE });
  const [pivot, setPivot] = useState<string | null>(null);
  const [transferSource, setTransferSource] = useState<TransferSource | null>(null);
  const [preview, setPreview] = useState<PreviewState | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [info, setInfo] = useState<FileInfoData | null>(null);

  const filtered = useMemo(() => filterMediaFiles(mediaFiles, filter, search), [mediaFiles, filter, search]);
  const sorted = useMemo(() => sortMediaFiles(filtered, sortKey, direction), [filtered, sortKey, direction]);
  const key = pagingKey(selectedVolume?.id ?? null, filter, search, sortKey, direction);
  // Any change of what is listed starts again at the first page, also a return to an earlier listing.
  if (page.key !== key) setPage({ key, shown: PAGE_SIZE });
  const shown = page.key === key ? page.shown : PAGE_SIZE;
  const display = useMemo(() => sorted.slice(0, shown), [sorted, shown]);
  const displayOrder = useMemo(() => display.map((f) => f.path), [display]);
  const selectedTotal = useMemo(() => selectedBytes(mediaFiles, selectedPaths), [mediaFiles, selectedPaths]);

  // Handlers read the latest values through a ref so the cells can keep one handler object.
  const volumeId = selectedVolume?.id ?? null;
  const latest = useRef({ displayOrder, selectedPaths, pivot, filtered, volumeId });
  latest.current = { displayOrder, selectedPaths, pivot, filtered, volumeId };

  const selectAll = useCallback(() => setSelectedPaths(new Set(latest.current.filtered.map((f) => f.path))), [setSelectedPaths]);
  const openPreview = useCallback((file: MediaFile) => {
    if (latest.current.filtered.includes(file)) setPreview({ volumeId: latest.current.volumeId, path: file.path });
  }, []);
  const openTransfer = useCallback((paths: ReadonlySet<string>) => {
    const { selectedVolume: volume, mediaFiles: files } = useVolumeStore.getState();
    setTransferSource({ volumeId: volume?.id ?? null, name: volume?.name, paths: [...paths], bytes: selectedBytes(files, paths) });
  }, []);
  const refresh = useCallback(() => void refreshVolumes(false), [refreshVolumes]);

  const handlers = useMemo<MediaItemHandlers>(
    () => ({
      click(file, e) {
        if (e.shiftKey) window.getSelection()?.removeAllRanges();
        const { displayOrder: order, selectedPaths: current, pivot: p } = latest.current;
        const r = computeSelection(file.path, order, current, p, e);
        setSelectedPaths(r.nextSelectedPaths);
        setPivot(r.nextPivotPath);
      },
      toggle(file) {
        toggleSelectPath(file.path);
        setPivot(file.path);
      },
      preview: openPreview,
      menu(file, e) {
        e.preventDefault();
        e.stopPropagation();
        setMenu({
          x: e.clientX,
          y: e.clientY,
          items: fileMenuItems({
            refresh,
            info: () => setInfo({ name: file.name, path: file.path, size: file.size, modifiedAtMs: file.modifiedAtMs, isCloud: false }),
            preview: () => openPreview(file),
            copyPath: () => void copyText(displayPath(file.path)),
            transfer: () => {
              if (!latest.current.selectedPaths.has(file.path)) toggleSelectPath(file.path);
              openTransfer(useVolumeStore.getState().selectedPaths);
            },
            selectAll,
          }),
        });
      },
    }),
    [setSelectedPaths, toggleSelectPath, openPreview, openTransfer, refresh, selectAll],
  );

  const onBackgroundMenu = (e: MouseEvent) => {
    if (e.target !== e.currentTarget) return;
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY, items: backgroundMenuItems({ refresh, addVolume: () => void pickAndAddStorage(), selectAll }) });
  };

  // A preview whose volume left, or whose file is no longer listed, closes: it never goes on
  // showing whatever file of another card now stands at its place.
  const previewIndex = useMemo(
    () => (preview && preview.volumeId === volumeId ? filtered.findIndex((f) => f.path === preview.path) : -1),
    [preview, volumeId, filtered],
  );
  if (preview && previewIndex < 0) setPreview(null);
  const previewFile = previewIndex >= 0 ? filtered[previewIndex] : null;
  const stepPreview = (step: number) => {
    const next = filtered[previewIndex + step];
    if (next) setPreview({ volumeId, path: next.path });
  };
  const sourceGone = transferSource !== null && !volumes.some((v) => v.id === transferSource.volumeId);

  const overlays = (
    <>
      <PendingVolumeDialog />
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
      <FileInfoDialog isOpen={info !== null} data={info} onClose={() => setInfo(null)} />
      <PreviewOverlay
        isOpen={previewFile !== null}
        item={previewFile && { name: previewFile.name, path: previewFile.path, size: previewFile.size, mediaType: previewFile.mediaType, modifiedAtMs: previewFile.modifiedAtMs, isCloud: false }}
        onClose={() => setPreview(null)}
        hasPrev={previewIndex > 0}
        hasNext={previewIndex >= 0 && previewIndex < filtered.length - 1}
        onPrev={() => stepPreview(-1)}
        onNext={() => stepPreview(1)}
      />
    </>
  );

  if (volumes.length === 0) {
    return (
      <div className="flex h-full flex-col gap-3">
        {error && <ErrorNotice text={error} />}
        <EmptyState
          icon={<HardDrive size={48} strokeWidth={1.25} />}
          title="Nicio unitate externă montată"
          description="Introduceți un card SD compatibil sau adăugați manual orice folder sau volum extern pentru listare și ingest."
          action={
            <div className="flex gap-2">
              <Button variant="primary" onClick={() => void pickAndAddStorage()}>
                <Plus size={14} aria-hidden="true" /> Adaugă unitate / dosar…
              </Button>
              <Button onClick={refresh}>
                <RefreshCw size={14} aria-hidden="true" /> Reîmprospătează
              </Button>
            </div>
          }
        />
        {overlays}
      </div>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col gap-3" onContextMenu={onBackgroundMenu}>
      <VolumeChips />
      <ExplorerToolbar
        search={search}
        onSearch={setSearch}
        sortKey={sortKey}
        onSortKey={setSortKey}
        direction={direction}
        onFlipDirection={() => setDirection((d) => (d === 'asc' ? 'desc' : 'asc'))}
      />
      {/* outside the scrolled list: it stays in view however far the list is scrolled */}
      {isScanTruncated && !isLoading && <ScanCutNotice count={mediaFiles.length} />}
      <div ref={setScrollBox} className="smooth-scroll min-h-0 flex-1 overflow-y-auto pr-1" onContextMenu={onBackgroundMenu}>
        {error && (
          <div className="mb-3">
            <ErrorNotice text={error} />
          </div>
        )}
        {isLoading ? (
          <LoadingCards />
        ) : filtered.length === 0 ? (
          <EmptyState icon={<FolderOpen size={40} strokeWidth={1.25} />} title="Niciun fișier media" description={emptyDescription(search)} />
        ) : (
          <>
            {viewMode === 'grid' ? (
              <MediaGrid files={display} selectedPaths={selectedPaths} on={handlers} scrollBox={scrollBox} />
            ) : (
              <MediaTable files={display} selectedPaths={selectedPaths} on={handlers} scrollBox={scrollBox} />
            )}
            {shown < filtered.length && (
              <div className="flex justify-center py-4">
                {/* a transition: the next page is drawn in slices, never one long task under the click */}
                <Button data-more onClick={() => startTransition(() => setPage((p) => ({ key, shown: (p.key === key ? p.shown : PAGE_SIZE) + PAGE_SIZE })))}>
                  Afișează mai multe (afișate {shown} din {filtered.length})
                </Button>
              </div>
            )}
          </>
        )}
      </div>
      <footer className="flex flex-wrap items-center gap-2 border-t border-hairline pt-3">
        <Button disabled={filtered.length === 0} onClick={selectAll}>
          Selectează tot ({filtered.length})
        </Button>
        <Button variant="ghost" disabled={selectedPaths.size === 0} onClick={clearSelection}>
          Deselectează
        </Button>
        <span className="flex-1 truncate text-xs text-muted">{selectionStatus(selectedPaths.size, formatBytes(selectedTotal))}</span>
        <Button
          variant="primary"
          disabled={selectedPaths.size === 0}
          title="Configurează și pornește copierea fișierelor selectate"
          onClick={() => openTransfer(selectedPaths)}
        >
          Copiază selecția…
        </Button>
      </footer>
      <TransferSetupDialog
        isOpen={transferSource !== null}
        onClose={() => setTransferSource(null)}
        selectedPaths={transferSource?.paths ?? []}
        selectedBytes={transferSource?.bytes ?? 0}
        sourceVolumeName={transferSource?.name}
        sourceRemoved={sourceGone}
        onSuccess={clearSelection}
      />
      {overlays}
    </div>
  );
}
