import { useRef, type KeyboardEvent, type ReactNode } from 'react';
import { radioKeyTarget } from '../rovingKeys';

export interface Segment<T extends string | number> {
  id: T;
  label: string;
  // a count beside the label in the strip, a hint under it in the boxes
  detail: ReactNode;
}

// `bar`: one strip of small segments (filters); `cards`: side-by-side boxes.
export type SegmentedLook = 'bar' | 'cards';

export interface SegmentedControlProps<T extends string | number> {
  label: string;
  segments: readonly Segment<NoInfer<T>>[];
  value: T;
  onChange(id: NoInfer<T>): void;
  look?: SegmentedLook;
}

const GROUP: Record<SegmentedLook, string> = {
  bar: 'flex rounded-lg border border-hairline bg-raised p-0.5',
  cards: 'grid auto-cols-fr grid-flow-col gap-2',
};

const SEGMENT: Record<SegmentedLook, { base: string; chosen: string; other: string }> = {
  bar: { base: 'rounded-md px-2.5 py-1 text-xs font-medium', chosen: 'bg-copy text-on-copy', other: 'text-fg hover:bg-surface' },
  cards: {
    base: 'flex flex-col items-center rounded-lg border px-3 py-2',
    chosen: 'border-copy bg-copy/15 font-semibold',
    other: 'border-hairline hover:bg-surface',
  },
};

// One choice out of a few, all in view: a radio group whose checked segment is `value`. The group
// is one Tab stop, the checked segment (the first while none is); the arrows check and focus the
// next or previous one.
export function SegmentedControl<T extends string | number>({ label, segments, value, onChange, look = 'bar' }: SegmentedControlProps<T>) {
  const style = SEGMENT[look];
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const checked = segments.findIndex((s) => s.id === value);
  const tabStop = checked < 0 ? 0 : checked;

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const target = radioKeyTarget(event.key, index, segments.length);
    if (target === null) return;
    event.preventDefault();
    onChange(segments[target].id);
    buttons.current[target]?.focus();
  };

  return (
    <div role="radiogroup" aria-label={label} className={GROUP[look]}>
      {segments.map((s, index) => (
        <button
          key={s.id}
          ref={(el) => {
            buttons.current[index] = el;
          }}
          type="button"
          role="radio"
          aria-checked={s.id === value}
          tabIndex={index === tabStop ? 0 : -1}
          className={`${style.base} ${s.id === value ? style.chosen : style.other}`}
          onClick={() => onChange(s.id)}
          onKeyDown={(e) => onKeyDown(e, index)}
        >
          {look === 'bar' ? (
            <>
              {/* dimmed beside the label, but never on the chosen segment's colour, where it would turn unreadable */}
              {s.label} <span className={s.id === value ? undefined : 'opacity-70'}>{s.detail}</span>
            </>
          ) : (
            <>
              <span>{s.label}</span>
              <span className="text-xs text-muted">{s.detail}</span>
            </>
          )}
        </button>
      ))}
    </div>
  );
}
