#!/usr/bin/env python3
"""Writes the generated replication designs of the differential test.

Usage: generate_designs.py FOLDER

Each design is a folder FOLDER/NAME holding program.qax and its CSV data
sets. The data come from a fixed seed, so every run writes the same files.
The designs cover what the replicate path treats apart: BRR with and
without clusters, Fay, the stratified and unstratified jackknife with and
without clusters, replicate weights (with an empty replicate, zero weights,
JKCOEFS= values), classification effects (full-rank and not), several
responses, BY groups, missing values and the OUTWEIGHTS=/OUTJKCOEFS= data
sets. The domain designs (domain_*) put DOMAIN terms with CONTRAST
statements under every method: levels absent from some strata and PSUs,
a level without usable data, missing domain values, crossed terms, BY
groups, several responses, NOMCAR and the DEBUGBRR lines of the levels.
The wide refit designs (domain_wide_refits_*) are enough refits to run
them on the work pool's threads, the collinear one of fits that lose
digits and are refined.
"""
import os
import random
import sys


def write_csv(path, names, rows):
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        for row in rows:
            f.write(",".join("" if v is None else (v if isinstance(v, str) else repr(v)) for v in row) + "\n")


def clustered(rng, strata, psus, per_psu, extra=0):
    """Rows (st, psu, w, x1, x2, c, y, y2, extras...); psus: an int or a list per stratum."""
    rows = []
    psu_id = 0
    for h in range(strata):
        n_psu = psus[h] if isinstance(psus, list) else psus
        for _ in range(n_psu):
            psu_id += 1
            effect = rng.gauss(0, 1.5)
            for _ in range(per_psu if isinstance(per_psu, int) else rng.randint(*per_psu)):
                x1 = round(rng.gauss(10, 3), 4)
                x2 = round(rng.uniform(-2, 5), 4)
                c = "abc"[rng.randrange(3)]
                w = round(rng.uniform(5, 40), 3)
                y = round(3 + 0.8 * x1 - 1.2 * x2 + {"a": 0, "b": 1.5, "c": -2}[c] + effect + rng.gauss(0, 2), 4)
                y2 = round(1 + 0.3 * x1 + rng.gauss(0, 1), 4)
                row = [h + 1, psu_id, w, x1, x2, c, y, y2]
                row += [round(w * rng.uniform(0.5, 1.5), 3) for _ in range(extra)]
                rows.append(row)
    rng.shuffle(rows)
    return rows


BASE = ["st", "psu", "w", "x1", "x2", "c", "y", "y2"]


def set_every(rows, rules):
    """For each rule (m, k, column[, value]): row i with i % m == k gets
    value (missing by default) in the column; the rules in order."""
    for i, row in enumerate(rows):
        for rule in rules:
            m, k, column = rule[:3]
            if i % m == k:
                row[column] = rule[3] if len(rule) > 3 else None


