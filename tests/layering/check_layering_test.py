#!/usr/bin/env python3
"""The floor check against small trees made here: it passes a tree whose includes point down and
fails, naming file and line, on one that points up, sideways within a floor, or at a folder with
no floor."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layering.py")
FLOORS = "util\nplatform\nscanner volumes\ncommands\n"


def run(files):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                f.write(text)
        floors = os.path.join(root, "floors.txt")
        with open(floors, "w", encoding="utf-8") as f:
            f.write(FLOORS)
        done = subprocess.run([sys.executable, CHECK, src, floors], capture_output=True, text=True)
        return done.returncode, done.stdout


BASE = {
    "util/error.hpp": "#pragma once\n",
    "platform/shell.hpp": '#include "util/error.hpp"\n',
    "scanner/scan.hpp": '#include "platform/shell.hpp"\n#include <vector>\n',
    "volumes/list.hpp": '#include "util/error.hpp"\n',
    "commands/media.cpp": '#include "scanner/scan.hpp"\n#include "volumes/list.hpp"\n#include "config/app.hpp"\n',
    "main.cpp": '#include "commands/media.cpp"\n',
}

CASES = [
    # (what, extra files, exit code, text the output must hold)
    ("includes that point down", {}, 0, "every include points down"),
    ("a reversed include", {"util/log.hpp": '#pragma once\n\n#include "platform/shell.hpp"\n'}, 1,
     'util/log.hpp:3: util/ includes platform/, on a floor above it: #include "platform/shell.hpp"'),
    ("two folders of one floor", {"scanner/walk.cpp": '#include "volumes/list.hpp"\n'}, 1,
     "scanner/walk.cpp:1: scanner/ includes volumes/, on the same floor as it"),
    ("a folder with no floor", {"extra/x.hpp": '#include "util/error.hpp"\n'}, 1,
     "extra/x.hpp:1: folder extra/ has no floor in floors.txt"),
]


def main():
    failed = 0
    for what, extra, code, expected in CASES:
        got_code, out = run({**BASE, **extra})
        if got_code != code or expected not in out:
            failed += 1
            print(f"FAIL {what}: exit {got_code}, output:\n{out}")
        else:
            print(f"ok   {what}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
