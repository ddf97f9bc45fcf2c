#!/usr/bin/env python3
"""Whole steps whose Model test must not move with a covariate's origin:
`model y = B x x*x` under BRR and the jackknife over 7 strata of 2 PSUs of
6 rows, where level b0 of B lies in PSU 3 alone, so that every replicate
without PSU 3 aliases it, and x is the same u on [-5, 5] once as it is and
once as 1e8 + u. The Model row's Num DF and F, in the whole sample and in a
DOMAIN level, are compared at both origins with the rank of L V L' and F
from the pivoting sweep computed here (wald_rank_values.py) on the
replicate covariance of the coefficients on the columns 1, b0, b1, u,
u^2, a replicate that empties b0 giving it the estimate 0, as the
program's generalized inverse does."""
import os
import random
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "estimation_output"))
sys.path.insert(0, here)
from step_results import behaviour, cell, check, run_behaviours, run_step, table  # noqa: E402
import survey_fits  # noqa: E402
from survey_fits import Sample, cross_products  # noqa: E402
import wald_rank_values as wr  # noqa: E402

talvorn = sys.argv[1]
TOLERANCE = 1e-7
ORIGIN = 1e8


def observations(seed=3):
    """7 strata x 2 PSUs x 6 rows: B b1 or b2, three rows of PSU 3 b0; u
    uniform on [-5, 5] to 2 places; a weight per PSU; y = 3 + 2u + u^2/2 +
    (B = b0) + 0.3 u (B = b2) + N(0, 1) to 3; domain d 2 on every fifth
    row (one of b0's among them)."""
    rng = random.Random(seed)
    obs = []
    for h in range(1, 8):
        for p in (1, 2):
            psu = 2 * (h - 1) + p
            pw = round(rng.uniform(5, 20), 2)
            for _ in range(6):
                obs.append(dict(st=h, psu=psu, B=rng.choice(["b1", "b2"]), u=round(rng.uniform(-5, 5), 2), w=pw))
    for o in [o for o in obs if o["psu"] == 3][:3]:
        o["B"] = "b0"
    for i, o in enumerate(obs):
        u = o["u"]
        o["y"] = round(3 + 2 * u + 0.5 * u * u + (o["B"] == "b0") + 0.3 * u * (o["B"] == "b2") + rng.gauss(0, 1), 3)
        o["d"] = 2 if i % 5 == 3 else 1
        o["x"] = [1.0, float(o["B"] == "b0"), float(o["B"] == "b1"), u, u * u]
    return obs


def csv(obs, origin):
    lines = ["st,psu,B,x,pw,y,d"]
    for o in obs:
        lines.append(f"{o['st']},{o['psu']},{o['B']},{'%.2f' % (origin + o['u'])},{o['w']},{o['y']},{o['d']}")
    return "\n".join(lines) + "\n"


# The replicate refits of survey_fits, with the aliasing of a replicate
# that empties a column.
survey_fits.wls = wr.aliasing_wls

OBS = observations()
FILES = {"small.csv": csv(OBS, ORIGIN), "smallu.csv": csv(OBS, 0.0)}
METHODS = {"brr": "brr", "jackknife": "jackknife"}


def expected_model_test(method, inside):
    """(rank, F) of the Model row: the rows of the Cholesky factor of X'WX
    but the intercept's, L V L' swept with each row's floor."""
    sample = Sample(OBS)
    b, v, _ = sample.brr(inside) if method == "brr" else sample.jackknife(inside)
    weights = sample.weights(inside)
    rows = wr.cholesky_rows(cross_products(sample.rows(), weights)[0])
    g = wr.model_inverse(sample.rows(), weights)
    mse = wr.error_mean_square(sample.rows(), weights, b, len(b))
    rank, f = wr.sweep_statistic(rows, b, v, g, mse)
    scale = max(wr.model_variances(rows, g, mse))
    check(method, "the eigenvalues' rank is the sweep's", wr.rank(wr.sandwich(rows, v), scale) == rank,
          (wr.eigenvalues(wr.sandwich(rows, v)), scale, rank))
    return rank, f


def model_row(step, group=None):
    effects = table(step, "Effects", group)
    return cell(effects, "Model", "NumDF"), cell(effects, "Model", "FValue")


def close(value, expected):
    return isinstance(value, float) and abs(value - expected) <= TOLERANCE * abs(expected)


@behaviour("model_test_at_both_origins")
def check_model_test_at_both_origins():
    for method in METHODS:
        expected = {None: expected_model_test(method, lambda o: True),
                    "d=1": expected_model_test(method, lambda o: o["d"] == 1),
                    "d=2": expected_model_test(method, lambda o: o["d"] == 2)}
        found = {}
        for data, origin in (("small", ORIGIN), ("smallu", 0.0)):
            for domain in (False, True):
                case = f"{method}, x about {origin:g}" + (", DOMAIN d" if domain else "")
                program = (f"proc talvorn data={data} varmethod={METHODS[method]};\n  strata st;\n  cluster psu;\n"
                           "  weight pw;\n  class B;\n" + ("  domain d;\n" if domain else "") +
                           "  model y = B x x*x;\nrun;\n")
                r, doc, _ = run_step(talvorn, program, FILES)
                check(case, "results written", doc["steps"], r.stderr)
                if not doc["steps"]:
                    continue
                step = doc["steps"][0]
                check(case, "return code 0", step["returnCode"] == 0, step["log"])
                for group in ((None, "d=1", "d=2") if domain else (None,)):
                    df, f = model_row(step, group)
                    found.setdefault(group, []).append((case, df, f))
                    if group in expected:
                        rank, value = expected[group]
                        check(case, f"{group or 'whole sample'}: Model Num DF {rank}", df == rank, (df, f))
                        check(case, f"{group or 'whole sample'}: Model F {value}", close(f, value), (f, value))
        # Each Model row the same at both origins (the whole sample's with and
        # without the DOMAIN statement too).
        for group, rows in found.items():
            _, df0, f0 = rows[-1]
            for case, df, f in rows:
                check(case, f"{group or 'whole sample'}: Model row as at origin 0", df == df0 and close(f, f0),
                      (df, f, df0, f0))


run_behaviours()
