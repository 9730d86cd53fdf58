import { AlertTriangle } from 'lucide-react';

// The red notice of a failure the user is meant to see; the text is outside text, shown as text.
export function ErrorNotice({ text }: { text: string }) {
  return (
    <div role="alert" className="flex select-text items-start gap-2 rounded-lg border border-danger/40 bg-danger/10 px-3 py-2 text-sm text-danger">
      <AlertTriangle size={16} className="mt-0.5 shrink-0" aria-hidden="true" />
      <span className="min-w-0 whitespace-pre-wrap break-words">{text}</span>
    </div>
  );
}
