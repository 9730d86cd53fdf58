import { useEffect, useRef, type ReactNode } from 'react';
import { isTopDialog, useModalFocus } from './modalFocus';

export interface ModalFrameProps {
  titleId: string;
  children: ReactNode;
  className?: string;
  // a dialog opened from another dialog, or one that must stand above any other, stacks higher
  raised?: boolean;
  // given only by the dialogs that close on Escape
  onEscape?: () => void;
  view?: string;
}

// A dialog over a dimmed page, on the opaque dialog ground; the backdrop does not close it. The
// focus is kept inside while it is open (useModalFocus).
export function ModalFrame({ titleId, children, className = '', raised = false, onEscape, view }: ModalFrameProps) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const closesOnEscape = onEscape !== undefined;
  const backdrop = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(backdrop, box);

  useEffect(() => {
    if (!closesOnEscape) return;
    // Caught before the page's own keys: Escape closes the dialog on top and nothing under it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !isTopDialog(backdrop.current)) return;
      e.preventDefault();
      e.stopPropagation();
      escape.current?.();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [closesOnEscape]);

  return (
    <div ref={backdrop} className={`fixed inset-0 ${raised ? 'z-50' : 'z-40'} flex items-center justify-center bg-black/30 p-6 backdrop-blur-sm`}>
      <div
        ref={box}
        role="dialog"
        tabIndex={-1}
        aria-modal="true"
        aria-labelledby={titleId}
        data-view={view}
        className={`flex max-h-full w-full flex-col overflow-hidden rounded-xl border border-hairline bg-dialog text-fg shadow-2xl outline-none ${className}`}
      >
        {children}
      </div>
    </div>
  );
}
