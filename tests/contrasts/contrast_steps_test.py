#!/usr/bin/env python3
"""Whole steps with CONTRAST statements.

Every F test is checked against an independent computation from the step's
own printed estimates and covariance (the ParameterEstimates and CovB
tables): L b, L V L', its eigenvalues for a pseudo-inverse and its rank,
F = (L b)' (L V L')^+ (L b) / rank and the F distribution's upper tail from
a continued fraction of the incomplete beta. The L matrices are written out
here by hand, fill included, and compared with the ContrastCoef tables;
estimability is checked against the rank of X'WX (the XPX table) with L
appended. The paths whose results are messages and return codes follow.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from small_linear_algebra import eigen_symmetric  # noqa: E402
from step_results import NO_STEP, behaviour, check, run_behaviours, run_step, table_rows  # noqa: E402

talvorn = sys.argv[1]


def close(a, b, rel=1e-9, floor=1e-12):
    return isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= rel * abs(b) + floor


# ---- the data --------------------------------------------------------------

# Four strata of two PSUs each (what BRR needs), A with three levels and B
# with two, the cell (a3, b2) empty; x a covariate, d a domain variable,
# weights 1 to 4; y with effects of A, B, A*B and x and a deterministic
# disturbance.
def survey_rows():
    out = ["st,psu,A,B,x,d,w,y," + ",".join(f"rw{k}" for k in range(8))]
    for i in range(96):
        st = 1 + i % 4
        psu = 10 * st + (i // 4) % 2
        a = ("a1", "a2", "a3")[(i // 2) % 3]
        b = "b1" if a == "a3" else ("b1", "b2")[(i // 5) % 2]
        x = (i * 7) % 13 + 0.5 * (i % 3)
        d = "p" if (i * 5) % 7 < 4 else "q"
        w = 1 + (i * 3) % 4
        y = (10 + {"a1": 0, "a2": 3, "a3": -2}[a] + (1.5 if b == "b2" else 0) + (2 if (a, b) == ("a2", "b2") else 0)
             + 0.8 * x + ((i * 11) % 7 - 3) * 0.7 + 0.4 * st)
        # Replicate weights of a delete-one-PSU jackknife: PSU k dropped in
        # replicate k, the other PSU of its stratum doubled.
        psus = sorted({10 * s + u for s in range(1, 5) for u in range(2)})
        rw = [0 if psus[k] == psu else 2 * w if psus[k] // 10 == st else w for k in range(8)]
        out.append(f"{st},{psu},{a},{b},{x},{d},{w},{y:.4f}," + ",".join(str(v) for v in rw))
    return "\n".join(out) + "\n"


def run(case, program, files=None, options=()):
    files = files or {"s.csv": survey_rows()}
    r, doc, _ = run_step(talvorn, program, files, options=options, timeout=300)
    check(case, "results written", doc["steps"], r.stderr[-2000:])
    return doc["steps"][0] if doc["steps"] else NO_STEP


def messages(step):
    return [(m["group"], m["number"]) for m in step["log"] if m["group"]]


def objects(step, name, group=None):
    return [o for o in step["output"]
            if o["name"] == name and (group is None or group in o.get("groups", []))]


def whole(step, name):
    """The objects of the whole sample (not inside a domain level)."""
    return [o for o in objects(step, name) if not any("=" in g for g in o.get("groups", []))]


# ---- independent algebra ---------------------------------------------------

def betacf(a, b, x):
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    h = d
    for m in range(1, 1000):
        m2 = 2 * m
        for aa in (m * (b - m) * x / ((a - 1 + m2) * (a + m2)), -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1 + m2))):
            d = 1.0 + aa * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + aa / c
            c = c if abs(c) > tiny else tiny
            h *= d * c
        if abs(d * c - 1.0) < 1e-16:
            break
    return h


def incomplete_beta(a, b, x):
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1) / (a + b + 2):
        return front * betacf(a, b, x) / a
    return 1.0 - front * betacf(b, a, 1 - x) / b


def f_upper(f, df1, df2):
    return incomplete_beta(df2 / 2, df1 / 2, df2 / (df2 + df1 * f))


def rank_of(rows, rel=1e-9):
    rows = [r[:] for r in rows]
    scale = max([abs(v) for r in rows for v in r] + [1e-300])
    rank, cols = 0, len(rows[0]) if rows else 0
    for c in range(cols):
        best = max(range(rank, len(rows)), key=lambda r: abs(rows[r][c]), default=None)
        if best is None or abs(rows[best][c]) <= rel * scale:
            continue
        rows[rank], rows[best] = rows[best], rows[rank]
        for r in range(len(rows)):
            if r != rank:
                f = rows[r][c] / rows[rank][c]
                rows[r] = [u - f * w for u, w in zip(rows[r], rows[rank])]
        rank += 1
    return rank


def wald(L, b, V):
    """(rank, F) of L b = 0 from b and V; F None for rank 0."""
    k, p = len(L), len(b)
    lb = [sum(L[i][j] * b[j] for j in range(p)) for i in range(k)]
    lv = [[sum(L[i][j] * V[j][m] for j in range(p)) for m in range(p)] for i in range(k)]
    w = [[sum(lv[i][m] * L[r][m] for m in range(p)) for r in range(k)] for i in range(k)]
    values, vectors = eigen_symmetric(w)
    top = max([abs(v) for v in values] + [0.0])
    kept = [i for i, v in enumerate(values) if top > 0 and v > 1e-9 * top]
    if not kept:
        return 0, None
    q = sum((sum(vectors[j][i] * lb[j] for j in range(k)) ** 2) / values[i] for i in kept)
    return len(kept), q / len(kept)


# ---- reading a step's tables -------------------------------------------------

def positional(t):
    """A table's rows as lists of cells in column order, a missing cell as
    its literal."""
    return [list(r.values()) for r in table_rows(t)]


def fit_of(step, group=None):
    """Parameter names, b, V and X'WX of one fit (whole sample or a level)."""
    pick = (lambda n: whole(step, n)) if group is None else (lambda n: objects(step, n, group))
    pe = pick("ParameterEstimates")[0]
    cols = [c["name"] for c in pe["columns"]]
    names = [str(r[0]).strip() for r in positional(pe)]
    b = [r[cols.index("Estimate")] for r in positional(pe)]
    V = pick("CovB")[0]["values"]
    xpx = [row[:-1] for row in pick("XPX")[0]["values"][:-1]] if pick("XPX") else None
    return names, b, V, xpx


