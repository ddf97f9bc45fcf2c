#!/usr/bin/env python3
"""Writes the generated Taylor-linearization designs of the differential test.

Usage: generate_designs.py FOLDER

Each design is a folder FOLDER/NAME holding program.qax and its CSV data
sets, from a fixed seed. They cover what decides a level and a
combination row on every fetch: numeric values that differ but print
alike (one level), character values with and without leading blanks,
missing and special missing values of class, STRATA, CLUSTER and DOMAIN
variables, character strata and clusters, crossed and nested class
effects, BY groups (the levels made again for each group), NOMCAR,
MISSING, rates and totals, domains, several responses, an OUTPUT data set,
one design large enough that the value caches fill, and the passes'
blocks: many of them with a short last one, exactly two, one and a row,
one row, no usable row.
"""
import os
import random
import sys


def cell(v):
    if v is None:
        return ""
    if isinstance(v, str):
        return '"' + v + '"' if v.startswith(" ") or "," in v else v
    return repr(v)


def write_csv(path, names, rows):
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        for row in rows:
            f.write(",".join(cell(v) for v in row) + "\n")


def design(folder, name, program, tables):
    path = os.path.join(folder, name)
    os.makedirs(path, exist_ok=True)
    for data_name, (names, rows) in tables.items():
        write_csv(os.path.join(path, data_name + ".csv"), names, rows)
    with open(os.path.join(path, "program.qax"), "w") as f:
        f.write(program)


NAMES = ["st", "psu", "w", "x1", "x2", "c", "g", "y", "y2", "dm", "sc", "pc"]


def sample(rng, strata, psus, per_psu):
    """Rows of NAMES. g takes numeric values of which several print alike
    (1, 1 + 1e-13, 0.1 + 0.2 and 0.3); c has levels " a" and "a" (one level
    unless leading blanks are kept), "b" and "c"; sc and pc are the
    stratum and PSU as texts."""
    rows = []
    psu_id = 0
    g_values = [1.0, 1.0 + 1e-13, 2.0, 0.1 + 0.2, 0.3, 7.0]
    for h in range(strata):
        n_psu = psus[h] if isinstance(psus, list) else psus
        for _ in range(n_psu):
            psu_id += 1
            effect = rng.gauss(0, 1.5)
            count = per_psu if isinstance(per_psu, int) else rng.randint(*per_psu)
            for _ in range(count):
                x1 = round(rng.gauss(10, 3), 4)
                x2 = round(rng.uniform(-2, 5), 4)
                c = [" a", "a", "b", "c"][rng.randrange(4)]
                g = g_values[rng.randrange(len(g_values))]
                w = round(rng.uniform(5, 40), 3)
                y = round(3 + 0.8 * x1 - 1.2 * x2 + {" a": 0, "a": 0, "b": 1.5, "c": -2}[c] + g + effect
                          + rng.gauss(0, 2), 4)
                y2 = round(1 + 0.3 * x1 + rng.gauss(0, 1), 4)
                dm = "uvw"[rng.randrange(3)]
                rows.append([h + 1, psu_id, w, x1, x2, c, g, y, y2, dm, f"S{h + 1:02d}", f"P{psu_id:04d}"])
    rng.shuffle(rows)
    return rows


