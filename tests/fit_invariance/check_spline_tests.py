#!/usr/bin/env python3
"""The Wald tests of spline fits against an exact fit of the same design.

Usage: check_spline_tests.py TALVORN CASES_DIR [BEHAVIOUR...]

Each case runs a Taylor-linearization fit with a spline effect (DETAILS,
so that the knots the procedure placed are in its results), then fits the
same design again in exact rational arithmetic: the basis columns from
those knots (the B-spline recurrence, or the truncated powers), weighted
least squares with the aliased columns found exactly, the scores' cluster
totals centred within their strata with the factor n_h / (n_h - 1), the
variance adjustment (n - 1) / (n - rank), and the Wald F of the model
(every coefficient but the intercept's) and of each effect. The
procedure's estimates must agree to 1e-9 relative, its F values to 1e-9
relative, its numerator degrees of freedom exactly. The cases of the
B-spline basis and those of the truncated powers are a behaviour each
(step_results.behaviour).

Exit code 0 when every case agreed, 1 otherwise, 2 when a case could not
be run or a data set is missing.
"""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
from fractions import Fraction

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from result_cells import table_rows  # noqa: E402
from step_results import behaviour, failures, run_behaviours  # noqa: E402

TOL = 1e-9

# name, case folder and data set, design (strata, cluster, weight,
# response, spline variable, basis, other covariates), the EFFECT options.
CASES = [
    ("bspline_strata_clusters", "effect_spline_bspline", "splclus.csv",
     dict(strata="st", cluster="psu", weight="w", response="y", variable="x1", basis="bspline", covariates=["x2"]),
     "degree=3 knotmethod=equal(3)"),
    ("bspline_clusters", "apiclus2_poly", "apiclus2.csv",
     dict(strata=None, cluster="dnum", weight="pw", response="api00", variable="meals", basis="bspline",
          covariates=["ell"]),
     "degree=3 knotmethod=equal(3)"),
    ("tpf_clusters", "apiclus2_poly", "apiclus2.csv",
     dict(strata=None, cluster="dnum", weight="pw", response="api00", variable="meals", basis="tpf",
          covariates=["ell"]),
     "basis=tpf knotmethod=list(25 50 75)"),
    ("tpf_quadratic_strata_clusters", "effect_spline_bspline", "splclus.csv",
     dict(strata="st", cluster="psu", weight="w", response="y", variable="x1", basis="tpf", covariates=["x2"]),
     "basis=tpf degree=2 knotmethod=equal(2)"),
]


def program(case):
    _, _, data, design, options = case
    lines = [f"proc talvorn data={os.path.splitext(data)[0]};"]
    if design["strata"]:
        lines.append(f"   strata {design['strata']};")
    lines.append(f"   cluster {design['cluster']};")
    lines.append(f"   weight {design['weight']};")
    lines.append(f"   effect sp = spline({design['variable']} / {options} details);")
    lines.append(f"   model {design['response']} = sp {' '.join(design['covariates'])} / solution;")
    lines.append("run;")
    return "\n".join(lines) + "\n"


def positional(table):
    """A table's rows as lists of cells in column order, a missing cell as
    its literal."""
    return [list(row.values()) for row in table_rows(table)]


def tables(doc):
    out = {}
    for obj in doc["steps"][0]["output"]:
        if obj["kind"] == "table":
            out[obj["name"]] = obj
    return out


def degree_of(options):
    for word in options.split():
        if word.startswith("degree="):
            return int(word.split("=")[1])
    return 3


def bspline_row(x, d, knots):
    """The basis values of x, as the procedure's recurrence forms them: the
    d + 1 values and the column of the first."""
    T = len(knots)
    limit = T - max(d, 1)
    i = d
    while i < limit and x >= knots[i]:
        i += 1
    if x > knots[i]:
        b = [Fraction(0)] * d + [Fraction(1)]
    elif d > 0 and x < knots[d - 1]:
        b = [Fraction(1)] + [Fraction(0)] * d
    else:
        b = [Fraction(0)] * (d + 1)
        b[0] = Fraction(1)
        left = [Fraction(0)] * d
        right = [Fraction(0)] * d
        for j in range(d):
            right[j] = knots[i + j] - x
            left[j] = x - knots[i - 1 - j]
            saved = Fraction(0)
            for r in range(j + 1):
                den = right[r] + left[j - r]
                term = b[r] / den if den != 0 else Fraction(0)
                b[r] = saved + right[r] * term
                saved = left[j - r] * term
            b[j + 1] = saved
    return b, i - d


