#!/usr/bin/env python3
"""Broken results documents against the results check (the schema and
results_check.py): each must be refused with a message that begins with the
path of the member at fault, and the whole document must pass.

  broken_documents_test.py SCHEMA
"""
import copy
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results_check  # noqa: E402


def column(name, kind, label=None, ref=None):
    return {"name": name, "label": label or name, "labelRef": ref, "type": kind}


TABLE = {
    "kind": "table", "path": "Quor.Talvorn.ParameterEstimates", "name": "ParameterEstimates",
    "label": "Estimated Regression Coefficients", "by": None, "domain": None,
    "groups": ["Dependent Variable y"], "titles": ["The TALVORN Procedure", "Dependent Variable: y"],
    "columns": [column("Parameter", "text"), column("Estimate", "double", ref="624/8060"),
                column("StdErr", "double", "Standard Error"), column("DenDF", "int", "Den DF"),
                column("tValue", "double", "t Value"), column("controlVar", "char")],
    "rows": [["Intercept", 12.0, 0.97, 4, 12.34, ""], ["sex M", 0.0, 0.0, 4, ".", "1"]],
    "note": "The denominator degrees of freedom for the t tests is 4.",
}
DOMAIN_TABLE = dict(copy.deepcopy(TABLE), domain={"sex": "F"}, groups=["sex=F"],
                    columns=copy.deepcopy(TABLE["columns"]) + [column("DomainVar", "text", "sex")],
                    rows=[row + ["F"] for row in TABLE["rows"]])
FACTOID = {
    "kind": "factoid", "path": "Quor.Talvorn.FitStatistics", "name": "FitStatistics", "label": "Fit Statistics",
    "by": {"half": "A"}, "domain": None, "groups": ["Dependent Variable y"],
    "rows": [{"label": "R-Square", "labelRef": "624/7170", "value": 0.798205},
             {"label": "Method", "labelRef": None, "value": "Taylor Series"}],
}
MATRIX = {
    "kind": "matrix", "path": "Quor.Talvorn.CovB", "name": "CovB", "title": "Covariance of Estimates",
    "by": None, "domain": None, "groups": ["Dependent Variable y"], "rowLabels": ["Intercept", "x1"],
    "columnLabels": ["Intercept", "x1"], "values": [[0.95, -0.1], [-0.1, ".I"]],
}
DOCUMENT = {"steps": [{
    "procedure": "TALVORN", "returnCode": 0,
    "log": [{"level": "", "group": 0, "number": 0, "text": "1     proc talvorn data=survey;"},
            {"level": "NOTE", "group": 0, "number": 0, "text": "PROCEDURE TALVORN ended with return code 0."}],
    "output": [TABLE, FACTOID, MATRIX, DOMAIN_TABLE],
}]}
OUT = "steps/0/output/"


def at(path, value):
    """A change that sets the member at `path` (keys and indexes) to value;
    a value of `DROP` removes it."""
    def change(doc):
        node = doc
        for key in path[:-1]:
            node = node[key]
        if value is DROP:
            del node[path[-1]]
        else:
            node[path[-1]] = value
    return change


DROP = object()
T, F, M, D = (["steps", 0, "output", k] for k in range(4))

