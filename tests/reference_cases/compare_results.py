#!/usr/bin/env python3
"""Compares the results file of `talvorn --json` with a case's expected.csv.

Usage: compare_results.py RESULTS.json EXPECTED.csv [OUTPUT.csv EXPECTED_OUTPUT.csv]

Prints a line for each expected value that is not found or lies outside its
tolerance, then as the last line `N passed, M failed`. Exit code 0 when
every value matched, 1 when any failed (or the file lists no value at all),
2 when a file cannot be read.

expected.csv has the columns table,key,column,value:
  table   the name of a table or factoid (ParameterEstimates, Effects,
          FitStatistics, ...), followed by any number of selectors:
            @TEXT     made inside an open group whose label is TEXT or holds
                      TEXT as a word (a response "api99", a domain level
                      "comp_imp=Yes")
            #VAR=VAL  made in the BY group where VAR (any case) is VAL
          The first object of that name that satisfies every selector is
          the one compared.
  key     a table: the text of the row's first cell, that of its first
          column ("stype E", "Model");
          a factoid: the number of its row label's message ("7170")
  column  a table: the column's name; a factoid: Value
  value   the expected number

A probability (Probt, ProbF) is held relatively where it is small; and the
results' p-value of every probability row compared, like the expected one
where expected.csv also gives the row's statistic and df, must be the one
that the row's own statistic and df give (tests/support/tail_probabilities.py).

With OUTPUT.csv and EXPECTED_OUTPUT.csv (compare_results.py RESULTS.json
EXPECTED.csv OUTPUT.csv EXPECTED_OUTPUT.csv), the OUTPUT data set the step
wrote is compared row by row with EXPECTED_OUTPUT.csv, whose columns are
id,domain,pred,se,lo,hi,res: the rows in the same order, each with the same
id and domain (the data set's variables id and domain; no domain variable
reads as an empty domain), and the data set's variables pred, se, lo, hi and
res within their tolerances, "." (or an empty field) against a missing
value.
"""
import csv
import json
import math
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import result_cells  # noqa: E402
from tail_probabilities import p_value_agrees, p_value_of  # noqa: E402

# Column: (relative tolerance, absolute tolerance). A value passes when it
# lies within the larger of the two; degrees of freedom are held absolutely.
TOLERANCES = {
    "Estimate": (1e-9, 1e-12),
    "StdErr": (1e-8, 1e-12),
    "tValue": (1e-8, 1e-9),
    "LowerCL": (1e-6, 1e-9),
    "UpperCL": (1e-6, 1e-9),
    "DesignEffect": (1e-8, 1e-12),
    "NumDF": (0.0, 1e-9),
    "DenDF": (0.0, 1e-9),
    "FValue": (1e-8, 1e-9),
    "Value": (1e-9, 1e-12),
}
DEFAULT_TOLERANCE = (1e-9, 1e-12)

# Probabilities: within PROBABILITY_ABSOLUTE where the expected value is at
# least PROBABILITY_SMALL, within PROBABILITY_RELATIVE of it below (the two
# meet at PROBABILITY_SMALL), so that a small p-value is held to its digits
# however small it is: 1e-15 against 0 fails.
# The expected p-values agree with the program's to 5e-13 relative or
# better, but for the Model test of the wide truncated-power spline (2.7e-8,
# its F value 1.7e-9 off, the p-value moving 16 times as much).
PROBABILITIES = ("Probt", "ProbF")
PROBABILITY_RELATIVE = 1e-7
PROBABILITY_ABSOLUTE = 1e-9
PROBABILITY_SMALL = 1e-2
# A p-value against the one its own row's statistic and df give: the
# program's tails agree with the series to 1e-11 or better.
CONSISTENT_RELATIVE = 1e-9
STATISTIC_OF = {"Probt": ("t", "tValue"), "ProbF": ("F", "FValue")}

