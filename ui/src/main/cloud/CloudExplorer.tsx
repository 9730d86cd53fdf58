import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { AlertCircle, ArrowDown, ArrowUp, ChevronRight, ChevronUp, Cloud, Download, FolderOpen, Gauge, LayoutGrid, List, Loader2, Plus, RefreshCw, Search } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { EmptyState } from '../../shared/components/EmptyState';
import { formatBytes } from '../../shared/format';
import { commands, errorText } from '../../shared/ipc';
import { uiLog } from '../../shared/log';
import { useCloudStore } from '../../shared/stores/cloudStore';
import type { CloudEntry, CloudInstance, RootMode } from '../../shared/types';
import { computeSelection } from '../computeSelection';
import { ContextMenu, type MenuItem } from '../overlays/ContextMenu';
import { FileInfoDialog, type FileInfoData } from '../overlays/FileInfoDialog';
import { ModalFrame } from '../../shared/components/ModalFrame';
import { SegmentedControl } from '../../shared/components/SegmentedControl';
import { PreviewOverlay } from '../overlays/PreviewOverlay';
import { AddCloudDialog } from './AddCloudDialog';
import { breadcrumbs, categoryCounts, emptyFolderDescription, isPreviewable, mentionsApiConsole, selectedTotalBytes, shownEntries, type CloudCategory, type CloudSortKey, type SortDirection } from './cloudEntries';
import { CloudConnections } from './CloudConnections';
import { CloudGrid, CloudList, type CloudEntryHandlers } from './CloudEntryViews';
import { SpeedTestDialog } from './SpeedTestDialog';

// The Drive API page of the console of the project that owns the default sign-in client; a
// build for another project gives its own.
export const DRIVE_API_CONSOLE_URL: string =
  import.meta.env.VITE_DRIVE_API_CONSOLE_URL || 'https://console.developers.google.com/apis/api/drive.googleapis.com/overview';

const ROOTS: readonly { id: RootMode; label: string }[] = [
  { id: 'my-drive', label: 'Drive-ul meu' },
  { id: 'shared-with-me', label: 'Partajate cu mine' },
  { id: 'shared-drives', label: 'Unități partajate' },
];

const CATEGORIES: readonly { id: CloudCategory; label: string }[] = [
  { id: 'all', label: 'Toate' },
  { id: 'video', label: 'Video' },
  { id: 'photo', label: 'Foto' },
  { id: 'audio', label: 'Audio' },
  { id: 'folders', label: 'Foldere' },
];

const SORTS: readonly { id: CloudSortKey; label: string }[] = [
  { id: 'date', label: 'Dată' },
  { id: 'name', label: 'Nume' },
  { id: 'size', label: 'Mărime' },
  { id: 'type', label: 'Tip' },
];

interface MenuState {
  x: number;
  y: number;
  items: MenuItem[];
}

const LAST_CRUMB = 'nav[aria-label="Cale"] [aria-current="page"]';
const toolButton = 'inline-flex h-8 items-center justify-center rounded-lg border border-hairline bg-raised px-2 disabled:opacity-45';

/** Downloads the whole selection; a failure the store has not shown yet is shown here. */
function runDownload() {
  useCloudStore
    .getState()
    .downloadSelected()
    .catch((e) => {
      if (useCloudStore.getState().error === null) {
        const text = errorText(e);
        uiLog.error(`Eroare la pornirea descărcării cloud: ${text}`);
        useCloudStore.setState({ error: text });
      }
    });
}

