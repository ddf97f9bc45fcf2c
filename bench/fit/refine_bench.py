#!/usr/bin/env python3
"""The cost of refining fits whose normal equations lose digits.

Usage: refine_bench.py [--talvorn PATH ...] [--rows N] [--repeat K] [--work DIR]

The fit benchmark's sample (generate_survey.py) with columns
x10 = x1 + 1e-3 noise and x11 = x1 + 3e-4 noise beside it and a DOMAIN
variable d of four levels (from the row number): the fit benchmark's model
as it is (no fit is refined); with x10 (a scaled condition number of about
8e6) under Taylor (the step from the scores alone) and the jackknife (the
second pass, and the replicates' sums in the factor coordinates); with x11
(about 9e7: the second pass) under Taylor, and with DOMAIN d (the whole
sample's second pass and one more counting pass for the levels). Each case
is run K times by each build given, the builds in turn, and the best wall
time is printed beside that of a step that ends once the host has read the
data set (the parse). A benchmark, never a test."""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DESIGN = "   strata st;\n   cluster psu;\n   weight w;\n   class g;\n"
CASES = [
    ("plain", "", "", "g x1 x2 x3 x4 x5 x6 x7 x8 x9"),
    ("x10", "", "", "g x1 x2 x3 x4 x5 x6 x7 x8 x9 x10"),
    ("x10 jackknife", " varmethod=jackknife", "", "g x1 x2 x3 x4 x5 x6 x7 x8 x9 x10"),
    ("x11", "", "", "g x1 x2 x3 x4 x5 x6 x7 x8 x9 x11"),
    ("x11 DOMAIN d", "", "   domain d;\n", "g x1 x2 x3 x4 x5 x6 x7 x8 x9 x11"),
]


def write_sample(rows, folder):
    raw = os.path.join(folder, "raw.csv")
    subprocess.run([sys.executable, os.path.join(HERE, "generate_survey.py"), str(rows), raw], check=True)
    rng = random.Random(7)
    with open(raw) as src, open(os.path.join(folder, "survey.csv"), "w", buffering=1 << 20) as out:
        header = src.readline().rstrip("\n").split(",")
        x1 = header.index("x1")
        out.write(",".join(header + ["x10", "x11", "d"]) + "\n")
        for i, line in enumerate(src):
            fields = line.rstrip("\n").split(",")
            x10 = float(fields[x1]) + 1e-3 * rng.gauss(0, 1)
            x11 = float(fields[x1]) + 3e-4 * rng.gauss(0, 1)
            out.write(line.rstrip("\n") + f",{x10:.10f},{x11:.10f},{i % 4 + 1}\n")
    os.remove(raw)


def run(talvorn, folder, program):
    with open(os.path.join(folder, "p.qax"), "w") as f:
        f.write(program)
    start = time.perf_counter()
    done = subprocess.run([talvorn, "--json", "out.json", "p.qax"], cwd=folder, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    return done.returncode, wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--talvorn", nargs="+", default=[os.path.join(HERE, "..", "..", "build", "bin", "talvorn")])
    parser.add_argument("--rows", type=int, default=250000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--work")
    args = parser.parse_args()
    folder = args.work or tempfile.mkdtemp(prefix="talvorn-refine-")
    os.makedirs(folder, exist_ok=True)
    write_sample(args.rows, folder)
    parse = "proc talvorn data=survey;\n   model y = nothere;\nrun;\n"
    best = {}
    for _ in range(args.repeat):
        for talvorn in args.talvorn:
            _, wall = run(talvorn, folder, parse)
            best[(talvorn, "parse")] = min(best.get((talvorn, "parse"), wall), wall)
            for name, option, statements, effects in CASES:
                program = f"proc talvorn data=survey{option};\n{DESIGN}{statements}   model y = {effects};\nrun;\n"
                code, wall = run(talvorn, folder, program)
                if code != 0:
                    print(f"{name}: {talvorn} exited with {code}")
                    return 1
                best[(talvorn, name)] = min(best.get((talvorn, name), wall), wall)
    print(f"{args.rows} rows, best of {args.repeat}")
    for talvorn in args.talvorn:
        print(talvorn)
        print(f"  {'parse':22s} {best[(talvorn, 'parse')]:7.3f} s")
        for name, _, _, _ in CASES:
            print(f"  {name:22s} {best[(talvorn, name)]:7.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
