#!/usr/bin/env python3
"""Runs one reference case and compares its results.

Usage: run_case.py TALVORN CASE_FOLDER COMPARE_TOOL

Copies CASE_FOLDER (program.qax, its data sets, expected.csv) to a fresh
temporary folder, runs `TALVORN --json out.json program.qax` there, then
`python3 COMPARE_TOOL out.json expected.csv`.

Exit codes: the comparison tool's (0 when every value matched); 77 when the
case or the tool is not there (the test is skipped); 2 when the case could
not be run at all (no results file, a crash, a time-out).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
RUN_FAILED = 2
TIME_LIMIT = 540  # seconds for the program, under the test's own limit


def tail(text, lines=20):
    return "\n".join(text.splitlines()[-lines:])


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return RUN_FAILED
    talvorn, case, tool = (os.path.abspath(a) for a in sys.argv[1:])
    for path, what in ((case, "case folder"), (tool, "comparison tool")):
        if not os.path.exists(path):
            print(f"SKIPPED: the {what} {path} does not exist")
            return SKIPPED
    if not os.path.isfile(os.path.join(case, "expected.csv")):
        print(f"SKIPPED: {case} has no expected.csv")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="talvorn-case-") as tmp:
        work = os.path.join(tmp, os.path.basename(case))
        shutil.copytree(case, work)
        # The shared folder is read-only; the copy must be writable.
        for root, dirs, files in os.walk(work):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o755 if name in dirs else 0o644)
        try:
            run = subprocess.run([talvorn, "--json", "out.json", "program.qax"], cwd=work, capture_output=True,
                                 text=True, errors="replace", timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            print(f"RUN FAILED: talvorn did not finish within {TIME_LIMIT} s")
            return RUN_FAILED
        results = os.path.join(work, "out.json")
        if run.returncode < 0 or not os.path.isfile(results):
            print(f"RUN FAILED: talvorn exited with {run.returncode} and wrote no results file")
            print(tail(run.stderr))
            return RUN_FAILED
        try:
            with open(results) as f:
                json.load(f)
        except ValueError as e:
            print(f"RUN FAILED: out.json is not JSON: {e}")
            return RUN_FAILED
        if "callback entries unreleased" in run.stderr:
            # The host counts the callback entries a step leaves behind.
            print("RUN FAILED: the step did not release its host callback entries")
            print(tail(run.stderr))
            return RUN_FAILED
        compare = subprocess.run([sys.executable, tool, "out.json", "expected.csv"], cwd=work, capture_output=True,
                                 text=True, errors="replace")
        sys.stdout.write(compare.stdout)
        sys.stderr.write(compare.stderr)
        if compare.returncode != 0:
            print(f"talvorn exited with {run.returncode}; the end of its log:")
            print(tail(run.stderr))
        return compare.returncode


if __name__ == "__main__":
    sys.exit(main())
