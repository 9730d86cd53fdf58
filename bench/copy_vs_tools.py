#!/usr/bin/env python3
"""Verified copy of quorvel against reference copies and the standard tools, on two ext4 file
systems of their own (loop devices with direct I/O, so that nothing is cached twice).

For one 2 GiB file, 2,000 files of 1 MiB and 20,000 files of 16 KiB it measures, with the page
cache dropped before each run:
  plain      bench/verified_copy_ref plain: per file a buffered read, XXH64, write, fsync, pages
             dropped, read-back, compare, no-replace rename and a flush of the folder, one step
             after another (the durability and the proof that quorvel gives, and nothing else)
  tuned      the same with a reader thread, a ring of 4 x 4 MiB and write-back started per chunk
  naive      cp, sync, xxhsum of the source, cache dropped, xxhsum of the destination
  cp+sync+uncached read   cp, sync, then an uncached read of the destination: the three one after
             another, so a copy that overlaps them can come in under it; no floor
  quorvel    start_transfer with XXH64 through the headless bridge, until the batch is COMPLETED
The contenders run interleaved, --runs times each, in an order shuffled each round (with a fixed
seed, so that a run repeats), so that none always runs after the same one. It prints the
median and the spread of each, the destination device's sectors read and written (median), the
time start_transfer took to answer, quorvel's own time per phase (copy, flush, read-back) from
its log where it logs them (files larger than its 16 MiB copy ring), and the ratios against the goals: for the big file quorvel / tuned at most 1.00 and
quorvel / naive below 1; for 1 MiB files quorvel / plain at most 1.00, for 16 KiB files at most
1.10, and beside each ratio the median and the spread of the ratios taken round by round. A quorvel run whose destination device read fewer sectors than it copied fails: its
read-back did not come from the device.
Needs root (loop devices, mounts, the page cache).
"""
import argparse
import json
import os
import random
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
SECTOR = 512


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


class LoopDisk:
    """An image file on a loop device with direct I/O, formatted ext4 and mounted."""

    def __init__(self, image, size_mib, mount_point):
        self.image, self.mount_point, self.device = image, mount_point, None
        with open(image, "wb") as f:
            f.truncate(size_mib * 1024 * 1024)
        # A backing file system without direct I/O (tmpfs) leaves the loop device buffered, which
        # is no second cache there: the bytes already live in memory.
        self.device = subprocess.run(["losetup", "--direct-io=on", "--find", "--show", image], check=True,
                                     capture_output=True, text=True).stdout.strip()
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", self.device],
                       check=True, stdout=subprocess.DEVNULL)
        os.makedirs(mount_point, exist_ok=True)
        subprocess.run(["mount", self.device, mount_point], check=True)

    def sectors(self):
        """Sectors read and written since the device was made."""
        with open(f"/sys/block/{os.path.basename(self.device)}/stat") as f:
            fields = f.read().split()
        return int(fields[2]), int(fields[6])

    def close(self):
        subprocess.run(["umount", self.mount_point], check=False)
        if self.device:
            subprocess.run(["losetup", "-d", self.device], check=False)
        os.unlink(self.image)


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


