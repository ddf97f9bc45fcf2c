#!/usr/bin/env python3
"""The domain benchmark: a step with a DOMAIN variable of many levels beside
the same step over the whole sample alone and a one-pass parse of the same
CSV, all three measured in the same run.

Usage: run_bench.py [--build BUILD] [--talvorn PATH] [--work DIR] [--cases NAME,...] [--quick]
                    [--cpus N] [--repeat K]

Cases (rows, strata x PSUs, DOMAIN levels, variance method, MODEL):
  taylor300k    300,000 rows, 200 x 10, 60 levels, Taylor
  taylor1m      1,000,000 rows, 200 x 10, 60 levels, Taylor
  taylor100k    100,000 rows, 200 x 10, 60 levels, Taylor
  levels300     100,000 rows, 200 x 10, 300 levels, Taylor
  brr           100,000 rows, 200 x 2, 60 levels, BRR (204 replicates)
  jk            100,000 rows, 50 x 4, 60 levels, the jackknife (200 replicates)
  jk2000        100,000 rows, 1,000 x 2, 60 levels, the jackknife (2,000 replicates)
  strata10k     200,000 rows, 10,000 x 10, 60 levels, Taylor, x1-x10 g
  strata10k1000 200,000 rows, 10,000 x 10, 1,000 levels, Taylor, x1-x10 g
  obs1k         200,000 rows, 1,000 strata of observations, 60 levels, Taylor, x1-x100 g
  levels10k     300,000 rows, 200 x 10, 10,000 levels, Taylor
  levels100k    300,000 rows, 200 x 10, 100,000 levels, Taylor
All but the last five by default. Every step is

    proc talvorn data=CASE [VARMETHOD=...];
       strata st; cluster psu; weight w;
       class g;
       model y = x1 x2 x3 g;
       domain dom;            (the DOMAIN step only)
    run;

(the cases with another MODEL say so; obs1k has no CLUSTER statement)
over a file of replicate_bench_data (BUILD/bin: st, psu, w, y, x1-x10 and
g of 5 levels; x11-x100 added here for obs1k, each a fixed hash of the row and
the column) to which this script adds dom: row i's level is i + 1 for the
first LEVELS rows, so that every level is there, and 1 + mix(i) mod LEVELS
after them, mix a fixed 64-bit hash, so the levels cross the strata and
PSUs as at random. The files are written once into the work folder and
reused.

--quick divides every case's rows by 50 (a smoke run; the 300-level case
then has about 7 rows a level). --talvorn measures another build's program
with the data tools of BUILD; by default the program is BUILD/bin/talvorn.
Steps run with THREADS on and CPUCOUNT=N (default: the machine's
processors).

For each case it prints the parse's seconds (csv_parse_bench, the best of
max(K, 3)), then for the whole-sample step and the DOMAIN step the wall
seconds (the best of K runs, default 1), the CPU seconds of that run (user
and system: over the wall seconds, how many threads were busy), rows per
second by wall time and the peak resident memory of the talvorn process
(its own, from wait4; MiB), then the DOMAIN step over the whole-sample
step and each step over the parse. A DOMAIN step must end with return code
0 and list a Domain Summary for every level; otherwise the script prints
the end of its log and exits 1. It is a benchmark, never a test.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
MIB = 1024.0 * 1024.0

# name: (rows, strata, PSUs per stratum, DOMAIN levels, PROC options, covariates (0: x1 x2 x3), CLUSTER)
CASES = {
    "taylor300k": (300000, 200, 10, 60, "", 0, True),
    "taylor1m": (1000000, 200, 10, 60, "", 0, True),
    "taylor100k": (100000, 200, 10, 60, "", 0, True),
    "levels300": (100000, 200, 10, 300, "", 0, True),
    "brr": (100000, 200, 2, 60, "varmethod=brr", 0, True),
    "jk": (100000, 50, 4, 60, "varmethod=jackknife", 0, True),
    "jk2000": (100000, 1000, 2, 60, "varmethod=jackknife", 0, True),
    "strata10k": (200000, 10000, 10, 60, "", 10, True),
    "strata10k1000": (200000, 10000, 10, 1000, "", 10, True),
    "obs1k": (200000, 1000, 1, 60, "", 100, False),
    "levels10k": (300000, 200, 10, 10000, "", 0, True),
    "levels100k": (300000, 200, 10, 100000, "", 0, True),
}
DEFAULT_CASES = ["taylor300k", "taylor1m", "taylor100k", "levels300", "brr", "jk", "jk2000"]
# Covariates replicate_bench_data writes.
WRITTEN = 10


def design(covariates, cluster):
    model = "x1 x2 x3" if covariates == 0 else f"x1-x{covariates}"
    return (f"   strata st;\n{'   cluster psu;' + chr(10) if cluster else ''}   weight w;\n   class g;\n"
            f"   model y = {model} g;\n")


MASK = (1 << 64) - 1


def mix(i):
    """A 64-bit finalizer (splitmix64's): consecutive rows land on unrelated levels."""
    z = (i + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def write_data(bin_dir, path, rows, strata, psus, levels, covariates):
    """replicate_bench_data's sample with covariates x11..xCOVARIATES (when more than it writes) and the DOMAIN
    column dom appended."""
    plain = path + ".plain"
    subprocess.run([os.path.join(bin_dir, "replicate_bench_data"), str(rows), str(strata), str(psus), "0", plain],
                   check=True)
    extra = range(WRITTEN + 1, covariates + 1)
    with open(plain) as source, open(path + ".part", "w", buffering=1 << 20) as out:
        out.write(source.readline().rstrip("\n") + "".join(f",x{k}" for k in extra) + ",dom\n")
        for i, line in enumerate(source):
            added = "".join(f",{(mix(i * 128 + k) % 20001) / 1000 - 10:.3f}" for k in extra)
            out.write(f"{line[:-1]}{added},{i + 1 if i < levels else 1 + mix(i) % levels}\n")
    os.remove(plain)
    os.replace(path + ".part", path)


def run_step(talvorn, options, folder, program):
    """(wall seconds, CPU seconds, peak bytes, exit code, listing, log) of one run of the whole process."""
    with open(os.path.join(folder, "listing.txt"), "w") as listing, open(os.path.join(folder, "log.txt"), "w") as log:
        start = time.perf_counter()
        child = subprocess.Popen([talvorn] + options + [program], cwd=folder, stdout=listing, stderr=log)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    with open(os.path.join(folder, "listing.txt"), errors="replace") as f:
        text = f.read()
    with open(os.path.join(folder, "log.txt"), errors="replace") as f:
        logged = f.read()
    # ru_maxrss is in KiB on Linux.
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status), text, logged


def best_step(talvorn, options, folder, program, repeat, levels):
    """The best wall time, the CPU time of that run, the largest peak and the last listing of `repeat` runs, or
    None (after printing why) when one fails."""
    best, cpu, peak = None, 0, 0
    for _ in range(repeat):
        wall, cpu_seconds, peak_bytes, code, listing, log = run_step(talvorn, options, folder, program)
        listed = sum(1 for line in listing.splitlines() if line.strip() == "Domain Summary")
        if code != 0 or "ended with return code 0." not in log or (levels and listed != levels):
            why = f"exit code {code}" + (f", {listed} Domain Summary tables for {levels} levels" if levels else "")
            print(f"{program}: the step failed ({why}); the end of its log:")
            print("\n".join(log.splitlines()[-15:]))
            return None
        if best is None or wall < best:
            best, cpu = wall, cpu_seconds
        peak = max(peak, peak_bytes)
    return best, cpu, peak, listing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder (default: build/)")
    parser.add_argument("--talvorn", default=None, help="the program measured (default: BUILD/bin/talvorn)")
    parser.add_argument("--work", default="/tmp/talvorn-domain-bench")
    parser.add_argument("--cases", default=",".join(DEFAULT_CASES))
    parser.add_argument("--quick", action="store_true", help="every case's rows divided by 50")
    parser.add_argument("--cpus", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    bin_dir = os.path.join(os.path.abspath(args.build), "bin")
    talvorn = os.path.abspath(args.talvorn) if args.talvorn else os.path.join(bin_dir, "talvorn")
    for tool in (talvorn, os.path.join(bin_dir, "replicate_bench_data"), os.path.join(bin_dir, "csv_parse_bench")):
        if not os.access(tool, os.X_OK):
            print(f"{tool} is missing: build first (scripts/build) or give --build")
            return 2
    names = args.cases.split(",")
    unknown = [n for n in names if n not in CASES]
    if unknown:
        print(f"unknown cases: {', '.join(unknown)} (known: {', '.join(CASES)})")
        return 2
    os.makedirs(args.work, exist_ok=True)
    options = ["--option", "THREADS=1", "--option", f"CPUCOUNT={args.cpus}"]
    print(f"talvorn: {talvorn}; CPUCOUNT {args.cpus} of {os.cpu_count()} processors; "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    print(f"{'case':13} {'rows':>9} {'levels':>6} {'reps':>4} {'parse s':>7} | {'whole s':>7} {'CPU s':>6} {'rows/s':>9} {'MiB':>5} | "
          f"{'domain s':>8} {'CPU s':>6} {'rows/s':>9} {'MiB':>5} | {'dom/whole':>9} {'whole/parse':>11} {'dom/parse':>9}")
    failed = False
    for name in names:
        rows, strata, psus, levels, method, covariates, cluster = CASES[name]
        if args.quick:
            rows //= 50
        stem = f"{name}_{rows}"
        data = os.path.join(args.work, f"{stem}.csv")
        if not os.path.isfile(data):
            write_data(bin_dir, data, rows, strata, psus, levels, covariates)
        head = f"proc talvorn data={stem}{' ' + method if method else ''};\n"
        for suffix, domain in (("whole", ""), ("domain", "   domain dom;\n")):
            with open(os.path.join(args.work, f"{stem}_{suffix}.qax"), "w") as f:
                f.write(f"{head}{design(covariates, cluster)}{domain}run;\n")
        parse = min(float(subprocess.run([os.path.join(bin_dir, "csv_parse_bench"), data], capture_output=True,
                                         text=True, check=True).stdout.split()[0])
                    for _ in range(max(args.repeat, 3)))
        whole = best_step(talvorn, options, args.work, f"{stem}_whole.qax", args.repeat, 0)
        domain = best_step(talvorn, options, args.work, f"{stem}_domain.qax", args.repeat, levels) if whole else None
        if domain is None:
            failed = True
            continue
        (w, wcpu, wpeak, listing), (d, dcpu, dpeak, _) = whole, domain
        replicates = next((line.split()[-1] for line in listing.splitlines() if "Number of Replicates" in line), "-")
        print(f"{name:13} {rows:>9} {levels:>6} {replicates:>4} {parse:>7.2f} | {w:>7.2f} {wcpu:>6.2f} {rows / w:>9.0f} "
              f"{wpeak / MIB:>5.0f} | {d:>8.2f} {dcpu:>6.2f} {rows / d:>9.0f} {dpeak / MIB:>5.0f} | {d / w:>9.1f} {w / parse:>11.1f} {d / parse:>9.1f}",
              flush=True)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
