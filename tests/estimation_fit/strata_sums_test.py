#!/usr/bin/env python3
"""Whole Taylor steps of many strata against the variance computed here in
closed form: y = g / noint, so that b is the weighted mean of y in each
level of g, X'WX the diagonal of the levels' weight sums W, and
V = W^-1 S W^-1 with S = (n - 1)/(n - p) times the sum over the strata (or
the pooled stratum) of n_h/(n_h - 1) (1 - f) times the centered SSCP of
their units' score totals (f the stratum's rate; a stratum of rate 1 adds
nothing). Each design is checked by every standard error
and by the F of a contrast of two levels, which reads V off its diagonal:
wide models over many strata of observations (whose strata's sums the
program folds as it goes), with strata of a single observation pooled, one
such stratum merged with its neighbour (the next one when it is the first),
rates of the strata from a data set with strata taken whole, a narrow
model, and many strata of clusters. The same designs with a DOMAIN term
check each level's variance: its fit on its own observations, the scores
of the others 0 in their units, every stratum and its pooling the whole
sample's."""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import behaviour, cell, check, run_behaviours, run_step, table  # noqa: E402

talvorn = os.path.abspath(sys.argv[1])
RATE = 0.1


def sample(rng, levels, sizes, clusters):
    """Rows (stratum, psu, level, w, y, part): stratum h holds sizes[h]
    observations (with `clusters` in PSUs of two, the last maybe of one),
    levels dealt out in turn so that each has two observations or more;
    `part` (0 or 1) alternates with each round of the levels, so that each
    level lies in both parts when it has four observations or more."""
    rows, k = [], 0
    for h, size in enumerate(sizes):
        for i in range(size):
            psu = f"{h}-{i // 2 if clusters else i}"
            level = k % levels
            part = (k // levels) % 2
            k += 1
            rows.append((h, psu, level, 1 + rng.randrange(4), round(rng.gauss(level % 17, 3), 6), part))
    return rows


def expected(rows, levels, clusters, rates, part=None):
    """The standard error of every level's estimate and the F of level 0
    against level 1; `rates` the strata's rates (None: RATE for all; the
    designs with rates of their own have no stratum of one unit). With
    `part` the fit of the domain level of the rows of that part."""
    inside = [part is None or r[5] == part for r in rows]
    weight = [0.0] * levels
    total = [0.0] * levels
    for (_, _, level, w, y, _), kept in zip(rows, inside):
        if kept:
            weight[level] += w
            total[level] += w * y
    b = [t / w for t, w in zip(total, weight)]
    # Units: observations, or PSUs; each a sparse score total (empty for
    # the units of rows outside the domain level alone).
    units = {}
    for n, (h, psu, level, w, y, _) in enumerate(rows):
        key = (h, psu) if clusters else (h, n)
        z = units.setdefault(key, {})
        if inside[n]:
            z[level] = z.get(level, 0.0) + w * (y - b[level])
    strata = sorted({r[0] for r in rows})
    members = {h: [z for (g, _), z in units.items() if g == h] for h in strata}
    # Strata of one unit join one pooled stratum; a lone one joins its
    # neighbour (the next stratum when it is the first).
    singles = [h for h in strata if len(members[h]) == 1]
    rate = (lambda h: RATE) if rates is None else (lambda h: rates[h])
    groups = [(members[h], rate(h)) for h in strata if len(members[h]) > 1]
    if len(singles) == 1:
        s = singles[0]
        t = strata[strata.index(s) + 1] if s == strata[0] else strata[strata.index(s) - 1]
        groups = [(members[h], RATE) for h in strata if len(members[h]) > 1 and h != t]
        groups.append((members[t] + members[s], RATE))
    elif singles:
        groups.append(([members[h][0] for h in singles], RATE))
    n = len(rows)
    adjust = (n - 1) / (n - levels)
    s = {}
    for group, f in groups:
        m = len(group)
        mean = {}
        for z in group:
            for a, v in z.items():
                mean[a] = mean.get(a, 0.0) + v / m
        factor = adjust * m / (m - 1) * (1 - f)
        for z in group:
            # The unit's deviation from the mean, on the levels the mean has.
            d = {a: z.get(a, 0.0) - v for a, v in mean.items()}
            for a, v in d.items():
                s[a] = s.get(a, 0.0) + factor * v * v
            s["01"] = s.get("01", 0.0) + factor * d.get(0, 0.0) * d.get(1, 0.0)
    se = [s.get(a, 0.0) ** 0.5 / weight[a] for a in range(levels)]
    v01 = s.get("01", 0.0) / (weight[0] * weight[1])
    f = (b[0] - b[1]) ** 2 / (se[0] ** 2 + se[1] ** 2 - 2 * v01)
    return b, se, f


def program(clusters, rates, domain=False):
    return (f"proc talvorn data=d rate={'r' if rates else RATE};\n  strata st;\n" + ("  cluster psu;\n" if clusters else "") +
            "  weight w;\n" + ("  domain part;\n" if domain else "") +
            "  class g;\n  model y = g / noint solution;\n  contrast 'first two' g 1 -1;\nrun;\n")


def data(rows):
    return "st,psu,g,w,y,part\n" + "".join(f"s{h:03d},{psu},g{level:03d},{w},{y},p{part}\n"
                                            for h, psu, level, w, y, part in rows)


def rate_data(rates):
    return "st,_RATE_\n" + "".join(f"s{h:03d},{f}\n" for h, f in enumerate(rates))


# (behaviour, name, levels of g, stratum sizes, clusters[, the strata's
# rates]). Every case's rows come from one generator in this order, so that
# a behaviour run alone fits the same data as the whole script.
CASES = [
    # 300 columns over 100 strata: the strata's SSCPs together would take
    # 100 x 45,150 doubles.
    ("strata_of_observations", "a wide model over 100 strata of observations", 300,
     [6 + h % 6 for h in range(100)], False),
    ("single_observation_strata", "the same with five strata of one observation", 300,
     [1 if h % 20 == 7 else 6 + h % 6 for h in range(100)], False),
    ("single_observation_strata", "the same with one stratum of one observation", 300,
     [1 if h == 10 else 6 + h % 6 for h in range(100)], False),
    ("single_observation_strata", "the same with the first stratum of one observation", 300,
     [1 if h == 0 else 6 + h % 6 for h in range(100)], False),
    # Strata 3 and 50 taken whole (rate 1), the others at rates of their own.
    ("stratum_rates", "a wide model over 100 strata of observations at rates of their own", 300,
     [6 + h % 6 for h in range(100)], False, [1.0 if h in (3, 50) else 0.01 * (h % 40) for h in range(100)]),
    ("strata_of_observations", "a narrow model over 40 strata of observations", 6, [2 + h % 4 for h in range(40)],
     False),
    ("strata_of_clusters", "a wide model over 100 strata of clusters", 300, [5 + h % 5 for h in range(100)], True),
    # With a DOMAIN term of two levels: twice as many rows, so that each
    # level of g lies in both.
    ("domain_levels", "domain levels of a wide model over 100 strata of observations", 300,
     [12 + h % 6 for h in range(100)], False),
    ("domain_levels", "domain levels with five strata of one observation", 300,
     [1 if h % 20 == 7 else 12 + h % 6 for h in range(100)], False),
    ("domain_levels", "domain levels with one stratum of one observation", 300,
     [1 if h == 10 else 12 + h % 6 for h in range(100)], False),
    ("domain_levels", "domain levels of a narrow model over 40 strata of observations, one of a single observation",
     6, [1 if h == 5 else 4 + h % 4 for h in range(40)], False),
    ("domain_levels", "domain levels of a wide model over 100 strata of clusters", 300,
     [10 + h % 5 for h in range(100)], True),
]
_rng = random.Random(45)
ROWS = {case[1]: sample(_rng, case[2], case[3], case[4]) for case in CASES}


def check_fit(name, step, levels, b, se, f, group=None):
    estimates = table(step, "ParameterEstimates", group)
    for level in range(levels):
        key = f"g g{level:03d}"
        got = (cell(estimates, key, "Estimate"), cell(estimates, key, "StdErr"))
        ok = all(isinstance(v, float) for v in got) and abs(got[0] - b[level]) <= 1e-10 * (1 + abs(b[level])) \
            and abs(got[1] - se[level]) <= 1e-10 * se[level]
        check(name, f"{key}: estimate {b[level]} and standard error {se[level]}", ok, str(got))
    contrast = cell(table(step, "Contrasts", group), "first two", "FValue")
    check(name, f"the contrast's F is {f}", isinstance(contrast, float) and abs(contrast - f) <= 1e-10 * f,
          str(contrast))


def check_cases(kind):
    domain = kind == "domain_levels"
    for _, name, levels, _sizes, clusters, *rest in (case for case in CASES if case[0] == kind):
        rates = rest[0] if rest else None
        rows = ROWS[name]
        files = {"d.csv": data(rows)}
        if rates:
            files["r.csv"] = rate_data(rates)
        r, doc, _ = run_step(talvorn, program(clusters, rates, domain), files)
        check(name, "the step ends with return code 0", "ended with return code 0." in r.stderr, r.stderr[-2000:])
        if not doc["steps"]:
            continue
        step = doc["steps"][0]
        check_fit(name, step, levels, *expected(rows, levels, clusters, rates))
        for part in (0, 1) if domain else ():
            check_fit(f"{name}, level p{part}", step, levels, *expected(rows, levels, clusters, rates, part),
                      group=f"part=p{part}")


@behaviour("strata_of_observations")
def check_strata_of_observations():
    check_cases("strata_of_observations")


# Strata of one observation pooled; a lone one merged with its neighbour.
@behaviour("single_observation_strata")
def check_single_observation_strata():
    check_cases("single_observation_strata")


@behaviour("stratum_rates")
def check_stratum_rates():
    check_cases("stratum_rates")


@behaviour("strata_of_clusters")
def check_strata_of_clusters():
    check_cases("strata_of_clusters")


@behaviour("domain_levels")
def check_domain_levels():
    check_cases("domain_levels")


run_behaviours()
