import { useEffect, useState } from 'react';
import { HardDrive, MemoryStick, Zap } from 'lucide-react';
import { Button } from '../shared/components/Button';
import { DragRegion } from '../shared/components/DragRegion';
import { commands } from '../shared/ipc';
import { homeDir } from '../shared/shell';
import { useVolumeSync } from '../shared/stores/useVolumeSync';
import { useVolumeStore, type VolumeStore } from '../shared/stores/volumeStore';
import type { VolumeInfo } from '../shared/types';
import { ingestFolder, popupSubtitle, popupTitle, quickCopyRequest, quickCopyState } from './popup';
import { runLogged } from './runLogged';

function Tile({ label, value, loading }: { label: string; value: number | undefined; loading: boolean }) {
  return (
    <div className="flex flex-1 flex-col items-center gap-1 rounded-xl border border-hairline bg-raised py-2">
      {loading ? (
        <span data-field="placeholder" className="h-5 w-8 animate-pulse rounded bg-hairline" />
      ) : (
        <span className="text-[17px] font-semibold tabular-nums">{value ?? '—'}</span>
      )}
      <span className="text-[11px] text-muted">{label}</span>
    </div>
  );
}

export function CardPopup({ store = useVolumeStore }: { store?: VolumeStore }) {
  useVolumeSync(store);
  const volume = store((s) => s.selectedVolume);
  const stats = store((s) => s.stats);
  const loading = store((s) => s.isLoadingFiles || s.isLoadingVolumes);
  const [home, setHome] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);

  // The native side shows this window for every new volume right after announcing it. Each
  // announcement is taken in as it is stored, so two at once both join the list.
  useEffect(() => {
    const takeIn = (volume: VolumeInfo | null) => {
      if (volume) void store.getState().mountDetectedVolume(volume);
    };
    takeIn(store.getState().pendingNewVolume);
    return store.subscribe((state, previous) => {
      if (state.pendingNewVolume !== previous.pendingNewVolume) takeIn(state.pendingNewVolume);
    });
  }, [store]);

  useEffect(() => {
    let live = true;
    void runLogged('home folder', async () => {
      const dir = await homeDir();
      if (live) setHome(dir);
    });
    return () => {
      live = false;
    };
  }, []);

  const destination = ingestFolder(home ?? '~');
  const quick = quickCopyState(loading, stats, destination, copying);
  const RemovableIcon = volume?.isRemovable ? MemoryStick : HardDrive;

  const quickCopy = async () => {
    const { selectedVolume, mediaFiles } = store.getState();
    if (!selectedVolume || copying) return;
    setCopying(true);
    await runLogged('quick copy', async () => {
      const folder = ingestFolder(home ?? (await homeDir()));
      await commands.startTransfer(quickCopyRequest(selectedVolume, mediaFiles, folder, new Date()));
      await commands.showWindow('transfers');
      await commands.hideWindow('sd-popup');
    });
    setCopying(false);
  };

  return (
    <div data-view="sd-popup" className="flex h-full w-full flex-col gap-4 rounded-2xl border border-hairline bg-surface p-4 text-fg">
      <DragRegion />
      <div className="flex items-center gap-3 pt-2">
        <div className="flex size-11 shrink-0 items-center justify-center rounded-xl bg-copy/15 text-copy" aria-hidden="true">
          <RemovableIcon size={22} />
        </div>
        <div className="flex min-w-0 flex-col">
          <h1 className="m-0 truncate text-[15px] font-semibold">{popupTitle(volume)}</h1>
          {loading ? (
            <span className="flex items-center gap-2 text-[12px] text-muted">
              <span className="h-1.5 w-12 animate-pulse rounded-full bg-copy/60" aria-hidden="true" />
              Scanare…
            </span>
          ) : (
            <span data-field="subtitle" className="truncate text-[12px] text-muted">
              {popupSubtitle(volume)}
            </span>
          )}
        </div>
      </div>

      <div className="flex gap-2">
        <Tile label="Foto" value={stats?.photoCount} loading={loading} />
        <Tile label="Video" value={stats?.videoCount} loading={loading} />
        <Tile label="Audio" value={stats?.audioCount} loading={loading} />
      </div>

      <div className="mt-auto flex flex-col gap-2">
        <Button variant="primary" className="w-full" disabled={quick.disabled} title={quick.tooltip} onClick={() => void quickCopy()}>
          <Zap size={14} aria-hidden="true" />
          Copiere rapidă
        </Button>
        <div className="flex gap-2">
          <Button
            className="flex-1 whitespace-nowrap"
            onClick={() =>
              void runLogged('open explorer', async () => {
                await commands.showWindow('main');
                await commands.hideWindow('sd-popup');
              })
            }
          >
            Deschide în explorator
          </Button>
          <Button className="flex-1 whitespace-nowrap" onClick={() => void runLogged('dismiss popup', () => commands.hideWindow('sd-popup'))}>
            Ignoră
          </Button>
        </div>
      </div>
    </div>
  );
}
