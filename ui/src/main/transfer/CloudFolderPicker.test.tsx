import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeShell, type Deferred, type FakeShell } from '../../test/fakeShell';
import { instance } from '../../test/fixtures';
import type { CloudFolder } from '../../shared/types';
import { byLabel, byText, choose, click, flush, press, render, type } from '../renderForTest';
import { CloudFolderPicker } from './CloudFolderPicker';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

const instances = [instance('i1', 'ana@studio.ro'), instance('i2', 'echipa@studio.ro')];

async function open() {
  const onSelect = vi.fn();
  const onClose = vi.fn();
  const view = render(<CloudFolderPicker isOpen instances={instances} onClose={onClose} onSelect={onSelect} />);
  await flush();
  return { onSelect, onClose, root: view.container };
}

const chooseButton = () => byText(document.body, 'button', 'Alege acest folder');
const listed = (root: HTMLElement) => [...root.querySelectorAll('[aria-busy] li')].map((li) => li.textContent);

describe('CloudFolderPicker', () => {
  it('only the newest listing is shown when answers come back out of order', async () => {
    const answers = new Map<string, Deferred<CloudFolder[]>>();
    shell.handle('list_cloud_folders', (args) => {
      const d = deferred<CloudFolder[]>();
      answers.set(String(args?.parentId), d);
      return d.promise;
    });
    const { root } = await open();
    click(byText(root, 'button', /Drive-ul meu/));
    await flush();
    answers.get('root')!.resolve([{ id: 'f1', name: 'Nunți' }]);
    await flush();
    click(byText(root, 'button', 'Nunți'));
    await flush();
    // back to the top while the listing of Nunți is still on its way
    click(byText(root, 'button', 'Drive-ul meu'));
    await flush();
    answers.get('root')!.resolve([{ id: 'f1', name: 'Nunți' }, { id: 'f2', name: 'Clienți' }]);
    answers.get('f1')!.resolve([{ id: 'old', name: 'copil vechi' }]);
    await flush();
    expect(listed(root)).toEqual(['Nunți', 'Clienți']);
    expect(root.querySelector('[aria-busy="true"]')).toBeNull();
  });

  it('the top of a shared root cannot be chosen, a shared drive inside it can', async () => {
    shell.handle('list_cloud_folders', (args) => (args?.parentId === 'shared-drives' ? [{ id: '0AB', name: 'Echipa Video' }] : []));
    const { root, onSelect } = await open();
    expect(chooseButton().hasAttribute('disabled')).toBe(true);
    click(byText(root, 'button', /Drive-uri partajate/));
    await flush();
    expect(chooseButton().hasAttribute('disabled')).toBe(true);
    expect(byText(root, 'button', 'Folder nou').hasAttribute('disabled')).toBe(true);
    click(byText(root, 'button', 'Echipa Video'));
    await flush();
    expect(root.textContent).toContain('Niciun subfolder.');
    click(chooseButton());
    expect(onSelect).toHaveBeenCalledWith({ instanceId: 'i1', folderId: '0AB', displayPath: 'ana@studio.ro/Drive-uri partajate/Echipa Video' });
  });

  it('a new folder is created in the current folder and the picker moves into it', async () => {
    shell.handle('list_cloud_folders', () => []);
    shell.handle('create_cloud_folder', (args) => ({ id: 'new-1', name: String(args?.name).trim() }));
    const { root, onSelect } = await open();
    click(byText(root, 'button', /Drive-ul meu/));
    await flush();
    click(byText(root, 'button', 'Folder nou'));
    const field = byLabel(root, 'Numele folderului nou');
    expect(document.activeElement).toBe(field);
    type(field, '  Proiect nou ');
    press('Enter', {}, field);
    await flush();
    expect(shell.callsOf('create_cloud_folder')[0].args).toEqual({ instanceId: 'i1', parentId: 'root', name: 'Proiect nou' });
    expect(byLabel(root, 'Locație curentă').textContent).toContain('Proiect nou');
    expect(shell.callsOf('list_cloud_folders').at(-1)?.args).toEqual({ instanceId: 'i1', parentId: 'new-1' });
    click(chooseButton());
    expect(onSelect).toHaveBeenCalledWith({ instanceId: 'i1', folderId: 'new-1', displayPath: 'ana@studio.ro/Drive-ul meu/Proiect nou' });
  });

  it('failures show in the picker and the log; the trail stays so the user can go up', async () => {
    shell.handle('list_cloud_folders', () => {
      throw 'runtime error: Contul Google nu este autentificat. Reconectează instanța cloud.';
    });
    const { root, onClose } = await open();
    click(byText(root, 'button', /Distribuite cu mine/));
    await flush();
    const alert = root.querySelector('[role="alert"]')?.textContent;
    expect(alert).toBe('list_cloud_folders: runtime error: Contul Google nu este autentificat. Reconectează instanța cloud.');
    expect(shell.logs.some((l) => l.level === 5 && l.message.startsWith('Listare foldere cloud eșuată: IpcError: list_cloud_folders'))).toBe(true);
    expect(root.textContent).not.toContain('Niciun subfolder.');
    expect(byLabel(root, 'Locație curentă').textContent).toContain('Distribuite cu mine');

    // another account starts again at the roots
    choose(byLabel(root, 'Cont Google Drive'), 'i2');
    await flush();
    expect(byText(root, 'button', /Drive-ul meu/)).toBeTruthy();
    expect(byLabel(root, 'Locație curentă').textContent).toBe('echipa@studio.ro');

    press('Escape');
    expect(onClose).toHaveBeenCalled();
  });
});
