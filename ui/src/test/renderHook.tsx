import { act } from 'react';
import { createRoot } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

/** Mounts a component that only runs `hook`; the answer unmounts it. */
export function mountHook(hook: () => void): () => void {
  const container = document.createElement('div');
  const root = createRoot(container);
  function Probe() {
    hook();
    return null;
  }
  act(() => root.render(<Probe />));
  return () => act(() => root.unmount());
}
