#!/usr/bin/env python3
"""Whole steps in which some observations are not used by the fit: the
knots and the standardization of a constructed effect come from the
observations that the fit of the response uses, whatever leaves the others
out (a missing response, a weight of 0 or missing, a missing CLASS value
or covariate of another effect, a lag without its earlier period, a
missing STRATA, CLUSTER or DOMAIN value), under every way of reading (the
default, USECLEANDATA, NOMCAR) and with a DOMAIN statement; with two
responses each response's fit and detail tables have their own.

The data: y = 1, 2.5, 2.9, 4.2, 5.1, 5.8, 7.3, 8.1 at x = 1..8; the rows at
x = 9 and 10 are the ones the fit leaves out. Everything expected is
computed here from the rows the fit uses: the EQUAL(1) knot is the
midpoint of their x, RANGE standardization their midpoint and half range,
MOMENTS their mean and standard deviation. The fits are compared with a
plain least-squares fit on the columns built here from those knots (and
centers and scales): R-square, the predicted values that OUTPUT writes for
every row (the rows left out included), and the estimate of a
standardized variable, the slope of x times its scale."""
import csv
import io
import math
import os
import sys
from fractions import Fraction

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from small_linear_algebra import solve  # noqa: E402
from step_results import (NO_STEP, behaviour, check, close, factoid_rows, run_behaviours,  # noqa: E402
                          run_step, table_rows)

talvorn = sys.argv[1]

X = list(range(1, 11))
Y = [1, 2.5, 2.9, 4.2, 5.1, 5.8, 7.3, 8.1, 9.2, 9.9]
USED = 8  # the first eight rows


def least_squares(columns, y):
    """The coefficients of y on the columns (lists of equal length) from the
    normal equations."""
    k, n = len(columns), len(y)
    return solve([[sum(columns[i][r] * columns[j][r] for r in range(n)) for j in range(k)] for i in range(k)],
                 [sum(columns[i][r] * y[r] for r in range(n)) for i in range(k)])


def r_square(columns, y):
    beta = least_squares(columns, y)
    fitted = [sum(b * c[r] for b, c in zip(beta, columns)) for r in range(len(y))]
    mean = sum(y) / len(y)
    return 1 - sum((a - f) ** 2 for a, f in zip(y, fitted)) / sum((a - mean) ** 2 for a in y)


def rows_csv(rows):
    names = list(rows[0])
    return ",".join(names) + "\n" + "".join(
        ",".join("" if row[n] is None else str(row[n]) for n in names) + "\n" for row in rows)


