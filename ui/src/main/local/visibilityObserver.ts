// One observer serves every thumbnail of the page: a grid of thousands of cells would otherwise
// hold thousands of observers. An element is watched until it first comes within the margin.
type Callback = () => void;

let observer: IntersectionObserver | null = null;
const callbacks = new Map<Element, Callback>();

function sharedObserver(): IntersectionObserver | null {
  if (observer) return observer;
  if (typeof IntersectionObserver === 'undefined') return null;
  observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        const callback = callbacks.get(entry.target);
        callbacks.delete(entry.target);
        observer?.unobserve(entry.target);
        callback?.();
      }
    },
    { rootMargin: '250px' },
  );
  return observer;
}

// Answers the function that stops watching; without an observer the element counts as visible at once.
export function whenVisible(element: Element, callback: Callback): () => void {
  const obs = sharedObserver();
  if (!obs) {
    callback();
    return () => {};
  }
  callbacks.set(element, callback);
  obs.observe(element);
  return () => {
    callbacks.delete(element);
    obs.unobserve(element);
  };
}
