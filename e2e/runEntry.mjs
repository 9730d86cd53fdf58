// Runs one browser-test file for ctest. `node --test` exits 0 when its tests skip themselves (no
// Chromium, not root, no block-I/O cgroup), which ctest would count as a pass: a file in which
// nothing ran exits with SKIPPED instead, the entry's skip code, and its reasons stay in the output.
import { spawn } from 'node:child_process';

const SKIPPED = 77;

/** The counts that node's human-readable reporter closes with: { pass, fail, cancelled, skipped, skippedLines }. */
function summarize(output) {
  const count = (key) => Number(output.match(new RegExp(`^ℹ ${key} (\\d+)$`, 'm'))?.[1] ?? 0);
  // A skipped `describe` is counted as a suite, not a test: its line is the only trace of it.
  const skippedLines = output.split('\n').filter((line) => /^\s*﹣ /.test(line));
  return {
    pass: count('pass'), fail: count('fail'), cancelled: count('cancelled'),
    skipped: count('skipped'), skippedLines,
  };
}

/** True when the run skipped something and ran nothing. */
function nothingRan({ pass, fail, cancelled, skipped, skippedLines }) {
  return pass === 0 && fail === 0 && cancelled === 0 && (skipped > 0 || skippedLines.length > 0);
}

const file = process.argv[2];
const child = spawn(process.execPath, ['--test', '--test-reporter=spec', file],
  { stdio: ['ignore', 'pipe', 'inherit'] });
child.stdout.setEncoding('utf8');
let output = '';
child.stdout.on('data', (chunk) => {
  process.stdout.write(chunk);
  output += chunk;
});
child.on('close', (code, signal) => {
  if (signal) {
    console.error(`${file}: ended by ${signal}`);
    process.exit(1);
  }
  process.exit(code === 0 && nothingRan(summarize(output)) ? SKIPPED : code);
});
