import { useId } from 'react';
import { HardDrive } from 'lucide-react';
import { Button } from '../../shared/components/Button';
import { useVolumeStore } from '../../shared/stores/volumeStore';
import { ModalFrame } from '../../shared/components/ModalFrame';

export function PendingVolumeDialog() {
  const titleId = useId();
  const pending = useVolumeStore((s) => s.pendingNewVolume);
  const setPendingNewVolume = useVolumeStore((s) => s.setPendingNewVolume);
  const mountDetectedVolume = useVolumeStore((s) => s.mountDetectedVolume);
  if (!pending) return null;
  return (
    <ModalFrame titleId={titleId} className="max-w-md">
      <div className="flex gap-4 p-5">
        <HardDrive size={32} className="shrink-0 text-accent" aria-hidden="true" />
        {/* A long name breaks where it must, so the whole question stays inside the dialog. */}
        <div className="min-w-0 [overflow-wrap:anywhere]">
          <h2 id={titleId} className="text-[15px] font-semibold">
            Unitate externă conectată
          </h2>
          <p className="mt-2 text-muted">
            A fost detectată unitatea „{pending.name}”. Doriți să o montați și să începeți scanarea fișierelor media în Quorvel?
          </p>
        </div>
      </div>
      <footer className="flex justify-end gap-2 border-t border-hairline p-3">
        <Button variant="ghost" onClick={() => setPendingNewVolume(null)}>
          Ignoră
        </Button>
        <Button variant="primary" onClick={() => void mountDetectedVolume(pending)}>
          Montează în Quorvel
        </Button>
      </footer>
    </ModalFrame>
  );
}