# The OUTPUT data set: the columns of EXPECTED_OUTPUT.csv and their
# tolerances (relative, absolute); id and domain name the rows.
OUTPUT_KEYS = ("id", "domain")
OUTPUT_TOLERANCES = {
    "pred": (1e-9, 1e-12),
    "se": (1e-8, 1e-12),
    "lo": (1e-9, 1e-12),
    "hi": (1e-9, 1e-12),
    "res": (1e-9, 1e-12),
}
OUTPUT_COLUMNS = OUTPUT_KEYS + tuple(OUTPUT_TOLERANCES)
# Failed values printed one by one; the rest are counted.
OUTPUT_SHOWN = 20

EXPECTED_COLUMNS = ("table", "key", "column", "value")
TABLE_SELECTOR = re.compile(r"([^@#]+)((?:[@#][^@#]+)*)")
SELECTOR = re.compile(r"([@#])([^@#]+)")


class InputError(Exception):
    """A file that cannot be read as what it should be; the text names it."""


class ResultObject:
    """One table or factoid of the results: its name, the labels of the
    groups open when it was made, its BY values (names in lower case, values
    as text) and its rows by key, each a {column: cell} dictionary with a
    missing cell as its literal (result_cells.py)."""

    def __init__(self, name, groups, by, rows):
        self.name = name
        self.groups = groups
        self.by = by
        self.rows = rows


def by_text(value):
    """A BY value as the text an expected.csv writes: numbers without a
    trailing .0, texts without their blanks."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value).strip()


def table_rows(obj):
    rows = {}
    for row in result_cells.table_rows(obj):
        if row:
            # The first row of a key is the one compared.
            rows.setdefault(str(next(iter(row.values()))).strip(), row)
    return rows


def factoid_rows(obj):
    rows = {}
    for row in result_cells.factoid_rows(obj):
        ref = row.get("labelRef")
        if isinstance(ref, str) and ref:
            rows.setdefault(ref.rsplit("/", 1)[-1], {"Value": row.get("value")})
    return rows


def load_results(path):
    """The tables and factoids of every step, in the order they were made."""
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except OSError as e:
        raise InputError(f"cannot read the results file {path}: {e.strerror}")
    except ValueError as e:
        raise InputError(f"the results file {path} is not JSON: {e}")
    if not isinstance(document, dict) or not isinstance(document.get("steps"), list):
        raise InputError(f"the results file {path} has no list of steps")
    objects = []
    for step in document["steps"]:
        for obj in step.get("output") or []:
            kind = obj.get("kind")
            if kind == "table":
                rows = table_rows(obj)
            elif kind == "factoid":
                rows = factoid_rows(obj)
            else:
                continue
            groups = [str(g).strip() for g in obj.get("groups") or []]
            by = {str(k).lower(): by_text(v) for k, v in (obj.get("by") or {}).items()}
            objects.append(ResultObject(obj.get("name"), groups, by, rows))
    return objects


def in_group(groups, text):
    """True when a group label is `text` or holds it as a word: bounded on
    the left by the start, a blank or one of :=,( and on the right by the
    end, a blank or one of ,) (so "grp=1" is found in "sex=F grp=1" but not
    in "grp=10")."""
    word = re.compile(r"(?:^|[\s:=,(])" + re.escape(text) + r"(?:$|[\s,)])")
    return any(g == text or word.search(g) for g in groups)


def find_object(objects, selector):
    """The first object that `selector` (NAME@TEXT#VAR=VAL...) selects, or None.
    Raises InputError for a selector without a name."""
    match = TABLE_SELECTOR.fullmatch(selector)
    if match is None:
        raise InputError(f"the table {selector!r} names no table")
    name = match.group(1)
    selectors = SELECTOR.findall(match.group(2))
    for obj in objects:
        if obj.name != name:
            continue
        chosen = True
        for kind, text in selectors:
            if kind == "@":
                chosen = chosen and in_group(obj.groups, text)
            else:
                var, _, value = text.partition("=")
                chosen = chosen and obj.by.get(var.lower()) == value
        if chosen:
            return obj
    return None


def as_number(cell):
    """A numeric cell as a float; None for a missing value (a string such as
    "." or ".I"), a text or an absent cell."""
    if isinstance(cell, bool) or not isinstance(cell, (int, float)):
        return None
    return float(cell)


def within(got, want, column):
    if got == want or (math.isnan(got) and math.isnan(want)):
        return True
    if column in PROBABILITIES:
        small = abs(want) < PROBABILITY_SMALL
        return abs(got - want) <= (PROBABILITY_RELATIVE * abs(want) if small else PROBABILITY_ABSOLUTE)
    relative, absolute = TOLERANCES.get(column, DEFAULT_TOLERANCE)
    return abs(got - want) <= max(absolute, relative * abs(want))


def row_p_value(cells, column):
    """The p-value that the statistic and df of a row ({column: cell}) give
    for its probability `column`, as tail_probabilities.p_value_of; the
    string "absent" when the row lacks the statistic or a df."""
    kind, statistic = STATISTIC_OF[column]
    needed = (statistic, "DenDF") + (("NumDF",) if kind == "F" else ())
    if any(name not in cells for name in needed):
        return "absent"
    return p_value_of(cells[statistic], kind, cells.get("NumDF"), cells["DenDF"])


def inconsistent_p_value(cells, column):
    """None when the row's p-value is the one its statistic and df give (or
    the row lacks them), else a text saying what they give."""
    computed = row_p_value(cells, column)
    if computed == "absent" or p_value_agrees(cells[column], computed, CONSISTENT_RELATIVE):
        return None
    return f"its own statistic and df give {'a missing value' if computed is None else repr(computed)}"


def read_expected(path):
    """The rows of expected.csv as (line number, row) pairs."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.DictReader(f)
            if reader.fieldnames is None or any(c not in reader.fieldnames for c in EXPECTED_COLUMNS):
                raise InputError(f"{path} does not have the columns {','.join(EXPECTED_COLUMNS)}")
            return [(reader.line_num, row) for row in reader]
    except OSError as e:
        raise InputError(f"cannot read the expected values {path}: {e.strerror}")


