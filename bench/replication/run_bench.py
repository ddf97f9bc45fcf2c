#!/usr/bin/env python3
"""Runs the replication benchmarks: whole PROC TALVORN steps with BRR, the
jackknife and replicate weights over generated samples, each beside a
one-pass std::from_chars parse of the same CSV measured in the same run.

Usage: run_bench.py [--build BUILD] [--talvorn PATH] [--work DIR] [--cases NAME,...] [--cpus N] [--repeat K]

Cases (rows, strata x PSUs, replicates):
  brr     100,000 rows, 200 x 2, BRR (204 replicates)
  jk      100,000 rows, 200 x 10, the jackknife (2,000 replicates)
  jk300   300,000 rows, 200 x 10, the jackknife (2,000 replicates)
  rw      1,000,000 rows, 80 replicate weights (BRR)
  rw3m    3,000,000 rows, 80 replicate weights (BRR)
  jkdom   100,000 rows, 50 x 4, the jackknife (200 replicates), DOMAIN d
          of 3 levels (not among the default cases)
  taylor  1,000,000 rows, 200 x 10, no replication method: the Taylor
          step itself (not among the default cases)
  taylor3m  3,000,000 rows, the same (not among the default cases)
Every model is y = g x1-x10 with g a CLASS variable of 5 levels (16 design
columns). The DOMAIN variable d of jkdom (1 to 3, row i in level
1 + i mod 3) is added to the generated file by this script. --talvorn
measures another build's program (the data tools still come from BUILD);
--symbol NAME=VALUE gives every step a session symbol (--symbol
_testthread=1: the threaded levelization). The data files are written once into the work folder (about
3 GB for all cases) and reused.

For each case it prints the parse time, the host's reading of the same
file into its copy alone (csv_read_bench, on --cpus threads), the wall
time of the same step
without a replication method (Taylor: reading the data, the fit and its
variance, which the replicates add to), the step's wall time with THREADS
off and with THREADS on and CPUCOUNT=N (default: the machine's cores),
what the replicates add to the Taylor step (threaded), the ratios of the
Taylor step and of the threaded time to the parse, and the peak resident memory of the
replicate step. Every time is the best of K runs (default 3), which
keeps out most of what other work on the machine adds. For the taylor
cases the step has no replication method, so its serial and threaded
columns are the Taylor step with THREADS off and on, and "added" is the
noise between two runs of one step. It exits 1 when a step fails. It is a
benchmark, never a test.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

MODEL = "class g;\n   model y = g x1 x2 x3 x4 x5 x6 x7 x8 x9 x10 / solution;\n"
CASES = {
    "brr": (100000, 200, 2, 0, "varmethod=brr", "strata st;\n   cluster psu;\n   weight w;\n"),
    "jk": (100000, 200, 10, 0, "varmethod=jackknife", "strata st;\n   cluster psu;\n   weight w;\n"),
    "jk300": (300000, 200, 10, 0, "varmethod=jackknife", "strata st;\n   cluster psu;\n   weight w;\n"),
    "rw": (1000000, 200, 10, 80, "varmethod=brr", "weight w;\n   repweights rw1-rw80;\n"),
    "rw3m": (3000000, 200, 10, 80, "varmethod=brr", "weight w;\n   repweights rw1-rw80;\n"),
    "jkdom": (100000, 50, 4, 0, "varmethod=jackknife", "strata st;\n   cluster psu;\n   weight w;\n   domain d;\n"),
    "taylor": (1000000, 200, 10, 0, "", "strata st;\n   cluster psu;\n   weight w;\n"),
    "taylor3m": (3000000, 200, 10, 0, "", "strata st;\n   cluster psu;\n   weight w;\n"),
}


def add_domain_column(path):
    """Appends d = 1 + i mod 3 to row i of the CSV file."""
    with open(path) as f:
        lines = f.read().splitlines()
    with open(path, "w") as f:
        f.write(lines[0] + ",d\n")
        for i, line in enumerate(lines[1:]):
            f.write(f"{line},{1 + i % 3}\n")


def peak_kb(command, cwd):
    """Runs under /usr/bin/time for the child's peak resident memory."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, cwd=cwd, capture_output=True, text=True,
                            errors="replace")
    lines = result.stderr.strip().splitlines()
    return int(lines[-1]) if lines and lines[-1].isdigit() else -1, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--talvorn", default=None)
    parser.add_argument("--work", default="/tmp/talvorn-replication-bench")
    parser.add_argument("--cases", default="brr,jk,jk300,rw,rw3m")
    parser.add_argument("--cpus", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--symbol", action="append", default=[],
                        help="NAME=VALUE, a session symbol for every step (e.g. _testthread=1)")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "bin")
    talvorn = os.path.abspath(args.talvorn) if args.talvorn else os.path.join(bin_dir, "talvorn")
    for tool in ("talvorn", "replicate_bench_data", "csv_parse_bench", "csv_read_bench"):
        if not os.path.isfile(os.path.join(bin_dir, tool)):
            print(f"{os.path.join(bin_dir, tool)} is missing: build first (scripts/build)")
            return 2
    os.makedirs(args.work, exist_ok=True)
    print(f"{'case':6} {'rows':>9} {'reps':>5} {'parse s':>8} {'read s':>7} {'Taylor s':>9} {'T/parse':>8} "
          f"{'serial s':>9} {'threads s':>10} {'added s':>8} {'/ parse':>8} {'peak MB':>8}")
    failed = False
    for name in args.cases.split(","):
        rows, strata, psus, weights, method, design = CASES[name]
        data = os.path.join(args.work, f"{name}.csv")
        if not os.path.isfile(data):
            subprocess.run([os.path.join(bin_dir, "replicate_bench_data"), str(rows), str(strata), str(psus),
                            str(weights), data], check=True)
            if "domain d;" in design:
                add_domain_column(data)
        with open(os.path.join(args.work, f"{name}.qax"), "w") as f:
            f.write(f"proc talvorn data={name}{' ' + method if method else ''};\n   {design}   {MODEL}run;\n")
        with open(os.path.join(args.work, f"{name}_taylor.qax"), "w") as f:
            taylor = design.replace("   repweights rw1-rw80;\n", "")  # the DOMAIN statement stays
            f.write(f"proc talvorn data={name};\n   {taylor}   {MODEL}run;\n")
        parse_seconds = min(float(subprocess.run([os.path.join(bin_dir, "csv_parse_bench"), data], capture_output=True,
                                                 text=True).stdout.split()[0]) for _ in range(args.repeat))
        read_seconds = min(float(subprocess.run([os.path.join(bin_dir, "csv_read_bench"), data, str(args.cpus)],
                                                capture_output=True, text=True).stdout.split()[0])
                           for _ in range(args.repeat))
        symbols = [a for value in args.symbol for a in ("--symbol", value)]
        threaded = symbols + ["--option", "THREADS=1", "--option", f"CPUCOUNT={args.cpus}"]
        taylor_seconds = None
        times = []
        peak = -1
        replicates = "?"
        for program, options in ((f"{name}_taylor.qax", threaded), (f"{name}.qax", symbols + ["--option", "THREADS=0"]),
                                 (f"{name}.qax", threaded)):
            best = None
            for _ in range(args.repeat):
                start = time.perf_counter()
                kb, result = peak_kb([talvorn] + options + [program], args.work)
                seconds = time.perf_counter() - start
                best = seconds if best is None else min(best, seconds)
                if result.returncode != 0 or "ended with return code 0." not in result.stderr:
                    failed = True
                    print(f"{program}: the step failed:\n" + "\n".join(result.stderr.splitlines()[-15:]))
                if program == f"{name}.qax":
                    peak = max(peak, kb)
                for line in result.stdout.splitlines():
                    if "Number of Replicates" in line:
                        replicates = line.split()[-1]
            if taylor_seconds is None:
                taylor_seconds = best
            else:
                times.append(best)
        print(f"{name:6} {rows:>9} {replicates:>5} {parse_seconds:>8.2f} {read_seconds:>7.2f} {taylor_seconds:>9.2f} "
              f"{taylor_seconds / parse_seconds:>8.2f} {times[0]:>9.2f} {times[1]:>10.2f} "
              f"{times[1] - taylor_seconds:>8.2f} {times[1] / parse_seconds:>8.2f} {peak / 1024:>8.0f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
