#!/usr/bin/env python3
"""Brings recorded results JSON files of the earlier form (a table's rows as
arrays of cells, a missing value as its literal string in a cell) to the
form `talvorn --json` writes now, and proves that no value moved.

  convert_recordings.py convert FILE...
      Rewrites each file in place: a table's row becomes an object keyed by
      the column names, with `missing` beside the rows; a factoid's missing
      value becomes null with `missing` beside the rows; a matrix's missing
      value becomes null with `missing` (null, or literals in the shape of
      the values). Every number is written with the very characters it had,
      every text as the program escapes it, and the layout is the
      program's (each step, log line and object on a line of its own).
  convert_recordings.py compare REVISION FILE...
      Reads each file's earlier form from git (`git show REVISION:FILE`)
      and compares the two value by value: every number by its characters,
      every missing cell by its literal, every other member exactly.
      Prints one line per difference and `N passed, M failed`.
  convert_recordings.py identity FILE...
      Writes each file back in the earlier form without converting it and
      requires the same bytes: a check of the writer itself.

Exit code 0 when every file converted or compared cleanly, 1 otherwise.
"""
import json
import re
import subprocess
import sys

MISSING = re.compile(r"\.[A-Z_]?")
NUMBER_COLUMNS = ("double", "int")


class Number(str):
    """A JSON number kept as the characters it was written with."""


def load(text):
    return json.loads(text, parse_float=Number, parse_int=Number)


def is_control(code):
    return code < 0x20 or 0x7F <= code <= 0x9F or 0x202A <= code <= 0x202E or 0x2066 <= code <= 0x2069


SHORT_ESCAPES = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\"}


def string_text(text):
    out = []
    for ch in text:
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif is_control(ord(ch)):
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def dumps(value, depth):
    """The program's layout: an array of objects at depth 3 or less puts
    each on a line of its own, indented by twice its depth."""
    if isinstance(value, Number):
        return str(value)
    if value is None:
        return "null"
    if value is True or value is False:
        return "true" if value else "false"
    if isinstance(value, str):
        return string_text(value)
    if isinstance(value, dict):
        return "{" + ", ".join(f"{string_text(k)}: {dumps(v, depth + 1)}" for k, v in value.items()) + "}"
    lines = depth <= 3 and value and all(isinstance(e, dict) for e in value)
    if not lines:
        return "[" + ", ".join(dumps(e, depth + 1) for e in value) + "]"
    indent = "\n" + " " * (2 * depth)
    return "[" + ",".join(indent + dumps(e, depth + 1) for e in value) + "]"


def document_text(doc):
    return dumps(doc, 0) + "\n"


def is_missing(cell):
    return isinstance(cell, str) and not isinstance(cell, Number) and MISSING.fullmatch(cell) is not None


def kind_of(cell):
    """The literal a missing cell keeps beside its row: None for "."."""
    return None if cell == "." else cell


def with_member_after(obj, after, key, value):
    out = {}
    for k, v in obj.items():
        out[k] = v
        if k == after:
            out[key] = value
    return out


def convert_table(obj):
    columns = obj["columns"]
    names = [c["name"] for c in columns]
    numeric = [c["type"] in NUMBER_COLUMNS for c in columns]
    rows, missing = [], []
    for row in obj["rows"]:
        if len(row) != len(names):
            raise ValueError(f"table {obj['name']}: a row of {len(row)} cells for {len(names)} columns")
        cells, kinds = {}, {}
        for name, number, cell in zip(names, numeric, row):
            if number and is_missing(cell):
                cells[name] = None
                if kind_of(cell) is not None:
                    kinds[name] = cell
            else:
                cells[name] = cell
        rows.append(cells)
        missing.append(kinds)
    obj = dict(obj, rows=rows)
    return with_member_after(obj, "rows", "missing", missing)


def convert_factoid(obj):
    rows, missing = [], []
    for row in obj["rows"]:
        if is_missing(row["value"]):
            missing.append({} if kind_of(row["value"]) is None else {"value": row["value"]})
            row = dict(row, value=None)
        else:
            missing.append({})
        rows.append(row)
    obj = dict(obj, rows=rows)
    return with_member_after(obj, "rows", "missing", missing)


def convert_matrix(obj):
    values = [[None if is_missing(v) else v for v in row] for row in obj["values"]]
    special = any(is_missing(v) and kind_of(v) is not None for row in obj["values"] for v in row)
    kinds = [[v if is_missing(v) and kind_of(v) is not None else None for v in row]
             for row in obj["values"]] if special else None
    obj = dict(obj, values=values)
    return with_member_after(obj, "values", "missing", kinds)


CONVERT = {"table": convert_table, "factoid": convert_factoid, "matrix": convert_matrix}


def convert(doc):
    for step in doc["steps"]:
        step["output"] = [CONVERT[o["kind"]](o) for o in step["output"]]
    return doc


def cell_back(row, kinds, key):
    """A converted cell as the earlier form wrote it."""
    value = row[key]
    if value is None:
        return kinds.get(key, ".")
    return value