def in_batches(command, paths):
    # So that 20,000 files do not pay 20,000 process starts nor one over-long argument list; the
    # tools' progress lines on standard error are left out of the report.
    for i in range(0, len(paths), 1000):
        subprocess.run([*command, *paths[i:i + 1000]], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def copy_with_tools(sources, dest, check):
    """cp and sync from a cold cache, then `check()`; the seconds it all took."""
    t = time.monotonic()
    in_batches(["cp", "-t", dest, "--"], sources)
    subprocess.run(["sync"], check=True)
    check()
    return time.monotonic() - t


def run_cp_sync_read(sources, dest):
    def read_back():
        drop_caches()
        read_uncached(files_under(dest))
    return copy_with_tools(sources, dest, read_back)


def run_naive(sources, dest):
    def hash_both():
        in_batches(["xxhsum", "-H1", "--"], sources)
        drop_caches()
        in_batches(["xxhsum", "-H1", "--"], files_under(dest))
    return copy_with_tools(sources, dest, hash_both)


def run_reference(binary, form, sources, dest):
    t = time.monotonic()
    for i in range(0, len(sources), 1000):
        subprocess.run([binary, form, dest, *sources[i:i + 1000]], check=True)
    return time.monotonic() - t


class Quorvel:
    def __init__(self, binary):
        self.home = tempfile.mkdtemp(prefix="quorvel-bench-home-")
        env = dict(os.environ, HOME=self.home, TARNEL_SHELL="headless", TARNEL_BRIDGE_PORT="0")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # Its standard output goes to a file: the program logs every file there too, and a pipe
        # would wake a reader for each line, a cost of the benchmark rather than of the copy.
        self.output = os.path.join(self.home, "stdout.txt")
        with open(self.output, "w") as out:
            self.proc = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.DEVNULL)
        pattern = re.compile(r"Quorvel UI: http://127\.0\.0\.1:(\d+)/main\.html#token=(\w+)")
        deadline = time.monotonic() + 30
        while True:
            with open(self.output, encoding="utf-8", errors="replace") as f:
                m = pattern.search(f.read())
            if m:
                self.port, self.token = int(m.group(1)), m.group(2)
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("quorvel did not start")
            time.sleep(0.05)
        self.db = os.path.join(self.home, "Library", "Application Support", "com.quorvel.tarnel", "app_data.db")
        self.log_folder = os.path.join(self.home, "Library", "Logs", "com.quorvel.tarnel")
        self.log_offset = 0
        self.reader = None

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
        # One connection for every poll: opening one each time costs the program being measured
        # more than the query does.
        if self.reader is None:
            self.reader = sqlite3.connect(self.db, timeout=5, isolation_level=None)
        row = self.reader.execute("SELECT status FROM transfer_batches WHERE id = ?", (batch_id,)).fetchone()
        return row[0] if row else None

    def close(self):
        if self.reader is not None:
            self.reader.close()
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def run_quorvel(app, sources, dest):
    app.phases_since_last()
    t = time.monotonic()
    batch_id = app.invoke("start_transfer", {"request": {
        "sourcePaths": sources, "destinationDirectories": [dest], "hashAlgorithm": "XXH64"}})
    app.answers.append(time.monotonic() - t)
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


