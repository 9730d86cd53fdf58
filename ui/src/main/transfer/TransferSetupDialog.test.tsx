import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../../test/fakeShell';
import { instance } from '../../test/fixtures';
import { useCloudStore } from '../../shared/stores/cloudStore';
import { useTransferStore } from '../../shared/stores/transferStore';
import { byLabel, byText, click, flush, press, render, type } from '../renderForTest';
import { TransferSetupDialog } from './TransferSetupDialog';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.handle('get_cloud_instances', () => [instance('cloud-1', 'ana@studio.ro'), { ...instance('s3'), providerType: 's3' }]);
  shell.handle('list_cloud_directory', () => []);
  shell.handle('get_transfer_batches', () => []);
  shell.handle('get_transfer_jobs', () => []);
  shell.handle('get_volumes_root', () => '/media/tester');
  useCloudStore.setState({ instances: [], selectedInstance: null });
  useTransferStore.setState({ batches: [], selectedBatchId: null, error: null });
});

const paths = ['/Volumes/CARD/DCIM/b.mov', '/Volumes/CARD/DCIM/a.jpg'];

async function open(props: Partial<Parameters<typeof TransferSetupDialog>[0]> = {}) {
  const handlers = { onClose: vi.fn(), onSuccess: vi.fn() };
  const view = render(<TransferSetupDialog isOpen selectedPaths={paths} selectedBytes={1536} sourceVolumeName="CARD" {...handlers} {...props} />);
  await flush();
  return { ...handlers, root: view.container };
}

const errorBox = (root: HTMLElement) => root.querySelector('[role="alert"]')?.textContent ?? null;

describe('TransferSetupDialog', () => {
  it('starts one batch with the destinations in order, then shows the transfers window', async () => {
    shell.handle('start_transfer', () => 'batch-1');
    shell.handle('show_window', () => null);
    shell.handle('pick_folder', () => '/Volumes/SSD/Backup');
    const { root, onClose, onSuccess } = await open();

    expect(root.textContent).toContain('2 fișiere (1.50 KB) din CARD');
    expect(root.textContent).toContain('1 destinație');
    click(byText(root, 'button', 'Alege folder…'));
    await flush();
    click(byText(root, 'button', '+ RAID Master'));
    click(byText(root, 'button', '+ RAID Master'));
    type(root.querySelector('input[placeholder^="Introdu o cale"]')!, '  /Volumes/SSD/Backup  ');
    press('Enter', {}, root.querySelector('input[placeholder^="Introdu o cale"]')!);
    expect(root.textContent).toContain('3 destinații');
    expect(shell.callsOf('pick_folder')[0].args).toEqual({ prompt: 'Selectează folderul de destinație:' });

    type(root.querySelector('input[placeholder="Ex: Proiect_Ziua_1"]')!, '  ');
    click(byText(root, 'button', 'Pornește Transferul'));
    await flush();

    const request = shell.callsOf('start_transfer')[0].args?.request as Record<string, unknown>;
    expect(request).toMatchObject({
      sourcePaths: paths,
      destinationDirectories: ['/home/tester/Movies/Ingest', '/Volumes/SSD/Backup', '/media/tester/RAID/Master'],
      cloudDestinations: [],
      hashAlgorithm: 'XXH64',
      sourceVolume: 'CARD',
    });
    expect(request.name).toMatch(/^Ingest_\d{4}-\d\d-\d\d_CARD$/);
    expect(shell.callsOf('show_window')[0].args).toEqual({ label: 'transfers' });
    expect(onSuccess).toHaveBeenCalledOnce();
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('shows a refused start with the program reason and keeps everything entered', async () => {
    shell.handle('start_transfer', () => {
      throw 'runtime error: Destinația trebuie să fie o cale absolută: relativ/dosar';
    });
    const { root, onClose, onSuccess } = await open();
    type(root.querySelector('input[placeholder^="Introdu o cale"]')!, 'relativ/dosar');
    click(byText(root, 'button', 'Adaugă'));
    click(byText(root, 'button', 'Pornește Transferul'));
    await flush();

    expect(errorBox(root)).toBe('IpcError: start_transfer: runtime error: Destinația trebuie să fie o cale absolută: relativ/dosar');
    expect(onClose).not.toHaveBeenCalled();
    expect(onSuccess).not.toHaveBeenCalled();
    expect(root.textContent).toContain('relativ/dosar');
    expect(byText(root, 'button', 'Pornește Transferul').hasAttribute('disabled')).toBe(false);
  });

  it('a failing folder chooser is shown and logged, never left unhandled', async () => {
    shell.handle('pick_folder', () => {
      throw 'runtime error: Eroare selector folder: zenity lipsește';
    });
    const unhandled = vi.fn();
    window.addEventListener('unhandledrejection', unhandled);
    const { root } = await open();
    click(byLabel(root, 'Schimbă folderul /home/tester/Movies/Ingest'));
    await flush();
    window.removeEventListener('unhandledrejection', unhandled);

    const text = 'Nu s-a putut modifica folderul: IpcError: pick_folder: runtime error: Eroare selector folder: zenity lipsește';
    expect(errorBox(root)).toBe(text);
    expect(shell.logs.some((l) => l.level === 5 && l.message === text)).toBe(true);
    expect(unhandled).not.toHaveBeenCalled();
  });

  it('refuses to start without files, and the last destination cannot be removed', async () => {
    const { root } = await open({ selectedPaths: [] });
    expect(root.querySelector('[aria-label="Șterge destinația"]')).toBeNull();
    click(byText(root, 'button', 'Pornește Transferul'));
    await flush();
    expect(errorBox(root)).toBe('Niciun fișier selectat pentru transfer.');
    expect(shell.callsOf('start_transfer')).toHaveLength(0);
  });

  it('offers Google Drive only for Drive instances and adds a chosen folder once', async () => {
    shell.handle('list_cloud_folders', () => []);
    const { root } = await open();
    expect(byText(root, 'button', '+ Google Drive…')).toBeTruthy();
    for (let i = 0; i < 2; i++) {
      click(byText(root, 'button', '+ Google Drive…'));
      await flush();
      // a single Drive instance: no account choice
      expect(document.querySelector('[aria-label="Cont Google Drive"]')).toBeNull();
      click(byText(document.body, 'button', /Drive-ul meu/));
      await flush();
      click(byText(document.body, 'button', 'Alege acest folder'));
      await flush();
    }
    expect(root.textContent).toContain('ana@studio.ro/Drive-ul meu');
    expect(root.textContent).toContain('2 destinații');
    expect(root.textContent).toContain('Încărcările în Google Drive sunt verificate cu MD5');
  });
});
