import { useEffect, useState } from 'react';
import { AlertTriangle, HardDrive, MemoryStick, Zap } from 'lucide-react';
import { Button } from '../shared/components/Button';
import { DragRegion } from '../shared/components/DragRegion';
import { commands } from '../shared/ipc';
import { homeDir } from '../shared/shell';
import { useVolumeSync } from '../shared/stores/useVolumeSync';
import { useVolumeStore, type VolumeStore } from '../shared/stores/volumeStore';
import type { VolumeInfo } from '../shared/types';
import { cutCardWarning, ingestFolder, popupSubtitle, popupTitle, quickCopyRequest, quickCopyState } from './popup';
import { runLogged } from './runLogged';

function Tile({ label, value, loading }: { label: string; value: number | undefined; loading: boolean }) {
  return (
    <div className="flex flex-1 flex-col items-center gap-1 rounded-xl border border-hairline bg-raised py-2">
      {/* The placeholder stands in the figure's own line, so the tiles keep their height as a scan starts and ends. */}
      <span className="text-[17px] font-semibold tabular-nums">
        {loading ? <span data-field="placeholder" className="inline-block h-5 w-8 animate-pulse rounded bg-hairline align-middle" /> : (value ?? '—')}
      </span>
      <span className="text-[11px] text-muted">{label}</span>
    </div>
  );
}

// A refusal or a warning in the small window: it scrolls rather than pushing the buttons out. A
// refusal takes the place of the tiles, so that its paths can be read whole.
function Notice({ tone, text }: { tone: 'danger' | 'warning'; text: string }) {
  const colours =
    tone === 'danger' ? 'max-h-[128px] border-danger/40 bg-danger/10 text-danger' : 'max-h-[64px] border-warning/40 bg-warning/10 text-warning';
  return (
    <div
      role={tone === 'danger' ? 'alert' : 'status'}
      data-field={tone === 'danger' ? 'refusal' : 'scan-cut'}
      className={`flex shrink-0 select-text items-start gap-1.5 overflow-y-auto rounded-lg border px-2.5 py-1.5 text-[11px] leading-snug ${colours}`}
    >
      <AlertTriangle size={13} className="mt-px shrink-0" aria-hidden="true" />
      <span className="min-w-0 whitespace-pre-wrap break-words">{text}</span>
    </div>
  );
}

export function CardPopup({ store = useVolumeStore }: { store?: VolumeStore }) {
  useVolumeSync(store);
  const volume = store((s) => s.selectedVolume);
  const files = store((s) => s.mediaFiles);
  const stats = store((s) => s.stats);
  const truncated = store((s) => s.isScanTruncated);
  const loading = store((s) => s.isLoadingFiles || s.isLoadingVolumes);
  const [home, setHome] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);
  // A cut list is copied only after a second click on the button that now says so.
  const [confirmingCut, setConfirmingCut] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);

  useEffect(() => {
    setConfirmingCut(false);
    setRefusal(null);
  }, [volume, files]);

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
  const cut = truncated && !loading;
  const quick = quickCopyState(loading, stats, destination, copying, cut);
  const RemovableIcon = volume?.isRemovable ? MemoryStick : HardDrive;
  const notice = refusal
    ? { tone: 'danger' as const, text: refusal }
    : cut
      ? { tone: 'warning' as const, text: cutCardWarning(files.length, confirmingCut) }
      : null;

  const quickCopy = async () => {
    const { selectedVolume, mediaFiles, isScanTruncated } = store.getState();
    if (!selectedVolume || copying) return;
    setRefusal(null);
    if (isScanTruncated && !confirmingCut) {
      setConfirmingCut(true);
      return;
    }
    setCopying(true);
    const failure = await runLogged('quick copy', async () => {
      const folder = ingestFolder(home ?? (await homeDir()));
      await commands.startTransfer(quickCopyRequest(selectedVolume, mediaFiles, folder, new Date()));
      await commands.showWindow('transfers');
      await commands.hideWindow('sd-popup');
    });
    setConfirmingCut(false);
    setRefusal(failure);
    setCopying(false);
  };

  return (
    <main
      data-view="sd-popup"
      className={`flex h-full w-full flex-col rounded-2xl border border-hairline bg-surface p-4 text-fg ${notice ? 'gap-3' : 'gap-4'}`}
    >
      <DragRegion height={48} />
      <div className="flex items-center gap-3 pt-2">
        <div className="flex size-11 shrink-0 items-center justify-center rounded-xl bg-copy/15 text-copy" aria-hidden="true">
          <RemovableIcon size={22} />
        </div>
        <div className="flex min-w-0 flex-col">
          <h1 className="m-0 truncate text-[15px] font-semibold" title={popupTitle(volume)}>
            {popupTitle(volume)}
          </h1>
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

      {!refusal && (
        <div className="flex gap-2">
          <Tile label="Foto" value={stats?.photoCount} loading={loading} />
          <Tile label="Video" value={stats?.videoCount} loading={loading} />
          <Tile label="Audio" value={stats?.audioCount} loading={loading} />
        </div>
      )}

      <div className="mt-auto flex min-h-0 flex-col gap-2">
        {notice && <Notice tone={notice.tone} text={notice.text} />}
        <Button variant="primary" className="w-full" disabled={quick.disabled} title={quick.tooltip} onClick={() => void quickCopy()}>
          <Zap size={14} aria-hidden="true" />
          {confirmingCut && cut ? `Copiază doar primele ${files.length}` : 'Copiere rapidă'}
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
          {confirmingCut && cut ? (
            <Button className="flex-1 whitespace-nowrap" onClick={() => setConfirmingCut(false)}>
              Renunță
            </Button>
          ) : (
            <Button className="flex-1 whitespace-nowrap" onClick={() => void runLogged('dismiss popup', () => commands.hideWindow('sd-popup'))}>
              Ignoră
            </Button>
          )}
        </div>
      </div>
    </main>
  );
}
