#!/usr/bin/env python3
"""Whole steps with one EFFECT statement each, for the rules that decide
what an effect is made of:
- only observations the fit uses shape the effect: the moment sums of a
  standardized polynomial and the values behind percentile knots leave out
  an observation whose response is missing (the range of a variable stays
  the range over every observation).

The data: x = 1..8 with a response, x = 100 and 200 without one; weights 1
for x = 1..4 and 3 for x = 5..8. The expected values are worked out by
hand: x = 1..8 has mean 4.5 and variance 42/7 = 6; weighted, mean
(10 + 3 x 26)/16 = 5.5 and variance (41 + 3 x 9)/7 = 68/7; its median
(the one percentile knot) is (4 + 5)/2."""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import NO_STEP, cell, check, finish, messages, run_step, table  # noqa: E402

talvorn = sys.argv[1]

X = [1, 2, 3, 4, 5, 6, 7, 8, 100, 200]
DATA = "id,wave,x,y,w,ell\n" + "".join(
    f"{1 + i // 2},{1 + i % 2},{x},{'' if i >= 8 else 3 + 0.5 * x + i % 3},{1 if i < 4 or i >= 8 else 3},"
    f"{5 * (i + 1) + (5 if i == 9 else 0)}\n" for i, x in enumerate(X))

# name, statements, return code, messages logged, messages not logged,
# parameters of the model (None: not checked), cells (table, row key, column, value)
CASES = [
    ("moments over the observations the fit uses",
     "effect p = poly(x / standardize(method=moments) details);\n   model y = p;",
     0, [], [], None,
     [("PolynomialScaling", "x", "nObs", 8), ("PolynomialScaling", "x", "SumFreqs", 8),
      ("PolynomialScaling", "x", "Center", 4.5), ("PolynomialScaling", "x", "Scale", math.sqrt(6)),
      ("PolynomialScaling", "x", "Minimum", 1), ("PolynomialScaling", "x", "Maximum", 200)]),
    ("weighted moments over the observations the fit uses",
     "weight w;\n   effect p = poly(x / standardize(method=wmoments) details);\n   model y = p;",
     0, [], [], None,
     [("PolynomialScaling", "x", "nObs", 8), ("PolynomialScaling", "x", "SumWeights", 16),
      ("PolynomialScaling", "x", "Center", 5.5), ("PolynomialScaling", "x", "Scale", math.sqrt(68 / 7))]),
    ("percentile knots over the observations the fit uses",
     "effect s = spline(x / basis=tpf knotmethod=percentiles(1) details);\n   model y = s;",
     0, [], [], None, [("SplineKnots", "1", "Variable", 4.5)]),
]


def parameters(step):
    estimates = table(step, "ParameterEstimates")
    return [str(row[0]).strip() for row in estimates["rows"] if str(row[0]).strip() != "Intercept"] if estimates else []


for name, statements, code, logged, absent, names, cells in CASES:
    r, doc, _ = run_step(talvorn, f"proc talvorn data=d;\n   {statements}\nrun;\n", {"d.csv": DATA})
    step = doc["steps"][0] if doc["steps"] else NO_STEP
    check(name, "return code", step["returnCode"] == code, (step["returnCode"], r.stderr[-500:]))
    got = messages(step)
    for message in logged:
        check(name, f"message {message}", message in got, sorted(got))
    for message in absent:
        check(name, f"no message {message}", message not in got, sorted(got))
    if names is not None:
        check(name, "parameters", parameters(step) == names, parameters(step))
    for name_of_table, key, column, want in cells:
        got_cell = cell(table(step, name_of_table), key, column)
        check(name, f"{name_of_table} {key} {column}",
              isinstance(got_cell, (int, float)) and abs(got_cell - want) <= 1e-12 * (1 + abs(want)), got_cell)

finish()
