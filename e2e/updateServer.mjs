// What the update tests need of the outside: a minisign key pair made with Debian's `minisign`
// for this run only, and an update server on 127.0.0.1 serving a release manifest and one package.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { machine, tmpdir } from 'node:os';
import { join } from 'node:path';

function minisign(args) {
  const run = spawnSync('minisign', args, { encoding: 'utf8' });
  if (run.error || run.status !== 0) throw new Error(`minisign ${args.join(' ')}: ${run.error ?? run.stderr}`);
}

/** A key pair without a password; `sign(bytes, version)` answers the .minisig text of a release of
 * `version`, signed as a release is (its trusted comment `version:X.Y.Z`). */
export function makeSigningKey() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-e2e-key-'));
  const pub = join(dir, 'k.pub');
  const sec = join(dir, 'k.sec');
  minisign(['-G', '-W', '-p', pub, '-s', sec]);
  return {
    /** The form of the TARNEL_UPDATE_PUBKEY setting: the public-key file in Base64. */
    setting: readFileSync(pub).toString('base64'),
    sign(bytes, version) {
      const file = join(dir, 'payload');
      writeFileSync(file, bytes);
      minisign(['-S', '-W', '-s', sec, '-t', `version:${version}`, '-m', file, '-x', `${file}.minisig`]);
      return readFileSync(`${file}.minisig`, 'utf8');
    },
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

/** The key the updater looks for under "platforms" on this machine. */
export const PLATFORM_TARGET = `linux-${machine() === 'arm64' ? 'aarch64' : machine()}`;

/**
 * Serves "/updates/latest.json" and "/pkg". The package goes out in `pieces` parts with a pause
 * between them, so the page has a download in progress to show. With `holdLast`, the last part
 * waits for `release()`: a loaded machine can otherwise finish the download before a test has
 * looked at the page while it runs.
 */
export async function startUpdateServer({ pieces = 8, pauseMs = 60, holdLast = false } = {}) {
  let manifest = null;
  let pkg = Buffer.alloc(0);
  const requests = [];
  let release;
  const released = holdLast ? new Promise((resolve) => { release = resolve; }) : Promise.resolve();
  const server = createServer(async (req, res) => {
    requests.push(req.url);
    if (req.url === '/updates/latest.json' && manifest) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
    } else if (req.url === '/pkg') {
      const body = pkg;
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      const step = Math.ceil(body.length / pieces);
      for (let at = 0; at < body.length; at += step) {
        if (at + step >= body.length) await released;
        res.write(body.subarray(at, at + step));
        await new Promise((resolve) => setTimeout(resolve, pauseMs));
      }
      res.end();
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    manifestUrl: `${base}/updates/latest.json`,
    requests,
    /** Offers `version` with `notes`: `bytes` at "/pkg", announced with `signatureText`. */
    offer({ version, notes, bytes, signatureText }) {
      pkg = bytes;
      manifest = {
        version,
        notes,
        pub_date: '2026-12-01T10:00:00Z',
        platforms: { [PLATFORM_TARGET]: { url: `${base}/pkg`, signature: Buffer.from(signatureText).toString('base64') } },
      };
    },
    /** Lets a held last part of the package go out. */
    release: () => release?.(),
    /** Serves other bytes under the same manifest. */
    replacePackage(bytes) {
      pkg = bytes;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
