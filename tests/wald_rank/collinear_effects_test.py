#!/usr/bin/env python3
"""Whole steps whose two covariates are nearly collinear (x2 = x1 + 1e-4 e,
full rank, cond(X'WX) about 3e8) beside a CLASS effect A whose last level
is aliased: the rows of x1 and x2 in Tests of Model Effects are the tests
b = 0, Num DF 1 with F the square of the estimate's t value in Parameter
Estimates, the F of the CONTRAST of the same coefficient and b^2 / V from
the fit and its variance computed here in exact rational arithmetic; with A
after the covariates (A's aliased level is then swept after them, and its
dependency on them holds only the rounding of the sweep), before them and
without A, under Taylor linearization and the delete-one-cluster
jackknife."""
import os
import random
import sys
from fractions import Fraction

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from small_linear_algebra import inverse, solve  # noqa: E402
from step_results import behaviour, cell, check, run_behaviours, run_step, table  # noqa: E402

talvorn = sys.argv[1]
# The fit of these columns from their normal equations keeps about 8
# digits of b of x1 and x2 (cond 3e8), a replicate's difference b_r - b
# fewer: F, t^2 and the exact b^2 / V agree to 5e-8 under Taylor, 7e-7
# under the jackknife.
DIGITS_KEPT = 1e-5
# The effect row and the contrast are the same row of L.
CONTRAST_RELATIVE = 1e-12
CLUSTERS = 20


def collinear_data(seed=12, n=200):
    """A in {a, b, c}, x1 ~ N(0, 1) to 4 places, x2 = x1 + 1e-4 e to 8,
    y = 1 + 2 x1 + 1.5 x2 + (A = b) + N(0, 1) to 3, and 20 clusters c: the
    CSV text and the observations as exact fractions of their digits."""
    rng = random.Random(seed)
    lines = ["A,x1,x2,y,c"]
    obs = []
    for i in range(n):
        x1 = round(rng.gauss(0, 1), 4)
        e = round(rng.gauss(0, 1), 4)
        x2 = "%.8f" % (x1 + 1e-4 * e)
        a = rng.choice("abc")
        y = round(1 + 2 * x1 + 1.5 * float(x2) + (a == "b") + rng.gauss(0, 1), 3)
        lines.append(f"{a},{x1},{x2},{y},{i % CLUSTERS + 1}")
        obs.append(dict(A=a, x1=Fraction(repr(x1)), x2=Fraction(x2), y=Fraction(repr(y)), c=i % CLUSTERS + 1))
    return "\n".join(lines) + "\n", obs


def exact_fit(rows, ys, weights):
    """b and G = (X'WX)^-1 of the full-rank rows, exactly."""
    p = len(rows[0])
    xwx = [[sum(w * r[i] * r[j] for r, w in zip(rows, weights)) for j in range(p)] for i in range(p)]
    xwy = [sum(w * r[i] * y for r, y, w in zip(rows, ys, weights)) for i in range(p)]
    return solve(xwx, xwy), inverse(xwx)


def exact_variances(obs, classed, method):
    """The exact b and diagonal of V of the coefficients of x1 and x2 (the
    rows: intercept, x1, x2, then A's indicators of a and b): Taylor with
    every observation its own unit, S by n/(n-1) and the factor
    (n-1)/(n-p); or the jackknife deleting one cluster, the others' weights
    by 20/19, each replicate by 19/20."""
    rows = [[Fraction(1), o["x1"], o["x2"]] + ([Fraction(o["A"] == "a"), Fraction(o["A"] == "b")] if classed else [])
            for o in obs]
    ys = [o["y"] for o in obs]
    n, p = len(rows), len(rows[0])
    b, g = exact_fit(rows, ys, [1] * n)
    if method == "Taylor":
        scores = [[(y - sum(a * c for a, c in zip(r, b))) * a for a in r] for r, y in zip(rows, ys)]
        mean = [sum(z[i] for z in scores) / n for i in range(p)]
        factor = Fraction(n, n - 1) * Fraction(n - 1, n - p)
        s = [[factor * sum((z[i] - mean[i]) * (z[j] - mean[j]) for z in scores) for j in range(p)] for i in range(p)]
        v = [sum(g[j][k] * s[k][m] * g[m][j] for k in range(p) for m in range(p)) for j in (1, 2)]
    else:
        v = [Fraction(0), Fraction(0)]
        for deleted in range(1, CLUSTERS + 1):
            weights = [0 if o["c"] == deleted else Fraction(CLUSTERS, CLUSTERS - 1) for o in obs]
            br = exact_fit(rows, ys, weights)[0]
            for k, j in enumerate((1, 2)):
                v[k] += Fraction(CLUSTERS - 1, CLUSTERS) * (br[j] - b[j]) ** 2
    return {"x1": b[1] ** 2 / v[0], "x2": b[2] ** 2 / v[1]}


TEXT, OBSERVATIONS = collinear_data()
DATA = {"coll.csv": TEXT}
METHODS = {
    "Taylor": "proc talvorn data=coll;\n",
    "jackknife": "proc talvorn data=coll varmethod=jackknife;\n  cluster c;\n",
}
ORDERS = {"x1 x2 A": True, "A x1 x2": True, "x1 x2": False}

@behaviour("covariate_tests")
def check_covariate_tests():
    for method, head in METHODS.items():
        exact = {classed: exact_variances(OBSERVATIONS, classed, method) for classed in (True, False)}
        for order, classed in ORDERS.items():
            case = f"{method}, model y = {order}"
            program = (head + ("  class A;\n" if classed else "") + f"  model y = {order} / solution;\n"
                       "  contrast 'x1' x1 1;\n  contrast 'x2' x2 1;\nrun;\n")
            r, doc, _ = run_step(talvorn, program, DATA)
            check(case, "results written", doc["steps"], r.stderr)
            if not doc["steps"]:
                continue
            step = doc["steps"][0]
            check(case, "return code 0", step["returnCode"] == 0, step["log"])
            effects, estimates, contrasts = table(step, "Effects"), table(step, "ParameterEstimates"), table(
                step, "Contrasts")
            for name in ("x1", "x2"):
                df, f = cell(effects, name, "NumDF"), cell(effects, name, "FValue")
                t = cell(estimates, name, "tValue")
                check(case, f"{name}: Num DF 1", df == 1, (df, effects))
                ok = isinstance(f, float) and isinstance(t, float)
                check(case, f"{name}: F = t^2", ok and abs(f - t * t) <= DIGITS_KEPT * t * t, (f, t))
                expected = float(exact[classed][name])
                check(case, f"{name}: F = b^2 / V", ok and abs(f - expected) <= DIGITS_KEPT * expected, (f, expected))
                cdf, cf = cell(contrasts, name, "NumDF"), cell(contrasts, name, "FValue")
                check(case, f"{name}: the contrast's Num DF 1", cdf == 1, cdf)
                check(case, f"{name}: F = the contrast's F",
                      ok and isinstance(cf, float) and abs(f - cf) <= CONTRAST_RELATIVE * cf, (f, cf))


run_behaviours()
