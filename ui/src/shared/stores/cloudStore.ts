import { create } from 'zustand';
import { commands, errorText } from '../ipc';
import { uiLog } from '../log';
import type { CloudDownloadItem, CloudEntry, CloudInstance, RootMode } from '../types';
import { toggled } from './toggled';
import type { ViewMode } from './volumeStore';

export interface CloudState {
  instances: CloudInstance[];
  selectedInstance: CloudInstance | null;
  rootMode: RootMode;
  currentPath: string;
  /** The folders from the root down to the current one, each with the id it was opened by. */
  trail: FolderStep[];
  entries: CloudEntry[];
  selectedPaths: Set<string>;
  searchQuery: string;
  viewMode: ViewMode;
  isLoadingInstances: boolean;
  isLoadingEntries: boolean;
  isDownloading: boolean;
  error: string | null;

  loadInstances(): Promise<void>;
  selectInstance(instance: CloudInstance | null): Promise<void>;
  setRootMode(mode: RootMode): Promise<void>;
  /** Without an id, a folder of the trail keeps the id it was opened by. */
  navigateToPath(path: string, folderId?: string | null): Promise<void>;
  navigateUp(): Promise<void>;
  refreshCurrentDirectory(): Promise<void>;
  setViewMode(mode: ViewMode): void;
  setSearchQuery(text: string): void;
  setSelectedPaths(paths: Set<string>): void;
  clearSelection(): void;
  toggleSelectPath(path: string): void;
  downloadSelected(destination?: string): Promise<string | null>;
  deleteInstance(id: string): Promise<boolean>;
}

export interface FolderStep {
  path: string;
  id: string | null;
}

function isBelow(path: string, ancestor: string): boolean {
  return ancestor === '/' || path.startsWith(`${ancestor}/`);
}

/** The trail once `path` is open: its ancestors on the trail, then the folder itself. */
export function nextTrail(trail: readonly FolderStep[], path: string, folderId?: string | null): FolderStep[] {
  if (path === '/' || path === '') return [];
  const known = trail.find((step) => step.path === path);
  const id = folderId !== undefined ? folderId : (known?.id ?? null);
  return [...trail.filter((step) => step.path !== path && isBelow(path, step.path)), { path, id }];
}

export const DOWNLOAD_FOLDER_PROMPT = 'Alege folderul în care vrei să descarci fișierele din Cloud:';

/** The parent of a remote path: "/a/b/" gives "/a", "/a" gives "/"; null at the root. */
export function parentPath(path: string): string | null {
  if (path === '/' || path === '') return null;
  const parts = path.split('/').filter((p) => p !== '');
  parts.pop();
  return parts.length === 0 ? '/' : `/${parts.join('/')}`;
}

/** The download items of the selected entries, in the listing's order. */
export function downloadItems(entries: CloudEntry[], selected: ReadonlySet<string>): CloudDownloadItem[] {
  return entries
    .filter((e) => selected.has(e.path))
    .map((e) => ({
      path: e.path,
      id: e.id ?? null,
      isDir: e.isDir,
      size: e.size,
      hash: e.hash ?? null,
      mimeType: e.mimeType ?? null,
    }));
}

export function createCloudStore() {
  // A listing applies only while no later navigation has started.
  let navSeq = 0;

  return create<CloudState>()((set, get) => {
    // Showing no connection also ends any listing still under way.
    const clearEntries = () => {
      navSeq++;
      set({ entries: [], isLoadingEntries: false });
    };

    return {
      instances: [],
      selectedInstance: null,
      rootMode: 'my-drive',
      currentPath: '/',
      trail: [],
      entries: [],
      selectedPaths: new Set(),
      searchQuery: '',
      viewMode: 'grid',
      isLoadingInstances: false,
      isLoadingEntries: false,
      isDownloading: false,
      error: null,

      async loadInstances() {
        set({ isLoadingInstances: true, error: null });
        let chosen: CloudInstance | null;
        try {
          const instances = await commands.getCloudInstances();
          const current = get().selectedInstance;
          chosen = instances.find((i) => i.id === current?.id) ?? instances[0] ?? null;
          set({ instances, selectedInstance: chosen, isLoadingInstances: false });
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la încărcarea instanțelor cloud: ${text}`);
          set({ isLoadingInstances: false, error: text });
          return;
        }
        if (chosen) await get().navigateToPath('/');
        else clearEntries();
      },

      async selectInstance(instance) {
        set({ selectedInstance: instance, rootMode: 'my-drive', currentPath: '/', trail: [], selectedPaths: new Set(), error: null });
        if (instance) await get().navigateToPath('/');
        else clearEntries();
      },

      async setRootMode(mode) {
        set({ rootMode: mode, currentPath: '/', trail: [], selectedPaths: new Set(), error: null });
        await get().navigateToPath('/');
      },

      async navigateToPath(path, folderId) {
        const instance = get().selectedInstance;
        if (!instance) return;
        const seq = ++navSeq;
        const trail = nextTrail(get().trail, path, folderId);
        set({ currentPath: path, trail, selectedPaths: new Set(), isLoadingEntries: true, error: null });
        try {
          const entries = await commands.listCloudDirectory(instance.id, path, get().rootMode, trail.at(-1)?.id ?? null);
          if (seq === navSeq) set({ entries });
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la listarea directorului cloud ${path}: ${text}`);
          if (seq === navSeq) set({ error: text });
        } finally {
          if (seq === navSeq) set({ isLoadingEntries: false });
        }
      },

      async navigateUp() {
        const parent = parentPath(get().currentPath);
        if (parent !== null) await get().navigateToPath(parent);
      },

      refreshCurrentDirectory: () => get().navigateToPath(get().currentPath),

      setViewMode: (viewMode) => set({ viewMode }),
      setSearchQuery: (searchQuery) => set({ searchQuery }),
      setSelectedPaths: (selectedPaths) => set({ selectedPaths }),
      clearSelection: () => set({ selectedPaths: new Set() }),
      toggleSelectPath: (path) => set({ selectedPaths: toggled(get().selectedPaths, path) }),

      async downloadSelected(destination) {
        const { selectedInstance: instance, entries, selectedPaths } = get();
        if (!instance || selectedPaths.size === 0) return null;
        const items = downloadItems(entries, selectedPaths);
        if (items.length === 0) return null;
        // A failure of the folder chooser itself goes to the caller as it is.
        const localDestination = destination || (await commands.pickFolder(DOWNLOAD_FOLDER_PROMPT));
        if (localDestination === null) return null;
        set({ isDownloading: true, error: null });
        try {
          const id = await commands.enqueueCloudDownload({ instanceId: instance.id, items, localDestination });
          await commands.showWindow('transfers').catch(() => null);
          set({ isDownloading: false, selectedPaths: new Set() });
          return id;
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare la pornirea descărcării cloud: ${text}`);
          set({ isDownloading: false, error: text });
          throw error;
        }
      },

      async deleteInstance(id) {
        try {
          const ok = await commands.deleteCloudInstance(id);
          await get().loadInstances();
          return ok;
        } catch (error) {
          const text = errorText(error);
          uiLog.error(`Eroare ștergere instanță cloud ${id}: ${text}`);
          set({ error: text });
          return false;
        }
      },
    };
  });
}

export type CloudStore = ReturnType<typeof createCloudStore>;

export const useCloudStore = createCloudStore();
