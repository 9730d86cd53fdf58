import { Cloud, Plus, Trash2 } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { useCloudStore } from '../../shared/stores/cloudStore';
import type { CloudInstance } from '../../shared/types';
import { ProviderIcon } from './cloudIcons';

export interface CloudConnectionsProps {
  onAdd: () => void;
  onDelete: (instance: CloudInstance) => void;
}

export function CloudConnections({ onAdd, onDelete }: CloudConnectionsProps) {
  const instances = useCloudStore((s) => s.instances);
  const selected = useCloudStore((s) => s.selectedInstance);
  const loading = useCloudStore((s) => s.isLoadingInstances);
  const selectInstance = useCloudStore((s) => s.selectInstance);

  return (
    <aside aria-label="Conexiuni Cloud" className="flex w-[260px] shrink-0 flex-col gap-2 border-r border-hairline pr-3">
      <div className="flex items-center justify-between">
        <h2 className="m-0 text-[13px] font-semibold">Conexiuni Cloud</h2>
        <Button variant="ghost" title="Adaugă cont Google Drive, S3, Dropbox sau SFTP" onClick={onAdd}>
          <Plus size={14} aria-hidden="true" /> Adaugă
        </Button>
      </div>
      {loading ? (
        <p className="m-0 text-xs text-muted">Se încarcă conexiunile…</p>
      ) : instances.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-6 text-center text-muted">
          <Cloud size={28} strokeWidth={1.25} aria-hidden="true" />
          <p className="m-0 text-xs">Nicio conexiune configurată.</p>
          <Button onClick={onAdd}>Adaugă conexiune</Button>
        </div>
      ) : (
        <ul className="m-0 flex list-none flex-col gap-1 overflow-y-auto p-0">
          {instances.map((i) => {
            const current = i.id === selected?.id;
            return (
              <li key={i.id} className="group relative">
                <button
                  type="button"
                  aria-current={current ? 'true' : undefined}
                  onClick={() => void selectInstance(i)}
                  className={`flex w-full items-center gap-2 rounded-lg px-2.5 py-1.5 pr-8 text-left ${current ? 'bg-copy/15 font-semibold' : 'hover:bg-raised'}`}
                >
                  <ProviderIcon type={i.providerType} />
                  <span className="min-w-0 flex-1 truncate" title={i.name}>
                    {i.name}
                  </span>
                  <span className="text-[10px] font-semibold text-muted">{i.providerType.toUpperCase()}</span>
                </button>
                <button
                  type="button"
                  title={`Șterge conexiunea ${i.name}`}
                  aria-label={`Șterge conexiunea ${i.name}`}
                  onClick={() => onDelete(i)}
                  className="absolute right-1 top-1/2 -translate-y-1/2 rounded-md p-1 text-danger opacity-0 hover:bg-danger/10 group-hover:opacity-100 focus-visible:opacity-100"
                >
                  <Trash2 size={13} />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </aside>
  );
}
