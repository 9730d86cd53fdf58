import { memo, useRef, type MouseEvent } from 'react';
import { Eye } from 'lucide-react';
import { formatBytes, formatDate } from '../../shared/format';
import type { MediaFile } from '../../shared/types';
import { LazyThumbnail } from './LazyThumbnail';
import { CARD_GAP, CARD_TEXT_HEIGHT, mediaGridGeometry, useRowHeight, useViewport, visibleRows } from './windowing';

// The handlers stay the same object across renders, so a selection change redraws only the
// cells whose selected flag changed.
export interface MediaItemHandlers {
  click: (file: MediaFile, e: MouseEvent) => void;
  toggle: (file: MediaFile) => void;
  preview: (file: MediaFile) => void;
  menu: (file: MediaFile, e: MouseEvent) => void;
}

interface ItemProps {
  file: MediaFile;
  selected: boolean;
  on: MediaItemHandlers;
}

const MediaCard = memo(function MediaCard({ file, selected, on }: ItemProps) {
  return (
    <div
      data-path={file.path}
      className={`media-grid-cell group relative flex h-full cursor-default flex-col overflow-hidden rounded-xl border bg-raised ${selected ? 'border-copy ring-2 ring-copy' : 'border-hairline'}`}
      onClick={(e) => on.click(file, e)}
      onDoubleClick={() => on.preview(file)}
      onContextMenu={(e) => on.menu(file, e)}
    >
      {/* the thumbnail takes what the fixed card height leaves above the text */}
      <div className="relative min-h-0 flex-1 bg-surface">
        <LazyThumbnail path={file.path} mediaType={file.mediaType} name={file.name} size={320} />
        <button
          type="button"
          aria-label={`Previzualizează ${file.name}`}
          title="Previzualizează fișierul"
          className="absolute right-2 top-2 rounded-md bg-black/55 p-1 text-white opacity-0 transition-opacity group-hover:opacity-100 focus-visible:opacity-100"
          onClick={(e) => {
            e.stopPropagation();
            on.preview(file);
          }}
        >
          <Eye size={14} />
        </button>
        <input
          type="checkbox"
          aria-label={`Selectează ${file.name}`}
          checked={selected}
          className="absolute left-2 top-2 h-4 w-4 accent-[var(--color-copy)]"
          onClick={(e) => e.stopPropagation()}
          onChange={() => on.toggle(file)}
        />
        <span className="absolute bottom-2 left-2 rounded bg-black/60 px-1.5 py-0.5 font-mono text-[10px] font-semibold text-white">
          {file.extension.toUpperCase()}
        </span>
      </div>
      <div className="flex shrink-0 flex-col px-3 py-2" style={{ height: CARD_TEXT_HEIGHT }}>
        <span className="truncate font-medium leading-5" title={file.name}>
          {file.name}
        </span>
        <span className="text-xs leading-4 text-muted">{formatBytes(file.size)}</span>
      </div>
    </div>
  );
});

interface ListProps {
  files: readonly MediaFile[];
  selectedPaths: ReadonlySet<string>;
  on: MediaItemHandlers;
  scrollBox: HTMLElement | null;
}

// Only the rows near the view are in the document; the box keeps the height of all of them, and
// every row of the grid is one card high, so the cards drawn fill exactly the room reserved.
export function MediaGrid({ files, selectedPaths, on, scrollBox }: ListProps) {
  const list = useRef<HTMLDivElement>(null);
  const viewport = useViewport(scrollBox, list);
  const { columns, cardHeight, rowHeight } = mediaGridGeometry(viewport.width);
  const rows = Math.ceil(files.length / columns);
  const { first, last } = visibleRows(viewport.scrollTop, viewport.height, viewport.listTop, rowHeight, rows);
  const shown = files.slice(first * columns, (last + 1) * columns);
  return (
    <div ref={list} style={{ height: rows > 0 ? rows * rowHeight - CARD_GAP : 0 }}>
      <div
        className="grid"
        style={{
          gap: CARD_GAP,
          gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
          gridAutoRows: `${cardHeight}px`,
          transform: `translateY(${first * rowHeight}px)`,
        }}
      >
        {shown.map((f) => (
          <MediaCard key={f.path} file={f} selected={selectedPaths.has(f.path)} on={on} />
        ))}
      </div>
    </div>
  );
}

const MediaRow = memo(function MediaRow({ file, selected, on }: ItemProps) {
  return (
    <tr
      data-path={file.path}
      className={`border-b border-hairline ${selected ? 'bg-copy/15' : 'hover:bg-raised'}`}
      onClick={(e) => on.click(file, e)}
      onDoubleClick={() => on.preview(file)}
      onContextMenu={(e) => on.menu(file, e)}
    >
      <td className="w-8 px-2" onClick={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
        <input type="checkbox" aria-label={`Selectează ${file.name}`} checked={selected} onChange={() => on.toggle(file)} />
      </td>
      <td className="px-2 py-1">
        <div className="flex items-center gap-2">
          <div className="h-8 w-12 shrink-0 overflow-hidden rounded bg-surface">
            <LazyThumbnail path={file.path} mediaType={file.mediaType} name={file.name} size={48} />
          </div>
          <span className="truncate" title={file.name}>
            {file.name}
          </span>
        </div>
      </td>
      <td className="truncate px-2 text-muted" title={file.relativePath}>
        {file.relativePath}
      </td>
      <td className="px-2 font-mono text-xs uppercase">{file.extension}</td>
      <td className="whitespace-nowrap px-2 text-right">{formatBytes(file.size)}</td>
      <td className="whitespace-nowrap px-2 text-muted">{formatDate(file.modifiedAtMs)}</td>
    </tr>
  );
});

export function MediaTable({ files, selectedPaths, on, scrollBox }: ListProps) {
  const list = useRef<HTMLTableElement>(null);
  const viewport = useViewport(scrollBox, list);
  const rowHeight = useRowHeight(list, 'tbody tr[data-path]', 41, files.length > 0);
  const { first, last } = visibleRows(viewport.scrollTop, viewport.height, viewport.listTop + 30, rowHeight, files.length, 8);
  const shown = files.slice(first, last + 1);
  return (
    <table ref={list} className="w-full table-fixed border-collapse text-left">
      <colgroup>
        <col className="w-8" />
        <col />
        <col />
        <col className="w-16" />
        <col className="w-28" />
        <col className="w-36" />
      </colgroup>
      <thead className="text-xs text-muted">
        <tr className="border-b border-hairline">
          <th className="px-2 py-1" aria-label="Selecție" />
          <th className="px-2 py-1 font-medium">Nume</th>
          <th className="px-2 py-1 font-medium">Cale relativă</th>
          <th className="px-2 py-1 font-medium">Tip</th>
          <th className="px-2 py-1 text-right font-medium">Dimensiune</th>
          <th className="px-2 py-1 font-medium">Dată modificare</th>
        </tr>
      </thead>
      <tbody>
        {first > 0 && <tr aria-hidden="true" style={{ height: first * rowHeight }} />}
        {shown.map((f) => (
          <MediaRow key={f.path} file={f} selected={selectedPaths.has(f.path)} on={on} />
        ))}
        {last < files.length - 1 && <tr aria-hidden="true" style={{ height: (files.length - 1 - last) * rowHeight }} />}
      </tbody>
    </table>
  );
}
