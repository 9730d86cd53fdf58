import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { focusNear, startFocusKeeper } from './focusKeeper';

// The mutation observer reports once the change is done: the keeper acts then.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const focusedId = () => (document.activeElement === document.body ? 'body' : document.activeElement?.id);

const PAGE = `
  <header id="header"><span id="speed">1 MB/s</span><button id="clear">Curăță istoric</button></header>
  <nav aria-label="Cale"><button id="root">Root</button><button id="folder" aria-current="page">Folder</button></nav>
  <div id="toolbar"><button id="up" data-focus-fallback='nav[aria-label="Cale"] [aria-current="page"]'>Sus</button><button id="refresh">Reîmprospătează</button><button id="grid">Grilă</button></div>
  <ul id="rows">
    <li id="row-1"><button id="pause-1">Pauză</button><button id="info-1">Info</button></li>
    <li id="row-2"><button id="info-2">Info</button><button id="pause-2">Pauză</button></li>
  </ul>
  <div id="single"><button id="lonely">Singur</button></div>
  <button id="after">După</button>`;

describe('the focus keeper', () => {
  let stop: () => void;
  beforeEach(() => {
    document.body.innerHTML = PAGE;
    stop = startFocusKeeper();
  });
  afterEach(() => {
    stop();
    document.body.innerHTML = '';
  });

  it.each([
    // focused, what happens to it, where the focus goes
    ['pause-1', 'removed', 'info-1'],
    ['pause-2', 'removed', 'info-2'],
    ['refresh', 'disabled', 'grid'],
    ['grid', 'disabled', 'refresh'],
    ['up', 'removed', 'folder'],
    ['up', 'disabled', 'folder'],
    ['lonely', 'removed', 'after'],
    ['clear', 'removed', 'root'],
    ['info-2', 'row removed', 'info-1'],
  ] as const)('%s %s: the focus goes to %s, with its ring', async (id, change, expected) => {
    const el = document.getElementById(id)!;
    el.focus();
    if (change === 'removed') el.remove();
    else if (change === 'disabled') el.setAttribute('disabled', '');
    else el.closest('li')!.remove();
    await settle();
    expect(focusedId()).toBe(expected);
    expect(document.activeElement!.hasAttribute('data-focus-ring')).toBe(true);
    // the ring is the keeper's only until the user moves on
    (document.activeElement as HTMLElement).blur();
    expect(document.getElementById(expected)!.hasAttribute('data-focus-ring')).toBe(false);
  });

  it('leaves alone a focus that the user moved before the control went away', async () => {
    document.getElementById('refresh')!.focus();
    document.getElementById('info-1')!.focus();
    document.getElementById('refresh')!.setAttribute('disabled', '');
    await settle();
    expect(focusedId()).toBe('info-1');
  });

  it('leaves alone a focused control outside the Tab order, as a menu keeps its items', async () => {
    const item = document.getElementById('info-1')!;
    item.tabIndex = -1;
    item.focus();
    document.getElementById('info-2')!.tabIndex = -1;
    await settle();
    expect(focusedId()).toBe('info-1');
  });

  it('leaves alone a focus that the user took out of every control', async () => {
    const refresh = document.getElementById('refresh')!;
    refresh.focus();
    refresh.blur();
    await settle();
    refresh.remove();
    await settle();
    expect(focusedId()).toBe('body');
  });

  it('passes a disabled opener to its neighbour', () => {
    const refresh = document.getElementById('refresh')!;
    refresh.setAttribute('disabled', '');
    expect(focusNear(refresh)).toBe(true);
    expect(focusedId()).toBe('grid');
  });
});
