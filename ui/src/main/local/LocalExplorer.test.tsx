import { beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { installFakeShell, type FakeShell } from '../../test/fakeShell';
import { mediaFile, volume } from '../../test/fixtures';
import { useVolumeStore } from '../../shared/stores/volumeStore';
import type { MediaFile } from '../../shared/types';
import { byText, choose, click, flush, render, type } from '../renderForTest';
import { LocalExplorer } from './LocalExplorer';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.handle('get_cloud_instances', () => []);
  shell.handle('get_media_thumbnail', () => 'data:image/png;base64,AA==');
});

// 70 files, newest first: two clips among photos.
function card(): MediaFile[] {
  return Array.from({ length: 70 }, (_, i) => {
    const isClip = i === 3 || i === 65;
    const name = isClip ? `C${i}.MOV` : `IMG_${i}.JPG`;
    return { ...mediaFile(`/Volumes/CARD/DCIM/${name}`), mediaType: isClip ? 'video' : 'photo', size: 100, modifiedAtMs: 10_000 - i };
  });
}

function show(files: MediaFile[], isScanTruncated = false) {
  const v = volume('CARD');
  useVolumeStore.setState({ volumes: [v], selectedVolume: v, mediaFiles: files, stats: null, isScanTruncated, filter: 'all', viewMode: 'grid', selectedPaths: new Set(), error: null, isLoadingFiles: false, isLoadingVolumes: false, pendingNewVolume: null });
}

const selected = () => [...useVolumeStore.getState().selectedPaths].map((p) => p.split('/').pop());
const cell = (root: HTMLElement, name: string) => root.querySelector<HTMLElement>(`[data-path$="/${name}"]`)!;

