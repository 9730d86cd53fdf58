#!/usr/bin/env python3
"""Fails, naming the file and the line, on every #include "folder/..." under a source tree that
points at its own floor or one above it (floors.txt beside this file), or at a folder with no floor.

Usage: check_layering.py SRC_DIR [FLOORS_FILE]"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')


def read_floors(path):
    # Folders named on one line share the number of that line.
    floors, number = {}, 0
    with open(path, encoding="utf-8") as table:
        for line in table:
            names = line.split("#", 1)[0].split()
            if not names:
                continue
            for folder in names:
                floors[folder] = number
            number += 1
    return floors


def faults(src, floors):
    found = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h", ".c")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
            if os.sep not in relative:
                continue  # the entry point stands above every floor
            own = relative.split(os.sep, 1)[0]
            if own not in floors:
                found.append(f"{relative}:1: folder {own}/ has no floor in floors.txt")
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    if target == own or not os.path.isdir(os.path.join(src, target)):
                        continue
                    if target not in floors:
                        found.append(f"{relative}:{number}: includes {target}/, which has no floor in floors.txt")
                    elif floors[target] >= floors[own]:
                        where = "the same floor as" if floors[target] == floors[own] else "a floor above"
                        found.append(f"{relative}:{number}: {own}/ includes {target}/, on {where} it: {line.strip()}")
    return found


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    table = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "floors.txt")
    found = faults(sys.argv[1], read_floors(table))
    for fault in found:
        print(fault)
    if found:
        print(f"{len(found)} include(s) against the floors")
        return 1
    print("every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
