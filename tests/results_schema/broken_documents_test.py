#!/usr/bin/env python3
"""Broken results documents against the results check (the schema and
results_check.py): each must be refused with a message that begins with the
path of the member at fault, and the whole document must pass. What the
check says beside the schema and what the schema says are behaviours of
their own (step_results.behaviour).

  broken_documents_test.py SCHEMA [BEHAVIOUR...]
"""
import copy
import functools
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import results_check  # noqa: E402
from step_results import behaviour, failures, run_behaviours  # noqa: E402


def column(name, kind, label=None, ref=None):
    return {"name": name, "label": label or name, "labelRef": ref, "type": kind}


NAMES = ("Parameter", "Estimate", "StdErr", "DenDF", "tValue", "controlVar")


def row(*cells):
    return dict(zip(NAMES, cells))


TABLE = {
    "kind": "table", "path": "Quor.Talvorn.ParameterEstimates", "name": "ParameterEstimates",
    "label": "Estimated Regression Coefficients", "by": None, "domain": None,
    "groups": ["Dependent Variable y"], "titles": ["The TALVORN Procedure", "Dependent Variable: y"],
    "columns": [column("Parameter", "text"), column("Estimate", "double", ref="624/8060"),
                column("StdErr", "double", "Standard Error"), column("DenDF", "int", "Den DF"),
                column("tValue", "double", "t Value"), column("controlVar", "char")],
    "rows": [row("Intercept", 12.0, 0.0, 4, None, ""), row("sex M", 0.0, 0.0, 4, None, "1")],
    "missing": [{"tValue": ".I"}, {}],
    "note": "The denominator degrees of freedom for the t tests is 4.",
}
DOMAIN_TABLE = dict(copy.deepcopy(TABLE), domain={"sex": "F"}, groups=["sex=F"],
                    columns=copy.deepcopy(TABLE["columns"]) + [column("DomainVar", "text", "sex")],
                    rows=[dict(r, DomainVar="F") for r in TABLE["rows"]])
# A level whose value is a special missing value: null in the rows, its
# literal beside them and in the domain member.
MISSING_LEVEL_TABLE = dict(copy.deepcopy(TABLE), domain={"agegrp": ".A"}, groups=["agegrp=.A"],
                           columns=copy.deepcopy(TABLE["columns"]) + [column("DomainVar", "double", "agegrp")],
                           rows=[dict(r, DomainVar=None) for r in TABLE["rows"]],
                           missing=[dict(m, DomainVar=".A") for m in TABLE["missing"]])
