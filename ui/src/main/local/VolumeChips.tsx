import { HardDrive, MemoryStick, Plus, X } from 'lucide-react';
import { formatBytes } from '../../shared/format';
import { useVolumeStore } from '../../shared/stores/volumeStore';

export function VolumeChips() {
  const volumes = useVolumeStore((s) => s.volumes);
  const selectedId = useVolumeStore((s) => s.selectedVolume?.id ?? null);
  const selectVolume = useVolumeStore((s) => s.selectVolume);
  const unmountVolumeFromApp = useVolumeStore((s) => s.unmountVolumeFromApp);
  const pickAndAddStorage = useVolumeStore((s) => s.pickAndAddStorage);

  return (
    <div role="group" aria-label="Unități de stocare montate" className="flex flex-wrap items-center gap-2">
      <span className="text-xs font-medium text-muted">Unități:</span>
      {volumes.map((v) => {
        const chosen = v.id === selectedId;
        const Icon = v.isRemovable ? MemoryStick : HardDrive;
        return (
          <span
            key={v.id}
            className={`flex items-center rounded-full border text-xs ${chosen ? 'border-copy bg-copy text-on-copy' : 'border-hairline bg-raised text-fg'}`}
          >
            <button type="button" aria-pressed={chosen} className="flex items-center gap-1.5 py-1 pl-3 pr-1" onClick={() => void selectVolume(v)}>
              <Icon size={13} aria-hidden="true" />
              <span className="max-w-48 truncate" title={v.name}>
                {v.name}
              </span>
              {/* dimmed only on the plain chip: on the chosen one's colour it would fall under a readable contrast */}
              {v.availableSpace > 0 && <span className={chosen ? undefined : 'opacity-75'}>({formatBytes(v.availableSpace)} liberi)</span>}
            </button>
            <button
              type="button"
              title={`Elimină ${v.name} din lista aplicației`}
              aria-label={`Elimină ${v.name} din lista aplicației`}
              className="mr-1 rounded-full p-0.5 opacity-70 hover:opacity-100"
              onClick={() => void unmountVolumeFromApp(v.id)}
            >
              <X size={12} />
            </button>
          </span>
        );
      })}
      <button
        type="button"
        title="Adaugă unitate sau dosar media…"
        className="flex items-center gap-1 rounded-full border border-dashed border-hairline px-3 py-1 text-xs text-muted hover:text-fg"
        onClick={() => void pickAndAddStorage()}
      >
        <Plus size={12} aria-hidden="true" /> Adaugă
      </button>
    </div>
  );
}