def contrast_rows(step, group=None):
    t = whole(step, "Contrasts")[0] if group is None else objects(step, "Contrasts", group)[0]
    return {str(r["ContrastLabel"]): r for r in table_rows(t)}


def coefficient_tables(step, group=None):
    """Each ContrastCoef table as (label, rows of L by design column)."""
    out = []
    for t in objects(step, "ContrastCoef", group):
        if group is None and any("=" in g for g in t.get("groups", [])):
            continue
        first = next(j for j, c in enumerate(t["columns"]) if c["type"] == "double")
        last = next((j for j, c in enumerate(t["columns"]) if j > first and c["type"] != "double"), len(t["columns"]))
        out.append((t["label"], [r[first:last] for r in positional(t)]))
    return out


def expand(names, coefficients):
    """One row of L over the parameters from {name: value}."""
    unknown = set(coefficients) - set(names)
    assert not unknown, unknown
    return [coefficients.get(n, 0.0) for n in names]


# ---- contrasts with their L written out --------------------------------------

THIRD, FIFTH = 1 / 3, 1 / 5
AB = ["A*B a1 b1", "A*B a1 b2", "A*B a2 b1", "A*B a2 b2", "A*B a3 b1"]
# (label, statement text after the label, rows of L by parameter name; None
# for a contrast that is not estimable)
CONTRASTS = [
    ("a1-a2", "A 1 -1 0",
     [{"A a1": 1, "A a2": -1, AB[0]: .5, AB[1]: .5, AB[2]: -.5, AB[3]: -.5}]),
    ("a1-a3", "A 1 0 -1",
     [{"A a1": 1, "A a3": -1, AB[0]: .5, AB[1]: .5, AB[4]: -1}]),
    # With the empty cell the filled differences to a3 are not estimable,
    # the differences of the b1 cells are.
    ("A joint", "A 1 -1 0, A 0 1 -1",
     [{"A a1": 1, "A a2": -1, AB[0]: .5, AB[1]: .5, AB[2]: -.5, AB[3]: -.5},
      {"A a2": 1, "A a3": -1, AB[2]: .5, AB[3]: .5, AB[4]: -1}]),
    ("A at b1", "A 1 -1 0 A*B 1 0 -1 0 0, A 0 1 -1 A*B 0 0 1 0 -1",
     [{"A a1": 1, "A a2": -1, AB[0]: 1, AB[2]: -1}, {"A a2": 1, "A a3": -1, AB[2]: 1, AB[4]: -1}]),
    ("mean", "intercept 1",
     [{"Intercept": 1, "A a1": THIRD, "A a2": THIRD, "A a3": THIRD, "B b1": .5, "B b2": .5,
       **{c: FIFTH for c in AB}}]),
    ("at a3", "intercept 1 A 0 0 1",
     [{"Intercept": 1, "A a3": 1, "B b1": .5, "B b2": .5, AB[4]: 1}]),
    ("b1-b2 in a1", "B 1 -1 A*B 1 -1 0 0 0",
     [{"B b1": 1, "B b2": -1, AB[0]: 1, AB[1]: -1}]),
    ("slope", "x 1", [{"x": 1}]),
    ("x and a1-a2", "x 2, A 1 -1 0",
     [{"x": 2}, {"A a1": 1, "A a2": -1, AB[0]: .5, AB[1]: .5, AB[2]: -.5, AB[3]: -.5}]),
    # Two equal rows: rank 1, the F of one.
    ("twice", "x 1, x 1", [{"x": 1}, {"x": 1}]),
    ("nofill", "A 1 -1 0 / nofill", [{"A a1": 1, "A a2": -1}]),
    ("cell", "A*B 1 -1 0 0 0", [{AB[0]: 1, AB[1]: -1}]),
]


