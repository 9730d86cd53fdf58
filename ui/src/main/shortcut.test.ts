import { describe, expect, it } from 'vitest';
import { isTelemetryShortcut } from './shortcut';

const base = { metaKey: false, ctrlKey: false, altKey: false, code: 'KeyP', key: 'p' };

describe('isTelemetryShortcut', () => {
  it.each([
    { name: 'Cmd+Option+P', keys: { metaKey: true, altKey: true, key: 'π' }, want: true },
    { name: 'Ctrl+Option+P', keys: { ctrlKey: true, altKey: true }, want: true },
    { name: 'Cmd+Option+Shift+P gives ∏', keys: { metaKey: true, altKey: true, key: '∏' }, want: true },
    { name: 'another layout: the physical P key with another text', keys: { metaKey: true, altKey: true, key: 'з' }, want: true },
    { name: 'another layout: the text P on another physical key', keys: { ctrlKey: true, altKey: true, code: 'KeyR', key: 'P' }, want: true },
    { name: 'Option+P alone', keys: { altKey: true }, want: false },
    { name: 'Cmd+P alone', keys: { metaKey: true }, want: false },
    { name: 'Ctrl+P alone', keys: { ctrlKey: true }, want: false },
    { name: 'Cmd+Option+O', keys: { metaKey: true, altKey: true, code: 'KeyO', key: 'o' }, want: false },
  ])('$name → $want', ({ keys, want }) => {
    expect(isTelemetryShortcut({ ...base, ...keys })).toBe(want);
  });
});
