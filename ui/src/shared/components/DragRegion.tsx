import { DRAG_REGION_ATTRIBUTE } from '../shell';

/** The strip along the top edge by which a window without a title bar is moved. */
export function DragRegion() {
  const attributes = { [DRAG_REGION_ATTRIBUTE]: '' };
  return <div className="fixed inset-x-0 top-0 z-10 h-10" aria-hidden="true" {...attributes} />;
}
