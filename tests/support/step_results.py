"""Reading the results JSON of one step (`talvorn --json`) in the whole-step
tests: tables by name, cells by row key and column, factoids by label
message, and the messages of the log. A missing cell (null in the file, its
kind beside the rows) comes back as its literal, "." or ".I" and the like,
so that a test tells the kinds apart; `check` collects failures and
`finish` reports them and ends the test; `run_step` runs one program over
its files in a scratch folder.

A test of several behaviours names each with `@behaviour("name")` over the
function that checks it and ends with `run_behaviours()`: `SCRIPT TALVORN
NAME...` runs those named, `SCRIPT TALVORN` every one (a script of more
arguments than TALVORN says how many), and CMake registers
each as a CTest of its own (add_step_behaviours, tests/CMakeLists.txt), so
that `ctest -R` selects one behaviour."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from result_cells import factoid_rows, table_rows  # noqa: E402,F401

failures = []
behaviours = {}


def behaviour(name):
    """Registers the decorated function as the behaviour `name`."""
    def register(function):
        if name in behaviours:
            raise ValueError(f"behaviour {name} defined twice")
        behaviours[name] = function
        return function
    return register


def run_behaviours(arguments=1):
    """Runs the behaviours named after the program's path and its first
    `arguments` arguments (every one without a name), then finishes."""
    names = sys.argv[1 + arguments:] or list(behaviours)
    unknown = [n for n in names if n not in behaviours]
    if unknown:
        print("unknown behaviour(s):", ", ".join(unknown), "; known:", ", ".join(behaviours))
        sys.exit(2)
    for name in names:
        behaviours[name]()
    finish()


def check(case, name, condition, detail=""):
    if not condition:
        failures.append(f"{case}: {name}: {detail}")


def finish():
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failure(s)")
    sys.exit(1 if failures else 0)


# A step that wrote no results.
NO_STEP = {"returnCode": -1, "log": [], "output": []}


# Runs `program` over `files` (name: text or bytes) with `talvorn --json` in
# a scratch folder: the finished process, the results JSON (no steps when it
# wrote none) and the texts of the named `outputs` after the run (None for a
# file that is not there).
def run_step(talvorn, program, files, options=(), outputs=(), timeout=120):
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in files.items():
            open(os.path.join(tmp, name), "wb").write(text.encode() if isinstance(text, str) else text)
        open(os.path.join(tmp, "p.qax"), "w").write(program)
        r = subprocess.run([talvorn, *options, "--json", "out.json", "p.qax"], cwd=tmp, capture_output=True,
                           text=True, errors="replace", timeout=timeout)
        path = os.path.join(tmp, "out.json")
        doc = json.load(open(path)) if os.path.exists(path) else {"steps": []}
        texts = {}
        for name in outputs:
            file = os.path.join(tmp, name)
            texts[name] = open(file).read() if os.path.exists(file) else None
    return r, doc, texts


def messages(step):
    return {(m["group"], m["number"]) for m in step["log"]}


# The first output object named `name`; with `group`, the first whose open
# groups hold that text.
def table(step, name, group=None):
    for o in step["output"]:
        if o["name"] == name and (group is None or any(group in g for g in o.get("groups", []))):
            return o
    return None


# The rows of a table as {column: cell}, a missing cell as its literal.
def rows(o):
    return [] if o is None else table_rows(o)


# The row whose first cell is `key`, as `rows` gives it, or None.
def row(o, key):
    for r in rows(o):
        if r and str(next(iter(r.values()))).strip() == key:
            return r
    return None


# The value of the factoid row whose label is message 624/`number`.
def factoid(step, name, number):
    o = table(step, name)
    for r in factoid_rows(o) if o else []:
        if r["labelRef"] == f"624/{number}":
            return r["value"]
    return None


# The cell of `column` in the row whose first cell is `key`.
def cell(o, key, column):
    r = row(o, key)
    return None if r is None else r[column]


def close(a, b, tol=1e-9):
    return isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= tol * (1 + abs(b))
