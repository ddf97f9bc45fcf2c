"""The cells of the results JSON's objects as the tests compare them: a
missing cell, null in the file with its kind beside the rows in `missing`,
comes back as its literal ("." unless `missing` names another, such as
"._" or ".I"), so that a test tells the kinds apart and a missing value
never reads as an absent row or column."""


def literal(value, kinds, key):
    """A row's member `key` (value `value`): a missing value (null) as its
    literal, "." unless `kinds` (the row's entry of `missing`) names
    another."""
    if value is not None:
        return value
    return kinds.get(key, ".") if isinstance(kinds, dict) else "."


def table_rows(obj):
    """The rows of a table as {column name: cell} in column order."""
    rows = obj.get("rows") or []
    missing = obj.get("missing") or [{}] * len(rows)
    return [{name: literal(value, kinds, name) for name, value in row.items()} for row, kinds in zip(rows, missing)]


def factoid_rows(obj):
    """The rows of a factoid, each {"label", "labelRef", "value"}."""
    rows = obj.get("rows") or []
    missing = obj.get("missing") or [{}] * len(rows)
    return [dict(row, value=literal(row.get("value"), kinds, "value")) for row, kinds in zip(rows, missing)]


def matrix_values(obj):
    """The values of a matrix as rows of cells."""
    kinds = obj.get("missing")
    return [[(kinds[r][c] if kinds is not None and kinds[r][c] is not None else ".") if v is None else v
             for c, v in enumerate(row)] for r, row in enumerate(obj.get("values") or [])]