def program(method="", extra="", domain=""):
    lines = [f"proc talvorn data=s{method};", "  strata st;", "  cluster psu;", "  weight w;", "  class A B;"]
    if "repweights" in method:
        lines = [f"proc talvorn data=s varmethod=jackknife;", "  weight w;", "  repweights rw0-rw7;", "  class A B;"]
    if domain:
        lines.append(f"  domain {domain};")
    lines.append("  model y = A B A*B x / solution covb xpx;")
    for label, text, _ in CONTRASTS:
        options = " e" if "/" in text else " / e"
        lines.append(f"  contrast '{label}' {text}{options};")
    lines.append(extra)
    lines.append("run;")
    return "\n".join(lines) + "\n"


def check_fit(case, step, group=None, contrasts=CONTRASTS):
    """Checks every contrast of one fit; returns how many are not estimable."""
    names, b, V, xpx = fit_of(step, group)
    not_estimable = 0
    tested = contrast_rows(step, group)
    tables = coefficient_tables(step, group)
    check(case, "one coefficient table per contrast", len(tables) == len(contrasts), len(tables))
    ddf = tested[contrasts[0][0]]["DenDF"]
    for index, (label, _, rows) in enumerate(contrasts):
        L = [expand(names, r) for r in rows]
        where = f"{label}"
        if index < len(tables):
            shown_label, shown = tables[index]
            check(case, f"{where} coefficient table", shown_label.startswith("Coefficients for " + label), shown_label)
            shown_l = [[shown[j][i] for j in range(len(names))] for i in range(len(L))] if shown else []
            check(case, f"{where} coefficients",
                  len(shown) == len(names) and all(close(u, v, 1e-12, 1e-12) for a, e in zip(shown_l, L)
                                                   for u, v in zip(a, e)), (shown_l, L))
        estimable = xpx is None or rank_of(xpx + L) == rank_of(xpx)
        row = tested.get(label)
        check(case, f"{where} row", row is not None, tested.keys())
        if row is None:
            continue
        if not estimable:
            not_estimable += 1
            check(case, f"{where} not estimable", row["NumDF"] == "." and row["FValue"] == ".", row)
            check(case, f"{where} non-estimable label", tables[index][0].endswith("(Non-estimable)"), tables[index][0])
            continue
        rank, f = wald(L, b, V)
        check(case, f"{where} NumDF", row["NumDF"] == rank, (row["NumDF"], rank))
        check(case, f"{where} DenDF", row["DenDF"] == ddf, row)
        if f is None:
            check(case, f"{where} F missing", row["FValue"] == ".", row)
            continue
        check(case, f"{where} F", close(row["FValue"], f, 1e-8), (row["FValue"], f))
        check(case, f"{where} F is a number", f > 0, f)
        check(case, f"{where} p", close(row["ProbF"], f_upper(f, rank, ddf), 1e-7, 1e-13),
              (row["ProbF"], f_upper(f, rank, ddf)))
    return not_estimable


# The contrasts under Taylor, the jackknife, BRR, Fay's BRR and replicate
# weights from the data, in the whole sample.
@behaviour("every_method")
def check_every_method():
    for method in ("", " varmethod=jackknife", " varmethod=brr", " varmethod=brr(fay=0.3)", " repweights"):
        case = "whole sample" + method
        s = run(case, program(method))
        check(case, "return code 4 (non-estimable contrasts warn)", s["returnCode"] == 4, s["returnCode"])
        count = check_fit(case, s)
        check(case, "some contrasts not estimable", count >= 2, count)
        check(case, "non-estimable messages", messages(s).count((624, 1260)) == count, messages(s))


