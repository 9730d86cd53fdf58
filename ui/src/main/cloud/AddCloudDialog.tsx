import { useId, useRef, useState } from 'react';
import { Cloud, ExternalLink, X } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { commands, errorText } from '../../shared/ipc';
import { useCloudStore } from '../../shared/stores/cloudStore';
import { ErrorNotice } from '../overlays/ErrorNotice';
import { ModalFrame } from '../../shared/components/ModalFrame';

export interface AddCloudDialogProps {
  isOpen: boolean;
  onClose: () => void;
  onSuccess: () => void;
}

// Stays mounted while closed, so the typed name and the last error come back when it opens
// again, and a sign-in still waiting on the browser finishes behind it.
export function AddCloudDialog({ isOpen, onClose, onSuccess }: AddCloudDialogProps) {
  const titleId = useId();
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const after = useRef({ onClose, onSuccess });
  after.current = { onClose, onSuccess };

  async function connect() {
    setBusy(true);
    setError(null);
    try {
      const created = await commands.startGoogleOauthFlow(name.trim() || null, null);
      await useCloudStore.getState().loadInstances();
      await useCloudStore.getState().selectInstance(useCloudStore.getState().instances.find((i) => i.id === created.id) ?? created);
      after.current.onSuccess();
      after.current.onClose();
    } catch (e) {
      setError(`Eroare la conectarea Google Drive: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  }

  if (!isOpen) return null;
  return (
    <ModalFrame titleId={titleId} className="max-w-md">
      <header className="flex items-start gap-3 border-b border-hairline px-5 py-4">
        <Cloud size={22} className="mt-0.5 text-provider-gdrive" aria-hidden="true" />
        <div className="min-w-0 flex-1">
          <h2 id={titleId} className="m-0 text-[15px] font-semibold">
            Conectează Google Drive
          </h2>
          <p className="m-0 text-xs text-muted">One-Click Connect (OAuth 2.0 securizat)</p>
        </div>
        <button type="button" aria-label="Închide fereastra" className="rounded-md p-1 text-muted hover:bg-surface" onClick={onClose}>
          <X size={16} />
        </button>
      </header>
      <div className="flex flex-col gap-4 px-5 py-4">
        {error && <ErrorNotice text={error} />}
        <p className="m-0 text-sm text-muted">
          Conectează-te direct cu un singur click. Se va deschide pagina oficială Google pentru autorizare securizată, fără a fi nevoie de chei sau setări manuale.
        </p>
        <label htmlFor="cloud-name" className="flex flex-col gap-1 text-sm font-medium">
          Nume conexiune (opțional)
          <input
            id="cloud-name"
            type="text"
            value={name}
            placeholder="Google Drive (implicit)"
            onChange={(e) => setName(e.target.value)}
            className="rounded-lg border border-hairline bg-surface px-3 py-1.5 font-normal text-fg outline-none focus:border-copy"
          />
        </label>
        <Button variant="primary" disabled={busy} onClick={() => void connect()}>
          <ExternalLink size={14} aria-hidden="true" />
          {busy ? 'Se deschide browserul…' : 'Conectează Google Drive'}
        </Button>
      </div>
      <footer className="flex justify-end border-t border-hairline px-5 py-3">
        <Button disabled={busy} onClick={onClose}>
          Renunță
        </Button>
      </footer>
    </ModalFrame>
  );
}