# (what is broken, the change, the path the message begins with, a text it holds)
CASES = [
    # What a schema cannot say, checked beside it.
    ("a row one cell short", at(T + ["rows", 1], ["sex M", 0.0, 0.0, 4, "."]), OUT + "0/rows/1",
     "5 cells for 6 columns"),
    ("a row one cell long", at(T + ["rows", 0], ["Intercept", 12.0, 0.97, 4, 12.34, "", 7]), OUT + "0/rows/0",
     "7 cells for 6 columns"),
    ("a text in a double column", at(T + ["rows", 0, 2], "0.97"), OUT + "0/rows/0/2",
     "the text '0.97' stands in a column of type double (column StdErr)"),
    ("a missing code that is none", at(T + ["rows", 1, 4], ".Q9"), OUT + "0/rows/1/4",
     "'.Q9' is not a missing value"),
    ("a lower-case missing code", at(T + ["rows", 1, 4], ".a"), OUT + "0/rows/1/4", "is not a missing value"),
    ("a fraction in an int column", at(T + ["rows", 0, 3], 4.5), OUT + "0/rows/0/3",
     "4.5 is not a whole number, in a column of type int"),
    ("a number in a text column", at(T + ["rows", 0, 0], 3), OUT + "0/rows/0/0",
     "the number 3 stands in a column of type text"),
    ("two characters in a char column", at(T + ["rows", 0, 5], "12"), OUT + "0/rows/0/5", "more than one character"),
    ("two columns of one name", at(T + ["columns", 4, "name"], "Estimate"), OUT + "0/columns/4/name",
     "the column name 'Estimate' is that of column 1"),
    ("two columns of one name in another case", at(T + ["columns", 4, "name"], "estimate"),
     OUT + "0/columns/4/name", "that of column 1 ('Estimate')"),
    ("a ragged matrix", at(M + ["values", 1], [-0.1]), OUT + "2/values/1", "1 values for 2 column labels"),
    ("a matrix short of a row", at(M + ["values"], [[0.95, -0.1]]), OUT + "2/values",
     "1 rows of values for 2 row labels"),
    ("a missing code in a matrix that is none", at(M + ["values", 1, 1], ".Q9"), OUT + "2/values/1/1",
     "is not valid"),
    ("a text in a matrix", at(M + ["values", 0, 0], "high"), OUT + "2/values/0/0", "is not valid"),
    ("a domain row without its level", at(D + ["rows", 1, 6], "M"), OUT + "3/rows/1",
     "does not end with the domain level"),
    ("a log that does not end with the return code", at(["steps", 0, "returnCode"], 4), "steps/0/log",
     "does not end with the return code 4"),
    # What the schema says: the message names the member, not the whole object.
    ("a table without its note", at(T + ["note"], DROP), OUT + "0", "'note' is a required property"),
    ("a table with a member of its own", at(T + ["width"], 80), OUT + "0", "'width' was unexpected"),
    ("a column without its type", at(T + ["columns", 2, "type"], DROP), OUT + "0/columns/2",
     "'type' is a required property"),
    ("a column of an unknown type", at(T + ["columns", 2, "type"], "float"), OUT + "0/columns/2/type",
     "is not one of"),
    ("a cell that is an object", at(T + ["rows", 0, 1], {"value": 12.0}), OUT + "0/rows/0/1",
     "is not of type 'number', 'string'"),
    ("a factoid row without its value", at(F + ["rows", 0, "value"], DROP), OUT + "1/rows/0",
     "'value' is a required property"),
    ("a factoid whose label is a number", at(F + ["label"], 7), OUT + "1/label", "is not of type 'string'"),
    ("a matrix without its column labels", at(M + ["columnLabels"], DROP), OUT + "2",
     "'columnLabels' is a required property"),
    ("an object of no known kind", at(T + ["kind"], "chart"), OUT + "0/kind", "is not one of"),
    ("a BY value that is a list", at(F + ["by"], {"half": ["A"]}), OUT + "1/by", "is not valid"),
    ("a label reference without its number", at(T + ["columns", 1, "labelRef"], "624"),
     OUT + "0/columns/1/labelRef", "is not valid"),
    ("a step without its log", at(["steps", 0, "log"], DROP), "steps/0", "'log' is a required property"),
    ("a log line of an unknown level", at(["steps", 0, "log", 1, "level"], "INFO"), "steps/0/log/1/level",
     "is not one of"),
]


def main(argv):
    import jsonschema  # Debian's python3-jsonschema, installed by scripts/setup
    with open(argv[1], encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    failures = []
    whole = results_check.problems(copy.deepcopy(DOCUMENT), validator)
    if whole:
        failures.append(f"the whole document: {whole}")
    for what, change, path, says in CASES:
        doc = copy.deepcopy(DOCUMENT)
        change(doc)
        found = results_check.problems(doc, validator)
        if not any(line.startswith(path + ": ") and says in line for line in found):
            failures.append(f"{what}: expected a message at {path} holding {says!r}; got {found}")
        elif any(not line.startswith(path + ":") for line in found):
            failures.append(f"{what}: a message names another member than {path}: {found}")
    for line in failures:
        print("FAILED:", line)
    print(f"{len(CASES) + 1 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