def same(a, b):
    """Equal, a number only to a number of the same characters."""
    if isinstance(a, Number) or isinstance(b, Number):
        return isinstance(a, Number) and isinstance(b, Number) and str(a) == str(b)
    return type(a) is type(b) and a == b


def compare_object(old, new, where, out):
    kind = old.get("kind")
    changed = {"table": ("rows", "missing"), "factoid": ("rows", "missing"), "matrix": ("values", "missing")}[kind]
    expected_keys = list(old)
    expected_keys.insert(expected_keys.index(changed[0]) + 1, "missing")
    if list(new) != expected_keys:
        out.append(f"{where}: members {list(new)}, expected {expected_keys}")
        return 0
    for key in old:
        if key not in changed and old[key] != new[key]:
            out.append(f"{where}.{key}: {old[key]!r} became {new[key]!r}")
    compared = 0
    if kind == "matrix":
        kinds = new["missing"]
        if len(old["values"]) != len(new["values"]) or (kinds is not None and len(kinds) != len(old["values"])):
            out.append(f"{where}: {len(old['values'])} rows of values became {len(new['values'])}")
            return 0
        for r, (a, b) in enumerate(zip(old["values"], new["values"])):
            if len(a) != len(b) or (kinds is not None and len(kinds[r]) != len(a)):
                out.append(f"{where}.values[{r}]: {len(a)} values became {len(b)}")
                continue
            for c, (x, y) in enumerate(zip(a, b)):
                back = (kinds[r][c] if kinds is not None and kinds[r][c] is not None else ".") if y is None else y
                compared += 1
                if not same(x, back):
                    out.append(f"{where}.values[{r}][{c}]: {x!r} became {y!r}")
        return compared
    if len(old["rows"]) != len(new["rows"]) or len(new["missing"]) != len(old["rows"]):
        out.append(f"{where}: {len(old['rows'])} rows became {len(new['rows'])} with {len(new['missing'])} beside")
        return 0
    names = [c["name"] for c in old["columns"]] if kind == "table" else None
    for r, (a, b, kinds) in enumerate(zip(old["rows"], new["rows"], new["missing"])):
        if any(b.get(k, 0) is not None for k in kinds):
            out.append(f"{where}.missing[{r}]: {kinds} names a cell that is not null")
        if kind == "factoid":
            if list(a) != list(b):
                out.append(f"{where}.rows[{r}]: members {list(a)} became {list(b)}")
                continue
            for key in a:
                compared += 1
                back = cell_back(b, kinds, key) if key == "value" else b[key]
                if not same(a[key], back):
                    out.append(f"{where}.rows[{r}].{key}: {a[key]!r} became {b[key]!r}")
            continue
        if list(b) != names or len(a) != len(names):
            out.append(f"{where}.rows[{r}]: keys {list(b)}, expected the column names {names}")
            continue
        for name, x in zip(names, a):
            compared += 1
            if not same(x, cell_back(b, kinds, name)):
                out.append(f"{where}.rows[{r}].{name}: {x!r} became {b[name]!r}")
    return compared


def compare(old, new, out):
    """The differences between an earlier-form document and its conversion
    (appended to `out`); returns the number of cells compared."""
    if list(old) != list(new) or len(old["steps"]) != len(new["steps"]):
        out.append("the steps differ")
        return 0
    compared = 0
    for s, (a, b) in enumerate(zip(old["steps"], new["steps"])):
        if list(a) != list(b) or len(a["output"]) != len(b["output"]):
            out.append(f"steps[{s}]: members or objects differ")
            continue
        for key in a:
            if key != "output" and a[key] != b[key]:
                out.append(f"steps[{s}].{key} differs")
        for k, (x, y) in enumerate(zip(a["output"], b["output"])):
            compared += compare_object(x, y, f"steps[{s}].output[{k}] ({x.get('name')})", out)
    return compared


def main(argv):
    if len(argv) < 3 or argv[1] not in ("convert", "compare", "identity"):
        print(__doc__)
        return 2
    failed = passed = cells = 0
    if argv[1] == "compare":
        revision, files = argv[2], argv[3:]
    else:
        revision, files = None, argv[2:]
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if argv[1] == "identity":
            ok = document_text(load(text)) == text
            print("" if ok else f"FAILED {path}: written back, it is not the same bytes", end="" if ok else "\n")
        elif argv[1] == "convert":
            converted = document_text(convert(load(text)))
            with open(path, "w", encoding="utf-8") as f:
                f.write(converted)
            ok = True
        else:
            earlier = subprocess.run(["git", "show", f"{revision}:{path}"], capture_output=True, text=True,
                                     check=True).stdout
            differences = []
            cells += compare(load(earlier), load(text), differences)
            for line in differences[:20]:
                print(f"FAILED {path}: {line}")
            ok = not differences
        passed += ok
        failed += not ok
    if argv[1] == "compare":
        print(f"{cells} cells compared")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
