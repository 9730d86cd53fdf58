import { DRAG_REGION_ATTRIBUTE } from '../shell';

// Classes, not an inline style: the first view is drawn at build time under a policy without inline styles.
const HEIGHTS = { 40: 'h-10', 48: 'h-12' } as const;

/** The strip along the top edge by which a window without a title bar is moved; 40 px unless told. */
export function DragRegion({ height = 40 }: { height?: keyof typeof HEIGHTS }) {
  const attributes = { [DRAG_REGION_ATTRIBUTE]: '' };
  return <div className={`fixed inset-x-0 top-0 z-10 ${HEIGHTS[height]}`} aria-hidden="true" {...attributes} />;
}
