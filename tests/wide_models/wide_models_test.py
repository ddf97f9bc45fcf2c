#!/usr/bin/env python3
"""Models of more than 256 effects: their estimates and their threads.

Usage: wide_models_test.py TALVORN [BEHAVIOUR...]

Each case fits a model of more than 256 effects over a generated weighted
sample of 2,100 rows (three blocks of the cross-product pass, the last one
short); the behaviour `estimates` requires its parameter estimates to be
the weighted least-squares fit computed here from the same numbers (X'WX
and X'Wy summed over the rows, the normal equations solved by Cholesky),
with the last level of the CLASS variable aliased (estimate 0), and
`threads` the same bytes of the listing and the results JSON with THREADS
off and with THREADS on and CPUCOUNT 2, 3 and 8 (one group of blocks, two
groups, and a reduction split into parts of packed rows). A behaviour run
alone runs only the steps it needs; run together they share them.

The cases: 300 covariates and a CLASS variable (302 effects), the same in
strata of clusters of 3 rows (a stratum of 70 clusters, then strata of 7:
the strata's SSCPs of the cluster score totals are formed and folded on
the threads), 258 covariates with a product and a square of them (whose
columns the pass takes about their variables' values) and the CLASS
variable (262 effects), and 470 covariates in strata of clusters (474
columns: the Cholesky factors of the fit's factor coordinates and of the
model test are formed in panels on the threads).

Exit code 0 when every case matched, 1 otherwise.
"""
import math
import operator
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import step_results as sr  # noqa: E402
from step_results import behaviour, run_behaviours  # noqa: E402

ROWS = 2100
COVARIATES = 300
# Wide enough for the Cholesky factors' panels on the threads (their work,
# about p^3 / 6, above the pool's bound).
WIDE = 470
LEVELS = "abc"
TOLERANCE = 1e-9


def sample(covariates):
    """The CSV text and its rows as numbers: (y, w, g, [x1..xK]), K the
    covariates."""
    rng = random.Random(45)
    slopes = [rng.uniform(-1, 1) for _ in range(covariates)]
    lines = ["y,w,g,st,psu," + ",".join(f"x{k + 1}" for k in range(covariates))]
    rows = []
    for i in range(ROWS):
        x = [float(f"{rng.uniform(-2, 3):.6f}") for _ in range(covariates)]
        g = LEVELS[rng.randrange(3)]
        w = float(1 + i % 4)
        y = 5.0 + sum(b * v for b, v in zip(slopes, x)) + 0.7 * x[0] * x[1] - 0.3 * x[2] ** 2
        y = float(f"{y + (LEVELS.index(g) - 1) * 0.5 + rng.gauss(0, 1):.6f}")
        psu = i // 3
        st = 0 if psu < 70 else psu // 7
        lines.append(f"{y!r},{w!r},{g},{st},{psu}," + ",".join(repr(v) for v in x))
        rows.append((y, w, g, x))
    return "\n".join(lines) + "\n", rows


class Case:
    """A MODEL statement, its parameters' names in design-column order and
    each row's design values of the columns that are not aliased (the
    intercept, the covariate columns, the CLASS levels but the last)."""

    def __init__(self, name, effects, columns, row_values, design="", covariates=COVARIATES):
        self.name = name
        self.covariates = covariates
        self.program = (f"proc talvorn data=d;\n{design}  class g;\n  weight w;\n  model y = {effects} g / solution;\nrun;\n")
        self.parameters = ["Intercept"] + columns + [f"g {level}" for level in LEVELS]
        self.row_values = row_values


def class_part(g):
    return [1.0 if g == level else 0.0 for level in LEVELS[:-1]]


