#!/usr/bin/env python3
"""Fits whose normal equations lose digits, run as whole steps, against the
same fits computed here in 60-digit decimal arithmetic (the normal
equations of the data as the program reads them, solved by Gauss-Jordan
elimination: cond(X'WX) of 1e12 leaves some 45 digits of the solution):

- nearly collinear covariates (x2 = x1 + 1e-4 noise, x1 about 5) beside a
  CLASS effect, cond(X'WX) above 1e9, under Taylor linearization, the
  jackknife and BRR with a Hadamard matrix given as a data set; and less
  collinear ones (3e-3 noise, cond(X'WX) above 1e7) under Taylor, whose
  estimates must lie within 1e-11 of theirs;
- a DOMAIN level whose weights run from 1e-3 to 3e5 (its heavy
  observations nearly collinear, its light ones not), cond(X'WX) above
  1e10 over the level, under Taylor and the jackknife;
- small CLASS coefficients (0.002 to 0.01 beside a response about 20000)
  in a fit of 200 levels, under Taylor and the jackknife.

Every estimate must lie within 1e-9 of its value relative to it, every
standard error within 1e-8; and each step gives the same bytes of the
results JSON with THREADS off and with THREADS on (CPUCOUNT 3, the passes
in small blocks and the DOMAIN levels one per pass)."""
import os
import sys
from decimal import Decimal, getcontext

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from small_linear_algebra import inverse, solve  # noqa: E402
from step_results import behaviour, cell, check, run_behaviours, run_step, table  # noqa: E402

talvorn = sys.argv[1]
getcontext().prec = 60
D = Decimal
ESTIMATE_TOLERANCE = 1e-9
ERROR_TOLERANCE = 1e-8


