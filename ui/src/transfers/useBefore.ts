import { useEffect, useState } from 'react';

/**
 * Whether the clock (ms since the epoch) is still before `deadline`; null: no deadline, always
 * true. The view renders again once the deadline passes, with nothing else changed.
 */
export function useBefore(deadline: number | null): boolean {
  const [passed, setPassed] = useState<number | null>(null);
  useEffect(() => {
    if (deadline === null) return;
    const timer = setTimeout(() => setPassed(deadline), Math.max(0, deadline - Date.now()));
    return () => clearTimeout(timer);
  }, [deadline]);
  return deadline === null || (passed !== deadline && Date.now() < deadline);
}
