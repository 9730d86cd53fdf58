import { useEffect, useRef, type ReactNode } from 'react';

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

// A dialog over a dimmed page, on the opaque dialog ground; the backdrop does not close it.
export function ModalFrame({ titleId, children, className = '', raised = false, onEscape, view }: ModalFrameProps) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const closesOnEscape = onEscape !== undefined;

  useEffect(() => {
    if (!closesOnEscape) return;
    // Caught before the page's own keys: Escape closes this dialog and nothing under it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      escape.current?.();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [closesOnEscape]);

  return (
    <div className={`fixed inset-0 ${raised ? 'z-50' : 'z-40'} flex items-center justify-center bg-black/30 p-6 backdrop-blur-sm`}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        data-view={view}
        className={`flex max-h-full w-full flex-col overflow-hidden rounded-xl border border-hairline bg-dialog text-fg shadow-2xl ${className}`}
      >
        {children}
      </div>
    </div>
  );
}
