#!/usr/bin/env python3
"""The formulas of the manual's section "The formulas" against what the
program computes: each worked example's standard errors, design effects,
Model F test and fit statistics are computed here in plain Python from the
manual's formulas and the data sets of docs/examples, and compared with the
program's results JSON. Each worked example is a behaviour of its own
(step_results.behaviour).

  formulas_test.py TALVORN DATA_DIR [BEHAVIOUR...]
"""
import csv
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from small_linear_algebra import inverse, matmul, solve  # noqa: E402
from result_cells import factoid_rows, table_rows  # noqa: E402
from step_results import behaviour, failures, run_behaviours  # noqa: E402

talvorn, data = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def read(name):
    with open(os.path.join(data, name), newline="") as f:
        return list(csv.DictReader(f))


def fit(xs, ys, ws):
    """Weighted least squares: b, G = (X'WX)^-1."""
    p = len(xs[0])
    xtwx = [[sum(w * x[i] * x[j] for x, w in zip(xs, ws)) for j in range(p)] for i in range(p)]
    xtwy = [sum(w * x[i] * y for x, y, w in zip(xs, ys, ws)) for i in range(p)]
    g = inverse(xtwx)
    return [sum(g[i][j] * xtwy[j] for j in range(p)) for i in range(p)], g


def sandwich(g, s):
    return matmul(matmul(g, s), g)


def taylor(xs, ys, ws, strata, units, rates, score_in=None):
    """V = G S G, c_h = n_h/(n_h - 1) (n - 1)/(n - p) (1 - f_h); the scores
    of the observations outside a domain are 0 (score_in false)."""
    b, g = fit(xs, ys, ws)
    n, p = len(xs), len(b)
    totals = {}
    for i, (x, y, w) in enumerate(zip(xs, ys, ws)):
        e = y - sum(bj * xj for bj, xj in zip(b, x))
        z = [w * e * xj if score_in is None or score_in[i] else 0.0 for xj in x]
        key = (strata[i], units[i])
        totals[key] = [a + c for a, c in zip(totals.get(key, [0.0] * p), z)]
    s = [[0.0] * p for _ in range(p)]
    for h in sorted(set(strata)):
        zs = [z for (sh, _), z in totals.items() if sh == h]
        nh = len(zs)
        if nh < 2:
            continue
        mean = [sum(col) / nh for col in zip(*zs)]
        c = nh / (nh - 1) * (n - 1) / (n - p) * (1 - rates.get(h, 0.0))
        for z in zs:
            d = [a - m for a, m in zip(z, mean)]
            for i in range(p):
                for j in range(p):
                    s[i][j] += c * d[i] * d[j]
    return b, g, sandwich(g, s)


def replicate_variance(xs, ys, ws, replicate_weights, coefficients):
    b, g = fit(xs, ys, ws)
    p = len(b)
    v = [[0.0] * p for _ in range(p)]
    for rw, alpha in zip(replicate_weights, coefficients):
        br, _ = fit(xs, ys, rw)
        d = [x - y for x, y in zip(br, b)]
        for i in range(p):
            for j in range(p):
                v[i][j] += alpha * d[i] * d[j]
    return b, g, v


def sse(xs, ys, ws, b):
    return sum(w * (y - sum(bj * xj for bj, xj in zip(b, x))) ** 2 for x, y, w in zip(xs, ys, ws))


def run(program):
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "data")
        shutil.copytree(data, folder)
        with open(os.path.join(folder, "p.qax"), "w") as f:
            f.write(program)
        r = subprocess.run([talvorn, "--json", "out.json", "p.qax"], cwd=folder, capture_output=True, text=True,
                           timeout=300)
        if r.returncode != 0:
            failures.append(f"{program.splitlines()[0]}: exit code {r.returncode}\n{r.stderr[-2000:]}")
            return None
        with open(os.path.join(folder, "out.json")) as f:
            return json.load(f)["steps"][0]["output"]


