#!/usr/bin/env python3
"""Runs programs serially and with the threaded levelization, and compares.

Usage: differential.py TALVORN CASES_DIR [CASES_DIR...]
       differential.py --generate OUTPUT_DIR TALVORN

The second form first writes the generated cases of make_cases.py into
OUTPUT_DIR (made afresh) and compares those.

Every folder below a CASES_DIR that holds a program.qax is copied to a
fresh temporary folder and run twice by `TALVORN --json out.json
program.qax`: once with the session symbol _testthread=0 (the serial pass),
once with _testthread=1, THREADS=1, a CPUCOUNT above the machine's cores
and a tiny memory budget (chunks of 20 rows, so that every case makes many
hand-overs). The two results files must be equal byte for byte, except for
the log lines of the threaded stages' own notes (group 174, numbers 43 to
56 and 66), of which there must be none. The step's return codes are part
of the files, and so is the log: its lines (every message, in its order)
are compared on their own first, so that a log that differs is reported
by its first differing line.

Exit code 0 when every case matched, 1 when one differed, 2 on a usage or
run error.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

THREADED = ["--symbol", "_testthread=1", "--option", "THREADS=1", "--option", "CPUCOUNT=6",
            "--option", "MEMBUDGET=1"]
SERIAL = ["--symbol", "_testthread=0"]


def run(talvorn, folder, extra):
    with tempfile.TemporaryDirectory() as work:
        for name in os.listdir(folder):
            source = os.path.join(folder, name)
            if os.path.isfile(source):
                shutil.copy(source, work)
        out = os.path.join(work, "out.json")
        proc = subprocess.run([talvorn, *extra, "--json", out, "program.qax"], cwd=work,
                              capture_output=True, text=True, timeout=600)
        if not os.path.exists(out):
            raise RuntimeError(f"{folder}: no results (exit {proc.returncode}): {proc.stderr[-2000:]}")
        with open(out, encoding="utf-8") as f:
            # The log names the data sets a step wrote by their paths in the
            # run's folder, which is new every time.
            return f.read().replace(work, "WORKFOLDER")


def thread_notes(text):
    notes = []
    for step in json.loads(text)["steps"]:
        for line in step["log"]:
            if line["group"] == 174 and (43 <= line["number"] <= 56 or line["number"] == 66):
                notes.append(line["text"])
    return notes


def log_lines(text):
    """Every step's log, one "LEVEL group/number text" line per message."""
    return [f"{line['level']} {line['group']}/{line['number']} {line['text']}"
            for step in json.loads(text)["steps"] for line in step["log"]]


def first_log_difference(serial, threaded):
    """The first line where the two logs part, as a message; None when equal."""
    a, b = log_lines(serial), log_lines(threaded)
    if a == b:
        return None
    at = first_difference(a, b)

    def shown(lines):
        return repr(lines[at]) if at < len(lines) else "(the log ends)"

    return f"log line {at + 1}: serial {shown(a)} threaded {shown(b)}"


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main():
    args = sys.argv[1:]
    if len(args) >= 3 and args[0] == "--generate":
        out = os.path.abspath(args[1])
        shutil.rmtree(out, ignore_errors=True)
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import make_cases
        sys.argv = ["make_cases.py", out]
        if make_cases.main() != 0:
            return 2
        args = [args[2], out]
    if len(args) < 2:
        print(__doc__)
        return 2
    talvorn = os.path.abspath(args[0])
    folders = []
    for root in args[1:]:
        if not os.path.isdir(root):
            print(f"the case folder {root} does not exist")
            return 2
        for dirpath, _, files in os.walk(root):
            if "program.qax" in files:
                folders.append(dirpath)
    if not folders:
        print("no cases found")
        return 2
    failed = 0
    for folder in sorted(folders):
        serial = run(talvorn, folder, SERIAL)
        threaded = run(talvorn, folder, THREADED)
        notes = thread_notes(threaded)
        log = first_log_difference(serial, threaded)
        if log is not None:
            failed += 1
            print(f"LOG DIFFERS: {folder} at {log}")
        elif serial != threaded or notes:
            failed += 1
            at = first_difference(serial, threaded)
            print(f"DIFFERS: {folder} at byte {at}: serial {serial[max(0, at - 80):at + 80]!r}"
                  f" threaded {threaded[max(0, at - 80):at + 80]!r} notes {notes}")
        else:
            print(f"same: {folder}")
    print(f"{len(folders) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
