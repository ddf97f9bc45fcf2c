#!/usr/bin/env python3
"""Compares the results file of `talvorn --json` with a case's expected.csv.

Usage: compare_results.py RESULTS.json EXPECTED.csv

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
  key     a table: the text of the row's first cell ("stype E", "Model");
          a factoid: the number of its row label's message ("7170")
  column  a table: the column's name; a factoid: Value
  value   the expected number
"""
import csv
import json
import math
import re
import sys

# Column: (relative tolerance, absolute tolerance). A value passes when it
# lies within the larger of the two; probabilities and degrees of freedom
# are held absolutely.
TOLERANCES = {
    "Estimate": (1e-9, 1e-12),
    "StdErr": (1e-8, 1e-12),
    "tValue": (1e-8, 1e-9),
    "Probt": (0.0, 1e-9),
    "LowerCL": (1e-6, 1e-9),
    "UpperCL": (1e-6, 1e-9),
    "DesignEffect": (1e-8, 1e-12),
    "NumDF": (0.0, 1e-9),
    "DenDF": (0.0, 1e-9),
    "FValue": (1e-8, 1e-9),
    "ProbF": (0.0, 1e-9),
    "Value": (1e-9, 1e-12),
}
DEFAULT_TOLERANCE = (1e-9, 1e-12)

EXPECTED_COLUMNS = ("table", "key", "column", "value")
TABLE_SELECTOR = re.compile(r"([^@#]+)((?:[@#][^@#]+)*)")
SELECTOR = re.compile(r"([@#])([^@#]+)")


class InputError(Exception):
    """A file that cannot be read as what it should be; the text names it."""


class ResultObject:
    """One table or factoid of the results: its name, the labels of the
    groups open when it was made, its BY values (names in lower case, values
    as text) and its rows by key, each a {column: cell} dictionary."""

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
    names = [column.get("name") for column in obj.get("columns") or []]
    rows = {}
    for row in obj.get("rows") or []:
        if row:
            # The first row of a key is the one compared.
            rows.setdefault(str(row[0]).strip(), dict(zip(names, row)))
    return rows


def factoid_rows(obj):
    rows = {}
    for row in obj.get("rows") or []:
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
    relative, absolute = TOLERANCES.get(column, DEFAULT_TOLERANCE)
    return abs(got - want) <= max(absolute, relative * abs(want))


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


def compare(results_path, expected_path, out=sys.stdout):
    """Compares and reports; returns (passed, failed). Raises InputError."""
    objects = load_results(results_path)
    passed = failed = 0
    for line, row in read_expected(expected_path):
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
        if got is not None and within(got, want, row["column"]):
            passed += 1
        else:
            failed += 1
            print(f"{where}: expected {want!r}, got {cells[row['column']]!r}", file=out)
    return passed, failed


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        passed, failed = compare(argv[1], argv[2])
    except InputError as e:
        print(f"ERROR: {e}")
        return 2
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