def table(output, name, domain=None):
    for o in output:
        if o["name"] == name and o["domain"] == domain:
            if o["kind"] == "factoid":
                return {r["label"]: r["value"] for r in factoid_rows(o)}
            return {next(iter(row.values())): row for row in table_rows(o)}
    return None


def close(what, got, want, tolerance=1e-9):
    if not (isinstance(got, (int, float)) and abs(got - want) <= tolerance * max(abs(want), 1e-300)):
        failures.append(f"{what}: the program gives {got!r}, the formula {want!r}")


def check(what, output, names, b, g, v, xs, ys, ws, f=0.0, deff=True, domain=None):
    estimates = table(output, "ParameterEstimates", domain)
    n, p = len(xs), len(b)
    error = sse(xs, ys, ws, b)
    for i, name in enumerate(names):
        close(f"{what}: {name} estimate", estimates[name]["Estimate"], b[i])
        close(f"{what}: {name} standard error", estimates[name]["StdErr"], math.sqrt(v[i][i]), 1e-8)
        if deff:
            close(f"{what}: {name} design effect", estimates[name]["DesignEffect"],
                  v[i][i] / ((1 - f) * g[i][i] * error / (n - p)), 1e-8)
    # Model: every coefficient but the intercept is 0; F = Wald / r.
    slopes = list(range(1, p))
    vs = [[v[i][j] for j in slopes] for i in slopes]
    bs = [b[i] for i in slopes]
    wald = sum(x * y for x, y in zip(bs, solve(vs, bs)))
    close(f"{what}: Model F", table(output, "Effects", domain)["Model"]["FValue"], wald / len(slopes), 1e-8)
    # R-square and root MSE of the weighted fit.
    mean = sum(w * y for y, w in zip(ys, ws)) / sum(ws)
    sst = sum(w * (y - mean) ** 2 for y, w in zip(ys, ws))
    stats = table(output, "FitStatistics", domain)
    close(f"{what}: R-square", stats["R-Square"], 1 - error / sst)
    close(f"{what}: root MSE", stats["Root MSE"], math.sqrt(n * error / ((n - p) * sum(ws))))


def apistrat():
    """The rows of apistrat.csv, the columns of the model api00 = ell meals
    mobility (with the intercept's), the responses, the weights, the strata
    and the parameters' names."""
    api = read("apistrat.csv")
    xs = [[1.0, float(r["ell"]), float(r["meals"]), float(r["mobility"])] for r in api]
    ys = [float(r["api00"]) for r in api]
    ws = [float(r["pw"]) for r in api]
    strata = [r["stype"] for r in api]
    return api, xs, ys, ws, strata, ["Intercept", "ell", "meals", "mobility"]


# Taylor linearization with the population totals of the strata (8.1).
@behaviour("taylor_with_total")
def check_taylor_with_total():
    api, xs, ys, ws, strata, names = apistrat()
    totals = {r["stype"]: float(r["_TOTAL_"]) for r in read("apitot.csv")}
    counts = {h: strata.count(h) for h in totals}
    rates = {h: counts[h] / totals[h] for h in totals}
    out = run("proc talvorn data=apistrat total=apitot;\n strata stype;\n weight pw;\n"
              " model api00 = ell meals mobility / solution deff;\nrun;\n")
    if out:
        b, g, v = taylor(xs, ys, ws, strata, list(range(len(api))), rates)
        check("Taylor with TOTAL=", out, names, b, g, v, xs, ys, ws, f=len(api) / sum(ws))


