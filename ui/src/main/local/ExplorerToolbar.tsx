import { ArrowDown, ArrowUp, LayoutGrid, List, Search } from 'lucide-react';
import { SegmentedControl } from '../../shared/components/SegmentedControl';
import { useVolumeStore } from '../../shared/stores/volumeStore';
import type { MediaFilter } from '../../shared/stores/volumeStore';
import type { SortDirection, SortKey } from './mediaList';

const FILTERS: readonly { id: MediaFilter; label: string; count: 'totalFiles' | 'videoCount' | 'photoCount' | 'audioCount' }[] = [
  { id: 'all', label: 'Toate', count: 'totalFiles' },
  { id: 'video', label: 'Video', count: 'videoCount' },
  { id: 'photo', label: 'Foto', count: 'photoCount' },
  { id: 'audio', label: 'Audio', count: 'audioCount' },
];

const SORTS: readonly { id: SortKey; label: string }[] = [
  { id: 'date', label: 'Dată' },
  { id: 'name', label: 'Nume' },
  { id: 'size', label: 'Mărime' },
  { id: 'type', label: 'Tip' },
];

export interface ExplorerToolbarProps {
  search: string;
  onSearch: (text: string) => void;
  sortKey: SortKey;
  onSortKey: (key: SortKey) => void;
  direction: SortDirection;
  onFlipDirection: () => void;
}

export function ExplorerToolbar({ search, onSearch, sortKey, onSortKey, direction, onFlipDirection }: ExplorerToolbarProps) {
  const stats = useVolumeStore((s) => s.stats);
  const filter = useVolumeStore((s) => s.filter);
  const setFilter = useVolumeStore((s) => s.setFilter);
  const viewMode = useVolumeStore((s) => s.viewMode);
  const setViewMode = useVolumeStore((s) => s.setViewMode);

  return (
    <div className="flex flex-wrap items-center gap-3">
      <SegmentedControl
        label="Filtrare media"
        value={filter}
        onChange={setFilter}
        segments={FILTERS.map((f) => ({ id: f.id, label: f.label, detail: stats ? stats[f.count] : 0 }))}
      />
      <label className="flex h-8 min-w-48 flex-1 items-center gap-2 rounded-lg border border-hairline bg-raised px-2 focus-within:outline-2 focus-within:outline-offset-2 focus-within:outline-accent">
        <Search size={14} className="text-muted" aria-hidden="true" />
        {/* Named by itself: the label around it holds only the icon, and an empty label would name it nothing. */}
        <input type="search" aria-label="Caută fișier…" value={search} placeholder="Caută fișier…" onChange={(e) => onSearch(e.target.value)} className="min-w-0 flex-1 bg-transparent outline-none" />
      </label>
      <div className="flex items-center gap-1">
        <select
          title="Criteriu de sortare"
          aria-label="Criteriu de sortare"
          value={sortKey}
          onChange={(e) => onSortKey(e.target.value as SortKey)}
          className="h-8 rounded-lg border border-hairline bg-raised px-2 text-xs"
        >
          {SORTS.map((s) => (
            <option key={s.id} value={s.id}>
              {s.label}
            </option>
          ))}
        </select>
        {direction === 'asc' ? (
          <button type="button" title="Crescător (Click pentru Descrescător)" aria-label="Crescător (Click pentru Descrescător)" className="rounded-lg border border-hairline bg-raised p-1.5" onClick={onFlipDirection}>
            <ArrowUp size={14} />
          </button>
        ) : (
          <button type="button" title="Descrescător (Click pentru Crescător)" aria-label="Descrescător (Click pentru Crescător)" className="rounded-lg border border-hairline bg-raised p-1.5" onClick={onFlipDirection}>
            <ArrowDown size={14} />
          </button>
        )}
      </div>
      <div className="flex rounded-lg border border-hairline bg-raised p-0.5">
        <button type="button" aria-label="Vizualizare grilă" title="Vizualizare grilă" aria-pressed={viewMode === 'grid'} className={`rounded-md p-1 ${viewMode === 'grid' ? 'bg-copy text-on-copy' : ''}`} onClick={() => setViewMode('grid')}>
          <LayoutGrid size={14} />
        </button>
        <button type="button" aria-label="Vizualizare listă" title="Vizualizare listă" aria-pressed={viewMode === 'list'} className={`rounded-md p-1 ${viewMode === 'list' ? 'bg-copy text-on-copy' : ''}`} onClick={() => setViewMode('list')}>
          <List size={14} />
        </button>
      </div>
    </div>
  );
}