def base_rows():
    # subj/per: subjects 1..4 over periods 1 and 2 at x = 1..8; x = 9 and 10
    # are subjects 5 and 6 seen in period 2 alone. g alternates u, v by
    # subject; d is a domain of two levels; h strata of 4 rows, c clusters
    # of 2.
    return [dict(y=Y[i], x=X[i], w=1, a="pq"[i % 2], z=(i * 3) % 5, subj=1 + i // 2 if i < 8 else i - 3,
                 per=1 + i % 2 if i < 8 else 2, g="uv"[(i // 2) % 2], d=1 + i % 2, h=1 + i // 4, c=1 + i // 2)
            for i in range(10)]


def lag_columns(rows):
    """The lag of g by one period within subj: zeros in period 1, else the
    indicators (u, v) of the subject's g in period 1."""
    first = {r["subj"]: r["g"] for r in rows if r["per"] == 1}
    return [[0.0 if r["per"] == 1 else float(first.get(r["subj"]) == level) for r in rows] for level in "uv"]


def variant(set_row, proc="", statements="", terms="", extra=lambda rows: []):
    rows = base_rows()
    for i in (8, 9):
        set_row(rows[i], i)
    return dict(rows=rows, proc=proc, statements=statements, terms=terms, extra=extra)


def no_response(row, i):
    row["y"] = None


# name: the data and the statements; the fit uses the first eight rows in
# every one; extra(rows) gives the hand-built columns of the terms.
VARIANTS = {
    "missing response": variant(no_response),
    "weight 0 and missing": variant(lambda row, i: row.update(w=0 if i == 8 else None), statements="weight w;"),
    "missing CLASS value of the model": variant(lambda row, i: row.update(a=None), statements="class a;",
                                                terms="a", extra=lambda rows: [[float(r["a"] == "p") for r in rows]]),
    "missing covariate of another effect": variant(lambda row, i: row.update(z=None), terms="z",
                                                   extra=lambda rows: [[0.0 if r["z"] is None else float(r["z"]) for r in rows]]),
    "no lagged row": variant(lambda row, i: None, statements="class subj per g;\n   effect l = lag(g / period=per within=subj);",
                             terms="l", extra=lag_columns),
    "missing STRATA value": variant(lambda row, i: row.update(h=None), statements="strata h;"),
    "missing CLUSTER value": variant(lambda row, i: row.update(c=None), statements="strata h;\n   cluster c;"),
    "missing DOMAIN value": variant(lambda row, i: row.update(d=None), statements="domain d;"),
    "missing DOMAIN value, NOMCAR": variant(lambda row, i: row.update(d=None), proc=" nomcar",
                                            statements="domain d;"),
    "missing response, USECLEANDATA": variant(no_response, proc=" usecleandata"),
    "missing response, NOMCAR": variant(no_response, proc=" nomcar"),
    "missing response, DOMAIN": variant(no_response, statements="domain d;"),
    "missing response, NOMCAR and DOMAIN": variant(no_response, proc=" nomcar", statements="domain d;"),
}

# name, EFFECT statement, the expected knot or (center, scale) from the x
# the fit uses
EFFECTS = [
    ("EQUAL(1) knot", "effect s = spline(x / basis=tpf degree=1 knotmethod=equal(1) details);",
     lambda xs: (min(xs) + max(xs)) / 2),
    ("RANGE standardization", "effect s = poly(x / standardize(method=range) details);",
     lambda xs: ((min(xs) + max(xs)) / 2, (max(xs) - min(xs)) / 2)),
    ("MOMENTS standardization", "effect s = poly(x / standardize(method=moments) details);",
     lambda xs: (sum(xs) / len(xs),
                 math.sqrt(sum((x - sum(xs) / len(xs)) ** 2 for x in xs) / (len(xs) - 1)))),
]


def whole_sample(step, name):
    """The first table `name` outside the domain levels' groups."""
    for o in step["output"]:
        if o["name"] == name and not any(g.startswith("Domain") for g in o.get("groups", [])):
            return o
    return None


def in_group(step, name, text):
    for o in step["output"]:
        if o["name"] == name and any(text == g for g in o.get("groups", [])):
            return o
    return None


def factoid_value(o, label):
    for row in factoid_rows(o) if o else []:
        if row["label"] == label:
            return row["value"]
    return None


def cell(o, column, row=0):
    if o is None or len(o["rows"]) <= row:
        return None
    return table_rows(o)[row][column]


def estimate(step, parameter):
    o = whole_sample(step, "ParameterEstimates")
    for row in table_rows(o) if o else []:
        if str(row["Parameter"]).strip() == parameter:
            return row["Estimate"]
    return None


def check_fit(case, step, output, rows, y, columns_of, extra):
    """R-square of the first eight rows and the predicted values of every
    row against the hand fit on columns_of(x) and the extra columns."""
    used = rows[:USED]
    hand = [columns_of(r["x"]) for r in rows]
    columns = [[h[j] for h in hand] for j in range(len(hand[0]))] + extra(rows)
    used_columns = [c[:USED] for c in columns]
    ys = [r[y] for r in used]
    want = r_square(used_columns, ys)
    got = factoid_value(whole_sample(step, "FitStatistics"), "R-Square")
    check(case, "R-square of the hand fit", close(got, want, 1e-9), (got, want))
    if output is None:
        check(case, "OUTPUT data set", False, "not written")
        return
    beta = least_squares(used_columns, ys)
    written = list(csv.DictReader(io.StringIO(output)))[:len(rows)]
    for i, row in enumerate(written):
        got = float(row["pred"]) if row["pred"] not in ("", ".") else None
        want = sum(b * c[i] for b, c in zip(beta, columns))
        # A row that the fit leaves out for a missing value of an effect
        # has no prediction.
        if got is None and i >= USED:
            continue
        check(case, f"predicted value at x = {row['x']}", close(got, want, 1e-8), (got, want))


@behaviour("observations_left_out")
def check_observations_left_out():
    for variant_name, v in VARIANTS.items():
        rows = v["rows"]
        xs = [r["x"] for r in rows[:USED]]
        for effect_name, statement, expected in EFFECTS:
            case = f"{variant_name} / {effect_name}"
            program = (f"proc talvorn data=dat{v['proc']};\n   {v['statements']}\n   {statement}\n"
                       f"   model y = s {v['terms']} / solution;\n   output out=o p=pred;\nrun;\n")
            r, doc, texts = run_step(talvorn, program, {"dat.csv": rows_csv(rows)}, outputs=("o.csv",))
            step = doc["steps"][0] if doc["steps"] else NO_STEP
            check(case, "return code", step["returnCode"] == 0, (step["returnCode"], r.stderr[-600:]))
            if effect_name.startswith("EQUAL"):
                knot = expected(xs)
                got = cell(whole_sample(step, "SplineKnots"), "Variable")
                check(case, "knot", close(got, knot, 1e-12), (got, knot))
                check_fit(case, step, texts["o.csv"], rows, "y", lambda x: [1.0, float(x), max(x - knot, 0.0)],
                          v["extra"])
            else:
                center, scale = expected(xs)
                scaling = whole_sample(step, "PolynomialScaling")
                for column, want in [("Minimum", min(xs)), ("Maximum", max(xs)), ("Center", center), ("Scale", scale)]:
                    got = cell(scaling, column)
                    check(case, column, close(got, want, 1e-12), (got, want))
                check_fit(case, step, texts["o.csv"], rows, "y", lambda x: [1.0, (x - center) / scale], v["extra"])
                slope = least_squares([[1.0] * USED, [float(x) for x in xs]] + [c[:USED] for c in v["extra"](rows)],
                                      [r["y"] for r in rows[:USED]])[1]
                got = estimate(step, "s_x")
                check(case, "estimate of s_x: the slope times the scale", close(got, slope * scale, 1e-8),
                      (got, slope * scale))


# Two responses with different missing rows: y1 has none at x = 9 and 10,
# y2 none at x = 1 and 2. Each response's fit, knots and standardization
# are its own, and so are the detail tables under it.
@behaviour("two_responses")
def check_two_responses():
    rows = base_rows()
    for r in rows:
        r["y1"] = r.pop("y") if r["x"] <= 8 else None
        r["y2"] = None if r["x"] <= 2 else 0.3 + 1.1 * r["x"] - 0.04 * r["x"] ** 2 + 0.1 * (r["x"] % 3)
    program = ("proc talvorn data=dat;\n   effect s = spline(x / basis=tpf degree=1 knotmethod=equal(1) details);\n"
               "   effect p = poly(x / standardize(method=range) details);\n"
               "   model y1 y2 = s p / solution;\nrun;\n")
    r, doc, _ = run_step(talvorn, program, {"dat.csv": rows_csv(rows)})
    step = doc["steps"][0] if doc["steps"] else NO_STEP
    check("two responses", "return code", step["returnCode"] == 0, (step["returnCode"], r.stderr[-600:]))
    for response in ("y1", "y2"):
        used = [row for row in rows if row[response] is not None]
        xs = [row["x"] for row in used]
        knot = (min(xs) + max(xs)) / 2
        group = f"Dependent Variable {response}"
        case = f"two responses / {response}"
        got = cell(in_group(step, "SplineKnots", group), "Variable")
        check(case, "knot", close(got, knot, 1e-12), (got, knot))
        scaling = in_group(step, "PolynomialScaling", group)
        for column, want in [("Minimum", min(xs)), ("Maximum", max(xs)), ("Center", knot),
                             ("Scale", (max(xs) - min(xs)) / 2)]:
            got = cell(scaling, column)
            check(case, column, close(got, want, 1e-12), (got, want))
        columns = [[1.0] * len(xs), [float(x) for x in xs], [max(x - knot, 0.0) for x in xs]]
        want = r_square(columns, [row[response] for row in used])
        got = factoid_value(in_group(step, "FitStatistics", group), "R-Square")
        check(case, "R-square of the hand fit", close(got, want, 1e-9), (got, want))


# Values far from 0 beside an observation far from them that the fit
# leaves out: the moments are those of the values the fit uses, without the
# loss of digits that sums about a point far from them would give.
@behaviour("moments_far_from_zero")
def check_moments_far_from_zero():
    far = [10 ** 8 + k for k in range(1, 9)]
    rows = [dict(y=Y[i], x=far[i]) for i in range(8)] + [dict(y=None, x=0)]
    mean = sum(Fraction(x) for x in far) / len(far)
    variance = sum((Fraction(x) - mean) ** 2 for x in far) / (len(far) - 1)
    r, doc, _ = run_step(talvorn, "proc talvorn data=dat;\n   effect s = poly(x / standardize(method=moments) details);\n"
                         "   model y = s;\nrun;\n", {"dat.csv": rows_csv(rows)})
    step = doc["steps"][0] if doc["steps"] else NO_STEP
    scaling = whole_sample(step, "PolynomialScaling")
    for column, want in [("Minimum", far[0]), ("Maximum", far[-1]), ("Center", float(mean)),
                         ("Scale", math.sqrt(variance))]:
        got = cell(scaling, column)
        check("moments far from 0", column, close(got, want, 1e-12), (got, want))


run_behaviours()
