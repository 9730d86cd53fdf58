// The selection rule of both explorers: plain click, Shift range from the pivot, Ctrl/Cmd toggle.
export interface SelectionModifiers {
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export interface SelectionResult {
  nextSelectedPaths: Set<string>;
  nextPivotPath: string | null;
}

export function computeSelection(
  path: string,
  orderedPaths: readonly string[],
  selectedPaths: ReadonlySet<string>,
  pivotPath: string | null,
  event: SelectionModifiers,
): SelectionResult {
  const additive = event.ctrlKey || event.metaKey;
  if (event.shiftKey && pivotPath !== null) {
    const from = orderedPaths.indexOf(pivotPath);
    const to = orderedPaths.indexOf(path);
    if (from >= 0 && to >= 0) {
      const range = orderedPaths.slice(Math.min(from, to), Math.max(from, to) + 1);
      const next = additive ? new Set(selectedPaths) : new Set<string>();
      for (const p of range) next.add(p);
      return { nextSelectedPaths: next, nextPivotPath: pivotPath };
    }
  }
  if (additive) {
    const next = new Set(selectedPaths);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    return { nextSelectedPaths: next, nextPivotPath: path };
  }
  return { nextSelectedPaths: new Set([path]), nextPivotPath: path };
}
