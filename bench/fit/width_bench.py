#!/usr/bin/env python3
"""The fit's cost against the model's width: 250 to 500 covariates.

Usage: width_bench.py [--build BUILD] [--talvorn PATH] [--rows N] [--repeat K]
                      [--covariates LIST]

Writes a stratified cluster sample of N rows (default 20,000; 50 strata of
10 clusters, a weight, a CLASS variable g of 5 levels, a response and
covariates x1-x500), then times, each the best of K runs (default 2) of
the whole `talvorn` process with THREADS on, `model y = x1-xK g` for each
K of LIST (default 250, 254, 255, 256, 257, 500: 252 to 502 model
effects, 254 and 255 covariates on either side of 256 effects), with the
one-pass parse of the same CSV (BUILD's csv_parse_bench) measured in the
same run.

It prints for each K the model's effects, the seconds, rows per second,
the ratio to the parse and the peak resident memory, then the ratios that
say whether the cost grows smoothly: 257 effects (255 covariates) against
256 (254), and 500 covariates against 250. --talvorn measures another
build's program. It is a benchmark, never a test.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from wald_bench import best_run  # noqa: E402

WIDEST = 500


def write_sample(path, rows):
    rng = random.Random(45)
    slopes = [rng.uniform(-1, 1) for _ in range(WIDEST)]
    with open(path, "w") as f:
        f.write("st,psu,w,g,y," + ",".join(f"x{k + 1}" for k in range(WIDEST)) + "\n")
        for i in range(rows):
            st = i % 50
            x = [rng.random() for _ in range(WIDEST)]
            g = rng.randrange(5)
            y = 1 + sum(b * v for b, v in zip(slopes, x)) + 0.2 * g + rng.random()
            f.write(f"{st},{st * 10 + (i // 50) % 10},{1 + i % 3},g{g},{y:.6f}," +
                    ",".join(f"{v:.6f}" for v in x) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--talvorn")
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--covariates", default="250,254,255,256,257,500")
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn or os.path.join(args.build, "bin", "talvorn"))
    parse_tool = os.path.join(args.build, "bin", "csv_parse_bench")
    widths = [int(k) for k in args.covariates.split(",")]
    with tempfile.TemporaryDirectory(prefix="talvorn-width-bench-") as tmp:
        data = os.path.join(tmp, "w.csv")
        write_sample(data, args.rows)
        for k in widths:
            with open(os.path.join(tmp, f"k{k}.qax"), "w") as f:
                f.write("proc talvorn data=w;\n  strata st;\n  cluster psu;\n  weight w;\n  class g;\n"
                        f"  model y = x1-x{k} g;\nrun;\n")
        parse = min(float(subprocess.run([parse_tool, data], capture_output=True, text=True).stdout.split()[0])
                    for _ in range(args.repeat))
        print(f"{'covariates':>10} {'effects':>7} {'rows':>7} {'parse s':>8} {'step s':>8} {'rows/s':>8} "
              f"{'/ parse':>8} {'peak MB':>8}")
        seconds = {}
        for k in widths:
            seconds[k], peak = best_run(talvorn, tmp, f"k{k}.qax", args.repeat)
            print(f"{k:>10} {k + 2:>7} {args.rows:>7} {parse:>8.3f} {seconds[k]:>8.2f} "
                  f"{args.rows / seconds[k]:>8.0f} {seconds[k] / parse:>8.1f} {peak:>8.0f}")
        if 254 in seconds and 255 in seconds:
            print(f"257 effects / 256 effects: {seconds[255] / seconds[254]:.2f}")
        if 250 in seconds and 500 in seconds:
            print(f"500 covariates / 250 covariates: {seconds[500] / seconds[250]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
