#!/usr/bin/env python3
"""The rules of the differential tests' comparison (compare_replicates.py,
which compare_taylor.py shares) on hand-made results: what the current
recording and the first one let through, the domain member the first one
lacks, and the recorded p-values against their own rows' statistics. Each
is a behaviour of its own (step_results.behaviour).

  compare_rules_test.py [BEHAVIOUR...]"""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import compare_replicates as rules  # noqa: E402
from step_results import behaviour, check, run_behaviours  # noqa: E402

COLUMNS = ("Parameter", "Estimate", "StdErr", "DenDF", "tValue", "Probt")
F_COLUMNS = ("Effect", "NumDF", "DenDF", "FValue", "ProbF")
# P(|T| > t) with 2 df is 1 - t / sqrt(2 + t^2); P(F > f) with 2 and d2 df
# is (d2 / (d2 + 2 f))^(d2/2): 3.5e-4 at f = 103.7 and 4e-10 at f = 1e5,
# with d2 = 4.
P2 = 1 - 2.5 / math.sqrt(2 + 2.5 ** 2)
F_P = (4 / (4 + 2 * 103.7)) ** 2
F_TINY = (4 / (4 + 2 * 1e5)) ** 2


def results(domain=True, estimates=None):
    """A results JSON of a ParameterEstimates, an Effects and a Contrasts
    table; `domain` False: recorded before the domain member."""
    def table(name, columns, rows):
        # Rows given as lists, a missing value as its literal; written as
        # the results JSON holds them: null, and the kind beside the row.
        cells = [{c: None if isinstance(v, str) and v.startswith(".") else v for c, v in zip(columns, row)}
                 for row in rows]
        kinds = [{c: v for c, v in zip(columns, row) if isinstance(v, str) and v.startswith(".") and v != "."}
                 for row in rows]
        obj = {"kind": "table", "name": name, "columns": [{"name": c} for c in columns], "rows": cells,
               "missing": kinds}
        if domain:
            obj["domain"] = None
        return obj

    estimates = estimates or [["x", 1.5, 0.6, 2.0, 2.5, P2], ["big", 30.0, 12.0, 2.0, 2.5, P2]]
    return {"steps": [{"returnCode": 0, "output": [
        table("ParameterEstimates", COLUMNS, estimates),
        table("Effects", F_COLUMNS, [["s", 2.0, 4.0, 103.7, F_P]]),
        table("Contrasts", F_COLUMNS, [["far", 2.0, 4.0, 1e5, F_TINY]])]}]}


def moved(document, table, row, column, factor):
    """A copy of `document` with one cell multiplied by `factor`."""
    copy = json.loads(json.dumps(document))
    copy["steps"][0]["output"][table]["rows"][row][column] *= factor
    return copy


def errors(recorded, produced, which):
    return rules.compare_outputs({"out.json": json.dumps(recorded).encode()},
                                 {"out.json": json.dumps(produced).encode()}, which)


