#!/usr/bin/env python3
"""Runs one reference case and compares its results.

Usage: run_case.py TALVORN CASE_FOLDER

Copies CASE_FOLDER (program.qax, its data sets, expected.csv) to a fresh
temporary folder, runs `TALVORN --json out.json program.qax` there, then
compares out.json with expected.csv (compare_results.py beside this file).
A case that also holds expected_output.csv has the OUT= data set of its
OUTPUT statement compared with it row by row.

Exit codes: 0 when every value matched; 1 when a value did not match; 2
when the case could not be run at all (a file of the case missing, no
results file, a crash, a time-out).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_results  # noqa: E402

RUN_FAILED = 2
TIME_LIMIT = 540  # seconds for the program, under the test's own limit


EXPECTED_OUTPUT = "expected_output.csv"


def tail(text, lines=20):
    return "\n".join(text.splitlines()[-lines:])


def output_data_set(program):
    """The file name (MEMBER.csv, in lower case) of the OUT= data set of the
    program's OUTPUT statement, or None when it names none. Comments (/* */
    and statements that begin with *) are passed over."""
    text = re.sub(r"/\*.*?\*/", " ", program, flags=re.S)
    for statement in text.split(";"):
        words = statement.strip()
        if words.startswith("*") or not re.match(r"output\b", words, re.I):
            continue
        match = re.search(r"\bout\s*=\s*(?:[A-Za-z_]\w*\.)?([A-Za-z_]\w*)", words, re.I)
        if match:
            return match.group(1).lower() + ".csv"
    return None


def find_file(folder, name):
    """The path of the file of `folder` whose name is `name` in any case."""
    for entry in sorted(os.listdir(folder)):
        if entry.lower() == name:
            return os.path.join(folder, entry)
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return RUN_FAILED
    talvorn, case = (os.path.abspath(a) for a in sys.argv[1:])
    if not os.path.isdir(case):
        print(f"RUN FAILED: the case folder {case} does not exist")
        return RUN_FAILED
    for name in ("program.qax", "expected.csv"):
        if not os.path.isfile(os.path.join(case, name)):
            print(f"RUN FAILED: the case has no {os.path.join(case, name)}")
            return RUN_FAILED
    data_set = None
    if os.path.isfile(os.path.join(case, EXPECTED_OUTPUT)):
        with open(os.path.join(case, "program.qax"), encoding="utf-8", errors="replace") as f:
            data_set = output_data_set(f.read())
        if data_set is None:
            print(f"RUN FAILED: the case has {EXPECTED_OUTPUT} but its program names no OUT= data set")
            return RUN_FAILED
    with tempfile.TemporaryDirectory(prefix="talvorn-case-") as tmp:
        work = os.path.join(tmp, os.path.basename(case))
        shutil.copytree(case, work)
        # The program may write data sets beside itself; a checkout can be
        # read-only.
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
        arguments = ["compare_results.py", results, os.path.join(work, "expected.csv")]
        if data_set is not None:
            written = find_file(work, data_set)
            if written is None:
                print(f"FAILED: the step wrote no OUT= data set {data_set}")
                print(tail(run.stderr))
                return 1
            arguments += [written, os.path.join(work, EXPECTED_OUTPUT)]
        code = compare_results.main(arguments)
        if code != 0:
            print(f"talvorn exited with {run.returncode}; the end of its log:")
            print(tail(run.stderr))
        return code


if __name__ == "__main__":
    sys.exit(main())
