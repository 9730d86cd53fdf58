#!/usr/bin/env python3
"""The headless bridge and the command runtime at rest and under repeated work.

Starts quorvel headless with a temporary HOME and prints:
  idle         threads and private memory (Private_Dirty: pages the process wrote) after start
  scans        private memory after 30 scans of a 10,000-file tree (a new spelling of the path
               each time, so none is answered from the scan cache)
  latency      median time of a small command on one reused connection, over 1,000 calls made
               in rounds interleaved with the same number of round trips to a plain loopback
               echo server (the floor any local HTTP exchange sits on), and their ratio
Goals: < 24 threads, < 20 MB idle, < 200 MB after the scans, < 5 ms per call.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def private_dirty_kb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return -1


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def start_quorvel(binary, home):
    env = dict(os.environ, HOME=home, TARNEL_SHELL="headless")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    pattern = re.compile(r"Quorvel UI: http://127\.0\.0\.1:(\d+)/main\.html#token=(\w+)")
    deadline = time.time() + 30
    while time.time() < deadline:
        line = proc.stdout.readline()
        m = pattern.search(line or "")
        if m:
            threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
            return proc, int(m.group(1)), m.group(2)
    proc.kill()
    sys.exit("quorvel printed no UI address")


class Bridge:
    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        self.headers = {"Authorization": f"Bearer {token}", "X-Tarnel-Window": "main",
                        "Content-Type": "application/json"}

    def call(self, command, args=None):
        self.conn.request("POST", f"/ipc/{command}", body=json.dumps(args or {}), headers=self.headers)
        response = self.conn.getresponse()
        body = response.read()
        if response.status != 200:
            sys.exit(f"{command} answered {response.status}: {body[:200]!r}")
        return json.loads(body)


def echo_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    client = socket.create_connection(listener.getsockname())
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def make_tree(root, files=10_000):
    for d in range(100):
        folder = os.path.join(root, f"folder{d}")
        os.makedirs(folder)
        for f in range(files // 100):
            with open(os.path.join(folder, f"IMG_{f:04d}.JPG"), "wb") as out:
                out.write(b"x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorvel", required=True)
    parser.add_argument("--scans", type=int, default=30)
    parser.add_argument("--calls", type=int, default=1000)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quorvel-bridge-bench-")
    proc = None
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        tree = os.path.join(work, "card")
        make_tree(tree)
        proc, port, token = start_quorvel(args.quorvel, home)
        bridge = Bridge(port, token)
        bridge.call("get_window_states")
        time.sleep(3)   # the start's own work has ended and its threads have gone idle
        idle_threads = thread_count(proc.pid)
        idle_kb = private_dirty_kb(proc.pid)

        # Interleaved rounds: our call, then the echo floor, five times.
        echo = echo_server()
        request = b"x" * 300
        ours, floor = [], []
        rounds = 5
        for _ in range(rounds):
            for _ in range(args.calls // rounds):
                t = time.perf_counter_ns()
                bridge.call("get_window_states")
                ours.append(time.perf_counter_ns() - t)
            for _ in range(args.calls // rounds):
                t = time.perf_counter_ns()
                echo.sendall(request)
                got = 0
                while got < len(request):
                    got += len(echo.recv(65536))
                floor.append(time.perf_counter_ns() - t)
        call_ms = statistics.median(ours) / 1e6
        floor_ms = statistics.median(floor) / 1e6

        for i in range(args.scans):
            answer = bridge.call("scan_volume", {"path": os.path.join(tree, f"folder{i % 100}", "..") + "/" * (i // 100)})
            if len(answer["files"]) != 10_000:
                sys.exit(f"scan {i} found {len(answer['files'])} files")
        scans_kb = private_dirty_kb(proc.pid)
        scans_threads = thread_count(proc.pid)
    finally:
        if proc:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)

    rows = [
        ("idle threads", f"{idle_threads}", "< 24", idle_threads < 24),
        ("idle private memory", f"{idle_kb / 1024:.1f} MB", "< 20 MB", idle_kb < 20 * 1024),
        (f"private memory after {args.scans} scans", f"{scans_kb / 1024:.1f} MB ({scans_threads} threads)", "< 200 MB",
         scans_kb < 200 * 1024),
        (f"median call, {args.calls} on one connection", f"{call_ms:.3f} ms", "< 5 ms", call_ms < 5),
        ("  loopback echo floor (ratio ours/floor)", f"{floor_ms:.3f} ms ({call_ms / floor_ms:.1f}x)", "", True),
    ]
    status = 0
    for name, value, goal, ok in rows:
        result = "ok" if ok else "below goal"
        if not goal:
            result = ""
        elif not ok:
            status = 1
        print(f"{name:<42} {value:>24}  {goal:<9} {result}")
    return status


if __name__ == "__main__":
    sys.exit(main())
