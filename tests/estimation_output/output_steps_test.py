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

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