def spline_columns(x, basis, d, knots):
    if basis == "bspline":
        columns = len(knots) - d + 1 if d > 0 else len(knots)
        values = [Fraction(0)] * columns
        b, first = bspline_row(x, d, knots)
        for k, v in enumerate(b):
            values[first + k] = v
        return values
    # Truncated powers: 1, x, ..., x^d, then (x - t)_+^d per knot.
    values = [Fraction(1)] + [x ** k for k in range(1, d + 1)]
    values += [(x - t) ** d if x > t else Fraction(0) for t in knots]
    return values


def exact_fit(rows, design, d, knots):
    """The exact fit: (estimates with None for aliased columns, effect F's,
    model F, numerator df's)."""
    X, Y, W, H, C = [], [], [], [], []
    for r in rows:
        x = Fraction(r[design["variable"]])
        spline = spline_columns(x, design["basis"], d, knots)
        X.append([Fraction(1)] + spline + [Fraction(r[c]) for c in design["covariates"]])
        Y.append(Fraction(r[design["response"]]))
        W.append(Fraction(r[design["weight"]]))
        H.append(r[design["strata"]] if design["strata"] else "")
        C.append(r[design["cluster"]])
    n, p = len(X), len(X[0])
    spline_cols = list(range(1, 1 + len(spline)))
    cov_cols = list(range(1 + len(spline), p))
    A = [[sum(W[k] * X[k][i] * X[k][j] for k in range(n)) for j in range(p)] for i in range(p)]
    g = [sum(W[k] * X[k][i] * Y[k] for k in range(n)) for i in range(p)]
    # Sweep in column order; a zero remaining pivot is an aliased column.
    keep = []
    for j in range(p):
        trial = keep + [j]
        M = [[A[a][b] for b in trial] for a in trial]
        if determinant(M) != 0:
            keep.append(j)
    Ak = [[A[a][b] for b in keep] for a in keep]
    G = inverse(Ak)
    bk = [sum(G[i][j] * g[keep[j]] for j in range(len(keep))) for i in range(len(keep))]
    b = [None] * p
    for i, j in enumerate(keep):
        b[j] = bk[i]
    residual = [Y[k] - sum(X[k][j] * b[j] for j in keep) for k in range(n)]
    totals = {}
    for k in range(n):
        key = (H[k], C[k])
        z = [X[k][j] * residual[k] * W[k] for j in keep]
        totals[key] = [a + v for a, v in zip(totals.get(key, [Fraction(0)] * len(keep)), z)]
    m = len(keep)
    S = [[Fraction(0)] * m for _ in range(m)]
    strata = sorted(set(H))
    for h in strata:
        units = [t for (hh, _), t in totals.items() if hh == h]
        nh = len(units)
        mean = [sum(u[i] for u in units) / nh for i in range(m)]
        for u in units:
            for i in range(m):
                for j in range(m):
                    S[i][j] += Fraction(nh, nh - 1) * (u[i] - mean[i]) * (u[j] - mean[j])
    adjust = Fraction(n - 1, n - m)
    S = [[v * adjust for v in row] for row in S]
    V = [[sum(G[i][a] * S[a][c] * G[c][j] for a in range(m) for c in range(m)) for j in range(m)] for i in range(m)]

    def wald(columns):
        idx = [keep.index(j) for j in columns if j in keep]
        if not idx:
            return None, 0
        Vh = [[V[a][c] for c in idx] for a in idx]
        bh = [bk[a] for a in idx]
        sol = solve(Vh, bh)
        return float(sum(x * y for x, y in zip(bh, sol)) / len(idx)), len(idx)

    tests = {"Model": wald(list(range(1, p))), "sp": wald(spline_cols)}
    for name, j in zip(design["covariates"], cov_cols):
        tests[name] = wald([j])
    return b, tests


def determinant(M):
    M = [row[:] for row in M]
    m = len(M)
    det = Fraction(1)
    for i in range(m):
        pivot = next((r for r in range(i, m) if M[r][i] != 0), None)
        if pivot is None:
            return Fraction(0)
        if pivot != i:
            M[i], M[pivot] = M[pivot], M[i]
            det = -det
        det *= M[i][i]
        for r in range(i + 1, m):
            f = M[r][i] / M[i][i]
            if f:
                M[r] = [a - f * c for a, c in zip(M[r], M[i])]
    return det


