import { beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { deferred, installFakeShell, type FakeShell } from '../../test/fakeShell';
import { entry, instance } from '../../test/fixtures';
import { useCloudStore } from '../../shared/stores/cloudStore';
import type { CloudEntry } from '../../shared/types';
import { byLabel, byText, click, flush, press, render, type } from '../renderForTest';
import { CloudExplorer } from './CloudExplorer';

let shell: FakeShell;
let listings: Record<string, CloudEntry[]>;

const drive = instance('g1', 'Studio Drive');
const bucket = { ...instance('s1', 'Arhiva S3'), providerType: 's3' };

beforeEach(() => {
  useCloudStore.setState(useCloudStore.getInitialState(), true);
  shell = installFakeShell();
  listings = {
    'my-drive /': [
      entry('/Proiecte', { isDir: true, size: 0, mimeType: 'application/vnd.google-apps.folder', modifiedAtMs: 5 }),
      entry('/A001.MOV', { mimeType: 'application/octet-stream', size: 1024, modifiedAtMs: 4, thumbnailUrl: 'https://lh3/a=s220' }),
      entry('/B002.MP4', { mimeType: 'video/mp4', size: 2048, modifiedAtMs: 3, thumbnailUrl: 'https://lh3/b=s220' }),
      entry('/still.jpg', { mimeType: 'image/jpeg', size: 100, modifiedAtMs: 2, thumbnailUrl: 'https://lh3/a=s220' }),
      entry('/notes.txt', { mimeType: 'text/plain', size: 7, modifiedAtMs: 1 }),
    ],
    'my-drive /Proiecte': [entry('/Proiecte/edit.mov', { mimeType: 'video/quicktime', size: 5 })],
    'shared-with-me /': [entry('/from-ana.mp4', { mimeType: 'video/mp4' })],
    'shared-drives /': [entry('/Echipa', { isDir: true, size: 0, mimeType: 'application/vnd.google-apps.folder' })],
  };
  shell.handle('get_cloud_instances', () => [drive, bucket]);
  shell.handle('list_cloud_directory', (a) => listings[`${a!.rootMode} ${a!.remotePath}`] ?? []);
  shell.handle('get_cloud_thumbnail', (a) => `data:image/png;base64,${String(a!.thumbnailUrl).length}`);
  shell.handle('show_window', () => null);
});

const item = (name: string) => document.querySelector<HTMLElement>(`[data-cloud-path$="/${name}"]`)!;
const shownNames = () => [...document.querySelectorAll<HTMLElement>('[data-cloud-path]')].map((e) => e.dataset.cloudPath!.split('/').pop());
const selected = () => [...useCloudStore.getState().selectedPaths].sort();
const listed = () => shell.callsOf('list_cloud_directory').map((c) => `${c.args!.rootMode} ${c.args!.remotePath}`);

function rightClick(el: HTMLElement) {
  act(() => {
    el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 40 }));
  });
}

async function mount() {
  const view = render(<CloudExplorer />);
  await flush();
  return view.container;
}