CASES = [
    Case("300 covariates", f"x1-x{COVARIATES}", [f"x{k + 1}" for k in range(COVARIATES)],
         lambda g, x: [1.0] + x + class_part(g)),
    Case("300 covariates in strata of clusters", f"x1-x{COVARIATES}", [f"x{k + 1}" for k in range(COVARIATES)],
         lambda g, x: [1.0] + x + class_part(g), "  strata st;\n  cluster psu;\n"),
    Case("258 covariates, a product and a square", "x1-x258 x1*x2 x3*x3",
         [f"x{k + 1}" for k in range(258)] + ["x1*x2", "x3*x3"],
         lambda g, x: [1.0] + x[:258] + [x[0] * x[1], x[2] * x[2]] + class_part(g)),
    Case(f"{WIDE} covariates in strata of clusters", f"x1-x{WIDE}", [f"x{k + 1}" for k in range(WIDE)],
         lambda g, x: [1.0] + x + class_part(g), "  strata st;\n  cluster psu;\n", WIDE),
]


def least_squares(case, rows):
    """The estimates of the case's columns that are not aliased, from the
    normal equations (X'WX) b = X'Wy."""
    design = [case.row_values(g, x) for _, _, g, x in rows]
    columns = list(zip(*design))
    weighted = [[w * v for (_, w, _, _), v in zip(rows, column)] for column in columns]
    y = [r[0] for r in rows]
    n = len(columns)
    a = [[sum(map(operator.mul, weighted[i], columns[j])) for j in range(i + 1)] for i in range(n)]
    b = [sum(map(operator.mul, weighted[i], y)) for i in range(n)]
    # Cholesky a = L L' (rows of L in a), then the two triangular solves.
    for i in range(n):
        row = a[i]
        for j in range(i):
            row[j] = (row[j] - sum(map(operator.mul, row[:j], a[j][:j]))) / a[j][j]
        row[i] = math.sqrt(row[i] - sum(map(operator.mul, row[:i], row[:i])))
    z = []
    for i in range(n):
        z.append((b[i] - sum(map(operator.mul, a[i][:i], z))) / a[i][i])
    estimates = [0.0] * n
    for i in reversed(range(n)):
        estimates[i] = (z[i] - sum(a[k][i] * estimates[k] for k in range(i + 1, n))) / a[i][i]
    return estimates


THREADS = (["THREADS=0"], ["THREADS=1", "CPUCOUNT=2"], ["THREADS=1", "CPUCOUNT=3"], ["THREADS=1", "CPUCOUNT=8"])
samples = {}
runs = {}


def sample_of(case):
    """The case's sample, made once."""
    if case.covariates not in samples:
        samples[case.covariates] = sample(case.covariates)
    return samples[case.covariates]


def run(case, options):
    """(exit code, listing, results) of the case's step under the options,
    run once for every behaviour that asks."""
    key = (case.name, " ".join(options))
    if key not in runs:
        arguments = [word for option in options for word in ("--option", option)]
        r, doc, _ = sr.run_step(talvorn, case.program, {"d.csv": sample_of(case)[0]}, arguments, timeout=300)
        runs[key] = (r.returncode, r.stdout, doc)
    return runs[key]


@behaviour("estimates")
def check_estimates():
    for case in CASES:
        code, listing, doc = run(case, THREADS[0])
        sr.check(case.name, "return code", code == 0, f"{code}")
        step = doc["steps"][0] if doc["steps"] else sr.NO_STEP
        table = sr.table(step, "ParameterEstimates")
        sr.check(case.name, "parameter estimates", table is not None, "no table")
        if table is None:
            continue
        got = {str(row["Parameter"]).strip(): row["Estimate"] for row in sr.rows(table)}
        sr.check(case.name, "parameters", list(got) == case.parameters,
                 f"{len(got)} rows, {list(got)[:3]}...")
        want = least_squares(case, sample_of(case)[1]) + [0.0]
        for name, value in zip(case.parameters, want):
            sr.check(case.name, name, sr.close(got.get(name), value, TOLERANCE), f"{got.get(name)} against {value}")


@behaviour("threads")
def check_threads():
    for case in CASES:
        serial = run(case, THREADS[0])
        sr.check(case.name, "return code", serial[0] == 0, f"{serial[0]}")
        for options in THREADS:
            sr.check(case.name, f"{' '.join(options)} as THREADS=0", run(case, options) == serial,
                     "the listing or the results JSON differ")


if len(sys.argv) < 2:
    sys.exit(__doc__)
talvorn = sys.argv[1]
run_behaviours()
