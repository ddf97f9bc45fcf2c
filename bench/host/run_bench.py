#!/usr/bin/env python3
"""The host's own costs: start-up, wide files and long statements.

Usage: run_bench.py [--talvorn PATH] [--repeat N]

Times five programs, each the median of N runs (default 5) of the whole
`talvorn` process:

  start-up   the shipped 200-row example (examples/apistrat_total): what a
             step costs before the data are large, the statement grammar's
             tables included
  wide       a CSV file of 100,000 columns and 3 rows, and a step that fits
             two of them (the names are looked up by hash)
  effects    a MODEL statement of 160,000 effect tokens over a 40-column
             file (the parser decides each token by its look-ahead)
  lone CR    a CSV file of 400,000 records that end with a lone CR, and a
             two-variable fit (the reader looks for the next LF once, not
             once a record)
  comment    a program whose comment holds 1,000,000 characters, before a
             step over the lone-CR file (the statement splitter reads each
             character once)

It prints the seconds of each. It is a benchmark, never a test.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def seconds(talvorn, folder, program, repeat, code=0):
    """The median seconds of `repeat` runs, each of which must end with exit code `code`."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        r = subprocess.run([talvorn, program], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if r.returncode != code:
            sys.exit(f"{program} ended with {r.returncode}: {r.stderr.decode(errors='replace')[-400:]}")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--talvorn", default=os.path.join(ROOT, "build", "bin", "talvorn"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn)
    random.seed(7)
    with tempfile.TemporaryDirectory(prefix="talvorn-host-bench-") as tmp:
        example = os.path.join(tmp, "example")
        shutil.copytree(os.path.join(ROOT, "examples", "apistrat_total"), example)

        wide = os.path.join(tmp, "wide")
        os.makedirs(wide)
        columns = 100000
        with open(os.path.join(wide, "wide.csv"), "w") as f:
            f.write(",".join(f"v{k}" for k in range(columns)) + "\n")
            for _ in range(3):
                f.write(",".join(f"{random.random():.6f}" for _ in range(columns)) + "\n")
        with open(os.path.join(wide, "p.qax"), "w") as f:
            f.write(f"proc talvorn data=wide;\n  model v{columns - 1} = v{columns // 2};\nrun;\n")

        effects = os.path.join(tmp, "effects")
        os.makedirs(effects)
        names = ["y"] + [f"x{k}" for k in range(1, 41)]
        with open(os.path.join(effects, "d.csv"), "w") as f:
            f.write(",".join(names) + "\n")
            for _ in range(50):
                f.write(",".join(f"{random.random():.6f}" for _ in names) + "\n")
        terms = " ".join(f"x{1 + k % 40}" for k in range(160000))
        with open(os.path.join(effects, "p.qax"), "w") as f:
            f.write(f"proc talvorn data=d;\n  model y = {terms};\nrun;\n")

        lone_cr = os.path.join(tmp, "cr")
        os.makedirs(lone_cr)
        with open(os.path.join(lone_cr, "cr.csv"), "w", newline="") as f:
            f.write("a,b,c\r" + "".join(f"{i},{i * 0.5},{i % 7}\r" for i in range(400000)))
        with open(os.path.join(lone_cr, "p.qax"), "w") as f:
            f.write("proc talvorn data=cr;\n  model c = b;\nrun;\n")

        with open(os.path.join(lone_cr, "c.qax"), "w") as f:
            f.write("/* " + "c" * 1000000 + " */\nproc talvorn data=cr;\n  model c = b;\nrun;\n")

        print(f"start-up (200-row example)       {seconds(talvorn, example, 'program.qax', args.repeat):8.3f} s")
        print(f"wide (100,000 columns)           {seconds(talvorn, wide, 'p.qax', args.repeat):8.3f} s")
        print(f"effects (160,000 effect tokens)  {seconds(talvorn, effects, 'p.qax', max(1, args.repeat // 2)):8.3f} s")
        print(f"lone CR (400,000 records)        {seconds(talvorn, lone_cr, 'p.qax', args.repeat):8.3f} s")
        print(f"comment (1,000,000 characters)   {seconds(talvorn, lone_cr, 'c.qax', args.repeat):8.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
