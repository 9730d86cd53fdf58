#!/usr/bin/env python3
"""Verified copy of quorvel against the standard tools, on the same files of a real file system.

For one 2 GiB file and for 2,000 files of 1 MiB it measures, with the page cache dropped before
each run:
  unavoidable  cp, sync, and an uncached read of the destination (what any verified copy must do)
  naive        cp, sync, xxhsum of the source, cache dropped, xxhsum of the destination
  quorvel      start_transfer with XXH64 through the headless bridge, until the batch is COMPLETED
and prints quorvel / unavoidable (goal: at most 1.10) and quorvel / naive (goal: below 1).
Needs root (to drop the page cache).
"""
import argparse
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

CHUNK = 4 * 1024 * 1024


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def make_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as f:
        written = 0
        while written < size:
            n = min(CHUNK, size - written)
            f.write(os.urandom(n))
            written += n


def read_uncached(paths):
    # After sync and a dropped cache every byte comes from the device.
    for p in paths:
        with open(p, "rb", buffering=0) as f:
            while f.read(CHUNK):
                pass


def files_under(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder))


def clear(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    subprocess.run(["sync"], check=True)


def xxhsum(paths):
    # In batches, so that 2,000 files do not pay 2,000 process starts.
    for i in range(0, len(paths), 500):
        subprocess.run(["xxhsum", "-H1", "--", *paths[i:i + 500]], check=True, stdout=subprocess.DEVNULL)


def copy_with_tools(sources, dest, check):
    """cp and sync from a cold cache, then `check()`; the seconds it all took."""
    clear(dest)
    drop_caches()
    t = time.monotonic()
    subprocess.run(["cp", "--", *sources, dest], check=True)
    subprocess.run(["sync"], check=True)
    check()
    return time.monotonic() - t


def run_unavoidable(sources, dest):
    def read_back():
        drop_caches()
        read_uncached(files_under(dest))
    return copy_with_tools(sources, dest, read_back)


def run_naive(sources, dest):
    def hash_both():
        xxhsum(sources)
        drop_caches()
        xxhsum(files_under(dest))
    return copy_with_tools(sources, dest, hash_both)


class Quorvel:
    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="quorvel-bench-home-")
        env = dict(os.environ, HOME=self.home, TARNEL_SHELL="headless", TARNEL_BRIDGE_PORT="0")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        pattern = re.compile(r"Quorvel UI: http://127\.0\.0\.1:(\d+)/main\.html#token=(\w+)")
        for line in self.proc.stdout:
            m = pattern.search(line)
            if m:
                self.port, self.token = int(m.group(1)), m.group(2)
                break
        else:
            raise SystemExit("quorvel did not start")
        self.db = os.path.join(self.home, "Library", "Application Support", "com.quorvel.tarnel", "app_data.db")

    def invoke(self, command, args):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/ipc/{command}", data=json.dumps(args).encode(), method="POST",
            headers={"Authorization": f"Bearer {self.token}", "X-Tarnel-Window": "main",
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return json.loads(answer.read())

    def batch_status(self, batch_id):
        with sqlite3.connect(self.db, timeout=5) as connection:
            row = connection.execute("SELECT status FROM transfer_batches WHERE id = ?", (batch_id,)).fetchone()
        return row[0] if row else None

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def run_quorvel(app, sources, dest):
    clear(dest)
    drop_caches()
    t = time.monotonic()
    batch_id = app.invoke("start_transfer", {"request": {
        "sourcePaths": sources, "destinationDirectories": [dest], "hashAlgorithm": "XXH64"}})
    while True:
        status = app.batch_status(batch_id)
        if status in ("COMPLETED", "FAILED", "PARTIAL"):
            break
        time.sleep(0.005)
    elapsed = time.monotonic() - t
    if status != "COMPLETED":
        raise SystemExit(f"quorvel batch ended {status}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorvel", required=True, help="path of the quorvel binary")
    parser.add_argument("--dir", default="/var/tmp/quorvel-bench", help="work folder on a real file system")
    parser.add_argument("--big-mib", type=int, default=2048)
    parser.add_argument("--small-count", type=int, default=2000)
    parser.add_argument("--small-mib", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the source files for the next run")
    options = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: the page cache is dropped before each run")

    big_dir = os.path.join(options.dir, "src-big")
    small_dir = os.path.join(options.dir, "src-small")
    dest = os.path.join(options.dir, "dest")
    os.makedirs(big_dir, exist_ok=True)
    os.makedirs(small_dir, exist_ok=True)
    make_file(os.path.join(big_dir, "clip.mov"), options.big_mib * 1024 * 1024)
    for i in range(options.small_count):
        make_file(os.path.join(small_dir, f"IMG_{i:05d}.JPG"), options.small_mib * 1024 * 1024)

    app = Quorvel(options.quorvel)
    try:
        sets = [(f"1 file of {options.big_mib} MiB", files_under(big_dir)),
                (f"{options.small_count} files of {options.small_mib} MiB", files_under(small_dir))]
        failed = False
        for label, sources in sets:
            if not sources:
                continue
            unavoidable = run_unavoidable(sources, dest)
            naive = run_naive(sources, dest)
            quorvel = run_quorvel(app, sources, dest)
            r1, r2 = quorvel / unavoidable, quorvel / naive
            print(f"{label}: unavoidable {unavoidable:.2f} s, naive {naive:.2f} s, quorvel {quorvel:.2f} s")
            print(f"  quorvel / unavoidable I/O = {r1:.3f} (goal <= 1.10) {'ok' if r1 <= 1.10 else 'MISSED'}")
            print(f"  quorvel / naive verified  = {r2:.3f} (goal < 1.00) {'ok' if r2 < 1.0 else 'MISSED'}")
            failed |= r1 > 1.10 or r2 >= 1.0
    finally:
        app.close()
        shutil.rmtree(dest, ignore_errors=True)
        if not options.keep:
            shutil.rmtree(options.dir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
