import { describe, expect, it } from 'vitest';
import { computeSelection } from './computeSelection';

const order = ['a', 'b', 'c', 'd', 'e'];
const none = { shiftKey: false, ctrlKey: false, metaKey: false };
const shift = { ...none, shiftKey: true };
const ctrl = { ...none, ctrlKey: true };
const meta = { ...none, metaKey: true };
const metaShift = { ...none, metaKey: true, shiftKey: true };

describe('computeSelection', () => {
  const cases: {
    name: string;
    path: string;
    selected: string[];
    pivot: string | null;
    event: typeof none;
    want: string[];
    wantPivot: string | null;
    ordered?: string[];
  }[] = [
    { name: 'plain click selects only the clicked entry', path: 'c', selected: ['a', 'b'], pivot: 'a', event: none, want: ['c'], wantPivot: 'c' },
    { name: 'shift range downwards keeps the pivot', path: 'd', selected: ['b'], pivot: 'b', event: shift, want: ['b', 'c', 'd'], wantPivot: 'b' },
    { name: 'shift range upwards', path: 'a', selected: ['c'], pivot: 'c', event: shift, want: ['a', 'b', 'c'], wantPivot: 'c' },
    { name: 'shift replaces what lies outside the range', path: 'c', selected: ['e', 'b'], pivot: 'b', event: shift, want: ['b', 'c'], wantPivot: 'b' },
    { name: 'shift on the pivot itself selects it alone', path: 'b', selected: ['a', 'b', 'e'], pivot: 'b', event: shift, want: ['b'], wantPivot: 'b' },
    { name: 'cmd+shift adds the range', path: 'd', selected: ['a'], pivot: 'c', event: metaShift, want: ['a', 'c', 'd'], wantPivot: 'c' },
    { name: 'shift without a pivot acts as a plain click', path: 'c', selected: ['a'], pivot: null, event: shift, want: ['c'], wantPivot: 'c' },
    { name: 'shift with a pivot no longer listed acts as a plain click', path: 'c', selected: ['x'], pivot: 'x', event: shift, want: ['c'], wantPivot: 'c' },
    { name: 'cmd+shift with a hidden pivot toggles', path: 'c', selected: ['x'], pivot: 'x', event: metaShift, want: ['x', 'c'], wantPivot: 'c' },
    { name: 'ctrl adds an entry', path: 'c', selected: ['a'], pivot: 'a', event: ctrl, want: ['a', 'c'], wantPivot: 'c' },
    { name: 'cmd removes a selected entry and makes it the pivot', path: 'a', selected: ['a', 'c'], pivot: 'c', event: meta, want: ['c'], wantPivot: 'a' },
    { name: 'shift with the clicked entry outside the order', path: 'z', selected: ['a'], pivot: 'a', event: shift, want: ['z'], wantPivot: 'z' },
  ];

  it.each(cases)('$name', ({ path, selected, pivot, event, want, wantPivot, ordered }) => {
    const before = new Set(selected);
    const r = computeSelection(path, ordered ?? order, before, pivot, event);
    expect([...r.nextSelectedPaths].sort()).toEqual([...want].sort());
    expect(r.nextPivotPath).toBe(wantPivot);
    expect(r.nextSelectedPaths).not.toBe(before);
    expect([...before]).toEqual(selected);
  });

  it('cmd-click then shift-click selects exactly the range between them', () => {
    const first = computeSelection('b', order, new Set(['e']), 'e', meta);
    const second = computeSelection('d', order, first.nextSelectedPaths, first.nextPivotPath, shift);
    expect([...second.nextSelectedPaths]).toEqual(['b', 'c', 'd']);
  });
});
