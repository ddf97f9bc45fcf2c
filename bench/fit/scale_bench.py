#!/usr/bin/env python3
"""Costs that could grow with something other than the rows: the strata of
a wide model's Taylor variance, the OUTPUT data set's rows, BY groups.

Usage: scale_bench.py [--build BUILD] [--talvorn PATH] [--work DIR] [--cases NAME,...] [--repeat K] [--cpus N]

Cases (each a pair of steps over the same file, or one step):
  class1000   100,000 rows, y = g x1-x7 with g a CLASS variable of 1,000
              levels (1,008 design columns): 200 strata of 10 PSUs against
              the same step without STRATA (one stratum of 2,000 PSUs)
  class1000u  the same model with STRATA and no CLUSTER (200 strata whose
              units are the observations) against one stratum of
              observations
  class1000d  the class1000 pair with DOMAIN w (four levels, each fitted
              and its Taylor variance formed on its own)
  class1000du the class1000u pair with DOMAIN w (not among the default
              cases)
  class5000   the same with 5,000 levels (5,008 columns), 200 strata of 10
              PSUs: the step alone (not among the default cases)
  output300k  300,000 rows, 200 strata of 10 PSUs, y = g x1-x10 (16 design
              columns): OUTPUT with P STDP LCLM UCLM RESIDUAL against the
              same step without OUTPUT
  output1m    the same over 1,000,000 rows
  by10000     10,000 BY groups of 10 rows (2 strata of 5 observations),
              y = x1 x2 with a weight
  poly1m      1,000,000 rows, 200 strata of 10 PSUs: `effect p = poly(x1
              x2 x3 / degree=3); model y = p;` (20 design columns)
              against `class g; model y = x1-x10 g;` (16)
  brr1m       1,000,000 rows, 100 strata of 2 PSUs, y = x1 x2 x3:
              VARMETHOD=BRR against the Taylor step
  class20k    20,000 rows of the class1000 kind (200 strata of 10 PSUs):
              y = g x1-x7 (1,008 design columns) against y = x1 x2 x3
The pairs poly1m, brr1m and class20k are not among the default cases;
each prints the ratio of its first step to its second.
Every time is the best of K runs (default 3) of the whole `talvorn`
process (with --cpus N, THREADS on and CPUCOUNT=N), its peak resident memory that of the same runs (the child's
resource usage); beside each, the one-pass parse of the same CSV
(csv_parse_bench) measured in the same run. The files are written once into
the work folder and reused; --talvorn measures another build's program
(the data tools still come from BUILD). It exits 1 when a step fails. It is
a benchmark, never a test.
"""
import argparse
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
MIB = 1024.0 * 1024.0