describe('LocalExplorer', () => {
  it('paging starts again with every new listing; select-all takes every listed file, beyond the shown page', async () => {
    show(card());
    const view = render(<LocalExplorer />);
    await flush();
    const root = view.container;
    const more = () => root.querySelector<HTMLElement>('button[data-more]')?.textContent ?? null;
    expect(more()).toBe('Afișează mai multe (afișate 60 din 70)');
    click(byText(root, 'button', /^Afișează mai multe/));
    expect(more()).toBeNull();
    // another filter and back: the first page again
    click(byText(root, '[role="radio"]', /^Video/));
    click(byText(root, '[role="radio"]', /^Toate/));
    expect(more()).toBe('Afișează mai multe (afișate 60 din 70)');
    type(root.querySelector('input[type="search"]')!, 'c');
    click(byText(root, 'button', 'Selectează tot (2)'));
    expect(selected()).toEqual(['C3.MOV', 'C65.MOV']);
    expect(root.textContent).toContain('2 fișiere gata de transfer (200.0 B)');
  });

  it('a Shift range runs over the display order, not the scan order', async () => {
    show(card().slice(0, 5));
    const view = render(<LocalExplorer />);
    await flush();
    const root = view.container;
    // name order: C3, IMG_0, IMG_1, IMG_2, IMG_4
    choose(root.querySelector('[aria-label="Criteriu de sortare"]')!, 'name');
    click(cell(root, 'IMG_1.JPG'));
    click(cell(root, 'C3.MOV'), { shiftKey: true });
    expect(selected().sort()).toEqual(['C3.MOV', 'IMG_0.JPG', 'IMG_1.JPG']);
  });

  it('the menu copy entry keeps a selected file selected and opens the dialog with the whole selection', async () => {
    show(card().slice(0, 5));
    const view = render(<LocalExplorer />);
    await flush();
    const root = view.container;
    click(cell(root, 'IMG_0.JPG'));
    click(cell(root, 'IMG_1.JPG'), { metaKey: true });
    act(() => {
      cell(root, 'IMG_1.JPG').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 50, clientY: 50 }));
    });
    click(byText(document.body, '[role="menuitem"]', /Copiază \/ Ingest în destinație…/));
    await flush();
    expect(selected()).toEqual(['IMG_0.JPG', 'IMG_1.JPG']);
    expect(document.body.textContent).toContain('2 fișiere (200.0 B) din CARD');
  });

  it('the grid reserves exactly the rows of the cards it draws and follows the scroll from its first paint', async () => {
    // happy-dom lays nothing out: a 1000 x 600 box gives 4 columns of cards 202 px high, rows 218 px apart
    const width = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientWidth')!;
    const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientHeight')!;
    Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 1000 });
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 600 });
    try {
      show(card());
      const view = render(<LocalExplorer />);
      await flush();
      const grid = view.container.querySelector<HTMLElement>('.grid')!;
      const reserved = grid.parentElement!;
      // 60 shown: 15 rows
      expect(reserved.style.height).toBe(`${15 * 218 - 16}px`);
      expect(grid.style.gridAutoRows).toBe('202px');
      const box = view.container.querySelector<HTMLElement>('.smooth-scroll')!;
      const scrolled = 218 * 8 + 100;
      Object.defineProperty(box, 'scrollTop', { configurable: true, value: scrolled });
      reserved.getBoundingClientRect = () => ({ top: -scrolled }) as DOMRect;
      act(() => void box.dispatchEvent(new Event('scroll')));
      await act(() => new Promise((r) => setTimeout(r, 100)));
      // rows 8..11 are in view; three more either side are drawn
      expect(grid.style.transform).toBe(`translateY(${5 * 218}px)`);
      const drawn = [...grid.querySelectorAll<HTMLElement>('[data-path]')].map((e) => e.dataset.path);
      expect(drawn).toEqual(card().slice(5 * 4, 15 * 4).map((f) => f.path));
    } finally {
      Object.defineProperty(HTMLElement.prototype, 'clientWidth', width);
      Object.defineProperty(HTMLElement.prototype, 'clientHeight', height);
    }
  });

  it('a cut scan says so above the list, with what to do, until the next scan', async () => {
    show(card(), true);
    const view = render(<LocalExplorer />);
    await flush();
    const notice = () => view.container.querySelector('[data-field="scan-cut"]')?.textContent ?? null;
    expect(notice()).toMatch(/^Cardul are mai multe fișiere decât se pot afișa: sunt listate doar primele 70,/);
    expect(notice()).toContain('Deschideți pe rând dosarele cardului cu butonul „Adaugă”');
    act(() => useVolumeStore.setState({ isLoadingFiles: true }));
    expect(notice()).toBeNull();
    act(() => useVolumeStore.setState({ isLoadingFiles: false, isScanTruncated: false }));
    expect(notice()).toBeNull();
  });

  it('without volumes: the empty state, with the failure of the last listing above it', async () => {
    useVolumeStore.setState({ volumes: [], selectedVolume: null, mediaFiles: [], error: 'IpcError: get_mounted_volumes: boom', pendingNewVolume: null });
    const view = render(<LocalExplorer />);
    await flush();
    expect(view.container.querySelector('[role="alert"]')?.textContent).toBe('IpcError: get_mounted_volumes: boom');
    expect(view.container.textContent).toContain('Nicio unitate externă montată');
    act(() => useVolumeStore.setState({ pendingNewVolume: volume('NEW', { isSdCard: false }) }));
    expect(document.body.textContent).toContain('A fost detectată unitatea „NEW”.');
  });

  it('a pulled card closes the preview of its file and leaves the transfer dialog naming it, with the start refused', async () => {
    const a = volume('CARD');
    const b = volume('BIGCARD');
    const other = card().map((f) => ({ ...f, path: f.path.replace('/Volumes/CARD/', '/Volumes/BIGCARD/') }));
    const pull = () => act(() => useVolumeStore.setState({ volumes: [b], selectedVolume: b, mediaFiles: other, selectedPaths: new Set() }));
    show(card().slice(0, 5));
    act(() => useVolumeStore.setState({ volumes: [a, b] }));
    const view = render(<LocalExplorer />);
    await flush();
    const root = view.container;
    const dialog = (name: string) => [...document.querySelectorAll('[role="dialog"]')].find((d) => d.getAttribute('aria-label') === name || d.textContent?.includes(name));
    act(() => void cell(root, 'IMG_1.JPG').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    await flush();
    expect(dialog('Previzualizare IMG_1.JPG')).toBeDefined();
    pull();
    await flush();
    expect(document.querySelector('[role="dialog"]')).toBeNull();

    act(() => useVolumeStore.setState({ volumes: [a, b], selectedVolume: a, mediaFiles: card().slice(0, 5) }));
    await flush();
    click(cell(root, 'IMG_0.JPG'));
    click(byText(root, 'button', 'Copiază selecția…'));
    await flush();
    expect(document.body.textContent).toContain('1 fișiere (100.0 B) din CARD');
    pull();
    await flush();
    expect(document.body.textContent).toContain('1 fișiere (100.0 B) din CARD');
    expect(document.body.textContent).toContain('Cardul sursă „CARD” a fost scos. Fișierele alese nu mai pot fi copiate de pe el.');
    expect(byText(document.body, 'button', 'Pornește Transferul').hasAttribute('disabled')).toBe(true);
  });
});
