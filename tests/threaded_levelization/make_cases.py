#!/usr/bin/env python3
"""Writes generated cases for the differential test of the threaded
levelization: data sets with many levels and programs over them.

Usage: make_cases.py OUTPUT_DIR

Each case is a folder with program.qax and its CSV data sets. The data are
drawn from a seeded generator, so every run writes the same files. What the
levelization has to get right is built in: numeric levels whose values
format alike (1.100000000000001 and 1.1000000000000023 both show as
"1.1000000000" at the default width of 12, so one level keeps the smaller
value), character values that differ only in leading blanks or beyond a
TRUNCATE= width, blank and missing values, special missing values, a long
tail of rare levels (so that most chunks meet new levels) and BY groups.
"""
import os
import random
import sys

ROWS = 3000


def number_text(x):
    return repr(x)


def make_data(seed):
    rng = random.Random(seed)
    header = ["grp", "st", "psu", "w", "a", "b", "c", "d", "m1", "m2", "dom", "x", "x2", "y"]
    rows = []
    near = [1.100000000000001, 1.1000000000000023, 2.5, -3.25, 1e5, 123456789012.0, 123456789013.0]
    for i in range(ROWS):
        grp = 1 + (3 * i) // ROWS  # sorted: the BY variable
        st = 1 + rng.randrange(12)
        psu = st * 100 + rng.randrange(8)
        w = round(rng.uniform(0.5, 40.0), 3)
        # a: 80 numeric levels with a long tail, values that format alike.
        if rng.random() < 0.15:
            a = rng.choice(near)
        else:
            a = float(int(rng.paretovariate(1.1)) % 80)
        # b: 120 character levels, leading blanks, case and blanks.
        k = int(rng.paretovariate(0.9)) % 120
        b = ("  " if rng.random() < 0.1 else "") + ("L" if k % 3 else "l") + str(k)
        if rng.random() < 0.03:
            b = ""
        # c: few numeric levels with missing and special missing values.
        c = rng.choice(["1", "2", "3", "", ".A", ".B", "4"])
        # d: long texts that share their first 8 characters.
        d = "prefix_" + rng.choice("ABCD") + "_" + str(rng.randrange(30))
        m1 = rng.choice("pqrs")
        m2 = rng.choice("pqrs") if rng.random() < 0.8 else ""
        dom = rng.choice(["north", "south", "east"])
        x = round(rng.gauss(10, 3), 4) if rng.random() > 0.02 else None
        x2 = round(rng.uniform(0, 1), 4)
        y = round(5 + 0.3 * (x or 0) + rng.gauss(0, 2) + (k % 7) * 0.2, 4) if rng.random() > 0.03 else None
        cells = [str(grp), str(st), str(psu), str(w), number_text(a), '"' + b + '"', c, d, m1, m2, dom,
                 "" if x is None else str(x), str(x2), "" if y is None else str(y)]
        rows.append(",".join(cells))
    return ",".join(header) + "\n" + "\n".join(rows) + "\n"


CASES = {
    "basic": "proc talvorn data=gen;\n strata st;\n cluster psu;\n weight w;\n class a b;\n"
             " model y = a b x / solution;\nrun;\n",
    "order_data_missing": "proc talvorn data=gen order=data missing;\n strata st;\n weight w;\n class a b c;\n"
                          " model y = a c b / solution;\nrun;\n",
    "order_freq": "proc talvorn data=gen order=freq;\n cluster psu;\n weight w;\n class b a;\n"
                  " model y = b a / solution;\nrun;\n",
    "order_internal": "proc talvorn data=gen order=internal;\n weight w;\n class a c;\n"
                      " model y = a c x / solution;\nrun;\n",
    "order_formatted_missing": "proc talvorn data=gen order=formatted missing;\n weight w;\n class c b;\n"
                               " model y = c b / solution;\nrun;\n",
    "truncate": "proc talvorn data=gen truncate=8;\n strata st;\n weight w;\n class d b;\n"
                " model y = d b / solution;\nrun;\n",
    # Numeric class variables after character ones, all wider than the
    # TRUNCATE= width, and numeric STRATA and CLUSTER keys cut as well: the
    # width warnings come in the class variables' order, in both passes.
    "truncate_mixed_widths": "proc talvorn data=gen truncate=6;\n strata st;\n cluster psu;\n weight w;\n"
                             " class d b a c;\n model y = d b a c x / solution;\nrun;\n",
    "truncate_default": "proc talvorn data=gen truncate;\n weight w;\n class a d;\n"
                        " model y = a d / solution;\nrun;\n",
    "interaction_nested": "proc talvorn data=gen;\n strata st;\n cluster psu;\n weight w;\n class c d a;\n"
                          " model y = c d c*d a(c) / solution;\nrun;\n",
    "constructed": "proc talvorn data=gen;\n strata st;\n cluster psu;\n weight w;\n class m1 m2 c;\n"
                   " effect m = mm(m1 m2);\n effect s = spline(x2 / degree=2 knotmethod=equal(3));\n"
                   " model y = m s c / solution;\nrun;\n",
    "by_groups": "proc talvorn data=gen;\n by grp;\n strata st;\n weight w;\n class b a;\n"
                 " model y = b a x / solution;\nrun;\n",
    "domain": "proc talvorn data=gen;\n strata st;\n cluster psu;\n weight w;\n class c;\n domain dom;\n"
              " model y = c x / solution;\nrun;\n",
    "nomcar": "proc talvorn data=gen nomcar;\n strata st;\n cluster psu;\n weight w;\n class a c;\n"
              " model y = a c x / solution;\nrun;\n",
    "jackknife_missing": "proc talvorn data=gen varmethod=jackknife missing;\n cluster psu;\n weight w;\n"
                         " class c d;\n model y = c d / solution;\nrun;\n",
    "brr": "proc talvorn data=gen varmethod=brr;\n strata st;\n cluster psu;\n weight w;\n class c a;\n"
           " model y = c a / solution;\nrun;\n",
}


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    data = make_data(20)
    # BRR needs two clusters in every stratum: the first two of each.
    brr_data = "\n".join(
        line for line in data.splitlines()
        if line.startswith("grp") or int(line.split(",")[2]) % 100 < 2) + "\n"
    for name, program in CASES.items():
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "program.qax"), "w", encoding="utf-8") as f:
            f.write(program)
        with open(os.path.join(folder, "gen.csv"), "w", encoding="utf-8") as f:
            f.write(brr_data if name == "brr" else data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
