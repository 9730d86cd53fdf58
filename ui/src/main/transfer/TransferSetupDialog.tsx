import { useEffect, useId, useMemo, useState, type ReactNode } from 'react';
import { Cloud, Folder, FolderOpen, Plus, ShieldCheck, Trash2, X } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { commands, errorText } from '../../shared/ipc';
import { displayPath, formatBytes } from '../../shared/format';
import { uiLog } from '../../shared/log';
import { homeDir } from '../../shared/shell';
import { useCloudStore } from '../../shared/stores/cloudStore';
import { useTransferStore } from '../../shared/stores/transferStore';
import { ErrorNotice } from '../overlays/ErrorNotice';
import { ModalFrame } from '../../shared/components/ModalFrame';
import { CloudFolderPicker } from './CloudFolderPicker';
import {
  appendDriveDestination,
  appendUnique,
  folderPath,
  buildTransferRequest,
  defaultBatchName,
  defaultIngestFolder,
  destinationCountText,
  isCloudPath,
  FALLBACK_VOLUMES_ROOT,
  localPresets,
  selectionSummary,
  sourceRemovedText,
  type DriveDestination,
} from './transferRequest';

export interface TransferSetupDialogProps {
  isOpen: boolean;
  onClose: () => void;
  selectedPaths: readonly string[];
  selectedBytes: number;
  sourceVolumeName?: string | null;
  // the card the files were chosen on has been pulled while the dialog was open
  sourceRemoved?: boolean;
  onSuccess?: () => void;
}

function DestinationRow({ icon, label, children }: { icon: 'folder' | 'cloud'; label: string; children?: ReactNode }) {
  return (
    <li className="flex items-center gap-2 rounded-md border border-hairline bg-surface px-3 py-1.5">
      {icon === 'cloud' ? <Cloud size={14} className="shrink-0 text-accent" aria-hidden="true" /> : <Folder size={14} className="shrink-0 text-muted" aria-hidden="true" />}
      <span className="min-w-0 flex-1 truncate font-mono text-xs" title={label}>
        {label}
      </span>
      {children}
    </li>
  );
}

