import { create } from 'zustand';
import { commands, errorText } from '../ipc';
import { uiLog } from '../log';
import { toggled } from './toggled';
import type { MediaFile, VolumeInfo, VolumeMediaStats } from '../types';

export type MediaFilter = 'all' | 'video' | 'photo' | 'audio';
export type ViewMode = 'grid' | 'list';

export interface VolumeState {
  volumes: VolumeInfo[];
  selectedVolume: VolumeInfo | null;
  mediaFiles: MediaFile[];
  stats: VolumeMediaStats | null;
  /** The scan listed only part of the volume (its cap was reached). */
  isScanTruncated: boolean;
  filter: MediaFilter;
  viewMode: ViewMode;
  selectedPaths: Set<string>;
  isLoadingVolumes: boolean;
  isLoadingFiles: boolean;
  error: string | null;
  pendingNewVolume: VolumeInfo | null;

  refreshVolumes(sdCardsOnly?: boolean): Promise<void>;
  selectVolume(volume: VolumeInfo | null): Promise<void>;
  unmountVolumeFromApp(id: string): Promise<void>;
  mountDetectedVolume(volume: VolumeInfo): Promise<void>;
  pickAndAddStorage(): Promise<void>;
  setVolumesFromEvent(list: VolumeInfo[]): void;
  setPendingNewVolume(volume: VolumeInfo | null): void;
  setFilter(filter: MediaFilter): void;
  setViewMode(mode: ViewMode): void;
  setSelectedPaths(paths: Set<string>): void;
  clearSelection(): void;
  toggleSelectPath(path: string): void;
}

export const PICK_STORAGE_PROMPT = 'Selectează volumul sau dosarul media de scanat';

/** The volume to show after the list changed: the previous one, as the same record, while it is listed. */
export function chooseVolume(previous: VolumeInfo | null, list: VolumeInfo[]): VolumeInfo | null {
  if (previous && list.some((v) => v.id === previous.id)) return previous;
  return list[0] ?? null;
}

/** The mounted volume that holds `path` (its mount point or a folder below it), if any. */
export function volumeHoldingPath(volumes: VolumeInfo[], path: string): VolumeInfo | undefined {
  return volumes.find((v) => path === v.mountPoint || path.startsWith(`${v.mountPoint}/`));
}

const trimmedPath = (path: string): string => path.replace(/\/+$/, '') || '/';

/** A chip for a folder chosen by hand that lies on no listed volume. */
export function folderVolume(path: string): VolumeInfo {
  const parts = path.split('/').filter((p) => p !== '');
  return {
    id: path,
    name: parts[parts.length - 1] ?? path,
    mountPoint: path,
    totalSpace: 0,
    availableSpace: 0,
    isRemovable: true,
    isReadOnly: false,
    isSdCard: false,
  };
}

export function createVolumeStore() {
  // A scan answer applies only while no later selection has started; see selectVolume.
  let scanSeq = 0;

  return create<VolumeState>()((set, get) => ({
    volumes: [],
    selectedVolume: null,
    mediaFiles: [],
    stats: null,
    isScanTruncated: false,
    filter: 'all',
    viewMode: 'grid',
    selectedPaths: new Set(),
    isLoadingVolumes: false,
    isLoadingFiles: false,
    error: null,
    pendingNewVolume: null,

    async refreshVolumes(sdCardsOnly = false) {
      set({ isLoadingVolumes: true, error: null });
      try {
        const listed = await commands.getMountedVolumes();
        const known = new Set(get().volumes.map((v) => v.id));
        const kept = listed.filter((v) => v.isSdCard || (!sdCardsOnly && known.has(v.id)));
        const previous = get().selectedVolume;
        const chosen = chooseVolume(previous, kept);
        set({ volumes: kept, isLoadingVolumes: false });
        if (chosen?.id !== previous?.id) await get().selectVolume(chosen);
      } catch (error) {
        const text = errorText(error);
        uiLog.error(`Failed to fetch mounted volumes: ${text}`);
        set({ isLoadingVolumes: false, error: text });
      }
    },

    async selectVolume(volume) {
      // A null selection is a request of its own too, so a scan still under way never fills it.
      const seq = ++scanSeq;
      set({ selectedVolume: volume, selectedPaths: new Set(), error: null });
      if (!volume) {
        set({ mediaFiles: [], stats: null, isScanTruncated: false, isLoadingFiles: false });
        return;
      }
      set({ isLoadingFiles: true });
      try {
        const { files, stats, truncated } = await commands.scanVolume(volume.mountPoint);
        if (seq === scanSeq) set({ mediaFiles: files, stats, isScanTruncated: truncated === true, isLoadingFiles: false });
      } catch (error) {
        const text = errorText(error);
        uiLog.error(`Failed to scan volume ${volume.mountPoint}: ${text}`);
        if (seq === scanSeq) set({ mediaFiles: [], stats: null, isScanTruncated: false, isLoadingFiles: false, error: text });
      }
    },

    async unmountVolumeFromApp(id) {
      const { volumes, selectedVolume } = get();
      const rest = volumes.filter((v) => v.id !== id);
      set({ volumes: rest, isLoadingFiles: false });
      if (selectedVolume?.id === id) await get().selectVolume(rest[0] ?? null);
    },

    async mountDetectedVolume(volume) {
      const { volumes } = get();
      if (!volumes.some((v) => v.id === volume.id)) set({ volumes: [...volumes, volume] });
      set({ pendingNewVolume: null });
      await get().selectVolume(volume);
    },

    async pickAndAddStorage() {
      try {
        const path = await commands.pickFolder(PICK_STORAGE_PROMPT);
        if (path === null) return;
        let mounted: VolumeInfo[] = [];
        try {
          mounted = await commands.getMountedVolumes();
        } catch {
          // Without a volume list the folder becomes a chip of its own.
        }
        const { selectedVolume, isScanTruncated } = get();
        // A volume whose list was cut is reached folder by folder: a folder below it opens on its own.
        const belowCutVolume =
          isScanTruncated && selectedVolume !== null && volumeHoldingPath([selectedVolume], path) !== undefined && trimmedPath(path) !== trimmedPath(selectedVolume.mountPoint);
        const volume = (!belowCutVolume && volumeHoldingPath(mounted, path)) || folderVolume(path);
        const { volumes } = get();
        if (!volumes.some((v) => v.id === volume.id)) set({ volumes: [...volumes, volume] });
        await get().selectVolume(volume);
      } catch (error) {
        uiLog.error(`Eroare la adăugarea manuală de stocare: ${errorText(error)}`);
      }
    },

    setVolumesFromEvent(list) {
      const known = new Set(get().volumes.map((v) => v.id));
      const kept = list.filter((v) => known.has(v.id));
      const previous = get().selectedVolume;
      const chosen = chooseVolume(previous, kept);
      set({ volumes: kept });
      if (chosen?.id !== previous?.id) void get().selectVolume(chosen);
    },

    setPendingNewVolume: (volume) => set({ pendingNewVolume: volume }),
    setFilter: (filter) => set({ filter }),
    setViewMode: (viewMode) => set({ viewMode }),
    setSelectedPaths: (selectedPaths) => set({ selectedPaths }),
    clearSelection: () => set({ selectedPaths: new Set() }),
    toggleSelectPath: (path) => set({ selectedPaths: toggled(get().selectedPaths, path) }),
  }));
}

export type VolumeStore = ReturnType<typeof createVolumeStore>;

export const useVolumeStore = createVolumeStore();