function ErrorPanel({ text }: { text: string }) {
  return (
    <div role="alert" className="mb-3 flex select-text items-start gap-3 rounded-lg border border-danger/40 bg-danger/10 px-4 py-3 text-sm text-danger">
      <AlertCircle size={18} className="mt-0.5 shrink-0" aria-hidden="true" />
      <div className="flex min-w-0 flex-col gap-2">
        <h3 className="m-0 text-[13px] font-semibold">Problemă de conectare la Google Drive</h3>
        <span className="whitespace-pre-wrap break-words">{text}</span>
        {mentionsApiConsole(text) && (
          <div>
            <Button variant="danger" onClick={() => void commands.openExternalUrl(DRIVE_API_CONSOLE_URL).catch(() => undefined)}>
              Activează Google Drive API în Google Console
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}

function DeleteConfirmation({ instance, onCancel, onConfirm }: { instance: CloudInstance; onCancel: () => void; onConfirm: () => void }) {
  const titleId = useId();
  return (
    <ModalFrame titleId={titleId} className="max-w-md" raised>
      <div className="flex flex-col gap-3 px-5 py-4">
        <h2 id={titleId} className="m-0 text-[15px] font-semibold">
          Șterge conexiunea Cloud
        </h2>
        <p className="m-0 text-sm text-muted">{`Sigur doriți să eliminați conexiunea „${instance.name}”? Această acțiune nu șterge fișierele de pe serverul la distanță.`}</p>
      </div>
      <footer className="flex justify-end gap-2 border-t border-hairline px-5 py-3">
        <Button variant="ghost" onClick={onCancel}>
          Anulează
        </Button>
        <Button variant="danger" onClick={onConfirm}>
          Șterge conexiunea
        </Button>
      </footer>
    </ModalFrame>
  );
}

export function CloudExplorer() {
  const instances = useCloudStore((s) => s.instances);
  const instance = useCloudStore((s) => s.selectedInstance);
  const rootMode = useCloudStore((s) => s.rootMode);
  const currentPath = useCloudStore((s) => s.currentPath);
  const entries = useCloudStore((s) => s.entries);
  const selectedPaths = useCloudStore((s) => s.selectedPaths);
  const searchQuery = useCloudStore((s) => s.searchQuery);
  const viewMode = useCloudStore((s) => s.viewMode);
  const isLoadingEntries = useCloudStore((s) => s.isLoadingEntries);
  const isDownloading = useCloudStore((s) => s.isDownloading);
  const error = useCloudStore((s) => s.error);
  const store = useCloudStore.getState();

  const [category, setCategory] = useState<CloudCategory>('all');
  const [sortKey, setSortKey] = useState<CloudSortKey>('date');
  const [direction, setDirection] = useState<SortDirection>('desc');
  const [addOpen, setAddOpen] = useState(false);
  const [speedOpen, setSpeedOpen] = useState(false);
  const [toDelete, setToDelete] = useState<CloudInstance | null>(null);
  const [pivot, setPivot] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [info, setInfo] = useState<FileInfoData | null>(null);
  const [previewIndex, setPreviewIndex] = useState<number | null>(null);

  useEffect(() => {
    void useCloudStore.getState().loadInstances();
  }, []);

  const shown = useMemo(() => shownEntries(entries, searchQuery, category, sortKey, direction), [entries, searchQuery, category, sortKey, direction]);
  const counts = useMemo(() => categoryCounts(entries), [entries]);
  const previewList = useMemo(() => shown.filter(isPreviewable), [shown]);
  const shownOrder = useMemo(() => shown.map((e) => e.path), [shown]);
  const selectedTotal = useMemo(() => selectedTotalBytes(entries, selectedPaths), [entries, selectedPaths]);
  const instanceId = instance?.id ?? null;
  const isDrive = instance?.providerType === 'gdrive';

  // A folder opened from the keyboard takes away the element that had the focus: the focus goes
  // to the path's last button, which names the folder now shown.
  const lastCrumb = useRef<HTMLButtonElement>(null);
  const focusLastCrumb = useRef(false);
  useEffect(() => {
    if (!focusLastCrumb.current) return;
    focusLastCrumb.current = false;
    lastCrumb.current?.focus();
  }, [currentPath]);

  const latest = useRef({ shown, shownOrder, previewList, selectedPaths, pivot, instanceId });
  latest.current = { shown, shownOrder, previewList, selectedPaths, pivot, instanceId };

  const selectAllShown = useCallback(() => useCloudStore.getState().setSelectedPaths(new Set(latest.current.shown.map((e) => e.path))), []);
  const openPreview = useCallback((entry: CloudEntry) => {
    const i = latest.current.previewList.indexOf(entry);
    if (i >= 0) setPreviewIndex(i);
  }, []);
  const downloadEntry = useCallback((entry: CloudEntry) => {
    const s = useCloudStore.getState();
    if (!s.selectedPaths.has(entry.path)) s.setSelectedPaths(new Set([...s.selectedPaths, entry.path]));
    runDownload();
  }, []);

  const handlers = useMemo<CloudEntryHandlers>(
    () => ({
      click(entry, e) {
        const modified = e.shiftKey || e.ctrlKey || e.metaKey;
        if (entry.isDir && !modified) {
          focusLastCrumb.current = e.currentTarget instanceof Node && e.currentTarget.contains(document.activeElement);
          void useCloudStore.getState().navigateToPath(entry.path, entry.id ?? null);
          return;
        }
        if (e.shiftKey) window.getSelection()?.removeAllRanges();
        const { shownOrder: order, selectedPaths: current, pivot: p } = latest.current;
        const r = computeSelection(entry.path, order, current, p, e);
        useCloudStore.getState().setSelectedPaths(r.nextSelectedPaths);
        setPivot(r.nextPivotPath);
      },
      toggle(entry) {
        useCloudStore.getState().toggleSelectPath(entry.path);
        setPivot(entry.path);
      },
      preview: openPreview,
      menu(entry, e) {
        e.preventDefault();
        e.stopPropagation();
        const items: MenuItem[] = [
          { id: 'refresh', label: 'Reactualizare', shortcut: '⌘R', action: () => void useCloudStore.getState().refreshCurrentDirectory() },
          {
            id: 'info',
            label: 'Info',
            shortcut: '⌘I',
            dividerAbove: true,
            action: () =>
              setInfo({
                name: entry.name,
                path: entry.path,
                isDir: entry.isDir,
                instanceId: latest.current.instanceId,
                size: entry.size,
                modifiedAtMs: entry.modifiedAtMs,
                hash: entry.hash,
                hashType: entry.hashType,
                isCloud: true,
                entryId: entry.id ?? null,
              }),
          },
        ];
        if (!entry.isDir) items.push({ id: 'preview', label: 'Previzualizare (Quick Look)', shortcut: 'Space', action: () => openPreview(entry) });
        items.push(
          { id: 'download', label: 'Descarcă', shortcut: '⌥↓', dividerAbove: true, action: () => downloadEntry(entry) },
          { id: 'select-all', label: 'Selectează Tot', shortcut: '⌘A', dividerAbove: true, action: selectAllShown },
        );
        setMenu({ x: e.clientX, y: e.clientY, items });
      },
    }),
    [openPreview, downloadEntry, selectAllShown],
  );

  const allShownSelected = shown.length > 0 && shown.every((e) => selectedPaths.has(e.path));
  const crumbs = breadcrumbs(currentPath);
  const previewEntry = previewIndex !== null ? (previewList[previewIndex] ?? null) : null;
  const openAdd = () => setAddOpen(true);

  let content;
  if (isLoadingEntries) {
    content = (
      <div className="flex items-center justify-center gap-2 py-16 text-muted">
        <Loader2 size={18} className="animate-spin" aria-hidden="true" /> Se citesc fișierele din Cloud…
      </div>
    );
  } else if (instances.length === 0) {
    content = (
      <EmptyState
        icon={<Cloud size={48} strokeWidth={1.25} />}
        title="Nicio conexiune cloud configurată"
        description="Conectează Google Drive, AWS S3, Dropbox sau un server SFTP pentru a încărca și explora fișiere direct în cloud."
        action={
          <Button variant="primary" onClick={openAdd}>
            <Plus size={14} aria-hidden="true" /> Adaugă conexiune Cloud
          </Button>
        }
      />
    );
  } else if (!instance) {
    content = (
      <EmptyState
        icon={<Cloud size={48} strokeWidth={1.25} />}
        title="Selectează o conexiune cloud"
        description="Alege o conexiune din lista din stânga sau adaugă un cont nou pentru a naviga fișierele."
        action={<Button onClick={openAdd}>Adaugă conexiune nouă</Button>}
      />
    );
  } else if (shown.length === 0) {
    content = <EmptyState icon={<FolderOpen size={40} strokeWidth={1.25} />} title="Director gol" description={emptyFolderDescription(searchQuery)} />;
  } else {
    content =
      viewMode === 'grid' ? (
        <CloudGrid entries={shown} selectedPaths={selectedPaths} instanceId={instanceId} on={handlers} />
      ) : (
        <CloudList entries={shown} selectedPaths={selectedPaths} instanceId={instanceId} on={handlers} />
      );
  }

  return (
    <div data-view="cloud-explorer" className="flex h-full min-h-0 gap-4">
      <CloudConnections onAdd={openAdd} onDelete={setToDelete} />
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        {/* Two rows at most: the path has the first to itself, the search and the buttons share the second. */}
        <div data-toolbar className="flex flex-wrap items-center gap-2">
          <div className="flex min-w-0 basis-full items-center gap-2">
            {currentPath !== '/' && (
              <button
                type="button"
                title="Directorul părinte"
                aria-label="Navighează un nivel mai sus"
                // at the root it goes away: the path's last button names where the user now is
                data-focus-fallback={LAST_CRUMB}
                className={`${toolButton} shrink-0`}
                onClick={() => void store.navigateUp()}
              >
                <ChevronUp size={14} />
              </button>
            )}
            <nav aria-label="Cale" className="flex min-w-0 items-center gap-1 text-sm">
              {crumbs.map((c, i) => (
                <span key={c.path} className={`flex min-w-0 items-center gap-1 ${i === crumbs.length - 1 ? 'shrink' : 'shrink-[4]'}`}>
                  {i > 0 && <ChevronRight size={12} className="shrink-0 text-muted" aria-hidden="true" />}
                  <button
                    ref={i === crumbs.length - 1 ? lastCrumb : undefined}
                    type="button"
                    title={c.label}
                    aria-current={i === crumbs.length - 1 ? 'page' : undefined}
                    className={`min-w-0 truncate rounded px-1 hover:bg-raised ${i === crumbs.length - 1 ? 'font-semibold' : 'text-muted'}`}
                    onClick={() => void store.navigateToPath(c.path)}
                  >
                    {c.label}
                  </button>
                </span>
              ))}
            </nav>
          </div>
          <label className="flex h-8 min-w-0 flex-[1_1_11rem] items-center gap-2 rounded-lg border border-hairline bg-raised px-2 focus-within:outline-2 focus-within:outline-offset-2 focus-within:outline-accent">
            <Search size={14} className="shrink-0 text-muted" aria-hidden="true" />
            {/* Named by itself: the label around it holds only the icon, and an empty label would name it nothing. */}
            <input type="search" aria-label="Caută fișiere remote…" value={searchQuery} placeholder="Caută fișiere remote…" onChange={(e) => store.setSearchQuery(e.target.value)} className="min-w-0 flex-1 bg-transparent outline-none" />
          </label>
          <div className="ml-auto flex shrink-0 items-center gap-2">
            <button type="button" title="Reîmprospătează" aria-label="Reîmprospătează conținutul" disabled={isLoadingEntries} className={toolButton} onClick={() => void store.refreshCurrentDirectory()}>
              <RefreshCw size={14} className={isLoadingEntries ? 'animate-spin' : undefined} />
            </button>
            <div className="flex rounded-lg border border-hairline bg-raised p-0.5">
              <button type="button" title="Afișare Grilă" aria-label="Afișare Grilă" aria-pressed={viewMode === 'grid'} className={`rounded-md p-1 ${viewMode === 'grid' ? 'bg-copy text-on-copy' : ''}`} onClick={() => store.setViewMode('grid')}>
                <LayoutGrid size={14} />
              </button>
              <button type="button" title="Afișare Listă" aria-label="Afișare Listă" aria-pressed={viewMode === 'list'} className={`rounded-md p-1 ${viewMode === 'list' ? 'bg-copy text-on-copy' : ''}`} onClick={() => store.setViewMode('list')}>
                <List size={14} />
              </button>
            </div>
            <Button title="Conectează un cont nou Google Drive, S3, Dropbox sau SFTP" onClick={openAdd}>
              <Plus size={14} aria-hidden="true" /> Conexiune nouă
            </Button>
          </div>
        </div>

        {isDrive && (
          <div className="flex flex-wrap items-center gap-2 text-xs">
            <span className="text-muted">Rădăcină Google Drive:</span>
            <div className="flex rounded-lg border border-hairline bg-raised p-0.5">
              {ROOTS.map((r) => (
                <button
                  key={r.id}
                  type="button"
                  aria-pressed={rootMode === r.id}
                  className={`rounded-md px-2 py-1 font-medium ${rootMode === r.id ? 'bg-copy text-on-copy' : 'hover:bg-surface'}`}
                  onClick={() => void store.setRootMode(r.id)}
                >
                  {r.label}
                </button>
              ))}
            </div>
            <Button className="ml-auto min-h-7" title="Măsoară viteza maximă de upload/descărcare Google Drive" onClick={() => setSpeedOpen(true)}>
              <Gauge size={14} aria-hidden="true" /> Test viteză
            </Button>
          </div>
        )}

        <div className="flex flex-wrap items-center gap-2">
          <SegmentedControl
            label="Filtrare categorii cloud"
            value={category}
            onChange={setCategory}
            segments={CATEGORIES.map((c) => ({ id: c.id, label: c.label, detail: counts[c.id] }))}
          />
          <div className="flex items-center gap-1 text-xs">
            <span className="text-muted">Sortare:</span>
            <select title="Criteriu de sortare" aria-label="Criteriu de sortare" value={sortKey} onChange={(e) => setSortKey(e.target.value as CloudSortKey)} className="h-8 rounded-lg border border-hairline bg-raised px-2">
              {SORTS.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.label}
                </option>
              ))}
            </select>
            {(() => {
              const label = direction === 'asc' ? 'Crescător (Click pentru Descrescător)' : 'Descrescător (Click pentru Crescător)';
              return (
                <button type="button" title={label} aria-label={label} className="rounded-lg border border-hairline bg-raised p-1.5" onClick={() => setDirection((d) => (d === 'asc' ? 'desc' : 'asc'))}>
                  {direction === 'asc' ? <ArrowUp size={14} /> : <ArrowDown size={14} />}
                </button>
              );
            })()}
          </div>
        </div>

        <div className="flex items-center gap-2 text-xs">
          <input
            id="select-all-cloud"
            type="checkbox"
            checked={allShownSelected}
            disabled={shown.length === 0}
            onChange={() => (allShownSelected ? store.clearSelection() : selectAllShown())}
          />
          <label htmlFor="select-all-cloud">{`Selectează toate elementele (${shown.length} afișate)`}</label>
          <span className="ml-auto text-muted">{selectedPaths.size > 0 ? `${selectedPaths.size} selectate (${formatBytes(selectedTotal)})` : 'Niciun element selectat'}</span>
        </div>

        <div data-scroller className="smooth-scroll min-h-0 flex-1 overflow-y-auto pr-1">
          {error !== null && <ErrorPanel text={error} />}
          {content}
        </div>

        <footer className="flex flex-wrap items-center gap-2 border-t border-hairline pt-3 text-xs">
          <span className="text-muted">Instanță:</span>
          <span className="font-medium">{instance?.name ?? '—'}</span>
          <span className="text-muted">•</span>
          <span className="text-muted">Cale:</span>
          <span className="min-w-0 flex-1 truncate font-mono" title={currentPath}>
            {currentPath}
          </span>
          <Button variant="primary" className="ml-auto" title="Descarcă fișierele selectate și verifică hash-ul de pe server" disabled={selectedPaths.size === 0 || isDownloading} onClick={runDownload}>
            <Download size={14} aria-hidden="true" />
            {isDownloading ? 'Se descarcă…' : `Descarcă selecția (${selectedPaths.size})…`}
          </Button>
        </footer>
      </div>

      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
      <FileInfoDialog isOpen={info !== null} data={info} onClose={() => setInfo(null)} />
      <PreviewOverlay
        isOpen={previewEntry !== null}
        instanceId={instanceId}
        item={
          previewEntry && {
            name: previewEntry.name,
            path: previewEntry.path,
            size: previewEntry.size,
            mediaType: (previewEntry.mimeType ?? '').startsWith('video/') ? 'video' : 'photo',
            modifiedAtMs: previewEntry.modifiedAtMs,
            thumbnailUrl: previewEntry.thumbnailUrl,
            isCloud: true,
          }
        }
        onClose={() => setPreviewIndex(null)}
        hasPrev={previewIndex !== null && previewIndex > 0}
        hasNext={previewIndex !== null && previewIndex < previewList.length - 1}
        onPrev={() => setPreviewIndex((i) => (i !== null && i > 0 ? i - 1 : i))}
        onNext={() => setPreviewIndex((i) => (i !== null && i < latest.current.previewList.length - 1 ? i + 1 : i))}
        onDownload={() => {
          const entry = previewEntry;
          setPreviewIndex(null);
          if (entry) downloadEntry(entry);
        }}
      />
      <AddCloudDialog isOpen={addOpen} onClose={() => setAddOpen(false)} onSuccess={() => setAddOpen(false)} />
      <SpeedTestDialog isOpen={speedOpen} instance={isDrive ? instance : null} onClose={() => setSpeedOpen(false)} />
      {toDelete && (
        <DeleteConfirmation
          instance={toDelete}
          onCancel={() => setToDelete(null)}
          onConfirm={() => {
            const id = toDelete.id;
            setToDelete(null);
            void useCloudStore.getState().deleteInstance(id);
          }}
        />
      )}
    </div>
  );
}
