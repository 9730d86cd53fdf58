// A camera card made at test time: a tmpfs mount under the volumes root with real small media
// (videos, photos and a sound take made by ffmpeg), each with its own modification time.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
}

export function mountTmpfs(at, size = '64m') {
  fs.mkdirSync(at, { recursive: true });
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', at]);
  return () => {
    try {
      execFileSync('umount', ['-l', at]);
    } catch {
      // already gone
    }
  };
}

// Files newest first, as the scan answers them: `files[i].mtimeMs` decreases with i.
export function writeCardMedia(card, { photos = 70 } = {}) {
  const dcim = path.join(card, 'DCIM', '100CANON');
  const sound = path.join(card, 'PRIVATE', 'SOUND');
  fs.mkdirSync(dcim, { recursive: true });
  fs.mkdirSync(sound, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  const files = [];
  const add = (file, type) => {
    const mtime = now - 100 - files.length * 60;
    fs.utimesSync(file, mtime, mtime);
    files.push({ path: file, name: path.basename(file), type, mtimeMs: mtime * 1000 });
  };
  const colours = ['red', 'green', 'blue'];
  for (const [i, name] of ['C0001.MP4', 'C0002.MP4', 'C0003.MOV'].entries()) {
    const out = path.join(dcim, name);
    ffmpeg('-f', 'lavfi', '-i', `color=c=${colours[i]}:size=320x240:rate=10`, '-t', '1', '-pix_fmt', 'yuv420p', out);
    add(out, 'video');
  }
  const take = path.join(sound, 'TAKE01.WAV');
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', take);
  add(take, 'audio');
  const first = path.join(dcim, 'IMG_0001.JPG');
  ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=640x480', '-frames:v', '1', first);
  add(first, 'photo');
  for (let i = 2; i <= photos; i++) {
    const out = path.join(dcim, `IMG_${String(i).padStart(4, '0')}.JPG`);
    fs.copyFileSync(first, out);
    add(out, 'photo');
  }
  return files;
}
