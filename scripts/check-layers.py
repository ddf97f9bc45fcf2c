#!/usr/bin/env python3
"""Draws the include graph of the module's folders and of the host program
from their #include lines, and fails on an include that runs up a floor or
on a circle of includes.

Usage: check-layers.py [SOURCE_ROOT]

The floors, bottom to top, are LAYERS: a file may include files of its own
folder and of the folders below it, never of a folder above. The host
program (qax/) stands beside the module: it may include host/ and itself.
Prints every offending include and exits with 1; prints the folder graph
and exits with 0 when the house is sound.
"""
import os
import re
import sys

# Bottom to top. docs/development.md ("Architecture") states the same order.
LAYERS = ["host", "common", "numerics", "model", "design", "replication", "estimation", "tables", "frame"]
# Folders outside the module and what each may include besides itself.
BESIDE = {"qax": {"host"}, "tools": {"host", "frame", "qax"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".cpp", ".h.in")


def allowed(folder, target):
    if target == folder:
        return True
    if folder in BESIDE:
        return target in BESIDE[folder]
    if target not in LAYERS:
        return False
    return LAYERS.index(target) < LAYERS.index(folder)


def collect(root):
    """{path relative to root: [included paths]} for every source of the checked folders."""
    graph = {}
    for folder in LAYERS + list(BESIDE):
        base = os.path.join(root, folder)
        for dirpath, _, files in os.walk(base):
            for name in files:
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                graph[os.path.relpath(path, root)] = INCLUDE.findall(text)
    return graph


def find_cycle(graph):
    """A circle of includes among the files of `graph`, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if nxt not in graph:
                continue
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    graph = collect(root)
    faults = []
    edges = {}
    for path, includes in sorted(graph.items()):
        folder = path.split(os.sep)[0]
        for inc in includes:
            target = inc.split("/")[0] if "/" in inc else folder
            edges.setdefault(folder, set()).add(target)
            if not allowed(folder, target):
                faults.append(f"{path}: includes \"{inc}\", which is not below {folder}/")
    cycle = find_cycle(graph)
    if cycle:
        faults.append("circle of includes: " + " -> ".join(cycle))
    if not graph:
        faults.append(f"no sources found under {root}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s); the floors, bottom to top: {' -> '.join(LAYERS)}")
        return 1
    for folder in LAYERS + list(BESIDE):
        below = sorted(t for t in edges.get(folder, ()) if t != folder)
        print(f"{folder}/ includes: {', '.join(t + '/' for t in below) or '(nothing else)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
