import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SegmentedControl, type Segment } from './SegmentedControl';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const SIZES: Segment<number>[] = [
  { id: 64, label: 'Rapid', detail: '64 MB' },
  { id: 256, label: 'Standard', detail: '256 MB' },
  { id: 1024, label: 'Precis', detail: '1 GB' },
];
const checked = () => [...container.querySelectorAll('[role="radio"]')].map((r) => `${r.textContent}:${r.getAttribute('aria-checked')}`);

describe('SegmentedControl', () => {
  it('checks only the segment of the value and answers a click with that segment’s own id', () => {
    const onChange = vi.fn();
    const show = (value: number) => act(() => root.render(<SegmentedControl label="Mărime test" look="cards" segments={SIZES} value={value} onChange={onChange} />));
    show(256);
    expect(container.querySelector('[role="radiogroup"]')?.getAttribute('aria-label')).toBe('Mărime test');
    expect(checked()).toEqual(['Rapid64 MB:false', 'Standard256 MB:true', 'Precis1 GB:false']);
    act(() => (container.querySelectorAll<HTMLButtonElement>('[role="radio"]')[2]).click());
    expect(onChange).toHaveBeenCalledWith(1024);
    // The value is the caller's: nothing moves until it comes back.
    expect(checked()).toEqual(['Rapid64 MB:false', 'Standard256 MB:true', 'Precis1 GB:false']);
    show(1024);
    expect(checked()).toEqual(['Rapid64 MB:false', 'Standard256 MB:false', 'Precis1 GB:true']);
  });
});
