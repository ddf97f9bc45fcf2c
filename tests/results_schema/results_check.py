"""Checks a results document (what `talvorn --json FILE` writes) against the
results schema, docs/results.schema.json, and against what the schema
cannot express:

- every row of a table has one cell per column;
- each cell is of its column's type: a number or a missing value in a
  double column, an integer or a missing value in an int column, a text in
  a text column, a text of at most one character in a char column;
- a missing value is one of the documented codes: ".", ".A" to ".Z", "._";
- no two columns of a table have the same name (in any case: variable
  names are case-blind);
- a matrix has one row of values per row label and one value per column
  label;
- a step's log ends with the line of its return code;
- a table made inside a domain level ends with that level's values.

`problems(results, validator)` returns one line per fault, each beginning
with the path of the member at fault ("steps/0/output/3/rows/1/2"): the
schema's own errors first, then the faults beyond it (which pass over a
member whose shape is not that of the schema: the schema reports it).
"""
import re

MISSING = re.compile(r"\.[A-Z_]?")


def _path(parts):
    return "/".join(str(p) for p in parts) or "(top)"


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _cell_fault(kind, value):
    """Why `value` cannot stand in a column of type `kind`, or None."""
    if isinstance(value, str):
        if kind in ("double", "int"):
            if MISSING.fullmatch(value):
                return None
            if value.startswith("."):
                return f"{value!r} is not a missing value ('.', '.A' to '.Z', '._')"
            return f"the text {value!r} stands in a column of type {kind}"
        if kind == "char" and len(value) > 1:
            return f"the text {value!r} has more than one character in a column of type char"
        return None
    if kind == "text" or kind == "char":
        return f"the number {value!r} stands in a column of type {kind}"
    if kind == "int" and not isinstance(value, int):
        return f"{value!r} is not a whole number, in a column of type int"
    return None


def _table_problems(where, table):
    problems = []
    columns = table.get("columns")
    rows = table.get("rows")
    if not isinstance(columns, list) or not isinstance(rows, list):
        return problems
    names = {}
    for c, column in enumerate(columns):
        name = column.get("name") if isinstance(column, dict) else None
        if not isinstance(name, str):
            continue
        first = names.setdefault(name.upper(), c)
        if first != c:
            problems.append(f"{_path(where + ['columns', c, 'name'])}: the column name {name!r} is that of column {first}"
                            f" ({columns[first]['name']!r}) too")
    kinds = [column.get("type") if isinstance(column, dict) else None for column in columns]
    for r, row in enumerate(rows):
        if not isinstance(row, list):
            continue
        if len(row) != len(columns):
            problems.append(f"{_path(where + ['rows', r])}: {len(row)} cells for {len(columns)} columns")
        for c, value in enumerate(row[:len(columns)]):
            if not (_is_number(value) or isinstance(value, str)):
                continue
            fault = _cell_fault(kinds[c], value)
            if fault:
                name = columns[c].get("name") if isinstance(columns[c], dict) else c
                problems.append(f"{_path(where + ['rows', r, c])}: {fault} (column {name})")
    domain = table.get("domain")
    if isinstance(domain, dict) and domain:
        # The domain columns are the last ones, one per variable of the term,
        # in its order, each row holding the level.
        level = list(domain.values())
        width = len(columns)
        for r, row in enumerate(rows):
            if isinstance(row, list) and (len(level) > width or row[width - len(level):width] != level):
                problems.append(f"{_path(where + ['rows', r])}: the row does not end with the domain level {domain}")
    return problems


def _matrix_problems(where, matrix):
    problems = []
    values, row_labels, column_labels = matrix.get("values"), matrix.get("rowLabels"), matrix.get("columnLabels")
    if not all(isinstance(x, list) for x in (values, row_labels, column_labels)):
        return problems
    if len(values) != len(row_labels):
        problems.append(f"{_path(where + ['values'])}: {len(values)} rows of values for {len(row_labels)} row labels")
    for r, row in enumerate(values):
        if isinstance(row, list) and len(row) != len(column_labels):
            problems.append(f"{_path(where + ['values', r])}: {len(row)} values for {len(column_labels)} column labels")
    return problems


def consistency(results):
    """The faults beyond the schema, each with the path of its member."""
    problems = []
    steps = results.get("steps") if isinstance(results, dict) else None
    if not isinstance(steps, list):
        return problems
    for s, step in enumerate(steps):
        if not isinstance(step, dict):
            continue
        log, code = step.get("log"), step.get("returnCode")
        if isinstance(log, list) and isinstance(code, int):
            last = log[-1].get("text", "") if log and isinstance(log[-1], dict) else ""
            if not isinstance(last, str) or not last.endswith(f"ended with return code {code}."):
                problems.append(f"{_path(['steps', s, 'log'])}: the log does not end with the return code {code}")
        output = step.get("output")
        if not isinstance(output, list):
            continue
        for k, o in enumerate(output):
            if not isinstance(o, dict):
                continue
            where = ["steps", s, "output", k]
            if o.get("kind") == "table":
                problems.extend(_table_problems(where, o))
            elif o.get("kind") == "matrix":
                problems.extend(_matrix_problems(where, o))
    return problems


def problems(results, validator, limit=20):
    """Every fault of `results`: the schema's errors (by `validator`, a
    jsonschema validator of docs/results.schema.json; at most `limit` of
    them), then the faults beyond the schema."""
    errors = sorted(validator.iter_errors(results), key=lambda e: [str(p) for p in e.absolute_path])
    return [f"{_path(e.absolute_path)}: {e.message[:300]}" for e in errors[:limit]] + consistency(results)
