#!/usr/bin/env python3
"""Whole steps with one EFFECT statement each, for the rules that decide
what an effect is made of:
- only observations the fit uses shape the effect: the range behind EQUAL
  and RANGEFRACTIONS knots, the boundary knots of every knot method, the
  check of listed knots against the data, RANGE standardization, the
  moment sums of a standardized polynomial, the values behind percentile
  knots and the Minimum and Maximum of the detail tables leave out an
  observation whose response is missing;
- a SPLIT spline whose knot list loses entries (repeats beyond degree + 1,
  missing values) has one record per column of the cleaned list;
- a lagged variable may be its own PERIOD or WITHIN variable;
- a natural cubic spline without powers keeps its K - 2 knot columns.

The data: x = 1..8 with a response, x = 100 and 200 without one; weights 1
for x = 1..4 and 3 for x = 5..8; ell from 5 to 55 (5 to 40 with a
response); 5 subjects (id) over 2 waves. The expected values are worked
out by hand: x = 1..8 has mean 4.5 and variance 42/7 = 6; weighted, mean
(10 + 3 x 26)/16 = 5.5 and variance (41 + 3 x 9)/7 = 68/7; its median
(the one percentile knot) is (4 + 5)/2. The knots from the range are
computed below from x = 1..8 alone: a B-spline's boundary knots lie just
outside it (within 1e-12 of its ends), EQUAL(3) of degree 3 continues the
knot spacing beyond them."""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import (NO_STEP, behaviour, cell, check, messages, run_behaviours, run_step,  # noqa: E402
                          table)

talvorn = sys.argv[1]

X = [1, 2, 3, 4, 5, 6, 7, 8, 100, 200]
USED = X[:8]  # the observations with a response
LO, HI = min(USED), max(USED)
STEP = (HI - LO) / 4  # EQUAL(3)
DATA = "id,wave,x,y,w,ell\n" + "".join(
    f"{1 + i // 2},{1 + i % 2},{x},{'' if i >= 8 else 3 + 0.5 * x + i % 3},{1 if i < 4 or i >= 8 else 3},"
    f"{5 * (i + 1) + (5 if i == 9 else 0)}\n" for i, x in enumerate(X))

