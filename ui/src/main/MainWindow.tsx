import { DragRegion } from '../shared/components/DragRegion';
import { useVolumeSync } from '../shared/stores/useVolumeSync';
import { useWindowSync } from '../shared/stores/useWindowSync';

// The frame of the main window: a navigation column and the chosen section's body.
export function MainWindow() {
  useWindowSync();
  useVolumeSync();
  return (
    <div data-view="main-window" className="flex h-full w-full bg-surface text-fg">
      <DragRegion />
      <nav className="flex w-56 shrink-0 flex-col gap-1 border-r border-hairline px-3 pt-12">
        <span className="px-2 text-[15px] font-semibold">Quorvel</span>
      </nav>
      <main className="flex min-w-0 flex-1 flex-col pt-10" />
    </div>
  );
}
