import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type FakeShell } from '../../test/fakeShell';
import { byLabel, click, flush, render } from '../renderForTest';
import { FileInfoDialog, folderCountsText, type FileInfoData } from './FileInfoDialog';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

const folder: FileInfoData = { name: 'Nunți', path: '/Nunți', isDir: true, isCloud: true, instanceId: 'cloud-1', entryId: 'f1' };
const sizeText = (root: HTMLElement) => root.querySelectorAll('dd')[1].textContent?.trim();

describe('FileInfoDialog', () => {
  it('totals a Drive folder each time it opens on it', async () => {
    shell.handle('get_cloud_folder_size', () => ({ totalBytes: 1536, fileCount: 3, folderCount: 1 }));
    const view = render(<FileInfoDialog isOpen data={folder} onClose={() => {}} />);
    await flush();
    expect(view.container.textContent).toContain('Dosar Cloud (Google Drive)');
    expect(sizeText(view.container)).toBe(`1.50 KB${(1536).toLocaleString()} bytes3 fișiere, 1 folder`);
    view.rerender(<FileInfoDialog isOpen={false} data={folder} onClose={() => {}} />);
    view.rerender(<FileInfoDialog isOpen data={folder} onClose={() => {}} />);
    await flush();
    expect(shell.callsOf('get_cloud_folder_size').map((c) => c.args)).toEqual([
      { instanceId: 'cloud-1', remotePath: '/Nunți', folderId: 'f1' },
      { instanceId: 'cloud-1', remotePath: '/Nunți', folderId: 'f1' },
    ]);
  });

  it('a failed total is shown as an alert and logged; a late answer for other data is dropped', async () => {
    const late = deferred<unknown>();
    shell.handle('get_cloud_folder_size', (args) => (args?.folderId === 'f1' ? late.promise : Promise.reject('runtime error: 500 Internal Server Error')));
    const view = render(<FileInfoDialog isOpen data={folder} onClose={() => {}} />);
    await flush();
    expect(sizeText(view.container)).toBe('Se calculează…');
    view.rerender(<FileInfoDialog isOpen data={{ ...folder, entryId: 'f2', path: '/Altul' }} onClose={() => {}} />);
    await flush();
    late.resolve({ totalBytes: 1, fileCount: 1, folderCount: 0 });
    await flush();
    const alert = view.container.querySelector('[role="alert"]');
    expect(alert?.textContent).toBe('Calculul a eșuat: get_cloud_folder_size: runtime error: 500 Internal Server Error');
    expect(shell.logs.some((l) => l.level === 5 && l.message.startsWith('Calcul dimensiune folder cloud eșuat: IpcError: get_cloud_folder_size'))).toBe(true);
  });

  it.each([
    { name: 'a local file of size 0 shows a dash and asks nothing', data: { name: 'a.wav', path: '/a.wav', size: 0, isCloud: false }, want: '—' },
    { name: 'a local file shows its size', data: { name: 'a.wav', path: '/a.wav', size: 2048, isCloud: false }, want: `2.00 KB${(2048).toLocaleString()} bytes` },
  ])('$name', async ({ data, want }) => {
    const view = render(<FileInfoDialog isOpen data={data} onClose={() => {}} />);
    await flush();
    expect(sizeText(view.container)).toBe(want);
    expect(view.container.textContent).toContain('Fișier Local pe disc');
    expect(shell.callsOf('get_cloud_folder_size')).toHaveLength(0);
  });

  it('copies the path and shows the check mark for two seconds', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    try {
      const view = render(<FileInfoDialog isOpen data={{ name: 'a', path: '/Volumes/CARD/a.mov', isCloud: false, hash: 'ab12', hashType: null }} onClose={() => {}} />);
      expect(view.container.textContent).toContain('Sumă de control (Hash)');
      const button = byLabel(view.container, 'Copiază calea în clipboard');
      const icon = () => button.querySelector('svg')?.getAttribute('class') ?? '';
      const before = icon();
      click(button);
      await act(async () => {});
      expect(writeText).toHaveBeenCalledWith('/Volumes/CARD/a.mov');
      expect(icon()).not.toBe(before);
      act(() => vi.advanceTimersByTime(1999));
      expect(icon()).not.toBe(before);
      act(() => vi.advanceTimersByTime(1));
      expect(icon()).toBe(before);
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    }
  });

  it.each([
    [1, 1, '1 fișier, 1 folder'],
    [0, 0, '0 fișiere, 0 foldere'],
    [2, 11, '2 fișiere, 11 foldere'],
    [21, 1, '21 fișiere, 1 folder'],
  ])('counts %i files and %i folders as "%s"', (files, folders, want) => {
    expect(folderCountsText(files, folders)).toBe(want);
  });
});