# Every domain level gets its own tests, from its own estimates and
# covariance, under Taylor and the jackknife.
@behaviour("domain_levels")
def check_domain_levels():
    for method in ("", " varmethod=jackknife"):
        case = "domain levels" + method
        s = run(case, program(method, domain="d"))
        levels = sorted({g for o in objects(s, "Contrasts") for g in o["groups"] if "=" in g})
        check(case, "levels", levels == ["d=p", "d=q"], levels)
        check_fit(case, s)
        for level in levels:
            check_fit(f"{case} {level}", s, level)
        inside = objects(s, "Contrasts", "d=p")[0]
        check(case, "level's domain column", [c["label"] for c in inside["columns"]][-1] == "d", inside["columns"])
        outside = whole(s, "Contrasts")[0]
        check(case, "whole-sample columns",
              [c["label"] for c in outside["columns"]] == [c["label"] for c in inside["columns"]][:-1],
              outside["columns"])
        check(case, "domain members", (outside["domain"], inside["domain"]) == (None, {"d": "p"}),
              (outside["domain"], inside["domain"]))


# A contrast that is an effect's hypothesis gives that effect's test.
@behaviour("effect_hypotheses")
def check_effect_hypotheses():
    case = "effect hypotheses"
    s = run(case, "proc talvorn data=s;\n  strata st;\n  cluster psu;\n  weight w;\n  class A;\n"
                  "  model y = A x;\n  contrast 'A' A 1 -1 0, A 0 1 -1;\n  contrast 'A reversed' A 0 1 -1, A 1 0 -1;\n"
                  "  contrast 'x' x 1;\nrun;\n")
    effects = {str(r[0]).strip(): r for r in positional(whole(s, "Effects")[0])}
    tested = contrast_rows(s)
    for label, effect in (("A", "A"), ("A reversed", "A"), ("x", "x")):
        check(case, f"{label} NumDF", tested[label]["NumDF"] == effects[effect][1], (tested[label], effects[effect]))
        check(case, f"{label} F", close(tested[label]["FValue"], effects[effect][3], 1e-9), (tested[label], effects[effect]))
        check(case, f"{label} p", close(tested[label]["ProbF"], effects[effect][4], 1e-8, 1e-15),
              (tested[label], effects[effect]))


# ---- effects with constructed components ------------------------------------

