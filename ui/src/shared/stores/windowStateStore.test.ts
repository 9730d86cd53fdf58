import { describe, expect, it } from 'vitest';
import { createWindowStateStore, MAX_WINDOW_MESSAGES } from './windowStateStore';
import { isWindowLabel, WINDOW_LABELS } from '../events';

describe('WindowStateStore', () => {
  it('takes the visibility of the three windows and ignores other labels', () => {
    const store = createWindowStateStore();
    store.getState().hydrate([
      { label: 'main', visible: true },
      { label: 'settings', visible: true },
      { label: 'sd-popup', visible: true },
    ]);
    store.getState().applyState({ label: 'sd-popup', visible: false });
    expect(store.getState().visibility).toEqual({ main: true, transfers: false, 'sd-popup': false });
  });

  it('keeps the newest 50 messages, newest first', () => {
    const store = createWindowStateStore();
    for (let i = 1; i <= MAX_WINDOW_MESSAGES + 1; i++) {
      store.getState().pushMessage({ from: 'main', message: `m${i}`, sentAtMs: i });
    }
    const messages = store.getState().messages;
    expect(messages).toHaveLength(50);
    expect(messages[0].message).toBe('m51');
    expect(messages.at(-1)?.message).toBe('m2');
  });

  it('knows exactly the three window labels', () => {
    expect(WINDOW_LABELS).toEqual(['main', 'transfers', 'sd-popup']);
    expect(['main', 'transfers', 'sd-popup', 'Main', '', null, 'sd_popup'].map(isWindowLabel)).toEqual([
      true, true, true, false, false, false, false,
    ]);
  });
});
