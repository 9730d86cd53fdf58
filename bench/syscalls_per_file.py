#!/usr/bin/env python3
"""System calls a small file costs: quorvel against the reference verified copy.

Copies a batch of --count files of --size bytes (1,000 x 16 KiB by default) from one ext4 loop
disk to another, once with bench/verified_copy_ref plain and once with quorvel's start_transfer
(XXH64, through the headless bridge), each under `strace -f -c`, and prints the calls per file of
each, with the calls of every kind per file. Waits (futex, poll, sleeps) and sockets are left out:
they count the threads' hand-overs and the bridge, not the work on the files. quorvel is traced
from just before start_transfer until its batch is COMPLETED, every thread of it; its start-up is
not counted, its planning of the batch is.
The goal: quorvel at most --goal calls per file (40).
Needs root (loop devices, mounts) and strace.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_vs_tools import LoopDisk, Quorvel, clear, drop_caches, files_under, load, make_file  # noqa: E402

WAITS = {"futex", "epoll_wait", "epoll_pwait", "epoll_pwait2", "poll", "ppoll", "select", "pselect6",
         "nanosleep", "clock_nanosleep", "wait4", "waitid", "sched_yield", "restart_syscall"}
SOCKETS = {"socket", "socketpair", "connect", "accept", "accept4", "bind", "listen", "shutdown", "sendto",
           "recvfrom", "sendmsg", "recvmsg", "sendmmsg", "recvmmsg", "getsockopt", "setsockopt", "getsockname",
           "getpeername"}


def parse_summary(path):
    """Calls of each kind from an `strace -c` table."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(fields) < 5 or not re.fullmatch(r"[\d.]+", fields[0]) or fields[-1] == "total":
                continue
            counts[fields[-1]] = counts.get(fields[-1], 0) + int(fields[3])
    return counts


def counted(counts):
    return {name: n for name, n in counts.items() if name not in WAITS and name not in SOCKETS}


def traced_all_threads(pid):
    """Every thread of `pid` has a tracer."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return False
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                tracer = next(line for line in f if line.startswith("TracerPid:")).split()[1]
        except (FileNotFoundError, StopIteration):
            continue
        if tracer == "0":
            return False
    return True


def trace_reference(reference, sources, dest, out):
    subprocess.run(["strace", "-f", "-c", "-o", out, reference, "plain", dest, *sources], check=True,
                   stdout=subprocess.DEVNULL)
    return parse_summary(out)


def trace_quorvel(app, sources, dest, out):
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(app.proc.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not traced_all_threads(app.proc.pid):
        if tracer.poll() is not None:
            raise SystemExit("strace could not attach to quorvel")
        time.sleep(0.05)
    batch_id = app.invoke("start_transfer", {"request": {
        "sourcePaths": sources, "destinationDirectories": [dest], "hashAlgorithm": "XXH64"}})
    while True:
        status = app.batch_status(batch_id)
        if status in ("COMPLETED", "FAILED", "PARTIAL"):
            break
        time.sleep(0.02)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    if status != "COMPLETED":
        raise SystemExit(f"quorvel batch ended {status}")
    return parse_summary(out)


def report(name, counts, files):
    kept = counted(counts)
    total = sum(kept.values())
    kinds = ", ".join(f"{kind} {n / files:.2f}" for kind, n in sorted(kept.items(), key=lambda kv: (-kv[1], kv[0]))
                      if n / files >= 0.05)
    print(f"  {name:10s} {total / files:6.2f} calls a file ({total} in all): {kinds}")
    return total / files


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorvel", required=True, help="path of the quorvel binary")
    parser.add_argument("--reference", help="path of verified_copy_ref (default: beside quorvel, in bench/)")
    parser.add_argument("--dir", default="/var/tmp/quorvel-syscalls", help="folder for the two disk images")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--size", type=int, default=16 << 10)
    parser.add_argument("--goal", type=float, default=40.0, help="quorvel's calls a file at most")
    options = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: loop devices and mounts")
    if not shutil.which("strace"):
        raise SystemExit("strace is not installed")
    reference = options.reference or os.path.join(os.path.dirname(options.quorvel), "bench", "verified_copy_ref")
    if not os.access(reference, os.X_OK):
        raise SystemExit(f"no reference copy at {reference}")

    size_mib = options.count * max(options.size, 4096) >> 20
    os.makedirs(options.dir, exist_ok=True)
    disks, app = [], None
    work = tempfile.mkdtemp(prefix="quorvel-syscalls-")
    try:
        source_disk = LoopDisk(os.path.join(options.dir, "source.img"), 2 * size_mib + 256,
                               os.path.join(options.dir, "source"))
        disks.append(source_disk)
        dest_disk = LoopDisk(os.path.join(options.dir, "dest.img"), 2 * size_mib + 256,
                             os.path.join(options.dir, "dest"))
        disks.append(dest_disk)
        folder = os.path.join(source_disk.mount_point, "card")
        os.makedirs(folder, exist_ok=True)
        for i in range(options.count):
            make_file(os.path.join(folder, f"DSC_{i:05d}.JPG"), options.size)
        sources = files_under(folder)
        dest = os.path.join(dest_disk.mount_point, "copy")
        app = Quorvel(options.quorvel)

        print(f"{options.count} files of {options.size} B, calls a file but waits and sockets, load {load()}:")
        clear(dest)
        drop_caches()
        plain = report("plain", trace_reference(reference, sources, dest, os.path.join(work, "plain.txt")),
                       options.count)
        clear(dest)
        drop_caches()
        ours = report("quorvel", trace_quorvel(app, sources, dest, os.path.join(work, "quorvel.txt")),
                      options.count)
        met = ours <= options.goal
        print(f"  quorvel / plain = {ours / plain:.2f}; quorvel {ours:.2f} a file "
              f"(goal <= {options.goal:.0f}) {'ok' if met else 'MISSED'}; load {load()}")
        return 0 if met else 1
    finally:
        if app:
            app.close()
        for disk in reversed(disks):
            disk.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