def design(folder, name, program, data_name, names, rows):
    path = os.path.join(folder, name)
    os.makedirs(path, exist_ok=True)
    write_csv(os.path.join(path, data_name + ".csv"), names, rows)
    with open(os.path.join(path, "program.qax"), "w") as f:
        f.write(program)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = sys.argv[1]
    rng = random.Random(20261216)

    rows = clustered(rng, 12, 2, (3, 9))
    design(folder, "brr_clusters_class", """proc talvorn data=d varmethod=brr;
   strata st;
   cluster psu;
   weight w;
   class c;
   model y = x1 x2 c / solution deff clparm adjrsq;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 15, 2, 1)
    design(folder, "brr_units_two_responses", """proc talvorn data=d varmethod=brr(reps=20);
   strata st;
   weight w;
   model y y2 = x1 x2 / solution deff clparm;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 9, 2, (2, 7))
    design(folder, "brr_fay_outweights", """proc talvorn data=d varmethod=brr(fay=0.4 outweights=ow);
   strata st;
   cluster psu;
   weight w;
   class c;
   model y = x1 c x1*c / solution deff clparm;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 7, [2, 3, 5, 2, 4, 3, 2], (2, 8))
    design(folder, "jk_strata_clusters_outputs", """proc talvorn data=d varmethod=jackknife(outweights=ow outjkcoefs=oc);
   strata st;
   cluster psu;
   weight w;
   class c;
   model y = x1 x2 c / solution deff clparm adjrsq;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 6, [3, 4, 2, 5, 3, 4], 1)
    design(folder, "jk_strata_units", """proc talvorn data=d varmethod=jk;
   strata st;
   weight w;
   model y y2 = x1 x2 / solution deff;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 1, 30, (1, 6))
    design(folder, "jk_clusters_noint", """proc talvorn data=d varmethod=jk;
   cluster psu;
   weight w;
   class c;
   model y = c x1 / noint solution deff clparm;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 1, 40, 1)
    design(folder, "jk_units_unweighted", """proc talvorn data=d varmethod=jk;
   model y = x1 x2 / solution clparm;
run;
""", "d", BASE, rows)

    # Replicate weights: rw3 is 0 everywhere (an empty replicate), rw5 has zeros.
    rows = clustered(rng, 10, 2, (2, 6), extra=12)
    for row in rows:
        row[8 + 2] = 0.0
        if row[1] % 3 == 0:
            row[8 + 4] = 0.0
    names = BASE + ["rw%d" % (i + 1) for i in range(12)]
    design(folder, "repweights_brr_empty", """proc talvorn data=d varmethod=brr;
   weight w;
   repweights rw1-rw12;
   class c;
   model y = x1 c / solution deff clparm;
run;
""", "d", names, rows)

    rows = clustered(rng, 8, 3, (2, 5), extra=10)
    names = BASE + ["rw%d" % (i + 1) for i in range(10)]
    design(folder, "repweights_jk_coefs", """proc talvorn data=d varmethod=jk;
   weight w;
   repweights rw1-rw10 / jkcoefs=(0.9 0.8 0.9 0.8 0.9 0.8 0.9 0.8 0.9 0.8) df=7;
   model y y2 = x1 x2 / solution deff clparm;
run;
""", "d", names, rows)

    rows = clustered(rng, 8, 2, (2, 6), extra=6)
    names = BASE + ["rw%d" % (i + 1) for i in range(6)]
    design(folder, "repweights_jk_default", """proc talvorn data=d;
   weight w;
   repweights rw1-rw6;
   model y = x1 x2 / solution deff;
run;
""", "d", names, rows)

    # BY groups: g = 1 and 2, each a complete BRR design.
    rows = []
    for g in (1, 2):
        for row in clustered(rng, 6 + 2 * g, 2, (2, 5)):
            rows.append([g] + row)
    rows.sort(key=lambda r: r[0])
    design(folder, "brr_by_groups_outweights", """proc talvorn data=d varmethod=brr(outweights=ow);
   by g;
   strata st;
   cluster psu;
   weight w;
   model y = x1 x2 / solution deff clparm;
run;
""", "d", ["g"] + BASE, rows)

    rows = []
    for g in (1, 2):
        for row in clustered(rng, 3, [3, 2, 4] if g == 1 else [2, 5, 3], (2, 4)):
            rows.append([g] + row)
    rows.sort(key=lambda r: r[0])
    design(folder, "jk_by_groups", """proc talvorn data=d varmethod=jk(outjkcoefs=oc);
   by g;
   strata st;
   cluster psu;
   weight w;
   model y = x1 / solution deff clparm;
run;
""", "d", ["g"] + BASE, rows)

    # Missing values: in a covariate, in the response, in a weight and in a stratum.
    rows = clustered(rng, 8, 2, (3, 7))
    set_every(rows, [(17, 3, 3), (23, 5, 6), (29, 7, 2), (31, 11, 0)])
    design(folder, "brr_missing_values", """proc talvorn data=d varmethod=brr;
   strata st;
   cluster psu;
   weight w;
   model y = x1 x2 / solution deff clparm;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 5, [3, 4, 3, 2, 3], (3, 7))
    set_every(rows, [(13, 2, 4), (19, 4, 2)])
    design(folder, "jk_missing_values_class", """proc talvorn data=d varmethod=jk;
   strata st;
   cluster psu;
   weight w;
   class c;
   model y = x1 x2 c x2*c / solution deff clparm;
run;
""", "d", BASE, rows)

    # More rows than one block of the replicate-weight products (512), so
    # that the threaded blocks meet each other.
    rows = clustered(rng, 15, 4, (40, 60), extra=20)
    names = BASE + ["rw%d" % (i + 1) for i in range(20)]
    design(folder, "repweights_many_rows", """proc talvorn data=d varmethod=jk;
   weight w;
   repweights rw1-rw20;
   class c;
   model y = x1 x2 c / solution deff clparm;
run;
""", "d", names, rows)

    rows = clustered(rng, 20, 3, (10, 30))
    design(folder, "jk_many_psus", """proc talvorn data=d varmethod=jk;
   strata st;
   cluster psu;
   weight w;
   class c;
   model y y2 = x1 x2 c / solution deff clparm;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 30, 2, (15, 40))
    design(folder, "brr_many_rows_fay", """proc talvorn data=d varmethod=brr(fay=0.5);
   strata st;
   cluster psu;
   weight w;
   model y = x1 x2 / solution deff clparm;
run;
""", "d", BASE, rows)

    rows = clustered(rng, 10, 2, (2, 5))
    design(folder, "brr_debug_hadamard", """proc talvorn data=d varmethod=brr(printh) debugbrr;
   strata st;
   cluster psu;
   weight w;
   model y = x1 / solution;
run;
""", "d", BASE, rows)

    domains(folder, random.Random(20261217))
    wide_refits(folder, random.Random(20261218))
    return 0