# A fixed sequence of numbers in [0, 1) (a 64-bit linear congruential
# generator), and sums of 12 of them less 6 as deviates of spread 1: exact
# in binary arithmetic, the same on every machine.
class Numbers:
    def __init__(self, seed):
        self.state = seed

    def uniform(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (self.state >> 11) / float(1 << 53)

    def normal(self):
        return sum(self.uniform() for _ in range(12)) - 6.0

    def pick(self, values):
        return values[int(self.uniform() * len(values))]


def dec(text):
    """The double the program reads for `text`, exactly."""
    return D(float(text))


# ---- the fits in decimal --------------------------------------------------------

def normal_equations(obs, weights, columns):
    p = len(columns(obs[0]))
    a = [[D(0)] * p for _ in range(p)]
    c = [D(0)] * p
    for o, w in zip(obs, weights):
        if w == 0:
            continue
        x = columns(o)
        for i in range(p):
            wx = w * x[i]
            c[i] += wx * o["y"]
            for j in range(i + 1):
                a[i][j] += wx * x[j]
    for i in range(p):
        for j in range(i):
            a[j][i] = a[i][j]
    return a, c


def condition(a):
    """cond_1 of the matrix a."""
    norm = lambda m: max(sum(abs(m[i][j]) for i in range(len(m))) for j in range(len(m)))  # noqa: E731
    return float(norm(a) * norm(inverse(a)))


def units_of(obs):
    strata = {}
    for o in obs:
        units = strata.setdefault(o["st"], [])
        if o["psu"] not in units:
            units.append(o["psu"])
    return strata


def taylor_variances(obs, weights, columns, b, g):
    """The diagonal of G S G (n - 1) / (n - p), S the strata's sums of the
    centred PSU totals of the scores times n_h / (n_h - 1), n the sample's
    observations and p the rank."""
    p = len(b)
    totals = {}
    for o, w in zip(obs, weights):
        x = columns(o)
        e = o["y"] - sum(xi * bi for xi, bi in zip(x, b))
        z = totals.setdefault(o["psu"], [D(0)] * p)
        for i in range(p):
            z[i] += w * e * x[i]
    s = [[D(0)] * p for _ in range(p)]
    for units in units_of(obs).values():
        n = len(units)
        mean = [sum(totals[u][i] for u in units) / n for i in range(p)]
        for u in units:
            d = [totals[u][i] - mean[i] for i in range(p)]
            for i in range(p):
                for j in range(p):
                    s[i][j] += D(n) / (n - 1) * d[i] * d[j]
    adjust = D(len(obs) - 1) / (len(obs) - p)
    gs = [[sum(g[i][k] * s[k][j] for k in range(p)) for j in range(p)] for i in range(p)]
    return [adjust * sum(gs[i][k] * g[k][i] for k in range(p)) for i in range(p)]


def jackknife_replicates(obs, weights):
    """(coefficient, weights) of each delete-one-PSU replicate."""
    out = []
    for stratum, units in units_of(obs).items():
        n = len(units)
        for u in units:
            factor = lambda o: D(0) if o["psu"] == u else D(n) / (n - 1) if o["st"] == stratum else D(1)  # noqa: E731
            out.append((D(n - 1) / n, [w * factor(o) for o, w in zip(obs, weights)]))
    return out


def brr_replicates(obs, weights, hadamard):
    """(1 / R, weights) of each replicate: row r keeps the first PSU of
    stratum h (in the order of the strata and of the PSUs' values) where
    column h is +1, the second where it is -1, and doubles its weights."""
    strata = sorted(units_of(obs).items(), key=lambda item: int(item[0]))
    keep = [{stratum: sorted(units, key=int)[0 if row[h] > 0 else 1] for h, (stratum, units) in enumerate(strata)}
            for row in hadamard]
    return [(D(1) / len(hadamard), [w * (2 if o["psu"] == k[o["st"]] else 0) for o, w in zip(obs, weights)])
            for k in keep]


def dense_fit(obs, weights, columns, method, replicates=None):
    """The estimates and standard errors of a fit of few columns."""
    a, c = normal_equations(obs, weights, columns)
    b = solve(a, c)
    if method == "taylor":
        variances = taylor_variances(obs, weights, columns, b, inverse(a))
    else:
        variances = [D(0)] * len(b)
        for coefficient, w in replicates:
            br = solve(*normal_equations(obs, w, columns))
            for i in range(len(b)):
                variances[i] += coefficient * (br[i] - b[i]) ** 2
    return b, [v.sqrt() for v in variances], condition(a)


class ClassFit:
    """WLS of a few dense columns and one CLASS effect (its last level the
    reference) through the Schur complement of the indicators' diagonal
    block: S = A - B D^-1 B', the dense part's estimates from S and the
    levels' from their own means."""

    def __init__(self, obs, weights, levels):
        self.index = {level: j for j, level in enumerate(levels[:-1])}
        k, m = len(obs[0]["dense"]), len(levels) - 1
        self.k, self.m = k, m
        a = [[D(0)] * k for _ in range(k)]
        self.bb = [[D(0)] * m for _ in range(k)]
        self.d = [D(0)] * m
        cy, dy = [D(0)] * k, [D(0)] * m
        for o, w in zip(obs, weights):
            if w == 0:
                continue
            j = self.index.get(o["level"])
            for i in range(k):
                wx = w * o["dense"][i]
                cy[i] += wx * o["y"]
                for t in range(k):
                    a[i][t] += wx * o["dense"][t]
                if j is not None:
                    self.bb[i][j] += wx
            if j is not None:
                self.d[j] += w
                dy[j] += w * o["y"]
        s = [[a[i][t] - sum(self.bb[i][j] * self.bb[t][j] / self.d[j] for j in range(m)) for t in range(k)]
             for i in range(k)]
        self.s_inverse = inverse(s)
        self.b = self.apply(cy + dy)

    def apply(self, r):
        """G r for r = (dense part, indicator part)."""
        k, m = self.k, self.m
        u = [r[k + j] / self.d[j] for j in range(m)]
        t = [r[i] - sum(self.bb[i][j] * u[j] for j in range(m)) for i in range(k)]
        dense = [sum(self.s_inverse[i][q] * t[q] for q in range(k)) for i in range(k)]
        return dense + [u[j] - sum(self.bb[i][j] * dense[i] for i in range(k)) / self.d[j] for j in range(m)]

    def score(self, o, w):
        j = self.index.get(o["level"])
        e = o["y"] - sum(x * b for x, b in zip(o["dense"], self.b)) - (self.b[self.k + j] if j is not None else 0)
        z = [w * e * x for x in o["dense"]] + [D(0)] * self.m
        if j is not None:
            z[self.k + j] = w * e
        return z


def class_fit(obs, levels, method):
    weights = [o["w"] for o in obs]
    fit = ClassFit(obs, weights, levels)
    p = fit.k + fit.m
    variances = [D(0)] * p
    if method == "taylor":
        # G S G from G applied to each PSU's total, centred in its stratum.
        totals = {}
        for o, w in zip(obs, weights):
            t = totals.setdefault(o["psu"], [D(0)] * p)
            for i, z in enumerate(fit.score(o, w)):
                t[i] += z
        adjust = D(len(obs) - 1) / (len(obs) - p)
        for units in units_of(obs).values():
            n = len(units)
            mapped = [fit.apply(totals[u]) for u in units]
            mean = [sum(t[i] for t in mapped) / n for i in range(p)]
            for t in mapped:
                for i in range(p):
                    variances[i] += adjust * D(n) / (n - 1) * (t[i] - mean[i]) ** 2
    else:
        for coefficient, w in jackknife_replicates(obs, weights):
            br = ClassFit(obs, w, levels).b
            for i in range(p):
                variances[i] += coefficient * (br[i] - fit.b[i]) ** 2
    return fit.b, [v.sqrt() for v in variances]


# ---- the data -------------------------------------------------------------------

def collinear_data(noise=1e-4):
    """20 strata of 2 PSUs of 6 observations; x2 = x1 + `noise` deviates."""
    r = Numbers(11)
    lines, obs = ["st,psu,A,x1,x2,w,y"], []
    for h in range(20):
        for u in range(2):
            for _ in range(6):
                x1 = "%.4f" % (5 + r.normal())
                x2 = "%.8f" % (float(x1) + noise * r.normal())
                a = r.pick("abc")
                w = "%.2f" % (1 + 4 * r.uniform())
                y = "%.3f" % (1 + 2 * float(x1) + 1.5 * float(x2) + (a == "b") + r.normal())
                psu = str(2 * h + u + 1)
                lines.append(f"{h + 1},{psu},{a},{x1},{x2},{w},{y}")
                obs.append({"st": str(h + 1), "psu": psu, "w": dec(w), "y": dec(y),
                            "x": [D(1), dec(x1), dec(x2), D(a == "a"), D(a == "b")]})
    return "\n".join(lines) + "\n", obs


def hadamard(order):
    h = [[1]]
    while len(h) < order:
        h = [row + row for row in h] + [row + [-v for v in row] for row in h]
    return h


def domain_data():
    """8 strata of 3 PSUs of 6 observations. In level g=1 the weights are
    1e-3 to 3e5 (35 values, a quarter decade apart); those above 0.01 have
    x1 = 50 + 0.01 noise and x2 = x1 / 50 + 1e-7 noise, the lighter ones
    spread x1 and x2 freely; its first observation weighs 0.002."""
    r = Numbers(5)
    grid = ["%.3g" % 10 ** (k / 4 - 3) for k in range(35)]
    lines, obs = ["st,psu,g,x1,x2,w,y"], []
    first = True
    for h in range(8):
        for u in range(3):
            for _ in range(6):
                g = "1" if first or r.uniform() < 0.5 else "2"
                if g == "1":
                    w = "0.002" if first else r.pick(grid)
                    if first:
                        x1, x2 = "121.5", "0.75"
                    elif float(w) > 0.01:
                        x1 = "%.5f" % (50 + 0.01 * r.normal())
                        x2 = "%.9f" % (float(x1) / 50 + 1e-7 * r.normal())
                    else:
                        x1, x2 = "%.2f" % (50 + 20 * r.normal()), "%.3f" % (0.5 + r.uniform())
                    first = False
                else:
                    w = "%.2f" % (1 + 9 * r.uniform())
                    x1, x2 = "%.2f" % (50 + 10 * r.normal()), "%.3f" % (0.5 + r.uniform())
                y = "%.3f" % (10 + 0.3 * float(x1) + 5 * float(x2) + 2 * r.normal())
                psu = str(3 * h + u + 1)
                lines.append(f"{h + 1},{psu},{g},{x1},{x2},{w},{y}")
                obs.append({"st": str(h + 1), "psu": psu, "g": g, "w": dec(w), "y": dec(y),
                            "x": [D(1), dec(x1), dec(x2)]})
    return "\n".join(lines) + "\n", obs


def wide_data():
    """10 strata of 6 PSUs; level c of 200 has 2 + 58 (c / 199)^3
    observations (2 to 60, 3280 in all), dealt to the PSUs in turn, so that
    every level lies in at least two."""
    r = Numbers(3)
    effects = [(1 if r.uniform() < 0.5 else -1) * (0.002 + 0.008 * r.uniform()) for _ in range(200)]
    labels = [c for c in range(200) for _ in range(2 + int(58 * (c / 199) ** 3))]
    psus = [[] for _ in range(60)]
    for j, c in enumerate(labels):
        psus[j % 60].append(c)
    lines, obs = ["st,psu,c,x1,w,y"], []
    for k, members in enumerate(psus):
        for c in members:
            x1 = "%.3f" % r.normal()
            w = "%.2f" % (1 + 2 * r.uniform())
            y = "%.6f" % (20000 + 30 * float(x1) + effects[c] + 0.002 * r.normal())
            lines.append(f"{k // 6 + 1},{k + 1},c{c:03d},{x1},{w},{y}")
            obs.append({"st": str(k // 6 + 1), "psu": str(k + 1), "level": f"c{c:03d}", "w": dec(w), "y": dec(y),
                        "dense": [D(1), dec(x1)]})
    return "\n".join(lines) + "\n", obs


# ---- the steps ------------------------------------------------------------------

THREAD_RUNS = (["--option", "THREADS=0"],
               ["--option", "THREADS=1", "--option", "CPUCOUNT=3", "--option", "MEMBUDGET=1"])


def run(case, program, files):
    """The step's results with THREADS off; the same JSON with them on."""
    docs = [run_step(talvorn, program, files, options)[1] for options in THREAD_RUNS]
    check(case, "results written", docs[0]["steps"], docs[0])
    check(case, "the same results with THREADS on", docs[1] == docs[0], "")
    return docs[0]["steps"][0] if docs[0]["steps"] else None


def compare(case, step, names, b, se, domain=None, estimate_tolerance=ESTIMATE_TOLERANCE):
    est = None
    for o in step["output"] if step else []:
        if o["name"] == "ParameterEstimates" and (domain is None or o.get("domain") == domain):
            est = o
            break
    check(case, "estimates table", est is not None, step and [o["name"] for o in step["output"]])
    if est is None:
        return
    for name, want, error in zip(names, b, se):
        got = cell(est, name, "Estimate")
        check(case, f"{name} estimate", isinstance(got, float) and
              abs(got - float(want)) <= estimate_tolerance * abs(float(want)), (got, float(want)))
        got = cell(est, name, "StdErr")
        check(case, f"{name} standard error", isinstance(got, float) and
              abs(got - float(error)) <= ERROR_TOLERANCE * float(error), (got, float(error)))


@behaviour("collinear_covariates")
def check_collinear_covariates():
    text, obs = collinear_data()
    h = hadamard(32)
    hadamard_text = ",".join(f"h{k}" for k in range(20)) + "\n" + "".join(
        ",".join(str(v) for v in row[1:21]) + "\n" for row in h)
    weights = [o["w"] for o in obs]
    names = ["Intercept", "x1", "x2", "A a", "A b"]
    model = "  strata st;\n  cluster psu;\n  weight w;\n  class A;\n  model y = x1 x2 A / solution;\nrun;\n"
    for method, option, replicates in (
            ("taylor", "", None),
            ("jackknife", " varmethod=jackknife", jackknife_replicates(obs, weights)),
            ("brr", " varmethod=brr(hadamard=h)", brr_replicates(obs, weights, [row[1:21] for row in h]))):
        b, se, cond = dense_fit(obs, weights, lambda o: o["x"], method, replicates)
        case = "collinear covariates, " + method
        check(case, "cond(X'WX) above 1e9", cond > 1e9, cond)
        step = run(case, f"proc talvorn data=d{option};\n{model}", {"d.csv": text, "h.csv": hadamard_text})
        compare(case, step, names, b, se)

    # Less collinear (x2 = x1 + 3e-3 noise, cond(X'WX) about 1.7e7): under
    # Taylor the estimates take their step from the scores alone, to 1e-11.
    text, obs = collinear_data(3e-3)
    weights = [o["w"] for o in obs]
    b, se, cond = dense_fit(obs, weights, lambda o: o["x"], "taylor")
    case = "moderately collinear covariates, taylor"
    check(case, "cond(X'WX) above 1e7", cond > 1e7, cond)
    step = run(case, f"proc talvorn data=d;\n{model}", {"d.csv": text})
    compare(case, step, names, b, se, estimate_tolerance=1e-11)

@behaviour("domain_weights_over_eight_decades")
def check_domain_weights_over_eight_decades():
    text, obs = domain_data()
    weights = [o["w"] if o["g"] == "1" else D(0) for o in obs]
    model = "  strata st;\n  cluster psu;\n  weight w;\n  domain g;\n  model y = x1 x2 / solution;\nrun;\n"
    for method, option in (("taylor", ""), ("jackknife", " varmethod=jackknife")):
        replicates = jackknife_replicates(obs, weights) if method == "jackknife" else None
        b, se, cond = dense_fit(obs, weights, lambda o: o["x"], method, replicates)
        case = "DOMAIN level of weights 1e-3 to 3e5, " + method
        check(case, "cond(X'WX) above 1e10", cond > 1e10, cond)
        step = run(case, f"proc talvorn data=d{option};\n{model}", {"d.csv": text})
        compare(case, step, ["Intercept", "x1", "x2"], b, se, {"g": 1})

@behaviour("wide_class_coefficients")
def check_wide_class_coefficients():
    text, obs = wide_data()
    levels = sorted({o["level"] for o in obs})
    names = ["Intercept", "x1"] + ["c " + level for level in levels[:-1]]
    model = "  strata st;\n  cluster psu;\n  weight w;\n  class c;\n  model y = x1 c / solution;\nrun;\n"
    for method, option in (("taylor", ""), ("jackknife", " varmethod=jackknife")):
        b, se = class_fit(obs, levels, method)
        case = "small CLASS coefficients of a wide fit, " + method
        step = run(case, f"proc talvorn data=d{option};\n{model}", {"d.csv": text})
        compare(case, step, names, b, se)

run_behaviours()