FACTOID = {
    "kind": "factoid", "path": "Quor.Talvorn.FitStatistics", "name": "FitStatistics", "label": "Fit Statistics",
    "by": {"half": "A"}, "domain": None, "groups": ["Dependent Variable y"],
    "rows": [{"label": "R-Square", "labelRef": "624/7170", "value": 0.798205},
             {"label": "Method", "labelRef": None, "value": "Taylor Series"},
             {"label": "Root MSE", "labelRef": "624/7172", "value": None}],
    "missing": [{}, {}, {"value": "._"}],
}
MATRIX = {
    "kind": "matrix", "path": "Quor.Talvorn.CovB", "name": "CovB", "title": "Covariance of Estimates",
    "by": None, "domain": None, "groups": ["Dependent Variable y"], "rowLabels": ["Intercept", "x1"],
    "columnLabels": ["Intercept", "x1"], "values": [[0.95, None], [None, None]],
    "missing": [[None, None], [None, ".I"]],
}
DOCUMENT = {"steps": [{
    "procedure": "TALVORN", "returnCode": 0,
    "log": [{"level": "", "group": 0, "number": 0, "text": "1     proc talvorn data=survey;"},
            {"level": "NOTE", "group": 0, "number": 0, "text": "PROCEDURE TALVORN ended with return code 0."}],
    "output": [TABLE, FACTOID, MATRIX, DOMAIN_TABLE, MISSING_LEVEL_TABLE],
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
T, F, M, D, L = (["steps", 0, "output", k] for k in range(5))
WITHOUT_CONTROL = {k: v for k, v in TABLE["rows"][1].items() if k != "controlVar"}

# (what is broken, the change, the path the message begins with, a text it holds)
# What a schema cannot say, checked beside it.
BESIDE_THE_SCHEMA = [
    ("a row one cell short", at(T + ["rows", 1], WITHOUT_CONTROL), OUT + "0/rows/1",
     "no cell of the column 'controlVar' (5 cells for 6 columns)"),
    ("a row one cell long", at(T + ["rows", 0, "Extra"], 7), OUT + "0/rows/0", "a cell 'Extra' of no column"),
    ("a row whose cells are out of order", at(T + ["rows", 1], dict(reversed(list(TABLE["rows"][1].items())))),
     OUT + "0/rows/1", "out of the columns' order"),
    ("a row as a list of cells", at(T + ["rows", 0], ["Intercept", 12.0, 0.0, 4, None, ""]), OUT + "0/rows/0",
     "is not of type 'object'"),
    ("a text in a double column", at(T + ["rows", 0, "StdErr"], "0.97"), OUT + "0/rows/0/StdErr",
     "the text '0.97' stands in a column of type double"),
    ("a missing value written as its literal", at(T + ["rows", 1, "tValue"], "."), OUT + "0/rows/1/tValue",
     "the text '.' stands in a column of type double"),
    ("a missing value in a text column", at(T + ["rows", 0, "Parameter"], None), OUT + "0/rows/0/Parameter",
     "a missing value (null) stands in a column of type text"),
    ("a missing code that is none", at(T + ["missing", 0, "tValue"], ".Q9"), OUT + "0/missing/0/tValue",
     "does not match"),
    ("a lower-case missing code", at(T + ["missing", 0, "tValue"], ".i"), OUT + "0/missing/0/tValue",
     "does not match"),
    ("the plain missing value beside its row", at(T + ["missing", 1, "tValue"], "."), OUT + "0/missing/1/tValue",
     "does not match"),
    ("a missing code beside a number", at(T + ["missing", 0, "Estimate"], ".A"), OUT + "0/missing/0/Estimate",
     "for a cell that is not null"),
    ("a missing code of no column", at(T + ["missing", 1, "Slope"], ".A"), OUT + "0/missing/1/Slope",
     "for a cell that is not null"),
    ("missing codes short of a row", at(T + ["missing"], [{"tValue": ".I"}]), OUT + "0/missing",
     "1 entries for 2 rows"),
    ("a table without its missing codes", at(T + ["missing"], DROP), OUT + "0", "'missing' is a required property"),
    ("a fraction in an int column", at(T + ["rows", 0, "DenDF"], 4.5), OUT + "0/rows/0/DenDF",
     "4.5 is not a whole number, in a column of type int"),
    ("a number in a text column", at(T + ["rows", 0, "Parameter"], 3), OUT + "0/rows/0/Parameter",
     "the number 3 stands in a column of type text"),
    ("two characters in a char column", at(T + ["rows", 0, "controlVar"], "12"), OUT + "0/rows/0/controlVar",
     "more than one character"),
    ("two columns of one name", at(T + ["columns", 4, "name"], "Estimate"), OUT + "0/columns/4/name",
     "the column name 'Estimate' is that of column 1"),
    ("two columns of one name in another case", at(T + ["columns", 4, "name"], "estimate"),
     OUT + "0/columns/4/name", "that of column 1 ('Estimate')"),
    ("a factoid's missing code beside a value", at(F + ["missing", 0], {"value": ".A"}), OUT + "1/missing/0/value",
     "for a cell that is not null"),
    ("a factoid's missing code beside its label", at(F + ["missing", 2, "label"], ".A"), OUT + "1/missing/2/label",
     "for a cell that is not null"),
    ("a factoid short of a missing code", at(F + ["missing"], [{}, {}]), OUT + "1/missing", "2 entries for 3 rows"),
    ("a ragged matrix", at(M + ["values", 1], [None]), OUT + "2/values/1", "1 values for 2 column labels"),
    ("a matrix short of a row", at(M + ["values"], [[0.95, None]]), OUT + "2/values",
     "1 rows of values for 2 row labels"),
    ("a missing code in a matrix that is none", at(M + ["missing", 1, 1], ".Q9"), OUT + "2/missing/1/1",
     "does not match"),
    ("a matrix's missing code beside a number", at(M + ["missing", 0, 0], ".A"), OUT + "2/missing/0/0",
     "for a value that is not null"),
    ("a matrix's missing codes short of a row", at(M + ["missing"], [[None, None]]), OUT + "2/missing",
     "1 rows for 2 row labels"),
    ("a matrix's missing codes short of a value", at(M + ["missing", 1], [".I"]), OUT + "2/missing/1",
     "1 entries for 2 column labels"),
    ("a missing value in a matrix written as its literal", at(M + ["values", 1, 1], ".I"), OUT + "2/values/1/1",
     "is not of type 'number', 'null'"),
    ("a text in a matrix", at(M + ["values", 0, 0], "high"), OUT + "2/values/0/0", "is not of type"),
    ("a domain row without its level", at(D + ["rows", 1, "DomainVar"], "M"), OUT + "3/rows/1",
     "does not end with the domain level"),
    ("a missing level without its kind", at(L + ["missing", 1], {}), OUT + "4/rows/1",
     "does not end with the domain level"),
    ("a missing level of another kind", at(L + ["missing", 0, "DomainVar"], ".B"), OUT + "4/rows/0",
     "does not end with the domain level"),
    ("a log that does not end with the return code", at(["steps", 0, "returnCode"], 4), "steps/0/log",
     "does not end with the return code 4"),
]
# What the schema says: the message names the member, not the whole object.
BY_THE_SCHEMA = [
    ("a table without its note", at(T + ["note"], DROP), OUT + "0", "'note' is a required property"),
    ("a table with a member of its own", at(T + ["width"], 80), OUT + "0", "'width' was unexpected"),
    ("a column without its type", at(T + ["columns", 2, "type"], DROP), OUT + "0/columns/2",
     "'type' is a required property"),
    ("a column of an unknown type", at(T + ["columns", 2, "type"], "float"), OUT + "0/columns/2/type",
     "is not one of"),
    ("a cell that is an object", at(T + ["rows", 0, "Estimate"], {"value": 12.0}), OUT + "0/rows/0/Estimate",
     "is not of type 'number', 'string', 'null'"),
    ("a factoid row without its value", at(F + ["rows", 0, "value"], DROP), OUT + "1/rows/0",
     "'value' is a required property"),
    ("a factoid whose label is a number", at(F + ["label"], 7), OUT + "1/label", "is not of type 'string'"),
    ("a factoid without its missing codes", at(F + ["missing"], DROP), OUT + "1", "'missing' is a required property"),
    ("a matrix without its column labels", at(M + ["columnLabels"], DROP), OUT + "2",
     "'columnLabels' is a required property"),
    ("a matrix without its missing codes", at(M + ["missing"], DROP), OUT + "2", "'missing' is a required property"),
    ("an object of no known kind", at(T + ["kind"], "chart"), OUT + "0/kind", "is not one of"),
    ("a BY value that is a list", at(F + ["by"], {"half": ["A"]}), OUT + "1/by", "is not valid"),
    ("a BY value that is null", at(F + ["by"], {"half": None}), OUT + "1/by", "is not valid"),
    ("a label reference without its number", at(T + ["columns", 1, "labelRef"], "624"),
     OUT + "0/columns/1/labelRef", "is not valid"),
    ("a step without its log", at(["steps", 0, "log"], DROP), "steps/0", "'log' is a required property"),
    ("a log line of an unknown level", at(["steps", 0, "log", 1, "level"], "INFO"), "steps/0/log/1/level",
     "is not one of"),
]


@functools.cache
def validator():
    import jsonschema  # Debian's python3-jsonschema, installed by scripts/setup
    with open(sys.argv[1], encoding="utf-8") as f:
        return jsonschema.Draft202012Validator(json.load(f))


def refused(cases):
    """Each case's document refused by a message at its member alone."""
    for what, change, path, says in cases:
        doc = copy.deepcopy(DOCUMENT)
        change(doc)
        found = results_check.problems(doc, validator())
        if not any(line.startswith(path + ": ") and says in line for line in found):
            failures.append(f"{what}: expected a message at {path} holding {says!r}; got {found}")
        elif any(not line.startswith(path + ":") for line in found):
            failures.append(f"{what}: a message names another member than {path}: {found}")


@behaviour("whole_document")
def check_whole_document():
    whole = results_check.problems(copy.deepcopy(DOCUMENT), validator())
    if whole:
        failures.append(f"the whole document: {whole}")


@behaviour("beside_the_schema")
def check_beside_the_schema():
    refused(BESIDE_THE_SCHEMA)


@behaviour("by_the_schema")
def check_by_the_schema():
    refused(BY_THE_SCHEMA)


run_behaviours(1)