def wide_refits(folder, rng):
    """Forty covariates and eight DOMAIN levels over 30 strata of 2 PSUs: the
    replicates' refits of the whole sample and the levels are enough work
    to run on the threads of the work pool (the jackknife and BRR)."""
    covariates = 40
    names = ["st", "psu", "w", "dm", "y"] + ["x%d" % (k + 1) for k in range(covariates)]
    beta = [round(rng.uniform(-2, 2), 3) for _ in range(covariates)]
    rows = []
    psu = 0
    for h in range(30):
        for _ in range(2):
            psu += 1
            effect = rng.gauss(0, 1)
            for _ in range(10):
                x = [round(rng.gauss(0, 2), 4) for _ in range(covariates)]
                dm = "abcdefgh"[rng.randrange(8)]
                y = round(5 + sum(b * v for b, v in zip(beta, x)) + effect + rng.gauss(0, 1.5), 4)
                rows.append([h + 1, psu, round(rng.uniform(5, 40), 3), dm, y] + x)
    model = "   strata st;\n   cluster psu;\n   weight w;\n   domain dm;\n   model y = x1-x%d / solution;\nrun;\n" % covariates
    design(folder, "domain_wide_refits_jk", "proc talvorn data=d varmethod=jk;\n" + model, "d", names, rows)
    design(folder, "domain_wide_refits_brr", "proc talvorn data=d varmethod=brr;\n" + model, "d", names, rows)
    # x40 nearly x39: the fits lose digits, are refined, and their
    # replicates are solved in the refined factor's coordinates.
    collinear = [row[:-1] + [round(row[-2] + rng.gauss(0, 1e-3), 6)] for row in rows]
    design(folder, "domain_wide_refits_collinear_jk", "proc talvorn data=d varmethod=jk;\n" + model, "d", names,
           collinear)


DOMAIN = BASE + ["dm", "g2"]


def with_domains(rng, rows, levels="uvw"):
    """Adds dm (one of `levels`, by PSU and at random) and g2 (1 or 2) to every row."""
    out = []
    for row in rows:
        dm = levels[(row[1] + rng.randrange(2)) % len(levels)]
        out.append(row + [dm, 1 + rng.randrange(2)])
    return out


