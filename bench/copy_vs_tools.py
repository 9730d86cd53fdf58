#!/usr/bin/env python3
"""Verified copy of quorvel against the standard tools, on the same files of a real file system.

For one 2 GiB file and for 2,000 files of 1 MiB it measures, with the page cache dropped before
each run:
  unavoidable  cp, sync, and an uncached read of the destination (what any verified copy must do)
  durable      per file: copy, flush of the file and of its folder; then an uncached read of all
               (what a copy that makes every file durable, as ours must, cannot avoid)
  naive        cp, sync, xxhsum of the source, cache dropped, xxhsum of the destination
  quorvel      start_transfer with XXH64 through the headless bridge, until the batch is COMPLETED
The contenders run interleaved (A B C D A B C D ...), --runs times each; it prints the median
and the spread of each, quorvel's own time per phase (copy, flush, read-back) from its log, and
the ratios against the goals: for the big file quorvel / unavoidable at most 1.10 and quorvel /
naive below 1; for the small files quorvel / durable at most 1.10.
Needs root (to drop the page cache).
"""
import argparse
import json
import os
import glob
import re
import shutil
import statistics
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


def run_durable(sources, dest):
    clear(dest)
    drop_caches()
    t = time.monotonic()
    folder = os.open(dest, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for source in sources:
            target = os.path.join(dest, os.path.basename(source))
            with open(source, "rb") as src, open(target, "wb") as dst:
                size = os.fstat(src.fileno()).st_size
                copied = 0
                while copied < size:
                    n = os.copy_file_range(src.fileno(), dst.fileno(), size - copied)
                    if n == 0:
                        break
                    copied += n
                dst.flush()
                os.fsync(dst.fileno())
            os.fsync(folder)
    finally:
        os.close(folder)
    drop_caches()
    read_uncached(files_under(dest))
    return time.monotonic() - t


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
        self.log_folder = os.path.join(self.home, "Library", "Logs", "com.quorvel.tarnel")
        self.log_offset = 0

    def phases_since_last(self):
        """Seconds spent copying, flushing and reading back, summed over the files copied since
        the last call, from the engine's own log lines."""
        totals = [0.0, 0.0, 0.0]
        line = re.compile(r"Copiat .* \(\d+ B\): copiere (\d+) ms, sync (\d+) ms, verificare (\d+) ms")
        for path in glob.glob(os.path.join(self.log_folder, "*.log")):
            with open(path, "rb") as f:
                f.seek(self.log_offset)
                text = f.read()
                self.log_offset += len(text)
            for m in line.finditer(text.decode("utf-8", "replace")):
                for i in range(3):
                    totals[i] += int(m.group(i + 1)) / 1000
        return totals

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
    app.phases_since_last()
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
    time.sleep(0.2)   # the last log line is written after the row
    app.phases.append(app.phases_since_last())
    return elapsed


def summary(times):
    return statistics.median(times), min(times), max(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorvel", required=True, help="path of the quorvel binary")
    parser.add_argument("--dir", default="/var/tmp/quorvel-bench", help="work folder on a real file system")
    parser.add_argument("--big-mib", type=int, default=2048)
    parser.add_argument("--small-count", type=int, default=2000)
    parser.add_argument("--small-mib", type=int, default=1)
    parser.add_argument("--runs", type=int, default=5, help="runs of each contender, interleaved")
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
        sets = [(f"1 file of {options.big_mib} MiB", files_under(big_dir), True),
                (f"{options.small_count} files of {options.small_mib} MiB", files_under(small_dir), False)]
        contenders = [("unavoidable", run_unavoidable), ("durable", run_durable), ("naive", run_naive),
                      ("quorvel", lambda s, d: run_quorvel(app, s, d))]
        failed = False
        for label, sources, big in sets:
            if not sources:
                continue
            times = {name: [] for name, _ in contenders}
            app.phases = []
            for _ in range(options.runs):
                for name, run in contenders:
                    times[name].append(run(sources, dest))
            print(f"{label}, {options.runs} interleaved runs each (median, min-max):")
            medians = {}
            for name, _ in contenders:
                median, low, high = summary(times[name])
                medians[name] = median
                print(f"  {name:12s} {median:7.2f} s  ({low:.2f}-{high:.2f})")
            phases = [statistics.median(p[i] for p in app.phases) for i in range(3)]
            print(f"  quorvel phases (median): copy {phases[0]:.2f} s, flush {phases[1]:.2f} s, "
                  f"read-back {phases[2]:.2f} s")
            q = medians["quorvel"]
            ratios = {name: q / medians[name] for name in ("unavoidable", "durable", "naive")}
            goals = {"unavoidable": 1.10, "naive": 1.0} if big else {"durable": 1.10}
            for name, ratio in ratios.items():
                goal = goals.get(name)
                verdict = ""
                if goal is not None:
                    met = ratio <= goal if name != "naive" else ratio < goal
                    verdict = f" (goal {'<' if name == 'naive' else '<='} {goal:.2f}) {'ok' if met else 'MISSED'}"
                    failed |= not met
                print(f"  quorvel / {name:11s} = {ratio:.3f}{verdict}")
            sys.stdout.flush()
    finally:
        app.close()
        shutil.rmtree(dest, ignore_errors=True)
        if not options.keep:
            shutil.rmtree(options.dir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