def expected_cells(rows):
    """{(table, key): {column: value}} of the expected rows whose value is a
    number."""
    cells = {}
    for _, row in rows:
        try:
            value = float(row["value"])
        except (TypeError, ValueError):
            continue
        cells.setdefault((row["table"], row["key"]), {}).setdefault(row["column"], value)
    return cells


def compare(results_path, expected_path, out=sys.stdout):
    """Compares and reports; returns (passed, failed). Raises InputError."""
    objects = load_results(results_path)
    passed = failed = 0
    rows = read_expected(expected_path)
    expected_rows = expected_cells(rows)
    for line, row in rows:
        where = f"{row['table']} / {row['key']} / {row['column']}"
        try:
            want = float(row["value"])
        except (TypeError, ValueError):
            failed += 1
            print(f"{expected_path} line {line}: {where}: the value {row['value']!r} is not a number", file=out)
            continue
        try:
            obj = find_object(objects, row["table"] or "")
        except InputError as e:
            failed += 1
            print(f"{expected_path} line {line}: {e}", file=out)
            continue
        if obj is None:
            failed += 1
            print(f"{where}: expected {want!r}, got no such table", file=out)
            continue
        cells = obj.rows.get(row["key"])
        if cells is None:
            failed += 1
            print(f"{where}: expected {want!r}, got no such row", file=out)
            continue
        if row["column"] not in cells:
            failed += 1
            print(f"{where}: expected {want!r}, got no such column", file=out)
            continue
        got = as_number(cells[row["column"]])
        if got is None or not within(got, want, row["column"]):
            failed += 1
            print(f"{where}: expected {want!r}, got {cells[row['column']]!r}", file=out)
            continue
        if row["column"] in PROBABILITIES:
            problem = inconsistent_p_value(cells, row["column"])
            if problem is not None:
                failed += 1
                print(f"{where}: the results' {got!r}: {problem}", file=out)
                continue
            problem = inconsistent_p_value(expected_rows[(row["table"], row["key"])], row["column"])
            if problem is not None:
                failed += 1
                print(f"{expected_path} line {line}: {where}: the expected {want!r}: {problem}", file=out)
                continue
        passed += 1
    return passed, failed


