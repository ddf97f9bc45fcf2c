#!/usr/bin/env python3
"""Runs one case folder and checks its results file against the schema.

  validate_results.py TALVORN SCHEMA CASE_FOLDER

The folder (program.qax and its data sets) is copied to a fresh folder and
run there with `talvorn --json out.json program.qax`. The results must
follow SCHEMA (docs/results.schema.json: no member missing, none extra),
and hold together where a schema cannot say so (results_check.py: a cell
per column, each of its column's type, missing values of the documented
codes, no column name twice, a matrix as wide and as long as its labels,
a log that ends with the return code, the domain level in every row of a
domain table).

Exit code 0 when it does, 1 when it does not; a missing jsonschema package
fails too (scripts/setup installs python3-jsonschema).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import results_check


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    talvorn, schema_path, case = (os.path.abspath(a) for a in argv[1:])
    try:
        import jsonschema
    except ImportError:
        print("FAILED: the Python package jsonschema is missing (Debian package python3-jsonschema; "
              "scripts/setup installs it)")
        return 1
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.join(scratch, "case")
        shutil.copytree(case, folder)
        run = subprocess.run([talvorn, "--json", "out.json", "program.qax"], cwd=folder, capture_output=True,
                             text=True, timeout=600)
        path = os.path.join(folder, "out.json")
        if not os.path.isfile(path) or os.path.getsize(path) == 0:
            print(f"FAILED: {case}: talvorn wrote no results (exit code {run.returncode})\n{run.stderr[-2000:]}")
            return 1
        with open(path, encoding="utf-8") as f:
            results = json.load(f)
    problems = results_check.problems(results, jsonschema.Draft202012Validator(schema))
    for p in problems:
        print(f"FAILED: {case}: {p}")
    objects = sum(len(s["output"]) for s in results["steps"])
    print(f"{case}: {len(results['steps'])} steps, {objects} output objects, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