@behaviour("moves_against_each_recording")
def check_moves_against_each_recording():
    base = results()
    # (what moved, table, row, column, factor, passes the current rules, passes the first recording's)
    cases = [
        ("an estimate by 5e-13", 0, 0, "Estimate", 1 + 5e-13, True, True),
        # Beside the estimate of 30: to the column's largest magnitude.
        ("an estimate by 1e-10", 0, 0, "Estimate", 1 + 1e-10, False, True),
        ("an estimate by 1e-8", 0, 0, "Estimate", 1 + 1e-8, False, False),
        ("a standard error by 5e-13", 0, 1, "StdErr", 1 + 5e-13, True, True),
        ("a standard error by 1.5e-10", 0, 1, "StdErr", 1 + 1.5e-10, False, True),
        ("a standard error by 1e-8", 0, 1, "StdErr", 1 + 1e-8, False, False),
        # Beside the standard error of 12: held to itself in the first
        # recording, to the column's largest in the current one.
        ("a small standard error by 1e-11", 0, 0, "StdErr", 1 + 1e-11, True, True),
        ("a small standard error by 3e-10", 0, 0, "StdErr", 1 + 3e-10, False, False),
        ("a small standard error by 1e-8", 0, 0, "StdErr", 1 + 1e-8, False, False),
        ("a t value by 1e-9", 0, 0, "tValue", 1 + 1e-9, False, False),
        ("a p-value by 1e-11", 0, 0, "Probt", 1 + 1e-11, True, True),
        ("a p-value by 1e-6", 0, 0, "Probt", 1 + 1e-6, False, False),
        # F values: the nearly collinear fit's moved by 7.5e-9.
        ("an F value by 7.5e-9", 1, 0, "FValue", 1 + 7.5e-9, False, True),
        ("an F value by 1e-8", 1, 0, "FValue", 1 + 1e-8, False, False),
        ("an F test's p-value by 1e-6", 1, 0, "ProbF", 1 + 1e-6, False, False),
        # A tiny p-value moves with its statistic, about 2 |ln p| times as
        # much; held to itself, not to the larger p-values of its column.
        ("a p-value of 4e-10 by 5e-11", 2, 0, "ProbF", 1 + 5e-11, True, True),
        ("a p-value of 4e-10 by 1e-7", 2, 0, "ProbF", 1 + 1e-7, False, True),
        ("a p-value of 4e-10 by 1e-6", 2, 0, "ProbF", 1 + 1e-6, False, False),
    ]
    for name, table, row, column, factor, current, first in cases:
        produced = moved(base, table, row, column, factor)
        found = errors(base, produced, rules.CURRENT)
        check(name, "the current rules", (found == []) == current, found or "passed")
        found = errors(results(domain=False), produced, rules.EARLIER)
        check(name, "the first recording's rules", (found == []) == first, found or "passed")


@behaviour("domain_member")
def check_domain_member():
    # Only the first recording, made before the objects carried it, may lack it.
    found = errors(results(domain=False), results(), rules.EARLIER)
    check("recorded without it", "the first recording's rules pass it", found == [], found)
    check("recorded without it", "the current rules refuse it",
          errors(results(domain=False), results(), rules.CURRENT) != [], "passed")
    check("produced without it", "the first recording's rules refuse it",
          errors(results(), results(domain=False), rules.EARLIER) != [], "passed")


def inconsistent(document):
    return rules.inconsistent_p_values(json.dumps(document).encode(), "out.json")


@behaviour("recorded_p_values_against_their_statistics")
def check_recorded_p_values_against_their_statistics():
    # (what was recorded, the results, inconsistent rows)
    cases = [
        ("as the statistics give", results(), 0),
        ("a p-value 1e-10 off", moved(results(), 0, 0, "Probt", 1 + 1e-10), 0),
        ("a p-value 1e-6 off", moved(results(), 0, 0, "Probt", 1 + 1e-6), 1),
        ("a t value 1e-6 off", moved(results(), 0, 0, "tValue", 1 + 1e-6), 1),
        ("an F test's p-value 1e-6 off", moved(results(), 1, 0, "ProbF", 1 + 1e-6), 1),
        ("a tiny p-value 1e-6 off", moved(results(), 2, 0, "ProbF", 1 + 1e-6), 1),
        ("a p-value of 1e-15 against 0", results(estimates=[["x", 1.0, 0.0, 2.0, ".I", 1e-15]]), 1),
        ("an infinite t with p 0", results(estimates=[["x", 1.0, 0.0, 2.0, ".I", 0.0]]), 0),
        ("a missing t with a p-value", results(estimates=[["x", 1.0, 0.0, 2.0, ".", 0.5]]), 1),
        ("a missing t and p", results(estimates=[["x", 1.0, 0.0, 2.0, ".", "."]]), 0),
        ("no df and a p-value", results(estimates=[["x", 1.0, 0.4, 0.0, 2.5, P2]]), 1),
    ]
    for name, document, count in cases:
        found = inconsistent(document)
        check(name, f"{count} inconsistent row(s)", len(found) == count, found)


run_behaviours(0)
