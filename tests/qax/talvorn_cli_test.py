#!/usr/bin/env python3
"""End-to-end checks of the talvorn program: exit codes, log lines and the results JSON."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

talvorn, examples = sys.argv[1], sys.argv[2]
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def run(args, cwd):
    return subprocess.run([talvorn] + args, cwd=cwd, capture_output=True, text=True, timeout=120)


with tempfile.TemporaryDirectory() as tmp:
    case = os.path.join(tmp, "case")
    shutil.copytree(os.path.join(examples, "apistrat_total"), case)
    r = run(["--json", "out.json", "program.qax"], case)
    doc = json.load(open(os.path.join(case, "out.json")))
    step = doc["steps"][0]
    check("one step", len(doc["steps"]) == 1, doc)
    check("procedure name", step["procedure"] == "TALVORN", step)
    # Until every stage is built, a step must end with an error, never pass as a success.
    if step["returnCode"] > 4:
        check("nonzero exit above 4", r.returncode != 0, r.returncode)
        check("error names the missing step", "not available in this build" in r.stderr, r.stderr)
    else:
        check("zero exit", r.returncode == 0, r.stderr)
    check("return code in the log", f"ended with return code {step['returnCode']}." in r.stderr, r.stderr)

    bad = os.path.join(tmp, "bad.qax")
    open(bad, "w").write("proc nosuch data=x;\nrun;\n")
    r = run([bad], tmp)
    check("unknown procedure fails", r.returncode != 0 and "NOSUCH" in r.stderr, r.stderr)

    open(bad, "w").write("proc talvorn data=x;\n  model y = x /* open\n")
    r = run([bad], tmp)
    check("unclosed comment names the line", r.returncode == 2 and "line 2" in r.stderr, r.stderr)

    r = run(["--option", "novalue", bad], tmp)
    check("bad --option is refused", r.returncode == 2 and "NAME=VALUE" in r.stderr, r.stderr)

    r = run([os.path.join(tmp, "missing.qax")], tmp)
    check("missing program file", r.returncode == 2 and "cannot be read" in r.stderr, r.stderr)

for f in failures:
    print("FAILED", f)
sys.exit(1 if failures else 0)
