#!/usr/bin/env python3
"""Costs that should follow what a program asks for, and nothing larger.

Usage: costs_bench.py [--talvorn PATH] [--repeat N] [--cases field,brr,names]
                      [--fields MB,...] [--replicates R,...] [--names N,...]

  field   a data set whose one field is F bytes of a sparse file (F = 32 MB,
          512 MB, 2 GB), refused for its length, read in one pass and in
          ranges on 8 threads: the seconds and the peak should not grow
          with F
  brr     VARMETHOD=BRR(REPS=R) over the 4 strata of docs/examples/survey.csv
          for R = 16,384 to 1,048,576: the seconds should grow as R
  names   MODEL y = v1 v2 ... vN, N distinct names of a file of N + 1
          columns and 3 rows (N = 25,000 to 200,000; the design is beyond
          the model's width, so the step ends after the statement is read),
          beside a one-pass parse of the same CSV (csv_parse_bench): the
          seconds should grow as N

For each case it prints the best wall seconds of N runs (default 3), the
processor seconds and the peak resident set of that run (wait4), and for
brr and names the seconds per replicate or per name. It is a benchmark,
never a test.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def run(talvorn, folder, args):
    """(wall, cpu, peak MB, exit code) of one run of the whole process."""
    start = time.perf_counter()
    child = subprocess.Popen([talvorn] + args, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    # ru_maxrss is in KiB on Linux.
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, os.waitstatus_to_exitcode(status)


def best(talvorn, folder, args, repeat, codes):
    runs = [run(talvorn, folder, args) for _ in range(repeat)]
    for r in runs:
        if r[3] not in codes:
            sys.exit(f"{' '.join(args)} in {folder} ended with {r[3]}")
    return min(runs)


def field_case(talvorn, tmp, repeat, sizes):
    print("field bytes   threads   wall s   cpu s   peak MB")
    program = os.path.join(tmp, "f.qax")
    open(program, "w").write("proc talvorn data=sparse;\n  model y = x;\nrun;\n")
    for size in (mb << 20 for mb in sizes):
        path = os.path.join(tmp, "sparse.csv")
        with open(path, "wb") as f:
            f.write(b"y,x,t\n1,2,")
            f.truncate(f.tell() + size)
            f.seek(0, os.SEEK_END)
            f.write(b"x\n")
        for threads in ("THREADS=0", "CPUCOUNT=8"):
            wall, cpu, peak, _ = best(talvorn, tmp, ["--option", threads, "f.qax"], repeat, (1,))
            print(f"{size:>11,}   {threads:<9} {wall:7.2f} {cpu:7.2f} {peak:9.0f}")
        os.remove(path)


def brr_case(talvorn, tmp, repeat, counts):
    print("replicates   wall s   cpu s   peak MB   us/replicate")
    with open(os.path.join(ROOT, "docs", "examples", "survey.csv")) as f:
        open(os.path.join(tmp, "survey.csv"), "w").write(f.read())
    for reps in counts:
        open(os.path.join(tmp, "b.qax"), "w").write(
            f"proc talvorn data=survey varmethod=brr(reps={reps});\n  strata st;\n  cluster psu;\n  weight w;\n"
            "  model y = x1;\nrun;\n")
        wall, cpu, peak, _ = best(talvorn, tmp, ["--option", "THREADS=0", "b.qax"], repeat, (0,))
        print(f"{reps:>10,} {wall:8.2f} {cpu:7.2f} {peak:9.0f} {wall / reps * 1e6:12.2f}")


def names_case(talvorn, tmp, repeat, counts):
    parse = os.path.join(ROOT, "build", "bin", "csv_parse_bench")
    print("names     wall s   cpu s   peak MB   us/name   parse s")
    for n in counts:
        with open(os.path.join(tmp, "names.csv"), "w") as f:
            f.write("y," + ",".join(f"v{i}" for i in range(1, n + 1)) + "\n")
            for r in range(3):
                f.write(str(r % 7) + "," + ",".join(str((r * i) % 11) for i in range(1, n + 1)) + "\n")
        open(os.path.join(tmp, "n.qax"), "w").write(
            "proc talvorn data=names;\n  model y = " + " ".join(f"v{i}" for i in range(1, n + 1)) + ";\nrun;\n")
        wall, cpu, peak, _ = best(talvorn, tmp, ["--option", "THREADS=0", "n.qax"], repeat, (1,))
        parsed = ""
        if os.path.exists(parse):
            parsed = min(float(subprocess.run([parse, os.path.join(tmp, "names.csv")], capture_output=True,
                                              text=True).stdout.split()[0]) for _ in range(repeat))
            parsed = f"{parsed:9.3f}"
        print(f"{n:>7,} {wall:8.2f} {cpu:7.2f} {peak:9.0f} {wall / n * 1e6:9.2f} {parsed}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--talvorn", default=os.path.join(ROOT, "build", "bin", "talvorn"))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cases", default="field,brr,names")
    parser.add_argument("--fields", default="32,512,2048", help="field sizes in MB")
    parser.add_argument("--replicates", default="16384,65536,262144,1048576")
    parser.add_argument("--names", default="25000,50000,100000,200000")
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn)
    numbers = lambda text: [int(x) for x in text.split(",")]
    cases = {"field": (field_case, numbers(args.fields)), "brr": (brr_case, numbers(args.replicates)),
             "names": (names_case, numbers(args.names))}
    for name in args.cases.split(","):
        with tempfile.TemporaryDirectory(prefix="talvorn-costs-") as tmp:
            run_case, sizes = cases[name]
            run_case(talvorn, tmp, args.repeat, sizes)
            print()


if __name__ == "__main__":
    main()
