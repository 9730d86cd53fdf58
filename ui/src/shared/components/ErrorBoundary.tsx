import { Component, type ErrorInfo, type ReactNode } from 'react';
import { uiLog } from '../log';
import { Button } from './Button';

interface ErrorBoundaryProps {
  children: ReactNode;
}

interface ErrorBoundaryState {
  error: unknown;
  componentStack: string | null;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : '';
}

/** The log line of a rendering failure, with the stack and the component stack on their own lines. */
export function uiErrorLine(error: unknown, componentStack: string | null | undefined): string {
  const stack = error instanceof Error ? (error.stack ?? '') : '';
  return `UI Error: ${messageOf(error)}\nStack: ${stack}\nComponent: ${componentStack ?? ''}`;
}

// A rendering failure replaces the whole window with this panel; only a reload leaves it.
export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  override state: ErrorBoundaryState = { error: undefined, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<ErrorBoundaryState> {
    return { error: error ?? new Error() };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Uncaught application error:', error, info.componentStack);
    uiLog.error(uiErrorLine(error, info.componentStack));
    this.setState({ componentStack: info.componentStack ?? null });
  }

  override render(): ReactNode {
    if (this.state.error === undefined) return this.props.children;
    const message = messageOf(this.state.error) || 'Eroare necunoscută';
    const componentStack = this.state.componentStack?.trim();
    return (
      <div className="flex h-full w-full items-center justify-center p-6">
        <div
          role="alert"
          className="flex w-full max-w-lg flex-col gap-3 rounded-xl border border-hairline bg-surface p-5 text-fg shadow-lg"
        >
          <h1 className="m-0 text-[15px] font-semibold text-danger">Eroare de încărcare interfață</h1>
          <pre className="m-0 max-h-32 overflow-auto rounded-md bg-raised p-2 font-mono text-xs whitespace-pre-wrap">
            {message}
          </pre>
          {componentStack ? (
            <pre className="m-0 max-h-24 overflow-auto rounded-md bg-raised p-2 font-mono text-[10px] whitespace-pre-wrap text-muted">
              {componentStack}
            </pre>
          ) : null}
          <div className="flex justify-end">
            <Button variant="primary" onClick={() => window.location.reload()}>
              Reîncarcă fereastra
            </Button>
          </div>
        </div>
      </div>
    );
  }
}
