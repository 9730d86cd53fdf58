// Cards that appear whole: their files are written first and the card is mounted under the
// volumes root afterwards, so the program never scans one half written. A slow card is an ext4
// image on a loop device whose reads the program can be made to wait for, like a slow reader.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const run = (command, ...args) => execFileSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

function unmounter(at) {
  return () => {
    try {
      run('umount', '-l', at);
    } catch {
      // already gone
    }
  };
}

/** A tmpfs filled by `fill(folder)` and then moved to `at`; answers the function that unmounts it. */
export function mountFilledTmpfs(at, fill, size = '64m') {
  const staging = fs.mkdtempSync(path.join(tmpdir(), 'quorvel-e2e-staging-'));
  run('mount', '-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', staging);
  try {
    fill(staging);
    fs.mkdirSync(at, { recursive: true });
    run('mount', '--move', staging, at);
  } catch (error) {
    unmounter(staging)();
    throw error;
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
  return unmounter(at);
}

/**
 * An ext4 card image of `sizeMb` filled by `fill(folder)`, then mounted at `at` through a loop
 * device with a cold cache. Answers { device: "major:minor", unmount() }.
 */
export function mountLoopCard(at, fill, sizeMb = 96) {
  const dir = fs.mkdtempSync(path.join(tmpdir(), 'quorvel-e2e-card-'));
  const image = path.join(dir, 'card.img');
  const staging = path.join(dir, 'staging');
  fs.mkdirSync(staging);
  fs.writeFileSync(image, '');
  fs.truncateSync(image, sizeMb * 1024 * 1024);
  run('mkfs.ext4', '-q', '-F', image);
  run('mount', '-o', 'loop', image, staging);
  try {
    fill(staging);
  } finally {
    // Unmounting drops the written pages, so that the program reads the card from the device.
    run('umount', staging);
  }
  fs.mkdirSync(at, { recursive: true });
  run('mount', '-o', 'loop', image, at);
  const device = run('findmnt', '-n', '-o', 'MAJ:MIN', at).trim();
  return {
    device,
    unmount() {
      unmounter(at)();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Writes `count` files of `bytes` random bytes named by `name(i)` into `folder`; answers their paths. */
export function writeRandomFiles(folder, count, bytes, name) {
  fs.mkdirSync(folder, { recursive: true });
  return Array.from({ length: count }, (_, i) => {
    const file = path.join(folder, name(i));
    fs.writeFileSync(file, crypto.randomBytes(bytes));
    return file;
  });
}

/** Drops the cached pages of `files`, so that the next read of each comes from its device. */
export function dropCached(files) {
  for (const file of files) run('dd', `if=${file}`, 'iflag=nocache', 'count=0', 'status=none');
}

const V1 = '/sys/fs/cgroup/blkio';
const V2 = '/sys/fs/cgroup';

/** Null when reads can be throttled here (root with a block I/O cgroup), else why not. */
export function readThrottleUnavailable() {
  if (process.getuid?.() !== 0) return 'needs root';
  if (fs.existsSync(path.join(V1, 'blkio.throttle.read_bps_device'))) return null;
  if (fs.existsSync(path.join(V2, 'cgroup.controllers')) && fs.readFileSync(path.join(V2, 'cgroup.controllers'), 'utf8').includes('io')) return null;
  return 'no block I/O cgroup';
}

/**
 * Moves process `pid` (every thread, and the children it starts later) into a cgroup of its own
 * whose reads of block device `device` can be limited. Answers { limit(bytesPerSecond), release() };
 * a limit of 0 lifts it.
 */
export function throttleReads(pid, device) {
  const v1 = fs.existsSync(path.join(V1, 'blkio.throttle.read_bps_device'));
  const root = v1 ? V1 : V2;
  const group = path.join(root, `quorvel-e2e-${pid}`);
  if (!v1) {
    try {
      fs.writeFileSync(path.join(V2, 'cgroup.subtree_control'), '+io');
    } catch {
      // already enabled, or the write below says why not
    }
  }
  fs.mkdirSync(group, { recursive: true });
  fs.writeFileSync(path.join(group, 'cgroup.procs'), String(pid));
  const limit = (bytesPerSecond) => {
    if (v1) fs.writeFileSync(path.join(group, 'blkio.throttle.read_bps_device'), `${device} ${bytesPerSecond}`);
    else fs.writeFileSync(path.join(group, 'io.max'), `${device} rbps=${bytesPerSecond > 0 ? bytesPerSecond : 'max'}`);
  };
  return {
    limit,
    release() {
      try {
        limit(0);
        for (const member of fs.readFileSync(path.join(group, 'cgroup.procs'), 'utf8').split('\n').filter(Boolean)) {
          fs.writeFileSync(path.join(root, 'cgroup.procs'), member);
        }
        fs.rmdirSync(group);
      } catch {
        // a member ended meanwhile; the group goes with its last one
      }
    },
  };
}
