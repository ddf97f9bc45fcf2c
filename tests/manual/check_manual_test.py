#!/usr/bin/env python3
"""The manual's example check on small manuals of its own: a listing that
is what the program prints passes, and one that differs in a value, a line
or its place fails with a diff that shows both lines.

  check_manual_test.py TALVORN DATA_DIR SCHEMA
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_manual  # noqa: E402

talvorn, data, schema = (os.path.abspath(a) for a in sys.argv[1:4])
PROGRAM = "proc talvorn data=scd;\n   strata ESA;\n   cluster ambulance;\n   model alive = arrests;\nrun;\n"
failures = []

# The listing as the program prints it, run beside a copy of the data.
with tempfile.TemporaryDirectory() as tmp:
    folder = os.path.join(tmp, "data")
    shutil.copytree(data, folder)
    with open(os.path.join(folder, "p.qax"), "w") as f:
        f.write(PROGRAM)
    printed = subprocess.run([talvorn, "p.qax"], cwd=folder, capture_output=True, text=True, timeout=120).stdout
lines = printed.split("\n")[:-1]
r_square = next(i for i, l in enumerate(lines) if "R-Square" in l)
changed = lines[:]
changed[r_square] = changed[r_square].replace("0.9", "0.8")
design = lines.index("  Design Summary")
fit = lines.index("  Fit Statistics")


def manual(*blocks):
    return "\n".join(f"```{info}\n" + "\n".join(body) + "\n```\n" for info, body in blocks)


qax = ("qax", PROGRAM.rstrip("\n").split("\n"))
twice = ("qax", qax[1][:-1] + ["   model alive = arrests;", "run;"])
# (what, the manual's text, passes, a text the report holds)
CASES = [
    ("the listing the program prints", manual(qax, ("listing", lines)), True, "1 listings compared"),
    ("a listing with a value changed", manual(qax, ("listing", changed)), False,
     "-" + changed[r_square] + "\n      +" + lines[r_square]),
    ("a listing short of a line", manual(qax, ("listing", lines[:-1])), False, "+" + lines[-1]),
    ("a listing with a line too many", manual(qax, ("listing", lines + ["  more"])), False, "-  more"),
    ("a listing with its tables swapped", manual(qax, ("listing", lines[fit:] + lines[:fit])), False,
     "the listing differs"),
    ("a listing that leaves a table out", manual(qax, ("listing", lines[:design] + ["..."] + lines[fit:])), True,
     "1 passed, 0 failed"),
    ("an elision that hides a wrong line", manual(qax, ("listing", changed[:design] + ["..."] + changed[fit:])),
     False, "the listing differs"),
    ("a listing after no program", manual(qax, ("text", ["x"]), ("listing", lines)), False,
     "a listing block that does not follow a ```qax program"),
    ("the return code after the listing", manual(twice, ("listing", lines)) + "\nReturn code 4: two MODEL.\n", True,
     "1 passed, 0 failed"),
    ("a return code that is not the program's", manual(qax, ("listing", lines)) + "\nReturn code 4.\n", False,
     "return code 0, the manual says 4"),
]

with tempfile.TemporaryDirectory() as tmp:
    for what, text, passes, says in CASES:
        path = os.path.join(tmp, "manual.md")
        with open(path, "w") as f:
            f.write(text)
        report = io.StringIO()
        with contextlib.redirect_stdout(report):
            code = check_manual.check_examples(talvorn, path, data, schema)
        if (code == 0) != passes or says not in report.getvalue():
            failures.append(f"{what}: exit code {code}, expected {'0' if passes else '1'} and {says!r} in\n"
                            f"{report.getvalue()}")

for f in failures:
    print("FAILED:", f)
print(f"{len(CASES) - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
