import { StrictMode, type ComponentType } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { ErrorBoundary } from './components/ErrorBoundary';
import { startFocusKeeper } from './focusKeeper';
import './theme.css';

/** Renders a window's root view into its page; each page's entry script calls it once. */
export function mountApp(RootView: ComponentType): Root {
  const element = document.getElementById('root');
  if (!element) throw new Error('#root element not found in the window HTML');
  startFocusKeeper();
  const root = createRoot(element);
  root.render(
    <StrictMode>
      <ErrorBoundary>
        <RootView />
      </ErrorBoundary>
    </StrictMode>,
  );
  return root;
}
