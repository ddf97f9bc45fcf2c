#!/usr/bin/env python3
"""Whole steps of saturated fits (no more observations than parameters, so
no error degrees of freedom) under BRR and the jackknife: the replicate
covariance is a design variance that needs no residual, so each
coefficient keeps its standard error and t test, and the effect tests and
the Model test are the Wald tests of that covariance, without the rounding
floor that an error mean square would give (there is none). Against the
replicate covariance computed here (survey_fits.py, the refits of a
replicate with fewer observations than columns aliasing the later
columns as the program's sweep does): each one-column effect Num DF 1 and
F = t^2 = b^2 / V_ii, the Model row's rank and F from the pivoting sweep of
L V L' (wald_rank_values.py). Under Taylor the same steps have no
variance (a NOTE, everything missing), as before."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "estimation_output"))
sys.path.insert(0, here)
from step_results import behaviour, cell, check, messages, run_behaviours, run_step, table  # noqa: E402
import survey_fits  # noqa: E402
from survey_fits import Sample, cross_products  # noqa: E402
import wald_rank_values as wr  # noqa: E402

talvorn = sys.argv[1]
TOLERANCE = 1e-7
survey_fits.wls = wr.aliasing_wls

# 624/6500: the variance cannot be computed.
NO_VARIANCE = (624, 6500)

# (name, observations (st, psu, w, x, y), the powers of x in the model).
DESIGNS = [
    ("cubic on 4 rows", [(1, 1, 1.0, 1.0, 2.0), (1, 2, 2.0, 2.0, 3.5), (2, 3, 1.0, 3.0, 3.0), (2, 4, 1.5, 4.0, 9.0)], 3),
    ("quintic on 6 rows", [(1, 1, 1.0, 0.5, 1.2), (1, 2, 2.5, 1.0, 0.7), (2, 3, 1.0, 1.5, 2.9),
                           (2, 4, 1.5, 2.0, 2.2), (3, 5, 3.0, 2.5, 4.1), (3, 6, 1.0, 3.0, 3.3)], 5),
]


def effects_of(degree):
    return ["x" if k == 1 else "*".join(["x"] * k) for k in range(1, degree + 1)]


def observations(design, degree):
    return [dict(st=st, psu=psu, w=w, y=y, x=[x ** k for k in range(degree + 1)]) for st, psu, w, x, y in design]


def csv(design):
    return "st,psu,w,x,y\n" + "".join(f"{st},{psu},{w},{x},{y}\n" for st, psu, w, x, y in design)


def close(value, expected):
    return isinstance(value, float) and abs(value - expected) <= TOLERANCE * abs(expected)


def program_of(degree):
    return "proc talvorn data=d varmethod=%s;\n  strata st;\n  cluster psu;\n  weight w;\n  model y = " + \
        " ".join(effects_of(degree)) + " / solution;\nrun;\n"


@behaviour("replicate_wald_tests")
def check_replicate_wald_tests():
    for name, design, degree in DESIGNS:
        sample = Sample(observations(design, degree))
        effects = effects_of(degree)
        program = program_of(degree)
        for method in ("brr", "jk"):
            case = f"{name}, {method}"
            b, v, _ = sample.brr(lambda o: True) if method == "brr" else sample.jackknife(lambda o: True)
            r, doc, _ = run_step(talvorn, program % method, {"d.csv": csv(design)})
            check(case, "results written", doc["steps"], r.stderr)
            if not doc["steps"]:
                continue
            step = doc["steps"][0]
            check(case, "return code 0", step["returnCode"] == 0, step["log"])
            check(case, "no NOTE of a missing variance", NO_VARIANCE not in messages(step), step["log"])
            tests = table(step, "Effects")
            estimates = table(step, "ParameterEstimates")
            for i, effect in enumerate(["Intercept"] + effects):
                check(case, f"{effect}: standard error sqrt(V_ii)",
                      close(cell(estimates, effect, "StdErr"), v[i][i] ** 0.5),
                      (cell(estimates, effect, "StdErr"), v[i][i]))
                check(case, f"{effect}: Num DF 1", cell(tests, effect, "NumDF") == 1, cell(tests, effect, "NumDF"))
                check(case, f"{effect}: F = t^2", close(cell(tests, effect, "FValue"), b[i] ** 2 / v[i][i]),
                      (cell(tests, effect, "FValue"), b[i] ** 2 / v[i][i]))
            weights = sample.weights(lambda o: True)
            rows = wr.cholesky_rows(cross_products(sample.rows(), weights)[0])
            rank, f = wr.sweep_statistic(rows, b, v, wr.model_inverse(sample.rows(), weights), 0.0)
            check(case, f"Model Num DF {rank}", cell(tests, "Model", "NumDF") == rank, cell(tests, "Model", "NumDF"))
            check(case, f"Model F {f}", close(cell(tests, "Model", "FValue"), f), cell(tests, "Model", "FValue"))


@behaviour("taylor_without_variance")
def check_taylor_without_variance():
    for name, design, degree in DESIGNS:
        case = f"{name}, taylor"
        r, doc, _ = run_step(talvorn, (program_of(degree) % "taylor"), {"d.csv": csv(design)})
        step = doc["steps"][0] if doc["steps"] else None
        check(case, "results written", step, r.stderr)
        if step:
            check(case, "the NOTE of a missing variance", NO_VARIANCE in messages(step), step["log"])
            tests = table(step, "Effects")
            check(case, "Model F missing", cell(tests, "Model", "FValue") == ".", cell(tests, "Model", "FValue"))


run_behaviours()