# Each table's rows: name, statements, return code, messages logged,
# messages not logged, parameters of the model (None: not checked), cells
# (table, row key, column, value).
USED_OBSERVATIONS = [
    ("moments over the observations the fit uses",
     "effect p = poly(x / standardize(method=moments) details);\n   model y = p;",
     0, [], [], None,
     [("PolynomialScaling", "x", "nObs", 8), ("PolynomialScaling", "x", "SumFreqs", 8),
      ("PolynomialScaling", "x", "Center", 4.5), ("PolynomialScaling", "x", "Scale", math.sqrt(6)),
      ("PolynomialScaling", "x", "Minimum", LO), ("PolynomialScaling", "x", "Maximum", HI),
      ("PolynomialScaling", "x", "Sum", sum(USED)), ("PolynomialScaling", "x", "SumSq", sum(x * x for x in USED))]),
    ("weighted moments over the observations the fit uses",
     "weight w;\n   effect p = poly(x / standardize(method=wmoments) details);\n   model y = p;",
     0, [], [], None,
     [("PolynomialScaling", "x", "nObs", 8), ("PolynomialScaling", "x", "SumWeights", 16),
      ("PolynomialScaling", "x", "Center", 5.5), ("PolynomialScaling", "x", "Scale", math.sqrt(68 / 7))]),
    ("percentile knots over the observations the fit uses",
     "effect s = spline(x / basis=tpf knotmethod=percentiles(1) details);\n   model y = s;",
     0, [], [], None, [("SplineKnots", "1", "Variable", 4.5)]),
    ("range standardization over the observations the fit uses",
     "effect p = poly(x / standardize(method=range) details);\n   model y = p;",
     0, [], [], None,
     [("PolynomialScaling", "x", "Minimum", LO), ("PolynomialScaling", "x", "Maximum", HI),
      ("PolynomialScaling", "x", "Center", (LO + HI) / 2), ("PolynomialScaling", "x", "Scale", (HI - LO) / 2)]),
    # Cubic: three knots each side, the outer two STEP apart beyond the
    # boundary knots.
    ("equal knots over the observations the fit uses",
     "effect s = spline(x / knotmethod=equal(3) details);\n   model y = s;",
     0, [], [], None,
     [("SplineKnots", str(j + 1), "Variable", k) for j, k in enumerate(
         [LO - 2 * STEP, LO - STEP, LO, LO + STEP, LO + 2 * STEP, LO + 3 * STEP, HI, HI + STEP, HI + 2 * STEP])]),
    ("range fractions over the observations the fit uses",
     "effect s = spline(x / basis=tpf knotmethod=rangefractions(0.25 0.5) details);\n   model y = s;",
     0, [], [], None,
     [("SplineKnots", "1", "Variable", LO + 0.25 * (HI - LO)), ("SplineKnots", "2", "Variable", LO + 0.5 * (HI - LO))]),
    ("boundary knots of a knot list at the observations the fit uses",
     "effect s = spline(x / degree=2 knotmethod=list(3 6) details);\n   model y = s;",
     0, [], [], None,
     [("SplineKnots", str(j + 1), "Variable", k) for j, k in enumerate([LO, LO, 3, 6, HI, HI])]),
    ("boundary knots of percentile knots at the observations the fit uses",
     "effect s = spline(x / degree=1 knotmethod=percentiles(1) details);\n   model y = s;",
     0, [], [], None,
     [("SplineKnots", str(j + 1), "Variable", k) for j, k in enumerate([LO, (4 + 5) / 2, HI])]),
    # 50 lies within 1..200 but beyond x = 8, the largest value the fit uses.
    ("a listed knot beyond the observations the fit uses",
     "effect s = spline(x / knotmethod=list(4 50));\n   model y = s;", 3000, [(174, 63)], [], None, []),
    ("a boundary list whose interior misses observations the fit uses",
     "effect s = spline(x / degree=1 knotmethod=listwithboundary(0 50 300));\n   model y = s;",
     3000, [(174, 91)], [], None, []),
]
SPLIT_CLEANED_LIST = [
    # 10 20 20 20 35 keeps 10 20 20 35: 4 knots, 4 + 1 + 1 columns.
    ("split list with a repeat dropped",
     "effect s = spline(ell / degree=1 knotmethod=list(10 20 20 20 35) split);\n   model y = s / solution;",
     4, [(174, 62)], [], ["s:%d" % j for j in range(1, 7)], []),
    ("split list with a missing value",
     "effect s = spline(ell / degree=1 knotmethod=list(10 . 35) split);\n   model y = s / solution;",
     0, [], [], ["s:%d" % j for j in range(1, 5)], []),
    # 0.25 0.5 0.5 0.5 keeps three fractions: 3 + 1 + 1 columns.
    ("split range fractions with a repeat dropped",
     "effect s = spline(ell / degree=1 knotmethod=rangefractions(0.25 0.5 0.5 0.5) split);\n   model y = s / solution;",
     4, [(174, 62)], [], ["s:%d" % j for j in range(1, 6)], []),
    # 0 10 20 20 20 60 keeps 0 10 20 20 60, the whole knot sequence: 5 - 1 + 1 columns.
    ("split boundary list with a repeat dropped",
     "effect s = spline(ell / degree=1 knotmethod=listwithboundary(0 10 20 20 20 60) split);\n"
     "   model y = s / solution;",
     4, [(174, 62)], [], ["s:%d" % j for j in range(1, 6)], []),
]
LAG_OF_ITS_OWN_WITHIN = [
    # id has 5 levels: one column each.
    ("lagged variable that is also the WITHIN variable",
     "effect l = lag(id / period=wave within=id);\n   model y = l / solution;",
     0, [], [(174, 74)], ["l %d" % j for j in range(1, 6)], []),
]
NATURAL_CUBIC_COLUMNS = [
    # Four knots: the K - 2 = 2 columns of the knots, without 1 and x.
    ("natural cubic spline without powers",
     "effect s = spline(ell / naturalcubic basis=tpf(nopowers) knotmethod=equal(4));\n   model y = s / solution;",
     0, [], [(174, 73)], ["s 1", "s 2"], []),
    ("natural cubic spline without the intercept",
     "effect s = spline(ell / naturalcubic basis=tpf(noint) knotmethod=equal(4));\n   model y = s / solution;",
     0, [], [], ["s 1", "s 2", "s 3"], []),
    # Two knots leave no knot column, and without powers nothing at all.
    ("natural cubic spline without powers or knot columns",
     "effect s = spline(ell / naturalcubic basis=tpf(nopowers) knotmethod=equal(2));\n   model y = s;",
     1012, [(174, 86), (174, 73)], [], None, []),
]


def parameters(step):
    estimates = table(step, "ParameterEstimates")
    names = [str(row["Parameter"]).strip() for row in estimates["rows"]] if estimates else []
    return [name for name in names if name != "Intercept"]


def check_cases(cases):
    for name, statements, code, logged, absent, names, cells in cases:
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


@behaviour("used_observations_shape_the_effect")
def check_used_observations_shape_the_effect():
    check_cases(USED_OBSERVATIONS)


@behaviour("split_cleaned_knot_list")
def check_split_cleaned_knot_list():
    check_cases(SPLIT_CLEANED_LIST)


@behaviour("lag_of_its_own_within")
def check_lag_of_its_own_within():
    check_cases(LAG_OF_ITS_OWN_WITHIN)


@behaviour("natural_cubic_columns")
def check_natural_cubic_columns():
    check_cases(NATURAL_CUBIC_COLUMNS)


run_behaviours()
