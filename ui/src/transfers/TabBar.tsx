import { useRef, type KeyboardEvent } from 'react';
import { tabKeyTarget } from './tabKeys';

export interface Tab<T extends string> {
  id: T;
  label: string;
  count: number;
}

export interface TabBarProps<T extends string> {
  label: string;
  idPrefix: string;
  tabs: Tab<T>[];
  value: T;
  onChange(id: T): void;
}

export const tabId = (prefix: string, id: string) => `${prefix}-tab-${id}`;
export const panelId = (prefix: string, id: string) => `${prefix}-panel-${id}`;

export function TabBar<T extends string>({ label, idPrefix, tabs, value, onChange }: TabBarProps<T>) {
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const target = tabKeyTarget(event.key, index, tabs.length);
    if (target === null) return;
    event.preventDefault();
    onChange(tabs[target].id);
    buttons.current[target]?.focus();
  };

  return (
    <div role="tablist" aria-label={label} className="flex gap-1 border-b border-hairline px-4">
      {tabs.map((tab, index) => {
        const selected = tab.id === value;
        return (
          <button
            key={tab.id}
            ref={(el) => {
              buttons.current[index] = el;
            }}
            type="button"
            role="tab"
            id={tabId(idPrefix, tab.id)}
            aria-selected={selected}
            aria-controls={panelId(idPrefix, tab.id)}
            tabIndex={selected ? 0 : -1}
            onClick={() => onChange(tab.id)}
            onKeyDown={(e) => onKeyDown(e, index)}
            className={`-mb-px flex items-center gap-1.5 border-b-2 px-3 py-1.5 text-[13px] font-medium ${
              selected ? 'border-accent text-fg' : 'border-transparent text-muted hover:text-fg'
            }`}
          >
            {tab.label}
            <span className="rounded-full bg-raised px-1.5 text-[11px] tabular-nums text-muted">{tab.count}</span>
          </button>
        );
      })}
    </div>
  );
}
