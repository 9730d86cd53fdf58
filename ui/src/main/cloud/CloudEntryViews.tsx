import { memo, useRef, type MouseEvent } from 'react';
import { Eye, Folder } from 'lucide-react';
import { formatBytes, formatDate } from '../../shared/format';
import type { CloudEntry } from '../../shared/types';
import { isPreviewable } from './cloudEntries';
import { CloudThumbnail } from './CloudThumbnail';
import { gridShape, useListViewport, visibleRows } from './visibleRows';

// One handler object for every item, so a selection change redraws only the changed items.
export interface CloudEntryHandlers {
  click: (entry: CloudEntry, e: MouseEvent) => void;
  toggle: (entry: CloudEntry) => void;
  preview: (entry: CloudEntry) => void;
  menu: (entry: CloudEntry, e: MouseEvent) => void;
}

interface ItemProps {
  entry: CloudEntry;
  selected: boolean;
  instanceId: string | null;
  on: CloudEntryHandlers;
}

function Check({ entry, selected, on, title }: { entry: CloudEntry; selected: boolean; on: CloudEntryHandlers; title?: string }) {
  return (
    <input
      type="checkbox"
      title={title}
      aria-label={entry.isDir ? `Selectează folderul ${entry.name}` : `Selectează ${entry.name}`}
      checked={selected}
      className="h-4 w-4 shrink-0 accent-[var(--color-copy)]"
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onChange={() => on.toggle(entry)}
    />
  );
}

function PreviewButton({ entry, on, className }: { entry: CloudEntry; on: CloudEntryHandlers; className: string }) {
  return (
    <button
      type="button"
      title="Previzualizează"
      aria-label={`Previzualizează ${entry.name}`}
      className={`${className} rounded-md p-1 opacity-0 transition-opacity group-hover:opacity-100 focus-visible:opacity-100`}
      onClick={(e) => {
        e.stopPropagation();
        on.preview(entry);
      }}
      onDoubleClick={(e) => e.stopPropagation()}
    >
      <Eye size={14} />
    </button>
  );
}

// A folder's name is its own focus stop: Enter (the button's click) reaches the item's plain
// click, which opens the folder, so every level can be walked without a pointer.
function EntryName({ entry, className }: { entry: CloudEntry; className: string }) {
  if (!entry.isDir) {
    return (
      <span className={className} title={entry.name}>
        {entry.name}
      </span>
    );
  }
  return (
    <button type="button" data-open-folder className={`${className} rounded text-left`} title={entry.name}>
      {entry.name}
    </button>
  );
}

function itemEvents(entry: CloudEntry, on: CloudEntryHandlers) {
  return {
    onClick: (e: MouseEvent) => on.click(entry, e),
    onDoubleClick: () => {
      if (!entry.isDir && isPreviewable(entry)) on.preview(entry);
    },
    onContextMenu: (e: MouseEvent) => on.menu(entry, e),
  };
}

const CloudCard = memo(function CloudCard({ entry, selected, instanceId, on }: ItemProps) {
  return (
    <div
      data-cloud-path={entry.path}
      className={`group relative flex h-full cursor-default flex-col overflow-hidden rounded-xl border bg-raised ${selected ? 'border-copy ring-2 ring-copy' : 'border-hairline'}`}
      {...itemEvents(entry, on)}
    >
      <div className="absolute left-2 top-2 z-10">
        <Check entry={entry} selected={selected} on={on} title={entry.isDir ? 'Selectează folderul pentru descărcare completă' : undefined} />
      </div>
      {!entry.isDir && isPreviewable(entry) && <PreviewButton entry={entry} on={on} className="absolute right-2 top-2 z-10 bg-black/55 text-white" />}
      <div className="flex min-h-0 flex-1 items-center justify-center overflow-hidden bg-surface">
        {entry.isDir ? (
          <Folder size={40} strokeWidth={1.25} className="text-folder" aria-hidden="true" />
        ) : (
          <CloudThumbnail instanceId={instanceId} thumbnailUrl={entry.thumbnailUrl} mimeType={entry.mimeType} name={entry.name} />
        )}
      </div>
      <div className="flex h-[52px] shrink-0 flex-col px-3 py-2">
        <EntryName entry={entry} className="truncate font-medium" />
        <span className="text-xs text-muted">{entry.isDir ? 'Director' : formatBytes(entry.size)}</span>
      </div>
    </div>
  );
});

