import { useVolumeSync } from '../shared/stores/useVolumeSync';

export function SdPopup() {
  useVolumeSync();
  return (
    <div data-view="sd-popup" className="flex h-full w-full flex-col rounded-2xl bg-surface p-4 text-fg">
      <h1 className="m-0 text-[15px] font-semibold">Card detectat</h1>
    </div>
  );
}
