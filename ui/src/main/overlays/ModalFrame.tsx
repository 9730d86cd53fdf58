import type { ReactNode } from 'react';

export interface ModalFrameProps {
  titleId: string;
  children: ReactNode;
  className?: string;
  // a dialog opened from another dialog stacks above it
  raised?: boolean;
}

// A dialog over a dimmed page; the backdrop does not close it (each dialog says what does).
export function ModalFrame({ titleId, children, className = '', raised = false }: ModalFrameProps) {
  return (
    <div className={`fixed inset-0 ${raised ? 'z-50' : 'z-40'} flex items-center justify-center bg-black/30 p-6 backdrop-blur-sm`}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={`flex max-h-full w-full flex-col overflow-hidden rounded-xl border border-hairline bg-dialog text-fg shadow-2xl ${className}`}
      >
        {children}
      </div>
    </div>
  );
}
