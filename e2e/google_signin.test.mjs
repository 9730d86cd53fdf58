// A Google Drive account through the real program and the fake Google server: the sign-in dialog
// with a browser stand-in (a refused consent, then a granted one), the new account's three roots
// and a shared drive's folder, and the account deleted after its confirmation, its credentials
// gone from the keyring.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { callCommand, screenshotWindow } from './harness.mjs';
import { until } from './e2eSteps.mjs';
import { cannotRunDriveTests, startDriveApp } from './fakeGoogle.mjs';

const FOLDER = 'application/vnd.google-apps.folder';

const DRIVE = {
  files: [
    { id: 'proj', name: 'Proiect_Nunta', mimeType: FOLDER, parents: ['root'] },
    { id: 'clip1', name: 'C0001.MP4', mimeType: 'video/mp4', size: '734003200', md5: 'a'.repeat(32), parents: ['root'] },
    { id: 'note', name: 'Lista_cadre.pdf', mimeType: 'application/pdf', size: '2048', parents: ['root'] },
    { id: 'in-proj', name: 'A002.MOV', size: '1000', parents: ['proj'] },
    { id: 'shared1', name: 'Primit_de_la_client.jpg', mimeType: 'image/jpeg', size: '52000', sharedWithMe: true, parents: ['elsewhere'] },
    { id: 'sd-folder', name: 'Dailies', mimeType: FOLDER, parents: ['drive-post'] },
    { id: 'sd-clip', name: 'B001.MXF', size: '4096', parents: ['sd-folder'] },
  ],
  drives: [
    { id: 'drive-post', name: 'Post-producție' },
    { id: 'drive-arch', name: 'Arhivă 2025' },
  ],
  consent: { deny: true },
};

