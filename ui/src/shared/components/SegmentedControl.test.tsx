import { act, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { click, press, render } from '../../test/render';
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

describe('SegmentedControl by keyboard', () => {
  // The group as its caller keeps it: the value follows each change.
  function Kept({ initial }: { initial: number | null }) {
    const [value, setValue] = useState<number>(initial ?? -1);
    return <SegmentedControl label="Mărime test" segments={SIZES} value={value} onChange={setValue} />;
  }
  const state = (view: { container: HTMLElement }) =>
    [...view.container.querySelectorAll<HTMLElement>('[role="radio"]')].map(
      (r) => `${r.firstChild?.textContent?.trim()}:${r.tabIndex}:${r.getAttribute('aria-checked')}${r === document.activeElement ? ':focus' : ''}`,
    );

  it('is one Tab stop, the checked option, or the first while none is checked', () => {
    expect(state(render(<Kept initial={256} />))).toEqual(['Rapid:-1:false', 'Standard:0:true', 'Precis:-1:false']);
    expect(state(render(<Kept initial={null} />))).toEqual(['Rapid:0:false', 'Standard:-1:false', 'Precis:-1:false']);
  });

  it.each([
    ['ArrowRight', 'Precis'],
    ['ArrowDown', 'Precis'],
    ['ArrowLeft', 'Rapid'],
    ['ArrowUp', 'Rapid'],
  ])('%s checks and focuses %s, and the arrows go round the group', (key, want) => {
    const view = render(<Kept initial={256} />);
    const radio = (name: string) => [...view.container.querySelectorAll<HTMLElement>('[role="radio"]')].find((r) => r.textContent?.startsWith(name))!;
    act(() => radio('Standard').focus());
    press(key, {}, radio('Standard'));
    expect(state(view).filter((s) => s.endsWith(':focus'))).toEqual([`${want}:0:true:focus`]);
    // One more step the same way wraps to the other end.
    press(key, {}, radio(want));
    const other = want === 'Precis' ? 'Rapid' : 'Precis';
    expect(state(view).filter((s) => s.includes(':true'))).toEqual([`${other}:0:true:focus`]);
  });

  it('leaves the choice to other keys alone', () => {
    const view = render(<Kept initial={256} />);
    const standard = [...view.container.querySelectorAll<HTMLElement>('[role="radio"]')][1];
    act(() => standard.focus());
    for (const key of ['Home', 'End', 'Tab', 'a']) press(key, {}, standard);
    expect(state(view)).toEqual(['Rapid:-1:false', 'Standard:0:true:focus', 'Precis:-1:false']);
  });
});