def read_table(path, what):
    """The header and rows (lists of texts) of a CSV file."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            table = list(csv.reader(f))
    except OSError as e:
        raise InputError(f"cannot read {what} {path}: {e.strerror}")
    if not table:
        raise InputError(f"{what} {path} is empty")
    return table[0], table[1:]


MISSING_TEXT = re.compile(r"\.[A-Z_]?")


def output_value(text):
    """A cell of either file as a float, or None for a missing value: "." or
    a special missing value, or the empty field the data set writes for one.
    Raises ValueError for any other text."""
    text = text.strip()
    if text == "" or MISSING_TEXT.fullmatch(text):
        return None
    return float(text)


def same_key(got, want):
    """Two ids or domain texts: equal as numbers when both are numbers, else
    as texts without their blanks."""
    got, want = got.strip(), want.strip()
    try:
        return float(got) == float(want)
    except ValueError:
        return got == want


def compare_output(data_path, expected_path, out=sys.stdout):
    """Compares the OUTPUT data set with the expected rows; returns (passed,
    failed): a value a cell, a row whose id or domain differs one failure.
    Raises InputError."""
    header, expected = read_table(expected_path, "the expected output")
    if tuple(h.strip() for h in header) != OUTPUT_COLUMNS:
        raise InputError(f"{expected_path} does not have the columns {','.join(OUTPUT_COLUMNS)}")
    names, rows = read_table(data_path, "the OUTPUT data set")
    names = [n.strip() for n in names]
    missing = [c for c in OUTPUT_COLUMNS if c not in names and c != "domain"]
    if missing:
        raise InputError(f"the OUTPUT data set {data_path} has no variable {', '.join(missing)}")
    at = {c: names.index(c) for c in OUTPUT_COLUMNS if c in names}
    passed = failed = shown = 0

    def fail(text):
        nonlocal failed, shown
        failed += 1
        if shown < OUTPUT_SHOWN:
            print(text, file=out)
        shown += 1

    if len(rows) != len(expected):
        fail(f"{data_path}: {len(rows)} rows, expected {len(expected)}")
    for number, (row, want) in enumerate(zip(rows, expected), start=1):
        got_key = [row[at[c]] if c in at and at[c] < len(row) else "" for c in OUTPUT_KEYS]
        if not all(same_key(g, w) for g, w in zip(got_key, want)):
            fail(f"{data_path} row {number}: id {got_key[0]!r} domain {got_key[1]!r}, "
                 f"expected id {want[0]!r} domain {want[1]!r}")
            continue
        label = f"id {want[0]}" + (f" domain {want[1]!r}" if want[1] else "")
        for k, column in enumerate(OUTPUT_TOLERANCES, start=len(OUTPUT_KEYS)):
            text = row[at[column]] if at[column] < len(row) else ""
            try:
                got, wanted = output_value(text), output_value(want[k])
            except ValueError:
                fail(f"{data_path} row {number} ({label}) {column}: {text!r} against {want[k]!r} is not a number")
                continue
            relative, absolute = OUTPUT_TOLERANCES[column]
            if (got is None and wanted is None) or (
                    got is not None and wanted is not None and abs(got - wanted) <= max(absolute, relative * abs(wanted))):
                passed += 1
            else:
                fail(f"{data_path} row {number} ({label}) {column}: expected {want[k]!r}, got {text!r}")
    if shown > OUTPUT_SHOWN:
        print(f"{data_path}: {shown - OUTPUT_SHOWN} more failed values not shown", file=out)
    return passed, failed


def main(argv):
    if len(argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        passed, failed = compare(argv[1], argv[2])
        if len(argv) == 5:
            more = compare_output(argv[3], argv[4])
            passed, failed = passed + more[0], failed + more[1]
    except InputError as e:
        print(f"ERROR: {e}")
        return 2
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