# Domains (8.6): the level's fit, its scores 0 outside it, the whole
# sample's units; without a finite-population correction.
@behaviour("domain_levels")
def check_domain_levels():
    api, xs, ys, ws, strata, names = apistrat()
    out = run("proc talvorn data=apistrat;\n strata stype;\n weight pw;\n domain awards;\n"
              " model api00 = ell meals mobility / solution deff;\nrun;\n")
    if out:
        for level in ("No", "Yes"):
            inside = [r["awards"] == level for r in api]
            wd = [w if i else 1e-37 for w, i in zip(ws, inside)]
            b, g, v = taylor(xs, ys, wd, strata, list(range(len(api))), {}, score_in=inside)
            estimates = table(out, "ParameterEstimates", {"awards": level})
            for i, name in enumerate(names):
                close(f"domain awards={level}: {name} estimate", estimates[name]["Estimate"], b[i])
                close(f"domain awards={level}: {name} standard error", estimates[name]["StdErr"],
                      math.sqrt(v[i][i]), 1e-8)


# The delete-one-cluster jackknife (8.2): R = 40 districts, weights
# w R/(R - 1) outside the dropped one, alpha_r = (R - 1)/R.
@behaviour("jackknife")
def check_jackknife():
    clus = read("apiclus2.csv")
    xs = [[1.0, float(r["ell"]), float(r["meals"]), float(r["mobility"])] for r in clus]
    ys = [float(r["api00"]) for r in clus]
    ws = [float(r["pw"]) for r in clus]
    names = ["Intercept", "ell", "meals", "mobility"]
    districts = sorted({r["dnum"] for r in clus}, key=int)
    R = len(districts)
    reps = [[0.0 if r["dnum"] == d else w * R / (R - 1) for r, w in zip(clus, ws)] for d in districts]
    out = run("proc talvorn data=apiclus2 varmethod=jackknife;\n cluster dnum;\n weight pw;\n"
              " model api00 = ell meals mobility / solution deff;\nrun;\n")
    if out:
        b, g, v = replicate_variance(xs, ys, ws, reps, [(R - 1) / R] * R)
        check("jackknife", out, names, b, g, v, xs, ys, ws)
        close("jackknife: denominator df", table(out, "FitStatistics")["Denominator DF"], R - 1)


# BRR and Fay's method (8.3, 8.4): the Hadamard matrix of order 4, stratum
# h taking column h + 1; +1 keeps the stratum's first unit. V = 1/(R (1 -
# eps)^2) sum (b_r - b)(b_r - b)'. The replicate weights of scdrep.csv (8.5)
# give the same.
@behaviour("brr_and_fay")
def check_brr_and_fay():
    scd = read("scd.csv")
    xs = [[1.0, float(r["arrests"])] for r in scd]
    ys = [float(r["alive"]) for r in scd]
    ws = [1.0] * len(scd)
    hadamard = [[1, 1, 1, 1], [1, -1, 1, -1], [1, 1, -1, -1], [1, -1, -1, 1]]
    order = []
    for r in scd:
        if r["ESA"] not in order:
            order.append(r["ESA"])
    first = {}
    for r in scd:
        first.setdefault(r["ESA"], r["ambulance"])
    for eps, method, program in [
            (0.0, "BRR", "proc talvorn data=scd varmethod=brr;\n strata ESA;\n cluster ambulance;\n"),
            (0.5, "Fay", "proc talvorn data=scd varmethod=brr(fay);\n strata ESA;\n cluster ambulance;\n"),
            (0.0, "replicate weights", "proc talvorn data=scdrep varmethod=brr;\n weight w;\n"
                                       " repweights rw1-rw4 / df=3;\n")]:
        reps = [[(2 - eps if (row[order.index(r["ESA"]) + 1] == 1) == (r["ambulance"] == first[r["ESA"]]) else eps)
                 for r in scd] for row in hadamard]
        out = run(program + " model alive = arrests / solution deff;\nrun;\n")
        if out:
            b, g, v = replicate_variance(xs, ys, ws, reps, [1 / (len(hadamard) * (1 - eps) ** 2)] * len(hadamard))
            check(method, out, ["Intercept", "arrests"], b, g, v, xs, ys, ws)
            close(f"{method}: denominator df", table(out, "FitStatistics")["Denominator DF"], 3)


run_behaviours(2)