export function TransferSetupDialog({ isOpen, onClose, selectedPaths, selectedBytes, sourceVolumeName, sourceRemoved = false, onSuccess }: TransferSetupDialogProps) {
  const titleId = useId();
  const startBatch = useTransferStore((s) => s.startBatch);
  const instances = useCloudStore((s) => s.instances);
  const loadInstances = useCloudStore((s) => s.loadInstances);
  const driveInstances = useMemo(() => instances.filter((i) => i.providerType === 'gdrive'), [instances]);

  const [name, setName] = useState('');
  const [locals, setLocals] = useState<string[]>([]);
  const [drives, setDrives] = useState<DriveDestination[]>([]);
  const [manual, setManual] = useState('');
  const [pickerOpen, setPickerOpen] = useState(false);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [volumesRoot, setVolumesRoot] = useState(FALLBACK_VOLUMES_ROOT);
  const presets = useMemo(() => localPresets(volumesRoot), [volumesRoot]);

  useEffect(() => {
    void loadInstances();
    let live = true;
    homeDir().then(
      (home) => {
        if (live) setLocals((l) => (l.length === 0 ? [defaultIngestFolder(home)] : l));
      },
      (e) => uiLog.error(`home folder unavailable: ${errorText(e)}`),
    );
    commands.getVolumesRoot().then(
      (root) => {
        if (live) setVolumesRoot(root);
      },
      (e) => uiLog.error(`volumes root unavailable: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
  }, [loadInstances]);

  useEffect(() => {
    if (isOpen) setName(defaultBatchName(new Date(), sourceVolumeName));
  }, [isOpen, sourceVolumeName]);

  useEffect(() => {
    if (isOpen) setError(null);
  }, [isOpen]);

  if (!isOpen) return null;
  const count = locals.length + drives.length;

  // A failing folder chooser is shown here and logged: never left as an unhandled rejection.
  const pick = async (prompt: string, failureText: string): Promise<string | null> => {
    try {
      return await commands.pickFolder(prompt);
    } catch (e) {
      uiLog.error(`${failureText}${errorText(e)}`);
      setError(`${failureText}${errorText(e)}`);
      return null;
    }
  };

  const changeLocal = async (index: number, path: string) => {
    const chosen = await pick(`Modifică destinația (${path}):`, 'Nu s-a putut modifica folderul: ');
    if (chosen && folderPath(chosen) !== folderPath(path)) setLocals((l) => l.map((p, i) => (i === index ? folderPath(chosen) : p)));
  };

  const addManual = () => {
    const text = manual.trim();
    if (!text) return;
    setLocals((l) => appendUnique(l, text));
    setManual('');
  };

  const addPicked = async () => {
    const chosen = await pick('Selectează folderul de destinație:', 'Nu s-a putut alege folderul: ');
    if (chosen) setLocals((l) => appendUnique(l, chosen));
  };

  const start = async () => {
    if (selectedPaths.length === 0) {
      setError('Niciun fișier selectat pentru transfer.');
      return;
    }
    setStarting(true);
    setError(null);
    try {
      await startBatch(
        buildTransferRequest({ name, now: new Date(), sourceVolumeName, selectedPaths, localDestinations: locals, driveDestinations: drives }),
      );
      try {
        await commands.showWindow('transfers');
      } catch {
        // the batch runs whether or not the window comes forward
      }
      onSuccess?.();
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setStarting(false);
    }
  };

  return (
    <>
      <ModalFrame titleId={titleId} className="max-w-2xl">
        <header className="flex items-start gap-3 border-b border-hairline p-4">
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="text-[15px] font-semibold">
              Inițiere Transfer Media
            </h2>
            <div className="text-xs text-muted">{selectionSummary(selectedPaths.length, formatBytes(selectedBytes), sourceVolumeName)}</div>
          </div>
          <Button variant="ghost" aria-label="Închide fereastra" onClick={onClose}>
            <X size={16} />
          </Button>
        </header>
        <div className="flex min-h-0 flex-col gap-4 overflow-y-auto p-4">
          {sourceRemoved && <ErrorNotice text={sourceRemovedText(sourceVolumeName)} />}
          {error && <ErrorNotice text={error} />}
          <label className="flex flex-col gap-1">
            <span className="text-xs font-medium text-muted">Nume lot de transfer</span>
            <input
              value={name}
              placeholder="Ex: Proiect_Ziua_1"
              onChange={(e) => setName(e.target.value)}
              className="h-8 rounded-md border border-hairline bg-surface px-2"
            />
          </label>
          <section className="flex flex-col gap-2">
            <div className="flex items-center justify-between">
              <span className="text-xs font-medium text-muted">Destinații de copiere (Multi-destination pipeline)</span>
              <span className="text-xs text-muted">{destinationCountText(count)}</span>
            </div>
            <ul className="flex flex-col gap-1.5" aria-label="Destinații">
              {locals.map((path, index) => (
                <DestinationRow key={`l-${path}-${index}`} icon={isCloudPath(path) ? 'cloud' : 'folder'} label={displayPath(path)}>
                  {!isCloudPath(path) && (
                    <Button variant="ghost" aria-label={`Schimbă folderul ${displayPath(path)}`} title="Alege alt folder în Finder" onClick={() => void changeLocal(index, path)}>
                      <FolderOpen size={14} />
                    </Button>
                  )}
                  {count > 1 && (
                    <Button variant="ghost" aria-label="Șterge destinația" onClick={() => setLocals((l) => l.filter((_, i) => i !== index))}>
                      <Trash2 size={14} />
                    </Button>
                  )}
                </DestinationRow>
              ))}
              {drives.map((d) => (
                <DestinationRow key={`d-${d.instanceId}-${d.folderId}`} icon="cloud" label={d.displayPath}>
                  {count > 1 && (
                    <Button
                      variant="ghost"
                      aria-label={`Șterge destinația ${d.displayPath}`}
                      onClick={() => setDrives((list) => list.filter((x) => x !== d))}
                    >
                      <Trash2 size={14} />
                    </Button>
                  )}
                </DestinationRow>
              ))}
            </ul>
            <div className="flex items-center gap-2">
              <input
                value={manual}
                placeholder="Introdu o cale manuală sau alege folder..."
                onChange={(e) => setManual(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') addManual();
                }}
                className="h-8 min-w-0 flex-1 rounded-md border border-hairline bg-surface px-2 font-mono text-xs"
              />
              <Button disabled={manual.trim() === ''} onClick={addManual}>
                <Plus size={14} aria-hidden="true" /> Adaugă
              </Button>
              <Button title="Selectează un folder nativ din macOS Finder" onClick={() => void addPicked()}>
                <FolderOpen size={14} aria-hidden="true" /> Alege folder…
              </Button>
            </div>
            <div className="flex flex-wrap items-center gap-2 text-xs">
              <span className="text-muted">Preset-uri rapide:</span>
              {presets.map((preset, i) => (
                <span key={preset.path} className="flex items-center gap-2">
                  {i > 0 && <span className="text-muted">•</span>}
                  <button type="button" className="font-medium text-accent hover:underline" onClick={() => setLocals((l) => appendUnique(l, preset.path))}>
                    {preset.label}
                  </button>
                </span>
              ))}
              {driveInstances.length > 0 && (
                <>
                  <span className="text-muted">•</span>
                  <button type="button" className="font-medium text-accent hover:underline" onClick={() => setPickerOpen(true)}>
                    + Google Drive…
                  </button>
                </>
              )}
            </div>
          </section>
          <section className="flex items-start gap-3 rounded-lg border border-hairline bg-surface p-3">
            <ShieldCheck size={18} className="mt-0.5 shrink-0 text-success" aria-hidden="true" />
            <div className="text-xs">
              <div className="flex items-center gap-2 font-medium">
                Verificare automată: xxHash64 (&gt;10 GB/s)
                <span className="rounded bg-success/15 px-1.5 py-0.5 text-[10px] font-semibold text-success">Optim</span>
              </div>
              <p className="mt-1 text-muted">
                Algoritm hardware de viteză maximă cu reverificare fizică pe disc (<code className="font-mono">F_NOCACHE</code>).
                {drives.length > 0 && ' Încărcările în Google Drive sunt verificate cu MD5 calculat în flux, comparat cu cel raportat de Drive.'}
              </p>
            </div>
          </section>
        </div>
        <footer className="flex justify-end gap-2 border-t border-hairline p-3">
          <Button variant="ghost" disabled={starting} onClick={onClose}>
            Renunță
          </Button>
          <Button variant="primary" disabled={starting || sourceRemoved} onClick={() => void start()}>
            {starting ? 'Se inițiază…' : 'Pornește Transferul'}
          </Button>
        </footer>
      </ModalFrame>
      <CloudFolderPicker
        isOpen={pickerOpen}
        instances={driveInstances}
        onClose={() => setPickerOpen(false)}
        onSelect={(result) => {
          setDrives((list) => appendDriveDestination(list, result));
          setPickerOpen(false);
        }}
      />
    </>
  );
}
