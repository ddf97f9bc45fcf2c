#!/usr/bin/env python3
"""The host's memory for a step of many BY groups.

Usage: by_groups_memory.py [--talvorn PATH] [--groups N ...]

For each N (default 5,000, 20,000 and 30,000) it writes N BY groups of 5
rows (g, x, y, w), runs one step of `by g; weight w; model y = x;` with
--json and --html, and prints the whole process's peak resident memory,
its wall time and the sizes of the listing, the JSON and the HTML. It is a
benchmark, never a test.
"""
import argparse
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--talvorn", default=os.path.join(ROOT, "build", "bin", "talvorn"))
    parser.add_argument("--groups", type=int, nargs="+", default=[5000, 20000, 30000])
    args = parser.parse_args()
    talvorn = os.path.abspath(args.talvorn)
    random.seed(1)
    print(f"{'groups':>8} {'peak MiB':>9} {'seconds':>8} {'listing MB':>11} {'JSON MB':>8} {'HTML MB':>8}")
    for groups in args.groups:
        with tempfile.TemporaryDirectory(prefix="talvorn-by-bench-") as folder:
            with open(os.path.join(folder, "byg.csv"), "w") as f:
                f.write("g,y,x,w\n")
                for g in range(groups):
                    for _ in range(5):
                        f.write(f"{g},{random.random():.5f},{random.random():.5f},1\n")
            with open(os.path.join(folder, "p.qax"), "w") as f:
                f.write("proc talvorn data=byg;\n  by g;\n  model y = x;\n  weight w;\nrun;\n")
            # Each run in a child of its own, so that the children's peak is
            # this run's.
            script = (
                "import resource, subprocess, sys\n"
                "r = subprocess.run(sys.argv[1:], stdout=open('r.lst', 'w'), stderr=subprocess.DEVNULL)\n"
                "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
            start = time.perf_counter()
            out = subprocess.run([sys.executable, "-c", script, talvorn, "--json", "r.json", "--html", "r.html", "p.qax"],
                                 cwd=folder, capture_output=True, text=True, check=True).stdout.split()
            seconds = time.perf_counter() - start
            if out[0] != "0":
                sys.exit(f"{groups} groups: talvorn ended with {out[0]}")
            size = lambda name: os.path.getsize(os.path.join(folder, name)) / 1e6  # noqa: E731
            print(f"{groups:>8} {int(out[1]) / 1024:>9.0f} {seconds:>8.2f} {size('r.lst'):>11.1f} {size('r.json'):>8.1f} "
                  f"{size('r.html'):>8.1f}")


if __name__ == "__main__":
    main()