describe('CloudExplorer', () => {
  it('lists the first connection, browses the three roots, a folder and back through the crumbs', async () => {
    const root = await mount();
    expect(shownNames()).toEqual(['Proiecte', 'A001.MOV', 'B002.MP4', 'still.jpg', 'notes.txt']);
    expect(byText(root, 'button', 'Rădăcină (Root)')).toBeTruthy();
    click(byText(root, 'button', 'Partajate cu mine'));
    await flush();
    expect(shownNames()).toEqual(['from-ana.mp4']);
    click(byText(root, 'button', 'Unități partajate'));
    await flush();
    expect(shownNames()).toEqual(['Echipa']);
    click(byText(root, 'button', 'Drive-ul meu'));
    await flush();
    click(item('Proiecte'));
    await flush();
    expect(shownNames()).toEqual(['edit.mov']);
    expect([...root.querySelectorAll('nav[aria-label="Cale"] button')].map((b) => b.textContent)).toEqual(['Root', 'Proiecte']);
    expect(root.querySelector('footer')!.textContent).toContain('Cale:/Proiecte');
    click(byText(root, 'button', 'Root'));
    await flush();
    expect(listed()).toEqual(['my-drive /', 'shared-with-me /', 'shared-drives /', 'my-drive /', 'my-drive /Proiecte', 'my-drive /']);
    expect(shownNames()).toHaveLength(5);
    // cards sharing one thumbnail address ask once
    expect(shell.callsOf('get_cloud_thumbnail').map((c) => c.args!.thumbnailUrl).sort()).toEqual(['https://lh3/a=s220', 'https://lh3/b=s220']);
    expect(item('still.jpg').querySelector('img')!.getAttribute('src')).toBe('data:image/png;base64,18');
    expect(item('notes.txt').querySelector('svg')).toBeTruthy();
  });

  it('with "Video" and a search, select all takes only the shown videos; the label and the footer agree', async () => {
    const root = await mount();
    expect([...root.querySelectorAll('[role="radiogroup"] [role="radio"]')].map((r) => r.textContent)).toEqual(['Toate 5', 'Video 2', 'Foto 1', 'Audio 0', 'Foldere 1']);
    click(byText(root, '[role="radio"]', /^Video/));
    type(root.querySelector('input[type="search"]')!, 'a0');
    expect(shownNames()).toEqual(['A001.MOV']);
    expect(root.querySelector('label[for="select-all-cloud"]')!.textContent).toBe('Selectează toate elementele (1 afișate)');
    click(root.querySelector<HTMLElement>('#select-all-cloud')!);
    expect(selected()).toEqual(['/A001.MOV']);
    expect(root.textContent).toContain('1 selectate (1.00 KB)');
    expect(byText(root, 'button', /^Descarcă selecția/).textContent).toBe('Descarcă selecția (1)…');
    click(root.querySelector<HTMLElement>('#select-all-cloud')!);
    expect(selected()).toEqual([]);
    expect(root.textContent).toContain('Niciun element selectat');
  });

  it('the menu download adds the entry to the selection and downloads all of it to the chosen folder', async () => {
    const root = await mount();
    click(item('A001.MOV'));
    click(item('still.jpg'), { metaKey: true });
    shell.handle('pick_folder', () => null);
    rightClick(item('B002.MP4'));
    click(byText(document.body, '[role="menuitem"]', /^Descarcă/));
    await flush();
    // the folder choice was cancelled: nothing sent, the selection stays, the button is usable
    expect(shell.callsOf('enqueue_cloud_download')).toHaveLength(0);
    expect(selected()).toEqual(['/A001.MOV', '/B002.MP4', '/still.jpg']);
    expect((byText(root, 'button', /^Descarcă selecția/) as HTMLButtonElement).disabled).toBe(false);

    const answer = deferred<string>();
    shell.handle('pick_folder', () => '/home/tester/Descărcări');
    shell.handle('enqueue_cloud_download', () => answer.promise);
    click(byText(root, 'button', /^Descarcă selecția/));
    await flush();
    expect(byText(root, 'button', 'Se descarcă…')).toBeTruthy();
    const [call] = shell.callsOf('enqueue_cloud_download');
    const request = call.args!.request as { instanceId: string; localDestination: string; items: { path: string }[] };
    expect(request.instanceId).toBe('g1');
    expect(request.localDestination).toBe('/home/tester/Descărcări');
    expect(request.items.map((i) => i.path)).toEqual(['/A001.MOV', '/B002.MP4', '/still.jpg']);
    answer.resolve('batch-1');
    await flush();
    expect(shell.callsOf('show_window')[0].args).toEqual({ label: 'transfers' });
    expect(selected()).toEqual([]);
  });

  it('a folder opens on a plain click and is selected with a modifier; a file click selects only it', async () => {
    await mount();
    click(item('A001.MOV'));
    click(item('B002.MP4'));
    expect(selected()).toEqual(['/B002.MP4']);
    click(item('Proiecte'), { ctrlKey: true });
    expect(selected()).toEqual(['/B002.MP4', '/Proiecte']);
    expect(listed()).toEqual(['my-drive /']);
    click(byLabel(document.body, 'Selectează folderul Proiecte'));
    expect(selected()).toEqual(['/B002.MP4']);
    expect(listed()).toEqual(['my-drive /']);
  });

  it('a folder opened from its focused name leaves the focus on the path’s last button; one opened by pointer leaves it be', async () => {
    const root = await mount();
    const name = item('Proiecte').querySelector<HTMLElement>('[data-open-folder]')!;
    // Enter on a button is its click, with the focus on it.
    act(() => name.focus());
    click(name);
    await flush();
    expect(shownNames()).toEqual(['edit.mov']);
    expect(document.activeElement?.textContent).toBe('Proiecte');
    expect(document.activeElement?.getAttribute('aria-current')).toBe('page');

    click(byText(root, 'button', 'Root'));
    await flush();
    act(() => (document.activeElement as HTMLElement).blur());
    click(item('Proiecte'));
    await flush();
    expect(shownNames()).toEqual(['edit.mov']);
    expect(document.activeElement).toBe(document.body);
  });

  it('an S3 connection has no root bar and no speed test, and shows a database icon', async () => {
    const root = await mount();
    expect(byText(root, 'button', 'Test viteză')).toBeTruthy();
    click(byText(root, 'button', /Arhiva S3/));
    await flush();
    expect(root.textContent).not.toContain('Rădăcină Google Drive:');
    expect(root.textContent).not.toContain('Test viteză');
    expect(byText(root, 'button', /Arhiva S3/).querySelector('[data-provider="s3"]')).toBeTruthy();
  });

  it('a Drive API that is not enabled offers the console; other errors do not', async () => {
    shell.handle('list_cloud_directory', () => {
      throw 'runtime error: 403 Forbidden: Google Drive API has not been used in project 42; enable it by visiting https://console.developers.google.com/apis/api/drive.googleapis.com/overview?project=42';
    });
    shell.handle('open_external_url', () => true);
    const root = await mount();
    const panel = root.querySelector('[role="alert"]')!;
    expect(panel.textContent).toContain('Problemă de conectare la Google Drive');
    expect(panel.textContent).toContain('IpcError: list_cloud_directory: runtime error: 403 Forbidden');
    click(byText(root, 'button', 'Activează Google Drive API în Google Console'));
    expect(shell.callsOf('open_external_url')[0].args!.url).toMatch(/^https:\/\/console\.developers\.google\.com\/apis\/api\/drive\.googleapis\.com\//);

    shell.handle('list_cloud_directory', () => {
      throw 'runtime error: 500 Internal Server Error';
    });
    click(byLabel(root, 'Reîmprospătează conținutul'));
    await flush();
    expect(root.querySelector('[role="alert"]')!.textContent).toContain('500 Internal Server Error');
    expect(root.textContent).not.toContain('Activează Google Drive API');
  });

  it('deletes a connection only after the confirmation, then lists again', async () => {
    const root = await mount();
    shell.handle('delete_cloud_instance', () => true);
    click(byLabel(root, 'Șterge conexiunea Studio Drive'));
    expect(document.body.textContent).toContain('Sigur doriți să eliminați conexiunea „Studio Drive”? Această acțiune nu șterge fișierele de pe serverul la distanță.');
    click(byText(document.body, 'button', 'Anulează'));
    expect(shell.callsOf('delete_cloud_instance')).toHaveLength(0);
    click(byLabel(root, 'Șterge conexiunea Studio Drive'));
    shell.handle('get_cloud_instances', () => [bucket]);
    click(byText(document.body, 'button', 'Șterge conexiunea'));
    await flush();
    expect(shell.callsOf('delete_cloud_instance')[0].args).toEqual({ id: 'g1' });
    expect(useCloudStore.getState().selectedInstance?.id).toBe('s1');
    expect(root.querySelector('footer')!.textContent).toContain('Arhiva S3');
  });
});

describe('AddCloudDialog', () => {
  it('signs in with the trimmed name, then lists and chooses the new connection', async () => {
    const root = await mount();
    const created = instance('g2', 'Client');
    const signIn = deferred<unknown>();
    shell.handle('start_google_oauth_flow', () => signIn.promise);
    click(byText(root, 'button', /Conexiune nouă/));
    type(document.querySelector('#cloud-name')!, '  Client  ');
    click(byText(document.body, 'button', /Conectează Google Drive$/));
    expect(shell.callsOf('start_google_oauth_flow')[0].args).toEqual({ accountName: 'Client', clientId: null });
    expect(byText(document.body, 'button', /Se deschide browserul…/)).toBeTruthy();
    // closing while the browser runs, then opening again: the name is still there
    click(byLabel(document.body, 'Închide fereastra'));
    expect(document.querySelector('#cloud-name')).toBeNull();
    click(byText(root, 'button', /Conexiune nouă/));
    expect((document.querySelector('#cloud-name') as HTMLInputElement).value).toBe('  Client  ');
    shell.handle('get_cloud_instances', () => [created, drive, bucket]);
    signIn.resolve(created);
    await flush();
    expect(document.querySelector('#cloud-name')).toBeNull();
    expect(useCloudStore.getState().selectedInstance?.id).toBe('g2');
  });

  it('a failed sign-in shows in the dialog and leaves it open', async () => {
    const root = await mount();
    shell.handle('start_google_oauth_flow', () => {
      throw 'runtime error: Autentificarea a expirat';
    });
    click(byText(root, 'button', 'Adaugă'));
    click(byText(document.body, 'button', /Conectează Google Drive$/));
    await flush();
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.querySelector('[role="alert"]')!.textContent).toBe('Eroare la conectarea Google Drive: IpcError: start_google_oauth_flow: runtime error: Autentificarea a expirat');
    expect(shell.callsOf('start_google_oauth_flow')[0].args).toEqual({ accountName: null, clientId: null });
    press('Escape');
    expect(document.querySelector('[role="dialog"]')).toBeTruthy();
  });
});