def constructed_rows():
    """The survey rows with two member variables of a multimember effect."""
    lines = survey_rows().splitlines()
    out = [lines[0] + ",m1,m2"]
    for i, line in enumerate(lines[1:]):
        out.append(line + "," + ("p", "q", "r")[i % 3] + "," + ("q", "r", "p", "p")[(i // 4) % 4])
    return "\n".join(out) + "\n"


def x_values():
    return [float(line.split(",")[4]) for line in survey_rows().splitlines()[1:]]


def cox_de_boor(tau, j, p, x):
    """B_{j,p}(x) over the knot vector tau, intervals [tau_j, tau_j+1)."""
    if p == 0:
        return 1.0 if tau[j] <= x < tau[j + 1] else 0.0
    v = 0.0
    if tau[j + p] != tau[j]:
        v += (x - tau[j]) / (tau[j + p] - tau[j]) * cox_de_boor(tau, j, p - 1, x)
    if tau[j + p + 1] != tau[j + 1]:
        v += (tau[j + p + 1] - x) / (tau[j + p + 1] - tau[j + 1]) * cox_de_boor(tau, j + 1, p - 1, x)
    return v


def bspline_basis(knots, degree, x):
    """The B-spline columns at x (x inside the boundary knots) over the
    knots of a SplineKnots table, boundary knots included: the recursion on
    those knots with one more at each end."""
    tau = [knots[0] - 1] + knots + [knots[-1] + 1]
    return [cox_de_boor(tau, j, degree, x) for j in range(len(knots) - degree + 1)]


def spline_knots(step):
    t = whole(step, "SplineKnots")[0]
    cols = [c["name"] for c in t["columns"]]
    return [r[cols.index("Variable")] for r in positional(t)]


def named(names, prefix):
    """The parameters whose names start with prefix, in design order."""
    return [n for n in names if n.startswith(prefix)]


CONSTRUCTED_BASE = "proc talvorn data=s{method};\n  strata st;\n  cluster psu;\n  weight w;\n{domain}  class A m1 m2;\n"
LEVELS_A = ["a1", "a2", "a3"]

# A cubic B-spline of x with the interior knots 3, 6, 9 and its crossing
# with A. A single-covariate effect given one value takes its columns at that
# value (a second value: 174/38, not used); sp fills sp*A, a third to each
# level of A at the same spline column; sp*A itself takes column
# coefficients.
# SPLIT makes one model effect of each column (sp:1 ... sp:7, sp:1*A ...).
SPLINE_MODEL = "  model y = A sp sp*A / solution covb xpx;\n"


def spline_program(method="", domain="", extra="", split=False):
    effect = f"  effect sp = spline(x / {'split ' if split else ''}knotmethod=list(3 6 9) details);\n"
    return (CONSTRUCTED_BASE.format(method=method, domain=f"  domain {domain};\n" if domain else "") +
            effect + SPLINE_MODEL + extra + "run;\n")


FILES = {"s.csv": constructed_rows()}
# The plain spline fit, run once by whichever behaviour needs it first: its
# knots, their basis at x = 4 and the coefficients of sp*A there for a1 - a3.
spline = {}


def spline_fit():
    if not spline:
        first = run("spline knots", spline_program(), FILES)
        knots = spline_knots(first)
        check("spline knots", "nine, the interior ones 3 6 9", len(knots) == 9 and knots[3:6] == [3.0, 6.0, 9.0],
              knots)
        check("spline knots", "the boundary ones at the ends of x",
              abs(knots[0] - min(x_values())) < 1e-9 and abs(knots[-1] - max(x_values())) < 1e-9, knots)
        at4 = bspline_basis(knots, 3, 4.0)
        check("spline basis", "sums to 1 at x = 4", abs(sum(at4) - 1) < 1e-12, at4)
        spline.update(first=first, knots=knots, at4=at4, cross4=" ".join(repr(v * s) for v in at4 for s in (1, 0, -1)))
    return spline


def spline_columns(names):
    """The parameters of sp and of sp*A, whole or split."""
    sp = [n for n in names if n.startswith("sp ") or n.startswith("sp:") and "*" not in n]
    spa = [n for n in names if n.startswith("sp*A ") or n.startswith("sp:") and "*A " in n]
    return sp, spa


def spline_contrasts(names):
    sp, spa = spline_columns(names)
    knots, at4, cross4 = spline_fit()["knots"], spline_fit()["at4"], spline_fit()["cross4"]

    def at(x, intercept=True):
        basis = bspline_basis(knots, 3, x)
        row = {"Intercept": 1, **{f"A {a}": 1 / 3 for a in LEVELS_A}} if intercept else {}
        row.update({sp[j]: v for j, v in enumerate(basis)})
        row.update({spa[3 * j + k]: v / 3 for j, v in enumerate(basis) for k in range(3)})
        return row

    a13 = {"A a1": 1, "A a3": -1}
    a13.update({spa[3 * j + k]: v * (1, 0, -1)[k] for j, v in enumerate(at4) for k in range(3)})
    return [
        ("at 2.5", "intercept 1 sp 2.5", [at(2.5)]),
        ("at 2 and 11", "intercept 1 sp 2, intercept 1 sp 11", [at(2), at(11)]),
        ("second value", "intercept 1 sp 2.5 7", [at(2.5)]),
        ("a1-a3 at 4", f"A 1 0 -1 sp*A {cross4}", [a13]),
        # Alone, the spline's columns are aliased with the intercept.
        ("alone", "sp 6.5", [at(6.5, intercept=False)]),
    ]


def constructed_statements(contrasts):
    return "".join(f"  contrast '{label}' {text}{' e' if '/' in text else ' / e'};\n" for label, text, _ in contrasts)


@behaviour("spline_effect")
def check_spline_effect():
    probe = spline_contrasts(fit_of(spline_fit()["first"])[0])
    for method, split in (("", False), (" varmethod=jackknife", False), ("", True)):
        case = "spline" + method + (" split" if split else "")
        s = run(case, spline_program(method, extra=constructed_statements(probe), split=split), FILES)
        names = fit_of(s)[0]
        sp, spa = spline_columns(names)
        check(case, "spline columns", len(sp) == 7 and len(spa) == 21, names)
        contrasts = spline_contrasts(names)
        check(case, "not estimable: alone", check_fit(case, s, contrasts=contrasts) == 1, contrast_rows(s)["alone"])
        # The intercept is in sp and sp*A, whose columns it does not fill.
        check(case, "messages", messages(s).count((174, 38)) == 1 and messages(s).count((183, 300)) == 3, messages(s))
        check(case, "return code", s["returnCode"] == 4, s["returnCode"])
        # The ContrastCoef rows of sp*A: the column labels, the levels of A.
        t = [o for o in whole(s, "ContrastCoef") if "a1-a3 at 4" in o["label"]][0]
        cols = [c["name"] for c in t["columns"]]
        rows = positional(t)[-21:]
        labels = [f"sp:{j}*A {a}" if split else f"sp*A {j} {a}" for j in range(1, 8) for a in LEVELS_A]
        check(case, "sp*A rows", [r[cols.index("Effect")] for r in rows] == labels and
              [r[cols.index("A")] for r in rows] == LEVELS_A * 7, rows)


# Each domain level computes the spline's columns again.
@behaviour("spline_domain_levels")
def check_spline_domain_levels():
    case = "spline domain levels"
    probe = spline_contrasts(fit_of(spline_fit()["first"])[0])
    s = run(case, spline_program(domain="d", extra=constructed_statements(probe)), FILES)
    contrasts = spline_contrasts(fit_of(s)[0])
    check_fit(case, s, contrasts=contrasts)
    for level in ("d=p", "d=q"):
        check_fit(f"{case} {level}", s, level, contrasts)


# A standardized quadratic in x: one value z = (x - mean)/sd gives the
# monomials z and z^2 (the moments of the unweighted data, sd with n - 1).
xs = x_values()
center = sum(xs) / len(xs)
scale = math.sqrt(sum((v - center) ** 2 for v in xs) / (len(xs) - 1))


def poly_contrasts(names):
    pl = named(names, "s_x")
    check("poly", "two monomials", len(pl) == 2, names)

    def at(x):
        z = (x - center) / scale
        return {pl[0]: z, pl[1]: z * z}

    return [
        ("pl at 5", "pl 5", [at(5)]),
        ("pl at 1 and 12", "pl 1, pl 12", [at(1), at(12)]),
        ("a1 at 3", "intercept 1 A 1 0 0 pl 3", [{"Intercept": 1, "A a1": 1, **at(3)}]),
        ("pl columns", "pl 1 1", [at(1)]),
    ]


@behaviour("polynomial_effect")
def check_polynomial_effect():
    case = "poly"
    program_ = (CONSTRUCTED_BASE.format(method="", domain="") +
                "  effect pl = poly(x / degree=2 standardize(method=moments) details);\n"
                "  model y = A pl / solution covb xpx;\n")
    probe = poly_contrasts(["s_x", "s_x^2"])
    s = run(case, program_ + constructed_statements(probe) + "run;\n", FILES)
    t = whole(s, "PolynomialScaling")[0]
    cols = [c["name"] for c in t["columns"]]
    check(case, "scaling", close(positional(t)[0][cols.index("Center")], center, 1e-12) and
          close(positional(t)[0][cols.index("Scale")], scale, 1e-12), t["rows"])
    check(case, "all estimable", check_fit(case, s, contrasts=poly_contrasts(fit_of(s)[0])) == 0, contrast_rows(s))
    check(case, "messages", messages(s).count((174, 38)) == 1, messages(s))


# A multimember effect of m1 and m2 (levels p, q, r) and its crossing with
# A: coefficients go to its columns, and mm fills mm*A a third to each level
# of A at the same member level.
MEMBERS = ["p", "q", "r"]


def mm_contrasts(case, names):
    mm = named(names, "mm ")
    mma = named(names, "mm*A ")
    check(case, "columns", mm == [f"mm {m}" for m in MEMBERS] and len(mma) == 9, names)

    def row(c):
        out = {mm[j]: v for j, v in enumerate(c) if v}
        out.update({mma[3 * j + k]: v / 3 for j, v in enumerate(c) if v for k in range(3)})
        return out

    return [
        ("p-q", "mm 1 -1 0", [row((1, -1, 0))]),
        ("members", "mm 1 -1 0, mm 0 1 -1", [row((1, -1, 0)), row((0, 1, -1))]),
        ("p-r in a2", "mm 1 0 -1 mm*A 0 1 0 0 0 0 0 -1 0 / nofill", [{mm[0]: 1, mm[2]: -1, mma[1]: 1, mma[7]: -1}]),
        ("too many", "mm 1 -1 0 5", [row((1, -1, 0))]),
        # Every observation has two members: mm sums to twice the intercept.
        ("mean", "mm 1 1 1", [row((1, 1, 1))]),
    ]


@behaviour("multimember_effect")
def check_multimember_effect():
    case = "multimember"
    probe = mm_contrasts(case, [f"mm {m}" for m in MEMBERS] + [f"mm*A {m} {a}" for m in MEMBERS for a in LEVELS_A])
    s = run(case, CONSTRUCTED_BASE.format(method="", domain="") + "  effect mm = mm(m1 m2);\n"
            "  model y = A mm mm*A / solution covb xpx;\n" + constructed_statements(probe) + "run;\n", FILES)
    check(case, "one not estimable", check_fit(case, s, contrasts=mm_contrasts(case, fit_of(s)[0])) == 1, contrast_rows(s))
    check(case, "messages", messages(s).count((172, 236)) == 1 and (183, 300) not in messages(s), messages(s))


# A value at which a single-covariate effect has no columns (a missing one)
# cannot be placed: 174/36, then 624/1250; the next contrast is tested.
@behaviour("unplaced_value")
def check_unplaced_value():
    case = "unplaced value"
    s = run(case, spline_program(extra="  contrast 'missing' intercept 1 sp .;\n  contrast 'next' intercept 1 sp 2.5;\n"),
            FILES)
    # (The model's tests before them have their own notes: the design has
    # fewer degrees of freedom than the spline has parameters.)
    log = [m for m in s["log"] if m["group"] and not (m["group"] == 624 and 9220 <= m["number"] <= 9225)]
    check(case, "messages", [(m["group"], m["number"]) for m in log][:2] == [(174, 36), (624, 1250)], messages(s))
    check(case, "text", any("Value 1 given for the effect sp " in m["text"] for m in log), [m["text"] for m in log])
    rows = contrast_rows(s)
    check(case, "missing results", rows["missing"]["NumDF"] == "." and rows["missing"]["FValue"] == ".", rows)
    check(case, "the next contrast", rows["next"]["NumDF"] == 1 and isinstance(rows["next"]["FValue"], float), rows)
    check(case, "return code", s["returnCode"] == 4, s["returnCode"])


# ---- messages and return codes ----------------------------------------------

BASE = "proc talvorn data=s;\n  strata st;\n  cluster psu;\n  weight w;\n  class A B;\n"

# INTERCEPT in a model without one: 624/1250 and missing values; the other
# contrasts, the OUTPUT data set and the domain levels still come.
@behaviour("not_a_model_effect")
def check_not_a_model_effect():
    case = "not a model effect"
    s = run(case, BASE + "  domain d;\n  model y = A x / noint;\n  contrast 'int' intercept 1;\n  contrast 'x' x 1;\n"
                         "  output out=o p;\nrun;\n")
    check(case, "return code", s["returnCode"] == 4, s["returnCode"])
    check(case, "message per fit", messages(s).count((624, 1250)) == 3, messages(s))
    rows = contrast_rows(s)
    check(case, "missing", rows["int"]["NumDF"] == "." and rows["int"]["FValue"] == ".", rows)
    check(case, "the next contrast", rows["x"]["NumDF"] == 1 and isinstance(rows["x"]["FValue"], float), rows)
    check(case, "levels analysed", len(objects(s, "Contrasts")) == 3, len(objects(s, "Contrasts")))


# An effect that no MODEL effect is: the statement is refused while it is
# read (174/2) and the step ends with 2000.
@behaviour("unknown_effect")
def check_unknown_effect():
    case = "unknown effect"
    s = run(case, BASE + "  model y = A x;\n  contrast 'B' B 1 -1;\nrun;\n")
    check(case, "message", (174, 2) in messages(s), messages(s))
    check(case, "return code", s["returnCode"] == 2000, s["returnCode"])


# Too many values: 172/236, the first ones are used; too few: zeros.
@behaviour("value_counts")
def check_value_counts():
    case = "value counts"
    s = run(case, BASE + "  model y = A x / covb solution;\n  contrast 'many' x 1 2 3;\n  contrast 'few' A 1 / e;\n"
                         "  contrast 'one' x 1;\nrun;\n")
    check(case, "return code", s["returnCode"] == 4, s["returnCode"])
    check(case, "surplus message", messages(s).count((172, 236)) == 1, messages(s))
    rows = contrast_rows(s)
    check(case, "surplus cut", close(rows["many"]["FValue"], rows["one"]["FValue"], 1e-12), rows)
    check(case, "few is non-estimable", rows["few"]["NumDF"] == ".", rows)
    check(case, "few padded with zeros", [r[-1] for r in coefficient_tables(s)[0][1]] == [0, 1, 0, 0, 0],
          coefficient_tables(s))


# A coefficient beyond 9007199254740988: 624/1270 and 3000.
@behaviour("oversized_coefficient")
def check_oversized_coefficient():
    case = "oversized"
    s = run(case, BASE + "  model y = A x;\n  contrast 'ok' x 1;\n  contrast 'big' x -1e16;\nrun;\n")
    check(case, "message", (624, 1270) in messages(s), messages(s))
    check(case, "return code", s["returnCode"] == 3000, s["returnCode"])
    check(case, "no Contrasts table", not objects(s, "Contrasts"), [o["name"] for o in s["output"]])
    case = "the limit itself"
    s = run(case, BASE + "  model y = A x;\n  contrast 'edge' x 9007199254740988;\nrun;\n")
    check(case, "return code", s["returnCode"] == 0, (s["returnCode"], messages(s)))


# Denominator df not above 0 (one PSU): 624/1221 once, DF 0, missing F.
@behaviour("no_denominator_df")
def check_no_denominator_df():
    case = "no df"
    s = run(case, "proc talvorn data=s;\n  cluster one;\n  model y = x;\n  contrast 'x' x 1;\n  contrast 'i' intercept 1;\n"
                  "run;\n", {"s.csv": "one,x,y\n1,1,2\n1,2,2.5\n1,3,4.5\n1,4,4\n"})
    check(case, "note once", messages(s).count((624, 1221)) == 1, messages(s))
    rows = contrast_rows(s)
    check(case, "DF 0", rows["x"]["NumDF"] == 0 and rows["x"]["FValue"] == "." and rows["i"]["ProbF"] == ".", rows)
    check(case, "return code", s["returnCode"] == 0, s["returnCode"])


# SINGULAR= tightens the estimability test; a missing one is refused.
@behaviour("singular_option")
def check_singular_option():
    case = "singular"
    s = run(case, BASE + "  model y = A x;\n  contrast 'near' A 1 -1.00001 0;\n"
                         "  contrast 'near tight' A 1 -1.00001 0 / singular=1e-8;\n"
                         "  contrast 'missing' A 1 -1 0 / singular=.;\nrun;\n")
    rows = contrast_rows(s)
    check(case, "estimable at 1e-4", rows["near"]["NumDF"] == 1, rows)
    check(case, "not at 1e-8", rows["near tight"]["NumDF"] == ".", rows)
    check(case, "missing: the default", rows["missing"]["NumDF"] == 1 and (624, 9121) in messages(s), (rows, messages(s)))


# Labels are copied by their length: a long one, one with percent signs,
# an empty one.
@behaviour("labels")
def check_labels():
    case = "labels"
    long_label = "L" * 3000 + "%s%1"
    s = run(case, BASE + f"  model y = A x;\n  contrast '{long_label}' x 1 / e;\n  contrast '%s %d' x 1;\n"
                         "  contrast '' x 1;\nrun;\n")
    check(case, "return code", s["returnCode"] == 0, s["returnCode"])
    t = whole(s, "Contrasts")[0]
    check(case, "labels whole", [r[0] for r in positional(t)] == [long_label, "%s %d", ""],
          [r[0][:10] for r in positional(t)])
    check(case, "coefficient label", coefficient_tables(s)[0][0] == "Coefficients for " + long_label + " ",
          coefficient_tables(s)[0][0][-20:])


# Hundreds of contrasts: every one in the table, in order, each with its own
# test.
@behaviour("many_contrasts")
def check_many_contrasts():
    case = "many contrasts"
    count = 400
    lines = [f"  contrast 'c{i}' A {i % 3} {-(i % 5)} {(i % 5) - (i % 3)} x {i % 7 - 3};" for i in range(count)]
    s = run(case, BASE + "  model y = A x / covb solution;\n" + "\n".join(lines) + "\nrun;\n")
    check(case, "return code", s["returnCode"] == 0, (s["returnCode"], messages(s)[:5]))
    t = whole(s, "Contrasts")[0]
    check(case, "all rows", [r[0] for r in positional(t)] == [f"c{i}" for i in range(count)], len(t["rows"]))
    names, b, V, _ = fit_of(s)
    for i in (0, 1, 57, 398, 399):
        L = [expand(names, {"A a1": i % 3, "A a2": -(i % 5), "A a3": (i % 5) - (i % 3), "x": i % 7 - 3})]
        rank, f = wald(L, b, V)
        row = contrast_rows(s)[f"c{i}"]
        check(case, f"c{i}", row["NumDF"] == rank and (f is None and row["FValue"] == "." or close(row["FValue"], f, 1e-8)),
              (row, rank, f))


# BY groups: each group's fit has its own contrasts.
@behaviour("by_groups")
def check_by_groups():
    case = "by groups"
    s = run(case, "proc talvorn data=s;\n  by d;\n  strata st;\n  weight w;\n  class A;\n  model y = A x / covb solution;\n"
                  "  contrast 'a1-a2' A 1 -1 0;\nrun;\n",
            {"s.csv": "\n".join(sorted(survey_rows().splitlines()[1:], key=lambda r: r.split(",")[5]))
             .join([survey_rows().splitlines()[0] + "\n", "\n"])})
    tables = objects(s, "Contrasts")
    check(case, "one per group", len(tables) == 2, len(tables))
    for t in tables:
        pe = [o for o in objects(s, "ParameterEstimates") if o["by"] == t["by"]][0]
        cov = [o for o in objects(s, "CovB") if o["by"] == t["by"]][0]
        names = [str(r[0]).strip() for r in positional(pe)]
        L = [expand(names, {"A a1": 1, "A a2": -1})]
        rank, f = wald(L, [r[1] for r in positional(pe)], cov["values"])
        check(case, f"F of {t['by']}", close(positional(t)[0][3], f, 1e-8), (t["rows"][0], f))


run_behaviours()
