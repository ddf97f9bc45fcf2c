#!/usr/bin/env python3
"""Steps run under an address-space limit of 1 GB, as a user's `ulimit -v`
sets it: a step that asks for more memory than the limit allows ends with
an ERROR, return code 1016 and exit code 1 (never an abort); a run of many
BY groups, whose data fit easily, keeps no more of its results than they
need and ends whole; and a wide model over many strata, whose strata's
Taylor sums one by one would be beyond the limit, ends whole too.

Each is a behaviour of its own (step_results.behaviour).

Usage: memory_limits_test.py TALVORN (plain|sanitized) [BEHAVIOUR...]"""
import json
import os
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import behaviour, failures, run_behaviours  # noqa: E402

talvorn, build = sys.argv[1], sys.argv[2]
if build == "sanitized":
    print("skipped: the sanitizers cannot run under an address-space limit")
    sys.exit(77)

LIMIT = 1 << 30


def check(case, what, ok, detail=""):
    if not ok:
        failures.append(f"{case}: {what}\n{detail[-2000:]}")


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def run(folder, program):
    with open(os.path.join(folder, "p.qax"), "w") as f:
        f.write(program)
    # Two threads: the test is about the host's memory, not about how many
    # processors the machine has (each thread reserves its stack).
    r = subprocess.run([talvorn, "--option", "CPUCOUNT=2", "--json", "r.json", "p.qax"], cwd=folder,
                       capture_output=True, text=True, preexec_fn=limited, timeout=240)
    try:
        with open(os.path.join(folder, "r.json")) as f:
            doc = json.load(f)
    except ValueError as e:
        doc = None
        check(folder, f"the results file is valid JSON ({e})", False, r.stderr)
    return r, doc


def in_scratch_folder(test):
    """`test(folder)` run in a scratch folder of its own."""
    def run_in_folder():
        with tempfile.TemporaryDirectory(prefix="talvorn-memory-") as folder:
            test(folder)
    return run_in_folder


# A CLASS variable of 20,000 levels: X'WX alone is 20,001 x 20,002 / 2
# numbers (1.6 GB), beyond the limit; the data are a few hundred KB. (The
# replicate weights of 20,000 clusters, 3.2 GB, served here until the host
# wrote output data sets in blocks as their rows come.)
@behaviour("cross_products_beyond_the_limit")
@in_scratch_folder
def check_cross_products_beyond_the_limit(folder):
    case = "X'WX of 20,001 columns"
    with open(os.path.join(folder, "wide.csv"), "w") as f:
        f.write("g,y,x\n")
        for i in range(20000):
            f.write(f"{i},{i % 7 + 0.5 * (i % 3)},{i % 11}\n")
    r, doc = run(folder, "proc talvorn data=wide;\n  class g;\n  model y = x g;\nrun;\n")
    check(case, "exit code 1", r.returncode == 1, f"exit {r.returncode}\n{r.stderr}")
    check(case, "no abort", "terminate called" not in r.stderr, r.stderr)
    errors = [line for line in r.stderr.splitlines() if line.startswith("ERROR:")]
    check(case, "one ERROR that says memory ran out", len(errors) == 1 and "Out of memory" in errors[0], r.stderr)
    if doc is not None:
        step = doc["steps"][0] if doc["steps"] else {}
        check(case, "return code 1016", step.get("returnCode") == 1016, json.dumps(step)[:2000])


# 30,000 BY groups of 5 rows, each exactly linear with its own line:
# y = a + b x with a = g mod 7 and b = 1 + g mod 5, so that each group's
# estimates are a and b whatever the weights.
@behaviour("many_by_groups_within_the_limit")
@in_scratch_folder
def check_many_by_groups_within_the_limit(folder):
    case = "30,000 BY groups"
    groups = 30000
    with open(os.path.join(folder, "byg.csv"), "w") as f:
        f.write("g,x,y,w\n")
        for g in range(groups):
            a, b = g % 7, 1 + g % 5
            for k in range(5):
                x = k + (g % 3)
                f.write(f"{g},{x},{a + b * x},{1 + k % 2}\n")
    r, doc = run(folder, "proc talvorn data=byg;\n  by g;\n  weight w;\n  model y = x;\nrun;\n")
    check(case, "exit code 0", r.returncode == 0, f"exit {r.returncode}\n{r.stderr}")
    check(case, "return code 0 in the log", "ended with return code 0." in r.stderr, r.stderr)
    headers = [line for line in r.stdout.splitlines() if line.startswith("  ---------- g=")]
    check(case, "the listing shows every group, in order",
          headers == [f"  ---------- g={g} ----------" for g in range(groups)], r.stdout[-2000:])
    check(case, "the listing ends with the last group's table",
          r.stdout.rstrip().endswith("The denominator degrees of freedom for the t tests is 4."), r.stdout[-2000:])
    if doc is None:
        return
    step = doc["steps"][0]
    check(case, "JSON return code 0", step["returnCode"] == 0)
    estimates = {}
    for o in step["output"]:
        if o["name"] == "ParameterEstimates":
            estimates[o["by"]["g"]] = [row["Estimate"] for row in o["rows"]]
    check(case, "one coefficient table per group", sorted(estimates) == list(range(groups)), str(len(estimates)))
    for g in (0, 1, 12345, groups - 1):
        a, b = g % 7, 1 + g % 5
        got = estimates.get(g, [None, None])
        check(case, f"group {g}: the coefficients are {a} and {b}",
              all(isinstance(v, float) and abs(v - e) < 1e-9 for v, e in zip(got, (a, b))), str(got))


# 4,800 observations in 600 strata (of two clusters each, or of their
# observations), y = x g with g of 700 levels: one centered SSCP of the 702
# columns per stratum would be 600 x 2 MB, the step needs a few times one.
@behaviour("wide_model_over_many_strata_within_the_limit")
@in_scratch_folder
def check_wide_model_over_many_strata_within_the_limit(folder):
    with open(os.path.join(folder, "strata.csv"), "w") as f:
        f.write("st,psu,g,w,y,x\n")
        for i in range(4800):
            st = i % 600
            f.write(f"{st},{st}-{(i // 600) % 2},{i % 700},{1 + i % 3},{(i % 700) % 17 + (i * 37 % 101) / 100},"
                    f"{(i * 53 % 97) / 97:.5f}\n")
    for design in ("strata st;\n  cluster psu;", "strata st;"):
        case = f"700 levels over 600 strata ({design.replace(chr(10), ' ')})"
        r, doc = run(folder, f"proc talvorn data=strata;\n  {design}\n  weight w;\n  class g;\n  model y = x g;\nrun;\n")
        check(case, "exit code 0", r.returncode == 0, f"exit {r.returncode}\n{r.stderr[-2000:]}")
        check(case, "return code 0 in the log", "ended with return code 0." in r.stderr, r.stderr[-2000:])
        if doc is not None and doc["steps"]:
            names = [o["name"] for o in doc["steps"][0]["output"]]
            check(case, "the effects' tests are there", "Effects" in names, str(names))


run_behaviours(2)
