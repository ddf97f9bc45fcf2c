#!/usr/bin/env python3
"""Steps of many CONTRAST statements, beside a parse of the same statements.

Usage: run_bench.py [--talvorn PATH] [--counts N,...] [--repeat K]

Writes a data set of 40 rows (a response y, a CLASS variable g of 4 levels,
a covariate x) and, for each count N (default 8,000, 16,000 and 32,000),
the program

    proc talvorn data=d;
      class g;
      model y = g x;
      contrast 'c0' g 1 -1 0 0, x 1;      (N statements of two rows,
      ...                                  the x coefficient cycling 1 to 7)
    run;

and times three runs of the whole `talvorn` process (each the best of K,
default 3):

  start-up  the same step without its CONTRAST statements
  parse     the same program with one statement more at the end that the
            parse refuses (an unknown option): every CONTRAST statement is
            read, captured and given its records and effects, and the step
            ends before the fit
  step      the whole step: the fit, every contrast's test, the Contrasts
            table and the listing

It prints the seconds of each, the step over the parse, and the
microseconds a contrast costs in the parse and in the step (less the
start-up). A step whose time grows linearly with N keeps both per-contrast
figures level from count to count. It is a benchmark, never a test.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def best_seconds(talvorn, folder, program, repeat, code):
    """The best of `repeat` runs, each of which must end with exit code `code`."""
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        r = subprocess.run([talvorn, program], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if r.returncode != code:
            sys.exit(f"{program} ended with {r.returncode}, not {code}: {r.stderr.decode(errors='replace')[-400:]}")
        best = elapsed if best is None else min(best, elapsed)
    return best


def write_program(path, count, refused):
    with open(path, "w") as f:
        f.write("proc talvorn data=d;\n  class g;\n  model y = g x;\n")
        for k in range(count):
            f.write(f"  contrast 'c{k}' g 1 -1 0 0, x {k % 7 + 1};\n")
        if refused:
            f.write("  contrast 'refused' g 1 -1 0 0 / nosuchoption;\n")
        f.write("run;\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--talvorn", default=os.path.join(ROOT, "build", "bin", "talvorn"))
    parser.add_argument("--counts", default="8000,16000,32000")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn)
    counts = [int(c) for c in args.counts.split(",")]
    random.seed(11)
    with tempfile.TemporaryDirectory(prefix="talvorn-contrast-bench-") as tmp:
        with open(os.path.join(tmp, "d.csv"), "w") as f:
            f.write("y,g,x\n")
            for i in range(40):
                f.write(f"{random.random():.6f},{1 + i % 4},{random.random():.6f}\n")
        write_program(os.path.join(tmp, "start.qax"), 0, False)
        start = best_seconds(talvorn, tmp, "start.qax", args.repeat, 0)
        print(f"start-up (no CONTRAST statements)  {start:8.3f} s")
        print(f"{'contrasts':>10} {'parse s':>9} {'step s':>9} {'step / parse':>13} {'parse us/c':>11} {'step us/c':>10}")
        for n in counts:
            write_program(os.path.join(tmp, f"p{n}.qax"), n, True)
            write_program(os.path.join(tmp, f"s{n}.qax"), n, False)
            parse = best_seconds(talvorn, tmp, f"p{n}.qax", args.repeat, 1)
            step = best_seconds(talvorn, tmp, f"s{n}.qax", args.repeat, 0)
            print(f"{n:>10,} {parse:9.3f} {step:9.3f} {step / parse:13.2f} "
                  f"{(parse - start) / n * 1e6:11.1f} {(step - start) / n * 1e6:10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
