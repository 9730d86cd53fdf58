import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { ChevronRight, Cloud, Folder, FolderPlus, HardDrive, Loader2, Users, X } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { commands, errorText } from '../../shared/ipc';
import { errorMessage } from '../errorMessage';
import { uiLog } from '../../shared/log';
import type { CloudFolder, CloudInstance } from '../../shared/types';
import { ErrorNotice } from '../overlays/ErrorNotice';
import { ModalFrame } from '../../shared/components/ModalFrame';
import { canChooseFolder, PICKER_ROOTS, pickerDisplayPath, type TrailStep } from './folderPicker';
import type { DriveDestination } from './transferRequest';

const PICKER_LAST_CRUMB = 'nav[aria-label="Locație curentă"] [aria-current="page"]';

export interface CloudFolderPickerProps {
  isOpen: boolean;
  instances: readonly CloudInstance[];
  onClose: () => void;
  onSelect: (result: DriveDestination) => void;
}


export function CloudFolderPicker({ isOpen, instances, onClose, onSelect }: CloudFolderPickerProps) {
  const titleId = useId();
  const [instanceId, setInstanceId] = useState<string | null>(null);
  const [trail, setTrail] = useState<TrailStep[]>([]);
  const [folders, setFolders] = useState<CloudFolder[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [newFolderOpen, setNewFolderOpen] = useState(false);
  const [newName, setNewName] = useState('');
  const [creating, setCreating] = useState(false);
  const requestSeq = useRef(0);

  // Redraws of the transfer dialog hand in a new array; only a change of the offered ids resets.
  const instanceKey = useMemo(() => instances.map((i) => i.id).join('\u0000'), [instances]);

  useEffect(() => {
    if (!isOpen) return;
    setTrail([]);
    setFolders([]);
    setError(null);
    setNewFolderOpen(false);
    setNewName('');
    setInstanceId((current) => (current && instances.some((i) => i.id === current) ? current : (instances[0]?.id ?? null)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isOpen, instanceKey]);

  const current = trail.length > 0 ? trail[trail.length - 1] : null;
  const currentId = current?.id ?? null;

  useEffect(() => {
    if (!isOpen || !instanceId || currentId === null) return;
    const seq = ++requestSeq.current;
    setLoading(true);
    setError(null);
    commands
      .listCloudFolders(instanceId, currentId)
      .then(
        (list) => {
          if (seq === requestSeq.current) setFolders(list);
        },
        (e) => {
          uiLog.error(`Listare foldere cloud eșuată: ${errorText(e)}`);
          if (seq !== requestSeq.current) return;
          setFolders([]);
          setError(errorMessage(e));
        },
      )
      .finally(() => {
        if (seq === requestSeq.current) setLoading(false);
      });
  }, [isOpen, instanceId, currentId, trail]);

  if (!isOpen) return null;
  const instance = instances.find((i) => i.id === instanceId) ?? null;
  const choosable = canChooseFolder(trail);

  const goTo = (next: TrailStep[]) => {
    setTrail(next);
    if (next.length === 0) {
      requestSeq.current += 1;
      setFolders([]);
      setLoading(false);
    }
  };

  const create = async () => {
    const name = newName.trim();
    if (!name || !current || !instanceId) return;
    setCreating(true);
    setError(null);
    try {
      const folder = await commands.createCloudFolder(instanceId, current.id, name);
      setTrail((t) => [...t, { id: folder.id, name: folder.name }]);
      setNewFolderOpen(false);
      setNewName('');
    } catch (e) {
      uiLog.error(`Creare folder cloud eșuată: ${errorText(e)}`);
      setError(errorMessage(e));
    } finally {
      setCreating(false);
    }
  };

  return (
    <ModalFrame titleId={titleId} className="max-w-xl" raised onEscape={onClose}>
      <header className="flex items-center gap-2 border-b border-hairline p-4">
        <Cloud size={18} className="text-accent" aria-hidden="true" />
        <h2 id={titleId} className="flex-1 text-[15px] font-semibold">
          Alege destinația din Google Drive
        </h2>
        <Button variant="ghost" aria-label="Închide selectorul" onClick={onClose}>
          <X size={16} />
        </Button>
      </header>
      <div className="flex flex-col gap-3 p-4">
        {instances.length > 1 && (
          <select
            aria-label="Cont Google Drive"
            value={instanceId ?? ''}
            onChange={(e) => {
              setInstanceId(e.target.value);
              goTo([]);
            }}
            className="h-8 rounded-md border border-hairline bg-surface px-2"
          >
            {instances.map((i) => (
              <option key={i.id} value={i.id}>
                {i.name}
              </option>
            ))}
          </select>
        )}
        <nav aria-label="Locație curentă" className="flex flex-wrap items-center gap-1 text-sm">
          <button type="button" className="text-accent hover:underline" aria-current={trail.length === 0 ? 'page' : undefined} onClick={() => goTo([])}>
            {instance?.name ?? 'Cont'}
          </button>
          {trail.map((step, i) => (
            <span key={`${i}-${step.id}`} className="flex items-center gap-1">
              <ChevronRight size={14} className="text-muted" aria-hidden="true" />
              <button
                type="button"
                className="text-accent hover:underline"
                aria-current={i === trail.length - 1 ? 'page' : undefined}
                onClick={() => goTo(trail.slice(0, i + 1))}
              >
                {step.name}
              </button>
            </span>
          ))}
        </nav>
        {error && <ErrorNotice text={error} />}
        {/* A root or folder opened from the keyboard takes its row away: the path's last button,
            which names the place now shown, takes the focus. */}
        <div aria-busy={loading} data-focus-fallback={PICKER_LAST_CRUMB} className="h-64 overflow-y-auto rounded-lg border border-hairline bg-surface">
          {trail.length === 0 ? (
            <ul>
              {PICKER_ROOTS.map((root) => (
                <li key={root.id}>
                  <button type="button" className="flex w-full items-center gap-3 px-3 py-2 text-left hover:bg-raised" onClick={() => goTo([{ id: root.id, name: root.name }])}>
                    {root.id === 'root' ? <HardDrive size={16} aria-hidden="true" /> : <Users size={16} aria-hidden="true" />}
                    <span className="flex flex-col">
                      <span>{root.name}</span>
                      <span className="text-xs text-muted">{root.hint}</span>
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          ) : loading ? (
            <div className="flex items-center gap-2 p-3 text-muted">
              <Loader2 size={14} className="animate-spin" aria-hidden="true" /> Se încarcă…
            </div>
          ) : folders.length === 0 && !error ? (
            <div className="p-3 text-muted">Niciun subfolder.</div>
          ) : (
            <ul>
              {folders.map((f) => (
                <li key={f.id}>
                  <button type="button" className="flex w-full items-center gap-3 px-3 py-2 text-left hover:bg-raised" onClick={() => setTrail((t) => [...t, { id: f.id, name: f.name }])}>
                    <Folder size={16} aria-hidden="true" />
                    <span className="truncate">{f.name}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        {newFolderOpen ? (
          <div className="flex items-center gap-2">
            <input
              autoFocus
              aria-label="Numele folderului nou"
              placeholder="Nume folder nou"
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void create();
              }}
              className="h-8 min-w-0 flex-1 rounded-md border border-hairline bg-surface px-2"
            />
            <Button variant="primary" disabled={creating || newName.trim() === ''} onClick={() => void create()}>
              {creating ? 'Se creează…' : 'Creează'}
            </Button>
            <Button variant="ghost" onClick={() => setNewFolderOpen(false)}>
              Renunță
            </Button>
          </div>
        ) : (
          <div>
            <Button
              variant="secondary"
              disabled={!choosable}
              title={choosable ? undefined : 'Intră într-un folder sau într-un Drive partajat pentru a crea un folder'}
              onClick={() => setNewFolderOpen(true)}
            >
              <FolderPlus size={14} aria-hidden="true" /> Folder nou
            </Button>
          </div>
        )}
      </div>
      <footer className="flex justify-end gap-2 border-t border-hairline p-3">
        <Button variant="ghost" onClick={onClose}>
          Renunță
        </Button>
        <Button
          variant="primary"
          disabled={!choosable || !instance || !current}
          onClick={() => {
            if (!instance || !current) return;
            onSelect({ instanceId: instance.id, folderId: current.id, displayPath: pickerDisplayPath(instance.name, trail) });
          }}
        >
          Alege acest folder
        </Button>
      </footer>
    </ModalFrame>
  );
}
