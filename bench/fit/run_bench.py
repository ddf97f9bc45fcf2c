#!/usr/bin/env python3
"""The fit benchmark: rows per second and peak memory of `talvorn` fitting
program.qax over generated survey samples of several sizes.

Usage: run_bench.py [--talvorn PATH] [--rows N ...] [--work DIR]

  --talvorn  the program (default: build/bin/talvorn of this source tree)
  --rows     the sample sizes (default: 250000 500000 1000000)
  --work     where the samples are written and the program runs (default:
             a temporary folder, removed afterwards; a given folder is kept
             and a sample already there is used again)

For each size it generates survey.csv (generate_survey.py) and runs two
programs there: baseline.qax, whose step ends once the host has read the
data set (its MODEL names a variable that is not there), and program.qax,
the fit. Each run's wall time, CPU time and peak resident memory come from
the child's resource usage. The fit's own cost is the fit run less the
baseline run: its rows per second, and the memory it needs beyond what the
host's reading of the data set needs.

Exits 1 when a fit fails (the step ends above return code 4, publishes
nothing, or the program crashes), after printing the end of its log.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1024.0 * 1024.0


def measure(talvorn, folder, program):
    """(exit code, wall seconds, CPU seconds, peak bytes) of one run."""
    shutil.copy(os.path.join(HERE, program), folder)
    with open(os.path.join(folder, "log.txt"), "w") as log:
        start = time.perf_counter()
        child = subprocess.Popen([talvorn, "--json", "out.json", program], cwd=folder, stdout=subprocess.DEVNULL,
                                 stderr=log)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    # ru_maxrss is in KiB on Linux.
    return os.waitstatus_to_exitcode(status), wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def fit_failed(folder, code):
    if code != 0:
        return True
    with open(os.path.join(folder, "out.json")) as f:
        steps = json.load(f)["steps"]
    return not steps or steps[0]["returnCode"] > 4 or not steps[0]["output"]


def run_size(talvorn, folder, rows):
    sample = os.path.join(folder, "survey.csv")
    marker = os.path.join(folder, "rows.txt")
    if not (os.path.isfile(sample) and os.path.isfile(marker) and open(marker).read().strip() == str(rows)):
        subprocess.run([sys.executable, os.path.join(HERE, "generate_survey.py"), str(rows), sample], check=True)
        with open(marker, "w") as f:
            f.write(f"{rows}\n")
    _, base_wall, base_cpu, base_peak = measure(talvorn, folder, "baseline.qax")
    code, wall, cpu, peak = measure(talvorn, folder, "program.qax")
    if fit_failed(folder, code):
        print(f"{rows} rows: the fit failed (talvorn exited with {code}); the end of its log:")
        with open(os.path.join(folder, "log.txt"), errors="replace") as f:
            print("".join(f.readlines()[-15:]), end="")
        return None
    return {"rows": rows, "wall": wall, "cpu": cpu, "peak": peak, "baseWall": base_wall, "baseCpu": base_cpu,
            "basePeak": base_peak}


def rate(rows, seconds):
    return f"{rows / seconds:.0f}" if seconds > 0 else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--talvorn", default=os.path.join(HERE, "..", "..", "build", "bin", "talvorn"))
    parser.add_argument("--rows", type=int, nargs="+", default=[250000, 500000, 1000000])
    parser.add_argument("--work")
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn)
    if not os.access(talvorn, os.X_OK):
        print(f"no program at {talvorn}: build it first (scripts/build) or give --talvorn")
        return 1
    base = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="talvorn-fit-bench-")
    results = []
    try:
        for rows in sorted(args.rows):
            folder = os.path.join(base, str(rows))
            os.makedirs(folder, exist_ok=True)
            r = run_size(talvorn, folder, rows)
            if r is None:
                return 1
            results.append(r)
    finally:
        if not args.work:
            shutil.rmtree(base, ignore_errors=True)

    print(f"{'rows':>9}  {'wall s':>7}  {'CPU s':>7}  {'rows/s':>8}  {'read s':>7}  {'read CPU s':>10}  "
          f"{'fit CPU s':>9}  {'fit rows/s':>10}  {'peak MiB':>8}  {'data MiB':>8}  {'fit MiB':>7}")
    for r in results:
        fit_cpu = r["cpu"] - r["baseCpu"]
        print(f"{r['rows']:>9}  {r['wall']:>7.2f}  {r['cpu']:>7.2f}  {rate(r['rows'], r['wall']):>8}  "
              f"{r['baseWall']:>7.2f}  {r['baseCpu']:>10.2f}  "
              f"{fit_cpu:>9.2f}  {rate(r['rows'], fit_cpu):>10}  {r['peak'] / MIB:>8.1f}  "
              f"{r['basePeak'] / MIB:>8.1f}  {(r['peak'] - r['basePeak']) / MIB:>7.1f}")
    print("rows/s: of the whole run by wall time; read s, read CPU s: the baseline run (start-up and the host")
    print("reading the data set); fit rows/s: by the CPU time beyond the baseline run.")
    print("data MiB: the peak of the baseline run (the host reading the data set); fit MiB: the fit's peak beyond it.")
    if len(results) > 1:
        first, last = results[0], results[-1]
        per_row = [(r["cpu"] - r["baseCpu"]) / r["rows"] for r in (first, last)]
        if per_row[0] > 0:
            print(f"fit CPU time per row at {last['rows']} rows against {first['rows']}: x{per_row[1] / per_row[0]:.2f} "
                  f"(1.00 is linear)")
        print(f"fit memory beyond the data: {(first['peak'] - first['basePeak']) / MIB:.1f} MiB at {first['rows']} rows, "
              f"{(last['peak'] - last['basePeak']) / MIB:.1f} MiB at {last['rows']} rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
