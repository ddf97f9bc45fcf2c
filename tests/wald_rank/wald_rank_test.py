#!/usr/bin/env python3
"""Whole steps whose Wald tests meet directions of L V L' whose variance is
only rounding: CLASS levels of one observation (their fitted residuals, so
their scores, are exactly 0), before and after a covariate, in the whole
sample and in a domain level, under Taylor linearization, Fay's BRR and the
jackknife from replicate weights, for the Model row, an effect's row and
contrasts. The Num DF and F of every test are compared with
wald_rank_values.py: the rank of L V L' from its eigenvalues and F from
the pivoting sweep, both on V computed here (survey_fits.py), to 1e-7
relative; a test of lower rank than it tests must have its NOTE."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "estimation_output"))
sys.path.insert(0, here)
from step_results import behaviour, cell, check, run_behaviours, run_step, table  # noqa: E402
from survey_fits import Sample, cross_products  # noqa: E402
import wald_rank_values as wr  # noqa: E402

talvorn = sys.argv[1]
TOLERANCE = 1e-7
PARTIAL_NOTES = {9220, 9221, 9222, 9223, 9224, 9225}

# The 14 rows of a CLASS variable whose levels s12 and s13 hold one
# observation each, in two strata of single observations.
TINY = """st,g,x,y
1,a,6.23,17.37
2,a,9.42,22.06
1,a,7.4,20.01
2,a,4.66,14.21
1,a,9.43,22.58
2,a,1.13,5.53
1,b,4.69,14.41
2,b,5.74,17.73
1,b,0.13,5.43
2,b,9.16,24.11
1,b,7.66,21.28
2,b,1.39,9.29
1,s12,6.17,17.38
2,s13,8.71,22.46
"""


def replicated_data(certainty):
    """4 strata of 2 clusters of 3, a weight, CLASS g of levels a, b, c and
    the two levels s12 and s13 of one observation each, a domain d. With
    `certainty` the two observations form a fifth stratum of one cluster
    that every replicate keeps (its replicate weights are its weight), and
    the 8 delete-one-cluster jackknife replicates are columns rw1-rw8."""
    obs = []
    i = 0
    for h in range(1, 5):
        for u in (1, 2):
            for _ in range(3):
                x = ((i * 7) % 11) * 0.9 + 0.4
                g = "abc"[(i + h) % 3]
                y = 2 + 1.5 * x + {"a": 0.3, "b": -0.4, "c": 0.8}[g] + ((i * 13) % 7 - 3) * 0.21
                obs.append(dict(st=h, psu=h * 10 + u, w=1 + (i % 4) * 0.5, g=g, x=round(x, 2), y=round(y, 3),
                                d=1 if i % 4 else 2))
                i += 1
    obs.append(dict(st=5 if certainty else 1, psu=51 if certainty else 11, w=1.5, g="s12", x=6.17, y=17.38, d=1))
    obs.append(dict(st=5 if certainty else 2, psu=51 if certainty else 22, w=2.0, g="s13", x=8.71, y=22.46, d=1))
    psus = [(h, h * 10 + u) for h in range(1, 5) for u in (1, 2)]
    for o in obs:
        o["rw"] = [o["w"] if o["st"] == 5 else 0.0 if o["psu"] == u else 2 * o["w"] if o["st"] == h else o["w"]
                   for h, u in psus]
    head = "st,psu,w,g,x,y,d" + ("," + ",".join(f"rw{r + 1}" for r in range(8)) if certainty else "")
    lines = [head]
    for o in obs:
        line = f"{o['st']},{o['psu']},{o['w']},{o['g']},{o['x']},{o['y']},{o['d']}"
        lines.append(line + ("," + ",".join(str(v) for v in o["rw"]) if certainty else ""))
    return obs, "\n".join(lines) + "\n"


def tiny_observations():
    obs = []
    for i, line in enumerate(TINY.split()[1:]):
        st, g, x, y = line.split(",")
        obs.append(dict(st=st, psu=i, w=1.0, g=g, x=float(x), y=float(y), d=1))
    return obs


def coded(obs, order):
    """The observations with their rows on the full-rank coding: the
    intercept, then g's indicators but the last level's and x, in the
    order of the MODEL statement ("g x" or "x g")."""
    levels = sorted({o["g"] for o in obs})
    out = []
    for o in obs:
        g = [1.0 if o["g"] == level else 0.0 for level in levels[:-1]]
        row = [1.0] + (g + [o["x"]] if order == "g x" else [o["x"]] + g)
        out.append(dict(o, x=row, xv=o["x"]))
    return out, levels


def expected_tests(obs, order, method, inside, contrasts):
    """{row key: (rank, F or None)} of the Model row, g's row and each
    contrast (label: {level or "x": coefficient} per row)."""
    rows_obs, levels = coded(obs, order)
    sample = Sample(rows_obs)
    if method == "taylor":
        b, v, _ = sample.taylor(inside)
    elif method == "fay":
        b, v, _ = sample.brr(inside, fay=0.5)
    else:
        b, v, _ = sample.replicate_weights(inside, 0.5, 1.0)
    weights = sample.weights(inside)
    g_inverse = wr.model_inverse(sample.rows(), weights)
    mse = wr.error_mean_square(sample.rows(), weights, b, len(b))
    p = len(b)
    g_columns = list(range(1, len(levels))) if order == "g x" else list(range(2, len(levels) + 1))
    x_column = len(levels) if order == "g x" else 1
    hypotheses = {
        "Model": wr.cholesky_rows(cross_products(sample.rows(), weights)[0]),
        "g": [[1.0 if j == c else 0.0 for j in range(p)] for c in g_columns],
    }
    for label, spec in contrasts.items():
        rows = []
        for coefficients in spec:
            row = [0.0] * p
            for name, value in coefficients.items():
                if name == "x":
                    row[x_column] += value
                elif name != levels[-1]:
                    row[g_columns[levels.index(name)]] += value
            rows.append(row)
        hypotheses[label] = rows
    out = {}
    for key, rows in hypotheses.items():
        rank, f = wr.sweep_statistic(rows, b, v, g_inverse, mse)
        scale = max(wr.model_variances(rows, g_inverse, mse))
        check(key, "the eigenvalues' rank is the sweep's", wr.rank(wr.sandwich(rows, v), scale) == rank,
              (wr.eigenvalues(wr.sandwich(rows, v)), scale, rank))
        out[key] = (rank, f, len(rows))
    return out


def compare(case, step, expected, group=None):
    effects = table(step, "Effects", group)
    contrasts = table(step, "Contrasts", group)
    # In the domain d=2 the two levels of one observation are absent: the
    # contrasts are not estimable there (a WARNING, return code 4).
    check(case, "return code", step["returnCode"] == (4 if group else 0), step["log"])
    notes = [m["text"] for m in step["log"] if m["group"] == 624 and m["number"] in PARTIAL_NOTES]
    for key, (rank, f, tested) in expected.items():
        t = effects if key in ("Model", "g") else contrasts
        df, value = cell(t, key, "NumDF"), cell(t, key, "FValue")
        check(case, f"{key}: Num DF {rank}", df == rank, (df, t))
        if f is None:
            check(case, f"{key}: F missing", value == ".", value)
        else:
            check(case, f"{key}: F {f}", isinstance(value, float) and abs(value - f) <= TOLERANCE * abs(f),
                  (value, f))
        if 0 < rank < tested:
            label = "the model" if key == "Model" else f"of {key}" if key == "g" else f"'{key}'"
            where = f"domain {group}," if group else ""
            check(case, f"{key}: the NOTE of rank {rank}",
                  any(label in n and f"rank {rank}:" in n and where in n for n in notes), notes)


# The contrasts: ŷ(s12) - ŷ(s13), a fitted value difference at two
# observations fitted exactly, has no design variance: alone it tests
# nothing; beside a - b only a - b is tested.
GAP = {"s12": 1, "s13": -1, "x": 6.17 - 8.71}
CONTRASTS = {"fit gap": [GAP], "gap and a-b": [GAP, {"a": 1, "b": -1}]}
CONTRAST_STATEMENTS = ("  contrast 'fit gap' g 0 0 0 1 -1 x -2.54;\n"
                       "  contrast 'gap and a-b' g 0 0 0 1 -1 x -2.54, g 1 -1 0 0 0;\n")

plain, plain_csv = replicated_data(False)
certain, certain_csv = replicated_data(True)
everyone = lambda o: True  # noqa: E731
level_one = lambda o: o["d"] == 1  # noqa: E731
TINY_CONTRASTS = {"fit gap": [{"s12": 1, "s13": -1, "x": 6.17 - 8.71}]}
CASES = [
    # name, data, files, statements before MODEL, order, method, domain label, contrasts
    ("tiny, g before x", tiny_observations(), {"tiny.csv": TINY}, "proc talvorn data=tiny;\n  strata st;\n",
     "g x", "taylor", None, TINY_CONTRASTS, "  contrast 'fit gap' g 0 0 1 -1 x -2.54;\n"),
    ("tiny, x before g", tiny_observations(), {"tiny.csv": TINY}, "proc talvorn data=tiny;\n  strata st;\n",
     "x g", "taylor", None, TINY_CONTRASTS, "  contrast 'fit gap' g 0 0 1 -1 x -2.54;\n"),
    ("Taylor, domain d=1", plain, {"rep.csv": plain_csv},
     "proc talvorn data=rep;\n  strata st;\n  cluster psu;\n  weight w;\n  domain d;\n",
     "g x", "taylor", "d=1", CONTRASTS, CONTRAST_STATEMENTS),
    ("Fay's BRR", plain, {"rep.csv": plain_csv},
     "proc talvorn data=rep varmethod=brr(fay);\n  strata st;\n  cluster psu;\n  weight w;\n",
     "g x", "fay", None, CONTRASTS, CONTRAST_STATEMENTS),
    ("Fay's BRR, x before g", plain, {"rep.csv": plain_csv},
     "proc talvorn data=rep varmethod=brr(fay);\n  strata st;\n  cluster psu;\n  weight w;\n",
     "x g", "fay", None, CONTRASTS, CONTRAST_STATEMENTS),
    ("Fay's BRR, domain d=1", plain, {"rep.csv": plain_csv},
     "proc talvorn data=rep varmethod=brr(fay);\n  strata st;\n  cluster psu;\n  weight w;\n  domain d;\n",
     "g x", "fay", "d=1", CONTRASTS, CONTRAST_STATEMENTS),
    ("jackknife replicate weights", certain, {"rep.csv": certain_csv},
     "proc talvorn data=rep varmethod=jackknife;\n  weight w;\n  repweights rw1-rw8 / jkcoefs=0.5 df=4;\n",
     "g x", "jackknife", None, CONTRASTS, CONTRAST_STATEMENTS),
    ("jackknife replicate weights, domain d=1", certain, {"rep.csv": certain_csv},
     "proc talvorn data=rep varmethod=jackknife;\n  weight w;\n  repweights rw1-rw8 / jkcoefs=0.5 df=4;\n"
     "  domain d;\n", "x g", "jackknife", "d=1", CONTRASTS, CONTRAST_STATEMENTS),
]

@behaviour("rounding_directions")
def check_rounding_directions():
    for name, obs, files, head, order, method, level, contrasts, statements in CASES:
        program = f"{head}  class g;\n  model y = {order};\n{statements}run;\n"
        r, doc, _ = run_step(talvorn, program, files)
        check(name, "results written", doc["steps"], r.stderr)
        check(name, "every host callback released", "callback entries unreleased" not in r.stderr, r.stderr)
        if not doc["steps"]:
            continue
        inside = everyone if level is None else level_one
        expected = expected_tests(obs, order, method, inside, contrasts)
        compare(name, doc["steps"][0], expected, group=level)


run_behaviours()