def set_every(rows, rules):
    """For each rule (m, k, column, value): row i with i % m == k gets the
    value (None: missing) in the column."""
    for i, row in enumerate(rows):
        for m, k, column, value in rules:
            if i % m == k:
                row[NAMES.index(column)] = value


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = sys.argv[1]
    rng = random.Random(20261217)

    rows = sample(rng, 8, 3, (3, 8))
    design(folder, "strata_clusters_classes", """proc talvorn data=d;
   strata st;
   cluster psu;
   weight w;
   class c g;
   model y = x1 x2 c g c*g / solution deff clparm adjrsq covb xpx inverse;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 6, 4, (2, 6))
    set_every(rows, [(11, 3, "g", None), (13, 5, "c", ""), (17, 2, "x1", None), (19, 7, "w", None),
                     (23, 4, "y", None), (29, 1, "st", None), (31, 6, "psu", None)])
    design(folder, "missing_design_values", """proc talvorn data=d;
   strata st;
   cluster psu;
   weight w;
   class c g;
   model y = x1 c g / solution deff clparm;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 6, 4, (2, 6))
    set_every(rows, [(11, 3, "g", None), (13, 5, "c", ""), (19, 7, "w", None), (23, 4, "y", None)])
    design(folder, "nomcar_missing", """proc talvorn data=d nomcar;
   strata st;
   cluster psu;
   weight w;
   class c g;
   model y = x1 c g / solution deff clparm adjrsq;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 5, 3, (3, 7))
    set_every(rows, [(9, 2, "g", None), (14, 6, "c", "")])
    design(folder, "missing_as_level", """proc talvorn data=d missing;
   strata st;
   cluster psu;
   weight w;
   class c g;
   model y = x1 c g / solution;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 7, 3, (2, 6))
    design(folder, "character_strata_clusters", """proc talvorn data=d;
   strata sc;
   cluster pc;
   weight w;
   class c;
   model y y2 = x1 x2 c / solution deff clparm;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 6, [2, 3, 1, 4, 2, 1], (2, 5))
    design(folder, "single_cluster_strata_nested", """proc talvorn data=d;
   strata st;
   cluster psu;
   weight w;
   class c g;
   model y = x1 c g(c) / solution deff;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 9, 1, (1, 4))
    design(folder, "strata_units_rate", """proc talvorn data=d rate=0.15;
   strata st;
   weight w;
   class g;
   model y = x1 g / solution deff clparm;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 5, 2, (2, 5))
    totals = [[h + 1, 40 + 7 * h] for h in range(5)]
    design(folder, "strata_clusters_totals", """proc talvorn data=d total=tot;
   strata st;
   cluster psu;
   weight w;
   class c;
   model y = x1 c / solution deff adjrsq;
run;
""", {"d": (NAMES, rows), "tot": (["st", "_total_"], totals)})

    rows = sample(rng, 1, 25, (2, 6))
    design(folder, "clusters_only_noint", """proc talvorn data=d;
   cluster pc;
   weight w;
   class g;
   model y = x1 g / noint solution clparm;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 1, 1, 60)
    design(folder, "simple_random_sample", """proc talvorn data=d;
   class c;
   model y = x1 x2 c / solution clparm;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 6, 3, (2, 7))
    set_every(rows, [(17, 3, "dm", None)])
    design(folder, "domains", """proc talvorn data=d;
   strata st;
   cluster psu;
   weight w;
   class c;
   domain dm dm*c;
   model y = x1 c / solution clparm;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 6, 3, (2, 7))
    rows.sort(key=lambda r: r[NAMES.index("dm")])
    set_every(rows, [(13, 4, "g", None)])
    design(folder, "by_groups", """proc talvorn data=d;
   by dm;
   strata st;
   cluster psu;
   weight w;
   class c g;
   model y = x1 c g / solution deff;
run;
""", {"d": (NAMES, rows)})

    rows = sample(rng, 5, 3, (2, 6))
    design(folder, "output_data_set", """proc talvorn data=d;
   strata st;
   cluster psu;
   weight w;
   class c;
   model y = x1 c / solution;
   output out=o r u stdp l p;
run;
""", {"d": (NAMES, rows)})

    # More distinct values of g than its cache holds: the values past a
    # full cache are looked up by text.
    rows = sample(rng, 20, 10, (8, 16))
    for i, row in enumerate(rows):
        row[NAMES.index("g")] = 1 + (i % 5) + (i % 997) * 1e-14
    design(folder, "many_values", """proc talvorn data=d;
   strata st;
   cluster psu;
   weight w;
   class c g;
   model y = x1 x2 c g / solution deff clparm;
run;
""", {"d": (NAMES, rows)})

    # The passes read and sum in blocks of 1,024 rows on the work pool: many
    # blocks and a short last one, over many strata, PSUs and levels, with
    # missing and unusable values of every kind spread over the blocks.
    rows = sample(rng, 60, [3 + h % 7 for h in range(60)], (10, 30))
    for i, row in enumerate(rows):
        row[NAMES.index("g")] = float(1 + (i * 7) % 40)
    set_every(rows, [(37, 3, "g", None), (41, 5, "c", ""), (43, 2, "x1", None), (47, 7, "w", None),
                     (53, 4, "y", None), (59, 1, "st", None), (61, 6, "psu", None), (67, 9, "w", -1.0),
                     (71, 8, "w", 0.0)])
    program = """proc talvorn data=d{options};
   strata st;
   cluster psu;
   weight w;
   class c g;
   model y = x1 x2 c g / solution deff clparm adjrsq;
run;
"""
    design(folder, "blocks_many_levels", program.format(options=""), {"d": (NAMES, rows)})
    design(folder, "blocks_clean_data", program.format(options=" usecleandata"), {"d": (NAMES, rows)})
    design(folder, "blocks_nomcar", program.format(options=" nomcar"), {"d": (NAMES, rows)})
    design(folder, "blocks_strata_only", """proc talvorn data=d;
   strata st;
   weight w;
   class c g;
   model y = x1 c g / solution deff;
run;
""", {"d": (NAMES, rows)})

    # Exactly two blocks; one block and a row; one row; no usable row.
    rows = sample(rng, 8, 16, 16)
    design(folder, "blocks_two_full", """proc talvorn data=d;
   strata st;
   cluster psu;
   weight w;
   class g;
   model y = x1 g / solution;
run;
""", {"d": (NAMES, rows)})
    rows = sample(rng, 1, 1, 1025)
    design(folder, "blocks_one_and_a_row", """proc talvorn data=d;
   weight w;
   class c;
   model y = x1 x2 c / solution clparm;
run;
""", {"d": (NAMES, rows)})
    rows = sample(rng, 1, 1, 1)
    design(folder, "blocks_one_row", """proc talvorn data=d;
   weight w;
   model y = x1 / solution;
run;
""", {"d": (NAMES, rows)})
    rows = sample(rng, 4, 3, (2, 4))
    set_every(rows, [(1, 0, "y", None)])
    design(folder, "blocks_no_usable_row", """proc talvorn data=d;
   strata st;
   cluster psu;
   weight w;
   class c;
   model y = x1 c / solution;
run;
""", {"d": (NAMES, rows)})
    return 0


if __name__ == "__main__":
    sys.exit(main())
