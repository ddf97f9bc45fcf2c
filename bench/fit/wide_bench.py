#!/usr/bin/env python3
"""Models and designs that are wide rather than long.

Usage: wide_bench.py [--talvorn PATH] [--repeat N]

Times three programs, each the median of N runs (default 3) of the whole
`talvorn` process:

  bar        y = c0|c1|...|c11 over 40 observations: 4,095 covariate
             effects of rank at most 40, each with its Wald test (the
             eliminations visit the active rows alone)
  clusters   30,000 strata of two clusters each (60,000 observations):
             each cluster matched to its stratum
  refused    y = c0|...|c19, refused as the group passes 8,192 effects

It prints the seconds of each. It is a benchmark, never a test.
"""
import argparse
import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "host"))
from run_bench import seconds  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--talvorn", default=os.path.join(ROOT, "build", "bin", "talvorn"))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn)
    rng = random.Random(11)
    with tempfile.TemporaryDirectory(prefix="talvorn-wide-bench-") as tmp:
        with open(os.path.join(tmp, "bar.csv"), "w") as f:
            f.write(",".join(f"c{i}" for i in range(20)) + ",w,y\n")
            for k in range(40):
                f.write(",".join(str(rng.randint(0, 1)) for _ in range(20)) + f",{1 + k % 3},{rng.random():.5f}\n")
        with open(os.path.join(tmp, "bar.qax"), "w") as f:
            f.write("proc talvorn data=bar;\n  model y = " + "|".join(f"c{i}" for i in range(12)) + ";\nrun;\n")
        with open(os.path.join(tmp, "refused.qax"), "w") as f:
            f.write("proc talvorn data=bar;\n  model y = " + "|".join(f"c{i}" for i in range(20)) + ";\nrun;\n")
        with open(os.path.join(tmp, "big.csv"), "w") as f:
            f.write("st,psu,w,x,y\n")
            for i in range(60000):
                x = rng.random()
                f.write(f"{i // 2},{i},{1 + i % 3},{x:.6f},{1 + 2 * x + rng.random():.6f}\n")
        with open(os.path.join(tmp, "clusters.qax"), "w") as f:
            f.write("proc talvorn data=big;\n  strata st;\n  cluster psu;\n  weight w;\n  model y = x;\nrun;\n")

        print(f"bar (12 terms, 40 observations)      {seconds(talvorn, tmp, 'bar.qax', args.repeat, 0):8.3f} s")
        print(f"clusters (30,000 strata, 60,000)     {seconds(talvorn, tmp, 'clusters.qax', args.repeat, 0):8.3f} s")
        print(f"refused (20 terms)                   {seconds(talvorn, tmp, 'refused.qax', args.repeat, 1):8.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
