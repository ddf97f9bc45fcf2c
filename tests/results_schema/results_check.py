"""Checks a results document (what `talvorn --json FILE` writes) against the
results schema, docs/results.schema.json, and against what the schema
cannot express:

- every row of a table has one member per column, named by the column's
  name, in the columns' order;
- each cell is of its column's type: a number or null in a double column,
  an integer or null in an int column, a text in a text column, a text of
  at most one character in a char column;
- `missing` has one entry per row (per row of values for a matrix, where it
  is not null), and names only cells that are null: a table's columns of
  type double or int, a factoid's value, a matrix's values;
- no two columns of a table have the same name (in any case: variable
  names are case-blind);
- a matrix has one row of values per row label and one value per column
  label;
- a step's log ends with the line of its return code;
- a table made inside a domain level ends with that level's values.

`problems(results, validator)` returns one line per fault, each beginning
with the path of the member at fault ("steps/0/output/3/rows/1/StdErr"):
the schema's own errors first, then the faults beyond it (which pass over a
member whose shape is not that of the schema: the schema reports it).
"""

NUMBER_TYPES = ("double", "int")


def _path(parts):
    return "/".join(str(p) for p in parts) or "(top)"


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _cell_fault(kind, value):
    """Why `value` cannot stand in a column of type `kind`, or None."""
    if value is None:
        return None if kind in NUMBER_TYPES else f"a missing value (null) stands in a column of type {kind}"
    if isinstance(value, str):
        if kind in NUMBER_TYPES:
            return f"the text {value!r} stands in a column of type {kind}"
        if kind == "char" and len(value) > 1:
            return f"the text {value!r} has more than one character in a column of type char"
        return None
    if kind == "text" or kind == "char":
        return f"the number {value!r} stands in a column of type {kind}"
    if kind == "int" and not isinstance(value, int):
        return f"{value!r} is not a whole number, in a column of type int"
    return None


def _missing_problems(where, rows, missing, null_members):
    """The faults of `missing` beside `rows`: one entry per row, naming only
    members that `null_members(r)` gives for row r (None for a row whose
    shape is not the schema's, which the schema reports)."""
    if not isinstance(missing, list) or not isinstance(rows, list):
        return []
    if len(missing) != len(rows):
        return [f"{_path(where + ['missing'])}: {len(missing)} entries for {len(rows)} rows"]
    problems = []
    for r, kinds in enumerate(missing):
        allowed = null_members(r)
        if not isinstance(kinds, dict) or allowed is None:
            continue
        for key in kinds:
            if key not in allowed:
                problems.append(f"{_path(where + ['missing', r, key])}: the kind of a missing value for a cell "
                                f"that is not null")
    return problems


def level_cell(row, kinds, name):
    """A row's cell as a BY or domain value is written: a missing value as
    its literal ("." when `missing` names no other)."""
    value = row.get(name)
    if value is None:
        return kinds.get(name, ".") if isinstance(kinds, dict) else "."
    return value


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
    if problems:
        # Rows cannot be keyed by names that repeat: the names are the fault.
        return problems
    order = [column.get("name") if isinstance(column, dict) else None for column in columns]
    kinds = {name: column.get("type") for name, column in zip(order, columns) if isinstance(column, dict)}
    for r, row in enumerate(rows):
        if not isinstance(row, dict):
            continue
        if list(row) != order:
            absent = [n for n in order if n not in row]
            extra = [n for n in row if n not in kinds]
            what = (f"no cell of the column {absent[0]!r}" if absent else
                    f"a cell {extra[0]!r} of no column" if extra else "its cells out of the columns' order")
            problems.append(f"{_path(where + ['rows', r])}: {what} ({len(row)} cells for {len(order)} columns)")
        for name, value in row.items():
            if name not in kinds or not (_is_number(value) or isinstance(value, str) or value is None):
                continue
            fault = _cell_fault(kinds[name], value)
            if fault:
                problems.append(f"{_path(where + ['rows', r, name])}: {fault}")
    missing = table.get("missing")
    problems += _missing_problems(
        where, rows, missing, lambda r: {n for n, v in rows[r].items() if v is None and kinds.get(n) in NUMBER_TYPES}
        if isinstance(rows[r], dict) else None)
    domain = table.get("domain")
    if isinstance(domain, dict) and domain:
        # The domain columns are the last ones, one per variable of the term,
        # in its order, each row holding the level.
        level = list(domain.values())
        last = order[len(order) - len(level):] if len(level) <= len(order) else None
        for r, row in enumerate(rows):
            if not isinstance(row, dict):
                continue
            beside = missing[r] if isinstance(missing, list) and r < len(missing) else {}
            if last is None or [level_cell(row, beside, name) for name in last] != level:
                problems.append(f"{_path(where + ['rows', r])}: the row does not end with the domain level {domain}")
    return problems


def _factoid_problems(where, factoid):
    rows = factoid.get("rows")
    if not isinstance(rows, list):
        return []
    return _missing_problems(where, rows, factoid.get("missing"),
                             lambda r: None if not isinstance(rows[r], dict) else
                             {"value"} if rows[r].get("value", 0) is None else set())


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
    missing = matrix.get("missing")
    if not isinstance(missing, list):
        return problems
    # Its shape is held to the labels, as the values' is.
    if len(missing) != len(row_labels):
        return problems + [f"{_path(where + ['missing'])}: {len(missing)} rows for {len(row_labels)} row labels"]
    for r, kinds in enumerate(missing):
        if not isinstance(kinds, list):
            continue
        if len(kinds) != len(column_labels):
            problems.append(f"{_path(where + ['missing', r])}: {len(kinds)} entries for {len(column_labels)} column labels")
            continue
        row = values[r] if r < len(values) and isinstance(values[r], list) else []
        for c, (kind, value) in enumerate(zip(kinds, row)):
            if kind is not None and _is_number(value):
                problems.append(f"{_path(where + ['missing', r, c])}: the kind of a missing value for a value "
                                f"that is not null")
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
            elif o.get("kind") == "factoid":
                problems.extend(_factoid_problems(where, o))
            elif o.get("kind") == "matrix":
                problems.extend(_matrix_problems(where, o))
    return problems


def problems(results, validator, limit=20):
    """Every fault of `results`: the schema's errors (by `validator`, a
    jsonschema validator of docs/results.schema.json; at most `limit` of
    them), then the faults beyond the schema."""
    errors = sorted(validator.iter_errors(results), key=lambda e: [str(p) for p in e.absolute_path])
    return [f"{_path(e.absolute_path)}: {e.message[:300]}" for e in errors[:limit]] + consistency(results)