def solve(M, v):
    m = len(M)
    A = [row[:] + [v[i]] for i, row in enumerate(M)]
    for i in range(m):
        pivot = next(r for r in range(i, m) if A[r][i] != 0)
        A[i], A[pivot] = A[pivot], A[i]
        A[i] = [a / A[i][i] for a in A[i]]
        for r in range(m):
            if r != i and A[r][i] != 0:
                f = A[r][i]
                A[r] = [a - f * c for a, c in zip(A[r], A[i])]
    return [A[i][m] for i in range(m)]


def inverse(M):
    m = len(M)
    columns = [solve(M, [Fraction(int(i == j)) for i in range(m)]) for j in range(m)]
    return [[columns[j][i] for j in range(m)] for i in range(m)]


def close(a, b):
    return abs(a - b) <= TOL * max(abs(a), abs(b))


def check(talvorn, cases_dir, case, scratch):
    name, folder, data, design, options = case
    source = os.path.join(cases_dir, folder, data)
    if not os.path.isfile(source):
        raise FileNotFoundError(f"the reference data set {source} is missing")
    work = os.path.join(scratch, name)
    os.makedirs(work)
    shutil.copy(source, work)
    with open(os.path.join(work, "program.qax"), "w") as f:
        f.write(program(case))
    subprocess.run([talvorn, "--json", "out.json", "program.qax"], cwd=work, capture_output=True, timeout=300)
    with open(os.path.join(work, "out.json")) as f:
        doc = json.load(f)
    found = tables(doc)
    knot_table = found["SplineKnots"]
    at = [c["name"] for c in knot_table["columns"]].index("Variable")
    knots = [Fraction(row[at]) for row in positional(knot_table)]
    used = [design["response"], design["variable"], design["weight"], design["cluster"]] + design["covariates"]
    if design["strata"]:
        used.append(design["strata"])
    with open(source, newline="") as f:
        rows = [r for r in csv.DictReader(f) if all(r[v].strip() not in ("", ".", "NA") for v in used)]
    b, tests = exact_fit(rows, design, degree_of(options), knots)
    problems = []
    estimates = positional(found["ParameterEstimates"])
    for row, want in zip(estimates, b):
        got = row[1]
        if want is None:
            if got not in (0, 0.0, "."):
                problems.append(f"estimate of the aliased {row[0]}: got {got!r}")
        elif not isinstance(got, (int, float)) or not close(float(want), got):
            problems.append(f"estimate {row[0]}: want {float(want)!r}, got {got!r}")
    effects = {row[0]: row for row in positional(found["Effects"])}
    for effect, (f_value, df) in tests.items():
        row = effects.get(effect)
        if row is None:
            problems.append(f"no effect test {effect}")
            continue
        if row[1] != df:
            problems.append(f"{effect} NumDF: want {df}, got {row[1]}")
        if f_value is not None and (not isinstance(row[3], (int, float)) or not close(f_value, row[3])):
            problems.append(f"{effect} F: want {f_value!r}, got {row[3]!r}")
    return problems


def check_cases(basis):
    """Every case of the basis; a case that could not be run or a data set
    that is missing ends the test with exit code 2."""
    talvorn, cases_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    cases = [case for case in CASES if case[3]["basis"] == basis]
    if not cases:
        failures.append(f"no case of the basis {basis}")
    with tempfile.TemporaryDirectory(prefix="talvorn-spline-tests-") as scratch:
        for case in cases:
            try:
                problems = check(talvorn, cases_dir, case, scratch)
            except (OSError, KeyError, ValueError, subprocess.SubprocessError) as e:
                print(f"ERROR  {case[0]}: {e}")
                sys.exit(2)
            if problems:
                failures.append(case[0])
                print(f"FAILED {case[0]}")
                for p in problems:
                    print(f"    {p}")
            else:
                print(f"ok     {case[0]}")


@behaviour("bspline")
def check_bspline():
    check_cases("bspline")


@behaviour("tpf")
def check_tpf():
    check_cases("tpf")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    run_behaviours(2)
