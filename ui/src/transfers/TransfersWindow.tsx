import { DragRegion } from '../shared/components/DragRegion';
import { useWindowSync } from '../shared/stores/useWindowSync';

export function TransfersWindow() {
  useWindowSync();
  return (
    <div data-view="transfers-window" className="flex h-full w-full flex-col bg-surface text-fg">
      <DragRegion />
      <header className="flex h-12 shrink-0 items-end border-b border-hairline px-4 pb-2">
        <h1 className="m-0 text-[15px] font-semibold">Transferuri</h1>
      </header>
    </div>
  );
}
