import { useEffect, useState } from 'react';
import { Activity, ArrowRightLeft, Sparkles } from 'lucide-react';
import { Button } from '../shared/components/Button';
import { DragRegion } from '../shared/components/DragRegion';
import { commands, errorText } from '../shared/ipc';
import { uiLog } from '../shared/log';
import { useVolumeSync } from '../shared/stores/useVolumeSync';
import { useWindowSync } from '../shared/stores/useWindowSync';
import { resolveSection, SECTIONS } from './sections';
import { lazyOverlay, preloadWhenIdle } from './lazyView';
import { isTelemetryShortcut } from './shortcut';
import { useUpdateCheck } from './update/useUpdateCheck';

const TelemetryHud = lazyOverlay(() => import('./diagnostics/TelemetryHud').then((m) => m.TelemetryHud));
const UpdateModal = lazyOverlay(() => import('./update/UpdateModal').then((m) => m.UpdateModal));

export function MainWindow() {
  useWindowSync();
  useVolumeSync();
  const [sectionId, setSectionId] = useState('local');
  const [telemetryOpen, setTelemetryOpen] = useState(false);
  const section = resolveSection(sectionId);
  const updates = useUpdateCheck();

  useEffect(preloadWhenIdle, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isTelemetryShortcut(e)) return;
      e.preventDefault();
      e.stopPropagation();
      setTelemetryOpen((open) => !open);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const openTransfers = () => {
    commands.showWindow('transfers').catch((e: unknown) => uiLog.error(`open transfers failed: ${errorText(e)}`));
  };

  return (
    <div data-view="main-window" className="flex h-full w-full bg-surface text-fg">
      <DragRegion />
      <aside className="flex w-56 shrink-0 flex-col border-r border-hairline px-3 pb-3 pt-12">
        <nav aria-label="Navigare principală" className="flex flex-col gap-1">
          {SECTIONS.map((s) => {
            const current = s.id === section.id;
            return (
              <button
                key={s.id}
                type="button"
                aria-current={current ? 'page' : undefined}
                className={`flex items-center gap-2 rounded-lg px-2.5 py-1.5 text-left font-medium ${current ? 'bg-copy text-on-copy' : 'hover:bg-raised'}`}
                onClick={() => setSectionId(s.id)}
              >
                <s.icon size={16} aria-hidden="true" />
                <span className="flex-1">{s.label}</span>
                {s.badge && <span className="rounded bg-verify/15 px-1.5 text-[10px] font-semibold text-verify">{s.badge}</span>}
              </button>
            );
          })}
        </nav>
        <div className="mt-auto flex flex-col gap-1">
          <Button
            variant="ghost"
            title="Verifică dacă există o versiune mai nouă de Quorvel pe server"
            className="justify-start"
            disabled={updates.isChecking}
            onClick={() => void updates.checkManually()}
          >
            <Sparkles size={14} className={updates.isChecking ? 'animate-spin' : undefined} aria-hidden="true" />
            {updates.isChecking ? 'Verificare…' : 'Verifică actualizări'}
          </Button>
          <Button
            variant={telemetryOpen ? 'primary' : 'ghost'}
            aria-pressed={telemetryOpen}
            title="Afișează graficul de telemetrie & micro-freeze (Cmd+Opt+P)"
            className="justify-start"
            onClick={() => setTelemetryOpen((open) => !open)}
          >
            <Activity size={14} className={telemetryOpen ? 'text-success' : undefined} aria-hidden="true" /> Telemetrie HUD
          </Button>
          <Button variant="ghost" className="justify-start" onClick={openTransfers}>
            <ArrowRightLeft size={14} aria-hidden="true" /> Transferuri
          </Button>
        </div>
      </aside>
      <main className="flex min-w-0 flex-1 flex-col px-5 pb-4 pt-10">
        <h1 className="mb-3 text-lg font-semibold">{section.label}</h1>
        <div className="min-h-0 flex-1">
          <section.Content key={section.id} />
        </div>
      </main>
      <TelemetryHud isOpen={telemetryOpen} onClose={() => setTelemetryOpen(false)} />
      <UpdateModal
        isOpen={updates.isModalOpen}
        update={updates.update}
        version={updates.version}
        currentVersion={updates.currentVersion}
        notes={updates.notes}
        onClose={() => updates.setIsModalOpen(false)}
      />
    </div>
  );
}
