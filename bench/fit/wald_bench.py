#!/usr/bin/env python3
"""The Wald tests of a wide CLASS effect.

Usage: wald_bench.py [--build BUILD] [--talvorn PATH] [--rows N] [--repeat K]

Writes a stratified cluster sample of N rows (default 50,000; 200 strata
of 10 clusters, a weight, a CLASS variable g of 1,000 levels, covariates
x1-x3), then times, each the best of K runs (default 3) of the whole
`talvorn` process, with the one-pass parse of the same CSV (BUILD's
csv_parse_bench) measured in the same run:

  narrow   model y = x1 x2 x3
  class    class g; model y = g x1 x2 x3: 1,004 design columns, the
           Wald tests of g (999 rows) and of the model (1,002 rows)

It prints the seconds of each, their ratios to the parse and the peak
resident memory. --talvorn measures another build's program. It is a
benchmark, never a test.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
DESIGN = "proc talvorn data=w;\n  strata st;\n  cluster psu;\n  weight w;\n"
PROGRAMS = {
    "narrow": DESIGN + "  model y = x1 x2 x3;\nrun;\n",
    "class": DESIGN + "  class g;\n  model y = g x1 x2 x3;\nrun;\n",
}


def write_sample(path, rows):
    rng = random.Random(5)
    with open(path, "w") as f:
        f.write("st,psu,w,g,x1,x2,x3,y\n")
        for i in range(rows):
            st = i % 200
            g = rng.randrange(1000)
            x1, x2, x3 = rng.random(), rng.random(), rng.random()
            y = 1 + 2 * x1 - x2 + 0.5 * x3 + (g % 17) * 0.1 + rng.random()
            f.write(f"{st},{st * 10 + (i // 200) % 10},{1 + i % 3},g{g:04d},{x1:.6f},{x2:.6f},{x3:.6f},{y:.6f}\n")


def best_run(talvorn, folder, program, repeat):
    """(best seconds, peak resident MB of the last run)."""
    best, peak = None, -1
    for _ in range(repeat):
        start = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", talvorn, program], cwd=folder, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, errors="replace")
        elapsed = time.perf_counter() - start
        if r.returncode != 0:
            sys.exit(f"{program} ended with {r.returncode}: {r.stderr[-400:]}")
        last = r.stderr.strip().splitlines()[-1]
        peak = int(last) / 1024 if last.isdigit() else -1
        best = elapsed if best is None else min(best, elapsed)
    return best, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--talvorn")
    parser.add_argument("--rows", type=int, default=50000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn or os.path.join(args.build, "bin", "talvorn"))
    parse_tool = os.path.join(args.build, "bin", "csv_parse_bench")
    with tempfile.TemporaryDirectory(prefix="talvorn-wald-bench-") as tmp:
        data = os.path.join(tmp, "w.csv")
        write_sample(data, args.rows)
        for name, text in PROGRAMS.items():
            with open(os.path.join(tmp, f"{name}.qax"), "w") as f:
                f.write(text)
        parse = min(float(subprocess.run([parse_tool, data], capture_output=True, text=True).stdout.split()[0])
                    for _ in range(args.repeat))
        print(f"{'case':8} {'rows':>7} {'parse s':>8} {'step s':>8} {'/ parse':>8} {'peak MB':>8}")
        for name in PROGRAMS:
            seconds, peak = best_run(talvorn, tmp, f"{name}.qax", args.repeat)
            print(f"{name:8} {args.rows:>7} {parse:>8.3f} {seconds:>8.2f} {seconds / parse:>8.1f} {peak:>8.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
