"""Reading the results JSON of one step (`talvorn --json`) in the whole-step
tests: tables by name, cells by row key and column, factoids by label
message, and the messages of the log; `check` collects failures and
`finish` reports them and ends the test."""
import sys

failures = []


def check(case, name, condition, detail=""):
    if not condition:
        failures.append(f"{case}: {name}: {detail}")


def finish():
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failure(s)")
    sys.exit(1 if failures else 0)


def messages(step):
    return {(m["group"], m["number"]) for m in step["log"]}


# The first output object named `name`; with `group`, the first whose open
# groups hold that text.
def table(step, name, group=None):
    for o in step["output"]:
        if o["name"] == name and (group is None or any(group in g for g in o.get("groups", []))):
            return o
    return None


# The value of the factoid row whose label is message 624/`number`.
def factoid(step, name, number):
    o = table(step, name)
    for row in o["rows"] if o else []:
        if row["labelRef"] == f"624/{number}":
            return row["value"]
    return None


# The cell of `column` in the row whose first cell is `key`.
def cell(o, key, column):
    if o is None:
        return None
    names = [c["name"] for c in o["columns"]]
    for row in o["rows"]:
        if str(row[0]).strip() == key:
            return row[names.index(column)]
    return None


def close(a, b, tol=1e-9):
    return isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= tol * (1 + abs(b))
