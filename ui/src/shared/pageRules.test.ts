// Rules every page module keeps: outside text is never parsed as markup, and only shell.ts
// touches the page interface, which each page loads before its modules run.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = join(import.meta.dirname, '..');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const path = join(dir, d.name);
    if (d.isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(d.name) && !/\.test\.tsx?$/.test(d.name) ? [path] : [];
  });
}

const files = sources(SRC).map((path) => ({ path: relative(SRC, path), text: readFileSync(path, 'utf8') }));

describe('page sources', () => {
  it.each([
    ['dangerouslySetInnerHTML', /dangerouslySetInnerHTML/],
    ['innerHTML or outerHTML', /\.(inner|outer)HTML\b/],
    ['insertAdjacentHTML', /insertAdjacentHTML/],
    ['document.write', /document\.write/],
    ['eval or new Function', /\beval\(|new Function\(/],
  ])('never use %s', (_name, pattern) => {
    expect(files.filter((f) => pattern.test(f.text)).map((f) => f.path)).toEqual([]);
  });

  it('reach the page interface only through shell.ts', () => {
    const touching = files.filter((f) => f.text.includes('__TARNEL_IPC__')).map((f) => f.path);
    expect(touching.filter((p) => p !== join('shared', 'shell.ts') && !p.startsWith(`test${'/'}`))).toEqual([]);
  });
});

describe('pages', () => {
  // Deferred, the interface script does not hold up the discovery of the modules. Each entry comes
  // before it, so that it can fetch the live view while a late interface script is on its way; it
  // mounts that view only once the page's deferred scripts ran.
  it.each(['main.html', 'transfers.html', 'sd-popup.html'])('%s defers its page interface script', (page) => {
    const html = readFileSync(join(SRC, '..', page), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>/g)].map((m) => m[1]);
    expect(scripts).toHaveLength(2);
    const [entry, pageInterface] = scripts;
    expect(pageInterface).toMatch(/\bsrc="\.\/tarnel-ipc\.js"/);
    expect(pageInterface).toMatch(/\bdefer\b/);
    expect(pageInterface).not.toMatch(/\basync\b|type="module"/);
    expect(entry).toMatch(/type="module"/);
    expect(entry).not.toMatch(/\basync\b/);
  });
});