def write_class_data(path, rows, levels, strata, psus):
    """y, g (1..levels), x1-x7, st, psu, w; row i in stratum i mod strata,
    its PSU one of `psus` in that stratum, g drawn at random."""
    rng = random.Random(levels * 7 + rows)
    with open(path, "w") as f:
        f.write("st,psu,w,g,y," + ",".join(f"x{k}" for k in range(1, 8)) + "\n")
        for i in range(rows):
            st = i % strata
            psu = st * psus + (i // strata) % psus
            g = rng.randrange(levels)
            xs = [rng.random() for _ in range(7)]
            y = 1 + sum((k + 1) * x for k, x in enumerate(xs)) + 0.001 * g + 0.1 * (st % 7) + rng.gauss(0, 1)
            f.write(f"{st},{psu},{1 + i % 4},{g},{y:.6f}," + ",".join(f"{x:.6f}" for x in xs) + "\n")


def write_by_data(path, groups, rows):
    rng = random.Random(groups)
    with open(path, "w") as f:
        f.write("grp,st,w,y,x1,x2\n")
        for g in range(groups):
            for i in range(rows):
                x1, x2 = rng.random(), rng.random()
                f.write(f"{g},{i % 2},{1 + i % 3},{1 + x1 + 2 * x2 + rng.random():.6f},{x1:.6f},{x2:.6f}\n")


CLASS_MODEL = "class g;\n   model y = g x1-x7;\n"
OUTPUT_MODEL = "class g;\n   model y = g x1 x2 x3 x4 x5 x6 x7 x8 x9 x10;\n"
OUTPUT = "   output out=pred p stdp lclm uclm residual;\n"
PLAIN_MODEL = "class g;\n   model y = x1-x10 g;\n"
NARROW_MODEL = "model y = x1 x2 x3;\n"
# A step body that starts with this marker takes the rest of its first
# line as options of the PROC statement.
BRR = "@varmethod=brr\n"

# name: (data file, how it is made, [(label, program body)])
CASES = {
    "class1000": ("class1000.csv", ("class", 100000, 1000, 200, 10),
                  [("200 strata x 10 PSUs", "strata st;\n   cluster psu;\n   weight w;\n   " + CLASS_MODEL),
                   ("one stratum, 2,000 PSUs", "cluster psu;\n   weight w;\n   " + CLASS_MODEL)]),
    "class1000u": ("class1000.csv", ("class", 100000, 1000, 200, 10),
                   [("200 strata of observations", "strata st;\n   weight w;\n   " + CLASS_MODEL),
                    ("one stratum of observations", "weight w;\n   " + CLASS_MODEL)]),
    "class1000d": ("class1000.csv", ("class", 100000, 1000, 200, 10),
                   [("DOMAIN w, 200 strata x 10 PSUs", "strata st;\n   cluster psu;\n   weight w;\n   domain w;\n   "
                     + CLASS_MODEL),
                    ("DOMAIN w, one stratum, 2,000 PSUs", "cluster psu;\n   weight w;\n   domain w;\n   " + CLASS_MODEL)]),
    "class1000du": ("class1000.csv", ("class", 100000, 1000, 200, 10),
                    [("DOMAIN w, 200 strata of observations", "strata st;\n   weight w;\n   domain w;\n   " + CLASS_MODEL),
                     ("DOMAIN w, one stratum of observations", "weight w;\n   domain w;\n   " + CLASS_MODEL)]),
    "class5000": ("class5000.csv", ("class", 100000, 5000, 200, 10),
                  [("200 strata x 10 PSUs", "strata st;\n   cluster psu;\n   weight w;\n   " + CLASS_MODEL)]),
    "output300k": ("output300k.csv", ("replicate", 300000, 200, 10),
                   [("OUTPUT P STDP LCLM UCLM RESIDUAL", "strata st;\n   cluster psu;\n   weight w;\n   " + OUTPUT_MODEL + OUTPUT),
                    ("without OUTPUT", "strata st;\n   cluster psu;\n   weight w;\n   " + OUTPUT_MODEL)]),
    "output1m": ("output1m.csv", ("replicate", 1000000, 200, 10),
                 [("OUTPUT P STDP LCLM UCLM RESIDUAL", "strata st;\n   cluster psu;\n   weight w;\n   " + OUTPUT_MODEL + OUTPUT),
                  ("without OUTPUT", "strata st;\n   cluster psu;\n   weight w;\n   " + OUTPUT_MODEL)]),
    "by10000": ("by10000.csv", ("by", 10000, 10),
                [("10,000 BY groups", "by grp;\n   strata st;\n   weight w;\n   model y = x1 x2;\n")]),
    "poly1m": ("poly1m.csv", ("replicate", 1000000, 200, 10),
               [("POLY degree 3 (20 columns)", "strata st;\n   cluster psu;\n   weight w;\n   "
                 "effect p = poly(x1 x2 x3 / degree=3);\n   model y = p;\n"),
                ("x1-x10 g (16 columns)", "strata st;\n   cluster psu;\n   weight w;\n   " + PLAIN_MODEL)]),
    "brr1m": ("brr1m.csv", ("replicate", 1000000, 100, 2),
              [("VARMETHOD=BRR, y = x1 x2 x3", BRR + "strata st;\n   cluster psu;\n   weight w;\n   " + NARROW_MODEL),
               ("Taylor, y = x1 x2 x3", "strata st;\n   cluster psu;\n   weight w;\n   " + NARROW_MODEL)]),
    "class20k": ("class20k.csv", ("class", 20000, 1000, 200, 10),
                 [("g x1-x7 (1,008 columns)", "strata st;\n   cluster psu;\n   weight w;\n   " + CLASS_MODEL),
                  ("x1 x2 x3", "strata st;\n   cluster psu;\n   weight w;\n   " + NARROW_MODEL)]),
}


def run(talvorn, folder, program, options):
    """(exit code, wall seconds, peak bytes, log) of one run."""
    start = time.perf_counter()
    with open(os.path.join(folder, "log.txt"), "w") as log:
        child = subprocess.Popen([talvorn] + options + [program], cwd=folder, stdout=subprocess.DEVNULL, stderr=log)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    with open(os.path.join(folder, "log.txt")) as log:
        text = log.read()
    return os.waitstatus_to_exitcode(status), wall, usage.ru_maxrss * 1024, text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--talvorn", default=None)
    parser.add_argument("--work", default="/tmp/talvorn-scale-bench")
    parser.add_argument("--cases", default="class1000,class1000u,class1000d,output300k,output1m,by10000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cpus", type=int, default=0, help="THREADS on and CPUCOUNT=N (default: the session's own)")
    args = parser.parse_args()
    options = ["--option", "THREADS=1", "--option", f"CPUCOUNT={args.cpus}"] if args.cpus > 0 else []
    bin_dir = os.path.join(args.build, "bin")
    talvorn = os.path.abspath(args.talvorn) if args.talvorn else os.path.join(bin_dir, "talvorn")
    for tool in ("csv_parse_bench", "replicate_bench_data"):
        if not os.path.isfile(os.path.join(bin_dir, tool)):
            print(f"{os.path.join(bin_dir, tool)} is missing: build first (scripts/build)")
            return 2
    os.makedirs(args.work, exist_ok=True)
    print(f"{'case':11} {'step':34} {'parse s':>8} {'step s':>8} {'/ parse':>8} {'peak MiB':>9}")
    failed = False
    for name in args.cases.split(","):
        data, make, steps = CASES[name]
        path = os.path.join(args.work, data)
        if not os.path.isfile(path):
            if make[0] == "class":
                write_class_data(path, *make[1:])
            elif make[0] == "by":
                write_by_data(path, *make[1:])
            else:
                subprocess.run([os.path.join(bin_dir, "replicate_bench_data"), str(make[1]), str(make[2]),
                                str(make[3]), "0", path], check=True)
        parse = min(float(subprocess.run([os.path.join(bin_dir, "csv_parse_bench"), path], capture_output=True,
                                         text=True).stdout.split()[0]) for _ in range(args.repeat))
        member = os.path.splitext(data)[0]
        first = None
        for k, (label, body) in enumerate(steps):
            program = f"{name}_{k}.qax"
            proc_options = ""
            if body.startswith("@"):
                line, body = body[1:].split("\n", 1)
                proc_options = " " + line
            with open(os.path.join(args.work, program), "w") as f:
                f.write(f"proc talvorn data={member}{proc_options};\n   {body}run;\n")
            best, peak = None, 0
            for _ in range(args.repeat):
                code, wall, rss, log = run(talvorn, args.work, program, options)
                if code != 0 or "ended with return code 0." not in log:
                    failed = True
                    print(f"{program}: the step failed:\n" + "\n".join(log.splitlines()[-12:]))
                best = wall if best is None else min(best, wall)
                peak = max(peak, rss)
            ratio = f"  {first / best:.2f} x" if first is not None else ""
            first = best if first is None else first
            print(f"{name:11} {label:34} {parse:>8.3f} {best:>8.2f} {best / parse:>8.1f} {peak / MIB:>9.0f}{ratio}")
            sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