def summary(values):
    return statistics.median(values), min(values), max(values)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorvel", required=True, help="path of the quorvel binary")
    parser.add_argument("--reference", help="path of verified_copy_ref (default: beside quorvel, in bench/)")
    parser.add_argument("--dir", default="/var/tmp/quorvel-bench", help="folder for the two disk images")
    parser.add_argument("--big-mib", type=int, default=2048)
    parser.add_argument("--mib-count", type=int, default=2000, help="files of 1 MiB")
    parser.add_argument("--small-count", type=int, default=20000, help="files of 16 KiB")
    parser.add_argument("--sets", default="big,mib,small", help="which of big, mib, small to run")
    parser.add_argument("--runs", type=int, default=5, help="runs of each contender, interleaved")
    parser.add_argument("--only", default="", help="comma-separated contenders to run (default: all)")
    options = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: loop devices, mounts and the page cache")
    reference = options.reference or os.path.join(os.path.dirname(options.quorvel), "bench", "verified_copy_ref")
    if not os.access(reference, os.X_OK):
        raise SystemExit(f"no reference copy at {reference}")

    wanted = set(options.sets.split(","))
    sets = [(f"1 file of {options.big_mib} MiB", "big", [("clip.mov", options.big_mib << 20)]),
            (f"{options.mib_count} files of 1 MiB", "mib",
             [(f"IMG_{i:05d}.JPG", 1 << 20) for i in range(options.mib_count)]),
            (f"{options.small_count} files of 16 KiB", "small",
             [(f"DSC_{i:05d}.JPG", 16 << 10) for i in range(options.small_count)])]
    sets = [s for s in sets if s[1] in wanted]
    largest = max(sum(size for _, size in files) for _, _, files in sets) >> 20
    total = sum(sum(size for _, size in files) for _, _, files in sets) >> 20

    os.makedirs(options.dir, exist_ok=True)
    disks = []
    app = None
    failed = False
    try:
        # Room for the data and for ext4's own: 16 KiB files take a block and an inode each.
        source_disk = LoopDisk(os.path.join(options.dir, "source.img"), total + total // 4 + 512,
                               os.path.join(options.dir, "source"))
        disks.append(source_disk)
        dest_disk = LoopDisk(os.path.join(options.dir, "dest.img"), largest + largest // 4 + 512,
                             os.path.join(options.dir, "dest"))
        disks.append(dest_disk)
        dest = os.path.join(dest_disk.mount_point, "copy")
        app = Quorvel(options.quorvel)
        contenders = [("plain", lambda s, d: run_reference(reference, "plain", s, d)),
                      ("tuned", lambda s, d: run_reference(reference, "tuned", s, d)),
                      ("naive", run_naive),
                      ("cp+sync+uncached read", run_cp_sync_read),
                      ("quorvel", lambda s, d: run_quorvel(app, s, d))]
        if options.only:
            only = set(options.only.split(","))
            contenders = [c for c in contenders if c[0] in only]
        print(f"load before: {load()}")
        for label, key, files in sets:
            folder = os.path.join(source_disk.mount_point, key)
            os.makedirs(folder, exist_ok=True)
            for name, size in files:
                make_file(os.path.join(folder, name), size)
            sources = files_under(folder)
            size = sum(s for _, s in files)
            times = {name: [] for name, _ in contenders}
            sectors = {name: [] for name, _ in contenders}
            app.phases, app.answers = [], []
            order = random.Random(len(files))
            for _ in range(options.runs):
                # What one contender leaves behind (write-back, freed blocks) weighs on the next.
                for name, run in order.sample(contenders, len(contenders)):
                    clear(dest)
                    drop_caches()
                    read0, written0 = dest_disk.sectors()
                    times[name].append(run(sources, dest))
                    read1, written1 = dest_disk.sectors()
                    sectors[name].append((read1 - read0, written1 - written0))
            print(f"{label} ({size / 2**20:.0f} MiB, {size // SECTOR} sectors), {options.runs} interleaved runs "
                  f"each (median, min-max), load {load()}:")
            medians = {}
            for name, _ in contenders:
                median, low, high = summary(times[name])
                medians[name] = median
                read = statistics.median(r for r, _ in sectors[name])
                written = statistics.median(w for _, w in sectors[name])
                print(f"  {name:22s} {median:7.2f} s  ({low:.2f}-{high:.2f})  device sectors read {read:.0f}, "
                      f"written {written:.0f}")
            if "quorvel" not in medians:
                continue
            if any(any(p) for p in app.phases):
                phases = [statistics.median(p[i] for p in app.phases) for i in range(3)]
                print(f"  quorvel phases (median): copy {phases[0]:.2f} s, flush {phases[1]:.2f} s, "
                      f"read-back {phases[2]:.2f} s")
            answer = summary(app.answers)
            print(f"  start_transfer answered in {answer[0]:.3f} s ({answer[1]:.3f}-{answer[2]:.3f})")
            short = [r for r, _ in sectors["quorvel"] if r < size // SECTOR]
            if short:
                print(f"  quorvel read back fewer sectors than it copied in {len(short)} runs: MISSED")
                failed = True
            q = medians["quorvel"]
            goals = {"big": {"tuned": 1.00, "naive": 1.0}, "mib": {"plain": 1.00},
                     "small": {"plain": 1.10}}[key]
            for name in medians:
                if name == "quorvel":
                    continue
                ratio = q / medians[name]
                goal = goals.get(name)
                verdict = ""
                if goal is not None:
                    met = ratio <= goal if name != "naive" else ratio < goal
                    verdict = f" (goal {'<' if name == 'naive' else '<='} {goal:.2f}) {'ok' if met else 'MISSED'}"
                    failed |= not met
                # The runs of one round follow one another: their ratio is spared the drift of a
                # machine whose speed changes over the whole call.
                rounds = summary([a / b for a, b in zip(times["quorvel"], times[name])])
                print(f"  quorvel / {name:22s} = {ratio:.3f}{verdict}; round by round {rounds[0]:.3f} "
                      f"({rounds[1]:.3f}-{rounds[2]:.3f})")
            sys.stdout.flush()
            shutil.rmtree(folder, ignore_errors=True)
    finally:
        if app:
            app.close()
        for disk in reversed(disks):
            disk.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