test('Google Drive: sign in through the browser, browse the three roots, delete the account', { timeout: 480_000, skip: cannotRunDriveTests() }, async (t) => {
  const { google, tools, app, browser, opened, page } = await startDriveApp(t, DRIVE);
  const items = page.locator('[data-cloud-path]');
  const names = () => items.evaluateAll((els) => els.map((e) => e.dataset.cloudPath.split('/').pop()));
  const connections = page.getByRole('complementary', { name: 'Conexiuni Cloud' });
  const dialog = page.getByRole('dialog', { name: 'Conectează Google Drive' });
  const account = connections.getByRole('button', { name: /^Arhivă Producție/ });
  let instanceId;
  const browserShows = (text) => existsSync(tools.page) && readFileSync(tools.page, 'utf8').includes(text);

  await t.test('a refused consent leaves the dialog open with the reason and connects nothing', async () => {
    const before = await callCommand(page, 'get_cloud_instances');
    await page.getByRole('button', { name: 'Conexiune nouă' }).click();
    await dialog.getByLabel('Nume conexiune (opțional)').fill('  Arhivă Producție ');
    await dialog.getByRole('button', { name: 'Conectează Google Drive' }).click();
    await dialog
      .getByText(/^Eroare la conectarea Google Drive: .*start_google_oauth_flow: .*Autorizarea Google Drive a fost refuzată în browser\. Contul nu a fost conectat\./)
      .waitFor({ timeout: 60_000 });
    assert.ok(await dialog.getByRole('button', { name: 'Conectează Google Drive' }).isEnabled());
    assert.deepEqual(await callCommand(page, 'get_cloud_instances'), before);
    await until('the browser page', () => browserShows('Autentificare Google anulată'));
  });

  await t.test('the consent granted, the account is connected, chosen and in the keyring', async () => {
    await google.command({ do: 'fixture', consent: { deny: false, refreshToken: '1//refresh-e2e' }, accountEmail: 'arhiva@studio.example' });
    // Closed and opened again: the name typed before is still there.
    await dialog.getByRole('button', { name: 'Renunță' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Conexiune nouă' }).click();
    assert.equal(await dialog.getByLabel('Nume conexiune (opțional)').inputValue(), '  Arhivă Producție ');
    await dialog.getByRole('button', { name: 'Conectează Google Drive' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 60_000 });

    await connections.locator('button[aria-current="true"]', { hasText: 'Arhivă Producție' }).waitFor();
    await page.locator('[data-cloud-path="/Lista_cadre.pdf"]').waitFor();
    assert.deepEqual(await names(), ['Proiect_Nunta', 'C0001.MP4', 'Lista_cadre.pdf']);
    await page.getByRole('button', { name: 'Drive-ul meu', pressed: true }).waitFor();

    const created = (await callCommand(page, 'get_cloud_instances')).find((i) => i.name === 'Arhivă Producție');
    assert.ok(created, 'the account is stored under the trimmed name');
    instanceId = created.id;
    const { secret } = await google.command({ do: 'keyring', account: `cloud_creds:${instanceId}` });
    const credentials = JSON.parse(secret);
    assert.equal(credentials.client_id, '42-client.apps.googleusercontent.com');
    assert.equal(credentials.refresh_token, '1//refresh-e2e');
    await until('the success page', () => browserShows('Autentificare Google Reușită!'));
    assert.ok(browserShows('arhiva@studio.example'), 'the success page names the account');
    // The browser got a page to open; the consent address with its state never was on a command line.
    const [opened] = tools.browserArgs();
    assert.ok(opened && !/state|code_challenge|oauth2/.test(opened), opened);
    assert.ok(!existsSync(opened), 'the forwarding page is gone once the sign-in ended');
  });

  await t.test('the three roots of the new account, a shared drive and its folder', async () => {
    await page.getByRole('button', { name: 'Partajate cu mine' }).click();
    await page.locator('[data-cloud-path="/Primit_de_la_client.jpg"]').waitFor();
    assert.deepEqual(await names(), ['Primit_de_la_client.jpg']);

    await page.getByRole('button', { name: 'Unități partajate' }).click();
    await page.locator('[data-cloud-path="/Post-producție"]').waitFor();
    assert.deepEqual((await names()).sort(), ['Arhivă 2025', 'Post-producție']);
    await items.filter({ hasText: 'Post-producție' }).click();
    await page.locator('[data-cloud-path="/Post-producție/Dailies"]').waitFor();
    await items.filter({ hasText: 'Dailies' }).click();
    await page.locator('[data-cloud-path="/Post-producție/Dailies/B001.MXF"]').waitFor();
    const crumbs = page.getByRole('navigation', { name: 'Cale' }).getByRole('button');
    assert.deepEqual(await crumbs.allTextContents(), ['Root', 'Post-producție', 'Dailies']);
    await page.getByText('/Post-producție/Dailies', { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Drive-ul meu' }).click();
    await page.locator('[data-cloud-path="/Proiect_Nunta"]').waitFor();
    await items.filter({ hasText: 'Proiect_Nunta' }).click();
    await page.locator('[data-cloud-path="/Proiect_Nunta/A002.MOV"]').waitFor();
    // My Drive's folder was listed by its own id, the shared drive's by the drive's.
    const queries = (await google.command({ do: 'requests', path: '/drive/v3/files' })).requests.map((r) => r.params.q);
    assert.ok(queries.includes("'proj' in parents and trashed = false"), queries.join('\n'));
    assert.ok(queries.includes("'drive-post' in parents and trashed = false"), queries.join('\n'));
    opened.assertNoErrors();
  });

  await t.test('screenshots of the account in light and dark', async () => {
    await screenshotWindow(browser, app, 'main', {
      name: 'main-cloud-account',
      async prepare(p) {
        await p.getByRole('button', { name: 'Cloud', exact: true }).click();
        await p.locator('[data-cloud-path="/Lista_cadre.pdf"]').waitFor();
      },
    });
  });

  await t.test('deleting the account asks first, then it and its credentials are gone', async () => {
    const remove = page.getByRole('button', { name: 'Șterge conexiunea Arhivă Producție' });
    const confirm = page.getByRole('dialog', { name: 'Șterge conexiunea Cloud' });
    await account.hover();
    await remove.click();
    await confirm.getByText('Sigur doriți să eliminați conexiunea „Arhivă Producție”?', { exact: false }).waitFor();
    await confirm.getByRole('button', { name: 'Anulează' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.equal(await account.count(), 1);

    await account.hover();
    await remove.click();
    await confirm.getByRole('button', { name: 'Șterge conexiunea', exact: true }).click();
    await account.waitFor({ state: 'detached' });
    const left = await callCommand(page, 'get_cloud_instances');
    assert.ok(!left.some((i) => i.id === instanceId), JSON.stringify(left));
    assert.equal((await google.command({ do: 'keyring', account: `cloud_creds:${instanceId}` })).secret, null);
    opened.assertNoErrors();
  });
});
