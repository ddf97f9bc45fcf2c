#!/usr/bin/env python3
"""Whole steps through the talvorn host with an OUTPUT statement: the CSV
data set it leaves against expected.csv (R's survey package, make_expected.R)."""
import csv
import os
import subprocess
import sys
import tempfile

talvorn = os.path.abspath(sys.argv[1])
here = os.path.dirname(os.path.abspath(__file__))
failures = []

expected = {}
with open(os.path.join(here, "expected.csv")) as f:
    for row in csv.DictReader(f):
        expected[(row["case"], row["id"])] = row
survey = open(os.path.join(here, "data", "survey.csv")).read()

DESIGN = "  strata st;\n  cluster psu;\n  weight w;\n  class g;\n  model y = x g;\n"
STATS = [("_PREDICTED_", "pred"), ("_STD_", "se"), ("_LCLM_", "lclm"), ("_UCLM_", "uclm"), ("_RESIDUAL_", "resid")]


def run(program):
    with tempfile.TemporaryDirectory() as tmp:
        open(os.path.join(tmp, "survey.csv"), "w").write(survey)
        open(os.path.join(tmp, "p.qax"), "w").write(program)
        r = subprocess.run([talvorn, "p.qax"], cwd=tmp, capture_output=True, text=True, timeout=120)
        path = os.path.join(tmp, "o.csv")
        rows = list(csv.DictReader(open(path))) if os.path.exists(path) else []
        header = open(path).readline().strip().split(",") if os.path.exists(path) else []
    return r, header, rows


def same(actual, wanted):
    # A missing value is an empty field of the data set, "." in expected.csv.
    if wanted == ".":
        return actual == ""
    return actual != "" and abs(float(actual) - float(wanted)) <= 1e-9 * max(1.0, abs(float(wanted)))


def check_rows(case, rows, case_of_id):
    if len(rows) != 48:
        failures.append(f"{case}: {len(rows)} rows")
    for row in rows:
        want = expected[(case_of_id(row), row["id"])]
        for column, key in STATS:
            if not same(row[column], want[key]):
                failures.append(f"{case}: id {row['id']} {column} {row[column]} != {want[key]}")


cases = [
    ("direct", "proc talvorn data=survey;\n", lambda row: "all"),
    ("cleaned copy", "proc talvorn data=survey usecleandata;\n", lambda row: "all"),
    ("BY groups", "proc talvorn data=survey;\n  by grp;\n", lambda row: "by" + row["grp"]),
]
for case, head, case_of_id in cases:
    r, header, rows = run(head + DESIGN + "  output out=o r u stdp l p;\nrun;\n")
    if r.returncode != 0:
        failures.append(f"{case}: exit code {r.returncode}: {r.stderr[-500:]}")
    if header[-5:] != [c for c, _ in STATS]:
        failures.append(f"{case}: variables {header}")
    if [row["id"] for row in rows] != [str(i) for i in range(1, 49)]:
        failures.append(f"{case}: ids {[row['id'] for row in rows][:5]}...")
    check_rows(case, rows, case_of_id)


# Without OUT= the host makes WORK.DATAn, the first n whose file data<n>.csv
# the folder lacks in any case and that the run has not made yet, and a
# NOTE names it; a file already there is never replaced.
def run_unnamed(steps, files):
    with tempfile.TemporaryDirectory() as tmp:
        open(os.path.join(tmp, "survey.csv"), "w").write(survey)
        for name, text in files.items():
            open(os.path.join(tmp, name), "w").write(text)
        program = "".join("proc talvorn data=survey;\n" + DESIGN + "  output r u stdp l p;\nrun;\n" for _ in range(steps))
        open(os.path.join(tmp, "p.qax"), "w").write(program)
        r = subprocess.run([talvorn, "p.qax"], cwd=tmp, capture_output=True, text=True, timeout=120)
        produced = {name: open(os.path.join(tmp, name)).read() for name in os.listdir(tmp) if name.endswith((".csv", ".CSV"))}
    return r, produced


NOTE = "NOTE: The data set WORK.{} has been made for an output that names no data set."
unnamed = [
    ("one step", 1, {}, ["DATA1"]),
    ("two steps", 2, {}, ["DATA1", "DATA2"]),
    ("data1.csv and DATA3.CSV there", 2, {"data1.csv": "id\n7\n", "DATA3.CSV": "kept\n"}, ["DATA2", "DATA4"]),
]
for case, steps, files, names in unnamed:
    r, produced = run_unnamed(steps, files)
    if r.returncode != 0:
        failures.append(f"{case}: exit code {r.returncode}: {r.stderr[-500:]}")
    notes = [line for line in r.stderr.splitlines() if "for an output that names no data set" in line]
    if notes != [NOTE.format(n) for n in names]:
        failures.append(f"{case}: notes {notes}")
    wanted = {"survey.csv", *files, *(n.lower() + ".csv" for n in names)}
    if set(produced) != wanted:
        failures.append(f"{case}: files {sorted(produced)}, want {sorted(wanted)}")
    for name, text in files.items():
        if produced.get(name) != text:
            failures.append(f"{case}: {name} was changed")
    for n in names:
        text = produced.get(n.lower() + ".csv", "")
        header = text.splitlines()[0].split(",") if text else []
        if header[-5:] != [c for c, _ in STATS]:
            failures.append(f"{case}: {n} variables {header}")
        check_rows(f"{case} {n}", list(csv.DictReader(text.splitlines())), lambda row: "all")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
