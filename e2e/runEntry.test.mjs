// The ctest wrapper tells a file in which nothing ran from one that passed or failed.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const wrapper = join(dirname(fileURLToPath(import.meta.url)), 'runEntry.mjs');
// As ctest starts it: outside a test run, which node would otherwise refuse to nest.
const { NODE_TEST_CONTEXT, ...env } = process.env;

const cases = [
  { name: 'every test skipped', code: 77,
    body: "test('a', { skip: 'no chromium' }, () => {}); test('b', { skip: 'not root' }, () => {});" },
  { name: 'a skipped describe and nothing else', code: 77,
    body: "describe('group', { skip: 'no cgroup' }, () => { test('inner', () => {}); });" },
  { name: 'one skipped, one passed', code: 0,
    body: "test('a', { skip: 'no chromium' }, () => {}); test('b', () => {});" },
  { name: 'one skipped, one failed', code: 1,
    body: "test('a', { skip: 'no chromium' }, () => {}); test('b', () => { throw new Error('x'); });" },
  { name: 'no test at all', code: 0, body: '' },
];

test('runEntry: exit codes for ctest', () => {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-run-entry-'));
  try {
    for (const { name, code, body } of cases) {
      const file = join(dir, `${cases.findIndex((c) => c.name === name)}.test.mjs`);
      writeFileSync(file, `import test, { describe } from 'node:test';\n${body}\n`);
      const run = spawnSync(process.execPath, [wrapper, file], { encoding: 'utf8', env });
      assert.equal(run.status, code, `${name}: ${run.stdout}${run.stderr}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