def domains(folder, rng):
    rows = with_domains(rng, clustered(rng, 8, 2, (3, 8)))
    design(folder, "domain_brr_contrasts", """proc talvorn data=d varmethod=brr;
   strata st;
   cluster psu;
   weight w;
   class c;
   domain dm;
   model y = x1 x2 c / solution deff clparm adjrsq covb;
   contrast 'b-c' c 0 1 -1;
   contrast 'c' c 1 -1 0, c 0 1 -1;
   contrast 'x1' x1 1;
run;
""", "d", DOMAIN, rows)

    rows = with_domains(rng, clustered(rng, 9, 2, (2, 7)))
    design(folder, "domain_fay_crossed_outweights", """proc talvorn data=d varmethod=brr(fay=0.3 outweights=ow);
   strata st;
   cluster psu;
   weight w;
   domain dm*g2 dm;
   model y = x1 x2 / solution deff clparm;
   contrast 'slopes' x1 1 x2 -1;
run;
""", "d", DOMAIN, rows)

    # Level w lies in the first two strata only: most replicates of the
    # jackknife leave it whole, the others delete one of its PSUs.
    rows = with_domains(rng, clustered(rng, 6, [2, 3, 4, 2, 3, 3], (2, 8)), "uv")
    for row in rows:
        if row[0] <= 2 and row[1] % 2 == 0:
            row[8] = "w"
    design(folder, "domain_jk_strata_clusters_outputs", """proc talvorn data=d varmethod=jackknife(outweights=ow outjkcoefs=oc);
   strata st;
   cluster psu;
   weight w;
   class c;
   domain dm;
   model y = x1 c / solution deff clparm covb xpx inverse;
   contrast 'a-b' c 1 -1 0 / e;
run;
""", "d", DOMAIN, rows)

    rows = with_domains(rng, clustered(rng, 5, [3, 4, 3, 5, 3], 1))
    design(folder, "domain_jk_strata_units_two_responses", """proc talvorn data=d varmethod=jk;
   strata st;
   weight w;
   domain dm g2;
   model y y2 = x1 x2 / solution deff;
   contrast 'x2' x2 1;
run;
""", "d", DOMAIN, rows)

    rows = with_domains(rng, clustered(rng, 1, 24, (2, 6)))
    design(folder, "domain_jk_clusters_noint", """proc talvorn data=d varmethod=jk;
   cluster psu;
   weight w;
   class c;
   domain g2*dm;
   model y = c x1 / noint solution clparm;
   contrast 'a-c' c 1 0 -1;
run;
""", "d", DOMAIN, rows)

    # Replicate weights with an empty replicate (rw3) and zeros in rw5: the
    # levels take the full sample's multiplier and replicate count.
    rows = with_domains(rng, clustered(rng, 10, 2, (2, 6), extra=12))
    for row in rows:
        row[8 + 2] = 0.0
        if row[1] % 3 == 0:
            row[8 + 4] = 0.0
    names = BASE + ["rw%d" % (i + 1) for i in range(12)] + ["dm", "g2"]
    design(folder, "domain_repweights_brr_empty", """proc talvorn data=d varmethod=brr;
   weight w;
   repweights rw1-rw12;
   class c;
   domain dm;
   model y = x1 c / solution deff clparm;
   contrast 'c' c 1 -1 0, c 1 0 -1;
run;
""", "d", names, rows)

    rows = with_domains(rng, clustered(rng, 8, 3, (2, 5), extra=10))
    names = BASE + ["rw%d" % (i + 1) for i in range(10)] + ["dm", "g2"]
    design(folder, "domain_repweights_jk_coefs", """proc talvorn data=d varmethod=jk;
   weight w;
   repweights rw1-rw10 / jkcoefs=(0.9 0.8 0.9 0.8 0.9 0.8 0.9 0.8 0.9 0.8) df=7;
   domain dm*g2;
   model y = x1 x2 / solution deff clparm;
   contrast 'x1' x1 1;
run;
""", "d", names, rows)

    # More rows of every level than one block of the products (512).
    rows = with_domains(rng, clustered(rng, 12, 4, (40, 60), extra=16))
    names = BASE + ["rw%d" % (i + 1) for i in range(16)] + ["dm", "g2"]
    design(folder, "domain_repweights_many_rows", """proc talvorn data=d varmethod=jk;
   weight w;
   repweights rw1-rw16;
   class c;
   domain dm;
   model y = x1 x2 c / solution deff clparm;
run;
""", "d", names, rows)

    rows = []
    for g in (1, 2):
        for row in with_domains(rng, clustered(rng, 5 + g, 2, (2, 6))):
            rows.append([g] + row)
    rows.sort(key=lambda r: r[0])
    design(folder, "domain_brr_by_groups_outweights", """proc talvorn data=d varmethod=brr(outweights=ow);
   by g;
   strata st;
   cluster psu;
   weight w;
   domain dm;
   model y = x1 x2 / solution deff clparm;
   contrast 'x1-x2' x1 1 x2 -1;
run;
""", "d", ["g"] + DOMAIN, rows)

    # Missing values: in the domain variable, a covariate, the response and
    # a weight; level w has no usable observation (624/2031, skipped).
    rows = with_domains(rng, clustered(rng, 6, [3, 2, 4, 3, 2, 3], (3, 7)), "uv")
    set_every(rows, [(11, 4, 8), (17, 3, 3), (19, 6, 2), (13, 1, 8, "w"), (13, 1, 6)])
    design(folder, "domain_jk_missing_values", """proc talvorn data=d varmethod=jk;
   strata st;
   cluster psu;
   weight w;
   domain dm;
   model y = x1 x2 / solution deff clparm;
run;
""", "d", DOMAIN, rows)

    rows = with_domains(rng, clustered(rng, 8, 2, (3, 7)), "uv")
    set_every(rows, [(9, 2, 6), (14, 5, 8)])
    # One DOMAIN term: with two, an observation with a missing dm would lie
    # in g2's levels in the per-replicate build's refits but not in their
    # fits (tests/domain_analysis, "missing domain value").
    design(folder, "domain_brr_nomcar", """proc talvorn data=d varmethod=brr nomcar;
   strata st;
   cluster psu;
   weight w;
   domain dm;
   model y = x1 x2 / solution deff clparm;
run;
""", "d", DOMAIN, rows)

    # Level w in one PSU only: in half the replicates it has no observation.
    rows = with_domains(rng, clustered(rng, 4, 2, (2, 4)), "uv")
    for row in rows:
        if row[1] == 1:
            row[8] = "w"
    design(folder, "domain_brr_debug", """proc talvorn data=d varmethod=brr debugbrr;
   strata st;
   cluster psu;
   weight w;
   domain dm;
   model y = x1 / solution;
run;
""", "d", DOMAIN, rows)

    rows = with_domains(rng, clustered(rng, 3, [3, 2, 3], (2, 4)), "uv")
    design(folder, "domain_jk_debug", """proc talvorn data=d varmethod=jk debugbrr;
   strata st;
   cluster psu;
   weight w;
   domain dm;
   model y = x1 / solution;
run;
""", "d", DOMAIN, rows)

    rows = with_domains(rng, clustered(rng, 4, 2, (2, 4), extra=4), "uv")
    for row in rows:
        row[8 + 1] = 0.0
    names = BASE + ["rw%d" % (i + 1) for i in range(4)] + ["dm", "g2"]
    design(folder, "domain_repweights_debug", """proc talvorn data=d varmethod=brr debugbrr;
   weight w;
   repweights rw1-rw4;
   domain dm;
   model y = x1 / solution;
run;
""", "d", names, rows)


if __name__ == "__main__":
    sys.exit(main())
