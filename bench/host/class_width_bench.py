#!/usr/bin/env python3
"""CLASS variables that the model does not use.

Usage: class_width_bench.py [--build BUILD] [--talvorn PATH] [--counts N,...] [--repeat K] [--levels L]

For each count N (default 10,000, 50,000 and 100,000) writes a CSV file of
50 rows with the columns y, x and c1-cN (every c equal to 1; with --levels L
each c takes the values 0 to L - 1 in turn down the rows), then runs,
each the best of K runs (default 3) of the whole `talvorn` process, with
the one-pass parse of the same CSV (BUILD's csv_parse_bench) measured in
the same run:

  one     class c1; model y = x: the file alone, one CLASS variable
  all     class c1-cN; model y = x: N CLASS variables, each of one level,
          every one of them in the Class Level Information table

It prints the seconds, the processor seconds (user and system) and the
peak resident memory of each, and what each of the N - 1 variables more
costs in time and memory (all against one). --talvorn measures another
build's program. It is a benchmark, never a test.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
ROWS = 50


def write_data(path, count, levels=1):
    with open(path, "w") as f:
        f.write("y,x," + ",".join(f"c{i}" for i in range(1, count + 1)) + "\n")
        for r in range(ROWS):
            value = "1" if levels == 1 else str(r % levels)
            f.write(f"{r % 7},{r % 5}," + ",".join(value for _ in range(count)) + "\n")


def best_run(talvorn, folder, program, repeat):
    """(seconds, processor seconds, peak resident MiB), each the best of `repeat` runs."""
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        child = subprocess.Popen([talvorn, program], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stderr = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{program} ended with {status}: {stderr.decode(errors='replace')[-400:]}")
        run = (elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024)
        best = run if best is None else tuple(min(a, b) for a, b in zip(best, run))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--talvorn")
    parser.add_argument("--counts", default="10000,50000,100000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--levels", type=int, default=1)
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn or os.path.join(args.build, "bin", "talvorn"))
    parse_tool = os.path.join(args.build, "bin", "csv_parse_bench")
    print(f"{'count':>7} {'parse s':>8} {'case':5} {'s':>7} {'CPU s':>7} {'MiB':>6} {'us/var':>7} {'B/var':>6}")
    with tempfile.TemporaryDirectory(prefix="talvorn-class-width-bench-") as tmp:
        for count in (int(c) for c in args.counts.split(",")):
            data = os.path.join(tmp, "c.csv")
            write_data(data, count, args.levels)
            for name, classes in (("one", "c1"), ("all", f"c1-c{count}")):
                with open(os.path.join(tmp, f"{name}.qax"), "w") as f:
                    f.write(f"proc talvorn data=c;\n  class {classes};\n  model y = x;\nrun;\n")
            parse = min(float(subprocess.run([parse_tool, data], capture_output=True, text=True).stdout.split()[0])
                        for _ in range(args.repeat))
            one = best_run(talvorn, tmp, "one.qax", args.repeat)
            every = best_run(talvorn, tmp, "all.qax", args.repeat)
            more = count - 1
            for name, (seconds, cpu, peak) in (("one", one), ("all", every)):
                extra = ""
                if name == "all":
                    extra = f" {(cpu - one[1]) / more * 1e6:>7.1f} {(peak - one[2]) * 1048576 / more:>6.0f}"
                print(f"{count:>7} {parse:>8.3f} {name:5} {seconds:>7.2f} {cpu:>7.2f} {peak:>6.0f}{extra}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