export interface CloudEntriesProps {
  entries: readonly CloudEntry[];
  selectedPaths: ReadonlySet<string>;
  instanceId: string | null;
  on: CloudEntryHandlers;
}

const GAP = 12;
const MIN_CARD = 140;
// A 4:3 thumbnail over the fixed name block, inside a 1 px border.
const cardHeight = (width: number) => ((width - 2) * 3) / 4 + 52 + 2;
// Rows drawn before the first measurement.
const FIRST_ROWS = 12;

export function CloudGrid({ entries, selectedPaths, instanceId, on }: CloudEntriesProps) {
  const box = useRef<HTMLDivElement>(null);
  const viewport = useListViewport(box);
  const { columns, rowHeight } = gridShape(viewport?.width ?? 0, MIN_CARD, GAP, cardHeight);
  const rows = Math.ceil(entries.length / columns);
  const range = viewport && viewport.width > 0 ? visibleRows(viewport.offset, viewport.height, rowHeight, rows) : { first: 0, end: Math.min(rows, FIRST_ROWS) };
  const measured = viewport !== null && viewport.width > 0 && viewport.height > 0;
  return (
    <div ref={box} style={measured ? { paddingTop: range.first * rowHeight, paddingBottom: (rows - range.end) * rowHeight } : undefined}>
      <div
        className="grid"
        style={{ gap: GAP, gridTemplateColumns: `repeat(auto-fill, minmax(${MIN_CARD}px, 1fr))`, gridAutoRows: measured ? rowHeight - GAP : 'auto' }}
      >
        {entries.slice(range.first * columns, range.end * columns).map((e) => (
          <CloudCard key={e.id ?? e.path} entry={e} selected={selectedPaths.has(e.path)} instanceId={instanceId} on={on} />
        ))}
      </div>
    </div>
  );
}

const CloudRow = memo(function CloudRow({ entry, selected, instanceId, on }: ItemProps) {
  return (
    <div
      data-cloud-path={entry.path}
      className={`group box-border flex h-9 cursor-default items-center gap-2 border-b border-hairline px-2 ${selected ? 'bg-copy/15' : 'hover:bg-raised'}`}
      {...itemEvents(entry, on)}
    >
      <Check entry={entry} selected={selected} on={on} title={entry.isDir ? 'Selectează folderul pentru descărcare' : undefined} />
      {entry.isDir ? (
        <Folder size={18} className="shrink-0 text-folder" aria-hidden="true" />
      ) : (
        <div className="h-5 w-5 shrink-0 overflow-hidden rounded">
          <CloudThumbnail instanceId={instanceId} thumbnailUrl={entry.thumbnailUrl} mimeType={entry.mimeType} name={entry.name} size={14} />
        </div>
      )}
      <EntryName entry={entry} className="min-w-0 flex-1 truncate" />
      {!entry.isDir && isPreviewable(entry) && <PreviewButton entry={entry} on={on} className="text-muted hover:bg-surface" />}
      {entry.isDir ? (
        <span className="text-xs text-muted">Director</span>
      ) : (
        <>
          <span className="w-36 whitespace-nowrap text-right text-xs text-muted">{formatDate(entry.modifiedAtMs)}</span>
          <span className="w-24 whitespace-nowrap text-right text-xs tabular-nums">{formatBytes(entry.size)}</span>
        </>
      )}
    </div>
  );
});

const ROW_HEIGHT = 36;

export function CloudList({ entries, selectedPaths, instanceId, on }: CloudEntriesProps) {
  const box = useRef<HTMLDivElement>(null);
  const viewport = useListViewport(box);
  const range = viewport ? visibleRows(viewport.offset, viewport.height, ROW_HEIGHT, entries.length) : { first: 0, end: Math.min(entries.length, 40) };
  return (
    <div ref={box} className="flex flex-col" style={{ paddingTop: range.first * ROW_HEIGHT, paddingBottom: (entries.length - range.end) * ROW_HEIGHT }}>
      {entries.slice(range.first, range.end).map((e) => (
        <CloudRow key={e.id ?? e.path} entry={e} selected={selectedPaths.has(e.path)} instanceId={instanceId} on={on} />
      ))}
    </div>
  );
}
