import { describe, expect, it, vi } from 'vitest';
import { click, render } from '../../test/render';
import { SegmentedControl, type Segment } from './SegmentedControl';

const SIZES: Segment<number>[] = [
  { id: 64, label: 'Rapid', detail: '64 MB' },
  { id: 256, label: 'Standard', detail: '256 MB' },
  { id: 1024, label: 'Precis', detail: '1 GB' },
];

describe('SegmentedControl', () => {
  it('checks only the segment of the value and answers a click with that segment’s own id', () => {
    const onChange = vi.fn();
    const control = (value: number) => <SegmentedControl label="Mărime test" look="cards" segments={SIZES} value={value} onChange={onChange} />;
    const view = render(control(256));
    const radios = () => [...view.container.querySelectorAll<HTMLElement>('[role="radio"]')];
    const checked = () => radios().map((r) => `${r.textContent}:${r.getAttribute('aria-checked')}`);
    expect(view.container.querySelector('[role="radiogroup"]')?.getAttribute('aria-label')).toBe('Mărime test');
    expect(checked()).toEqual(['Rapid64 MB:false', 'Standard256 MB:true', 'Precis1 GB:false']);
    click(radios()[2]);
    expect(onChange).toHaveBeenCalledWith(1024);
    // The value is the caller's: nothing moves until it comes back.
    expect(checked()).toEqual(['Rapid64 MB:false', 'Standard256 MB:true', 'Precis1 GB:false']);
    view.rerender(control(1024));
    expect(checked()).toEqual(['Rapid64 MB:false', 'Standard256 MB:false', 'Precis1 GB:true']);
  });
});
