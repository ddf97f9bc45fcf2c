#!/usr/bin/env python3
"""Runs one case folder and checks its results file against the schema.

  validate_results.py TALVORN SCHEMA CASE_FOLDER

The folder (program.qax and its data sets) is copied to a fresh folder and
run there with `talvorn --json out.json program.qax`. The results must
follow SCHEMA (docs/results.schema.json: no member missing, none extra),
and hold together where a schema cannot say so: every row of a table has
one cell per column, a matrix has one row per row label and one value per
column label, a step's log ends with its return code, and a table made
inside a domain level shows that level in its domain columns.

Exit code 0 when it does, 1 when it does not; a missing jsonschema package
fails too (scripts/setup installs python3-jsonschema).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def consistency(results):
    problems = []
    for s, step in enumerate(results["steps"]):
        last = step["log"][-1]["text"] if step["log"] else ""
        if not last.endswith(f"ended with return code {step['returnCode']}."):
            problems.append(f"steps[{s}]: the log does not end with the return code {step['returnCode']}")
        for k, o in enumerate(step["output"]):
            where = f"steps[{s}].output[{k}] ({o['name']})"
            if o["kind"] == "table":
                width = len(o["columns"])
                for r, row in enumerate(o["rows"]):
                    if len(row) != width:
                        problems.append(f"{where}: row {r} has {len(row)} cells for {width} columns")
                if o["domain"] is not None:
                    # The domain columns are the last ones, one per variable
                    # of the term, in its order, each row holding the level.
                    level = list(o["domain"].values())
                    for r, row in enumerate(o["rows"]):
                        if len(level) > width or row[width - len(level):] != level:
                            problems.append(f"{where}: row {r} is not of the domain level {o['domain']}")
            elif o["kind"] == "matrix":
                if len(o["values"]) != len(o["rowLabels"]) or any(
                        len(row) != len(o["columnLabels"]) for row in o["values"]):
                    problems.append(f"{where}: values do not match the row and column labels")
    return problems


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
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(results), key=lambda e: list(e.path))
    problems = [f"{'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message[:300]}" for e in errors[:20]]
    if not errors:
        problems = consistency(results)
    for p in problems:
        print(f"FAILED: {case}: {p}")
    objects = sum(len(s["output"]) for s in results["steps"])
    print(f"{case}: {len(results['steps'])} steps, {objects} output objects, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
