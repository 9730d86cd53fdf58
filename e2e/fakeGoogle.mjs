// The fake Google server (tests/tools/fake_google_server) for the browser tests, with a private
// Secret Service of its own, and the stand-ins for the programs that `quorvel` calls out to: a
// browser for `xdg-open` and a folder chooser for `zenity`.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, startQuorvel } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

export const FAKE_GOOGLE_SERVER = process.env.FAKE_GOOGLE_SERVER ?? join(here, '../build/tests/fake_google_server');

/** The access token a fixture's `accessTokens` accepts, and a Drive account's credentials that carry it. */
export const ACCESS_TOKEN = 'ya29.app';
export const SIGNED_IN_CREDENTIALS = JSON.stringify({
  client_id: 'c', client_secret: 's', auth_code: null, access_token: ACCESS_TOKEN, refresh_token: null, expires_at: null,
});

/** Why the Drive browser tests cannot run here, or false. */
export function cannotRunDriveTests() {
  if (!existsSync(join(here, '../ui/node_modules/playwright-core'))) return 'ui/node_modules is missing (npm ci in ui/)';
  if (!existsSync('/usr/bin/chromium')) return 'chromium is not installed';
  if (!existsSync(process.env.QUORVEL_BINARY ?? join(here, '../build/quorvel'))) return 'the program is not built';
  if (!existsSync(FAKE_GOOGLE_SERVER)) return 'fake_google_server is not built';
  return false;
}

/**
 * Starts the fake Google server with `fixture` (see the program's head comment) and a private
 * Secret Service. Answers { base, busAddress, command(object), env(extra), stop() }: `command`
 * sends one command and answers its reply, `env` the environment that points `quorvel` at both.
 */
export async function startFakeGoogle(fixture = {}) {
  const child = spawn(FAKE_GOOGLE_SERVER, ['--secret-service'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on('line', (line) => {
    const taker = waiting.shift();
    if (taker) taker(line);
    else early.push(line);
  });
  const nextLine = (what) =>
    new Promise((resolve, reject) => {
      if (early.length) return resolve(early.shift());
      // The keyring daemon may take its time on a loaded machine.
      const timer = setTimeout(() => reject(new Error(`fake_google_server: no ${what} within 60 s\n${stderr}`)), 60_000);
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
      exited.then((code) => {
        clearTimeout(timer);
        reject(new Error(`fake_google_server ended (${code}) before its ${what}\n${stderr}`));
      });
    });

  const base = await nextLine('base URL');
  const busAddress = (await nextLine('bus address')).replace(/^DBUS_SESSION_BUS_ADDRESS=/, '');

  let queue = Promise.resolve();
  async function command(body) {
    // One command at a time, so each answer meets its own command.
    const reply = queue.then(async () => {
      child.stdin.write(`${JSON.stringify(body)}\n`);
      return JSON.parse(await nextLine(`answer to ${body.do}`));
    });
    queue = reply.catch(() => undefined);
    const answer = await reply;
    if (answer.error) throw new Error(`fake_google_server ${body.do}: ${answer.error}`);
    return answer;
  }
  await command({ do: 'fixture', ...fixture });

  return {
    base,
    busAddress,
    command,
    /** The environment that sends `quorvel`'s Google traffic and its keyring here. */
    env(extra = {}) {
      return {
        DBUS_SESSION_BUS_ADDRESS: busAddress,
        TARNEL_DRIVE_API_BASE: base,
        TARNEL_OAUTH_AUTH_URL: `${base}/o/oauth2/v2/auth`,
        TARNEL_OAUTH_TOKEN_URL: `${base}/token`,
        DEFAULT_GOOGLE_CLIENT_ID: '42-client.apps.googleusercontent.com',
        DEFAULT_GOOGLE_CLIENT_SECRET: 'GOCSPX-test-secret',
        ...extra,
      };
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
        await exited;
        clearTimeout(timer);
      }
      // What the keyring session started may still hold the pipes; they must not keep the test alive.
      lines.close();
      child.stdout.destroy();
      child.stderr.destroy();
    },
  };
}

/**
 * A folder of stand-in programs, first in PATH for `quorvel`: `xdg-open` behaves as a browser
 * that opens the page it is given, follows its link and every redirect and keeps the page it ends
 * on (in `page`), and `zenity` chooses the folder named in the file `choice` (or is cancelled
 * without it). Answers { dir, page, choice, chooserCalls(), browserArgs(), PATH, remove() }.
 */
export function standInTools() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-e2e-tools-'));
  const page = join(dir, 'page.html');
  const choice = join(dir, 'choice');
  const tool = (name, body) => {
    const path = join(dir, name);
    writeFileSync(path, `#!/bin/sh\n${body}\n`);
    chmodSync(path, 0o755);
  };
  // The consent address comes as a page to open (never on the command line): its link is followed.
  const args = join(dir, 'xdg-open-args');
  tool(
    'xdg-open',
    `printf '%s\\n' "$@" > '${args}'\n` +
      `u=$(sed -n 's/.*<a href="\\([^"]*\\)".*/\\1/p' "$1" | sed 's/&amp;/\\&/g')\n` +
      `(curl -s --noproxy '*' -L --max-redirs 3 -o '${page}.tmp' --url "$u" && mv '${page}.tmp' '${page}') >/dev/null 2>&1 &`,
  );
  const calls = join(dir, 'zenity-calls');
  tool('zenity', `echo "$*" >> '${calls}'\n[ -f '${choice}' ] || exit 1\ncat '${choice}'`);
  return {
    dir,
    page,
    choice,
    /** How many times the folder chooser was asked. */
    chooserCalls: () => (existsSync(calls) ? readFileSync(calls, 'utf8').split('\n').filter(Boolean).length : 0),
    /** The arguments the browser stand-in was last started with. */
    browserArgs: () => (existsSync(args) ? readFileSync(args, 'utf8').split('\n').filter(Boolean) : []),
    PATH: `${dir}:${process.env.PATH}`,
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

/**
 * The fake Google server with `fixture`, the stand-in tools, `quorvel` pointed at both, Chromium,
 * and the main window open in the Cloud section; everything ends with the test `t`. Answers
 * { google, tools, app, browser, opened, page }.
 */
export async function startDriveApp(t, fixture) {
  const google = await startFakeGoogle(fixture);
  t.after(() => google.stop());
  const tools = standInTools();
  t.after(tools.remove);
  const app = await startQuorvel({ env: google.env({ PATH: tools.PATH }) });
  t.after(() => app.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const opened = await openPage(browser, app, 'main');
  await opened.page.getByRole('button', { name: 'Cloud', exact: true }).click();
  await opened.page.locator('[data-view="cloud-explorer"]').waitFor();
  return { google, tools, app, browser, opened, page: opened.page };
}
