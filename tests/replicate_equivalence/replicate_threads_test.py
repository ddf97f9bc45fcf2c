#!/usr/bin/env python3
"""The replicate methods' design scan and source pass over several blocks
of rows, whose rows the passes decode on the work pool's threads:

- BRR, Fay and the jackknife (clusters in strata, observations in strata,
  a CLASS effect, a polynomial's dense rows, rows with a missing
  covariate and with a missing weight, a PSU whose rows all lack their
  weight) give the same bytes of the listing and the results JSON with
  THREADS off and with THREADS on at CPUCOUNT 2, 3 and 8;
- so does the step the scan of the clusters ends: BRR over strata of
  three PSUs;
- the jackknife's standard errors of y = x equal the delete-one-PSU
  jackknife computed here (each replicate's weighted least-squares fit
  with the deleted PSU's stratum reweighted by n/(n - 1)).

Each is a behaviour of its own (step_results.behaviour).

  replicate_threads_test.py TALVORN [BEHAVIOUR...]

Exit code 0 when every check held, 1 otherwise."""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import step_results as sr  # noqa: E402
from step_results import behaviour  # noqa: E402
from small_linear_algebra import solve  # noqa: E402

talvorn = sys.argv[1]
ROWS = 4800  # five blocks of the pass


def sample(psus_per_stratum, gaps=False, empty_psu=False):
    """Strata of PSUs of 24 rows; a weight, covariates x and z, a CLASS
    variable A. With gaps, row 1000 lacks x and row 3000 its weight; with
    empty_psu, every row of PSU 101 (rows 2424 to 2447) its weight."""
    lines = ["h,psu,w,y,x,z,A"]
    data = []
    for i in range(ROWS):
        psu = i // 24
        h = psu // psus_per_stratum
        w = 1 + (i % 4) * 0.5
        x = ((i * 7) % 11) / 2.0 + 0.25 * (i % 3)
        z = ((i * 5) % 13) / 4.0
        a = "abc"[i % 3]
        y = 3 + 0.8 * x + 0.3 * z + (1.5 if a == "b" else 0) + ((i * 37) % 17) / 10.0 + 0.2 * (psu % 5)
        xs = "" if gaps and i == 1000 else repr(x)
        ws = "" if (gaps and i == 3000) or (empty_psu and psu == 101) else repr(w)
        lines.append(f"{h},{psu},{ws},{y!r},{xs},{z!r},{a}")
        data.append({"h": h, "psu": psu, "w": w, "y": y, "x": x})
    return "\n".join(lines) + "\n", data


DESIGN = "  strata h;\n  cluster psu;\n  weight w;\n"
# (case, PSUs per stratum, missing values, PROC options, statements, model)
CASES = [
    ("BRR", 2, False, " varmethod=brr", DESIGN, "y = x z"),
    ("Fay", 2, False, " varmethod=brr(fay=0.3)", DESIGN, "y = x z"),
    ("BRR, CLASS", 2, False, " varmethod=brr", DESIGN + "  class A;\n", "y = A x"),
    ("BRR, missing values", 2, True, " varmethod=brr", DESIGN, "y = x z"),
    ("jackknife", 4, False, " varmethod=jackknife", DESIGN, "y = x"),
    ("jackknife, polynomial", 4, False, " varmethod=jackknife",
     DESIGN + "  effect p = poly(x z / degree=2);\n", "y = p"),
    ("jackknife, missing values", 4, True, " varmethod=jackknife", DESIGN + "  class A;\n", "y = A x z"),
    ("jackknife, observations in strata", 4, False, " varmethod=jackknife", "  strata h;\n  weight w;\n", "y = x"),
    ("jackknife, a PSU without weights", 4, "psu", " varmethod=jackknife", DESIGN, "y = x z"),
]
# Steps the scan of the clusters ends: (case, PSUs per stratum, PROC options)
FAILING = [
    ("BRR, three PSUs a stratum", 3, " varmethod=brr"),
]
THREADS = (["THREADS=0"], ["THREADS=1", "CPUCOUNT=2"], ["THREADS=1", "CPUCOUNT=3"], ["THREADS=1", "CPUCOUNT=8"])


def fit(data, weights):
    """The weighted least-squares estimates of y = b0 + b1 x."""
    s = [[0.0, 0.0], [0.0, 0.0]]
    t = [0.0, 0.0]
    for r, w in zip(data, weights):
        x = (1.0, r["x"])
        for i in range(2):
            t[i] += w * x[i] * r["y"]
            for j in range(2):
                s[i][j] += w * x[i] * x[j]
    return solve(s, t)


def jackknife_errors(data):
    """The delete-one-PSU jackknife standard errors of b0 and b1."""
    b = fit(data, [r["w"] for r in data])
    strata = {}
    for r in data:
        strata.setdefault(r["h"], set()).add(r["psu"])
    v = [[0.0, 0.0], [0.0, 0.0]]
    for r0 in sorted({r["psu"] for r in data}):
        h = next(r["h"] for r in data if r["psu"] == r0)
        n = len(strata[h])
        weights = [0.0 if r["psu"] == r0 else r["w"] * (n / (n - 1) if r["h"] == h else 1.0) for r in data]
        d = [e - f for e, f in zip(fit(data, weights), b)]
        for i in range(2):
            for j in range(2):
                v[i][j] += (n - 1) / n * d[i] * d[j]
    return [math.sqrt(v[0][0]), math.sqrt(v[1][1])]


def run_threads(program, text):
    """(exit code, listing, results JSON) of the step under each THREADS."""
    runs = {}
    for threads in THREADS:
        arguments = [word for option in threads for word in ("--option", option)]
        r, doc, _ = sr.run_step(talvorn, program, {"d.csv": text}, arguments, timeout=300)
        runs[" ".join(threads)] = (r.returncode, r.stdout, doc)
    return runs


def program_of(options, statements, model):
    return f"proc talvorn data=d{options};\n{statements}  model {model} / solution;\nrun;\n"


@behaviour("threads_as_serial")
def check_threads_as_serial():
    for name, psus, gaps, options, statements, model in CASES:
        text, _ = sample(psus, gaps is True, gaps == "psu")
        runs = run_threads(program_of(options, statements, model), text)
        code, _, doc = runs["THREADS=0"]
        step = doc["steps"][0] if doc["steps"] else sr.NO_STEP
        sr.check(name, "return code", code == 0 and step["returnCode"] == 0, (code, step["returnCode"], step["log"]))
        sr.check(name, "estimates", sr.table(step, "ParameterEstimates") is not None, "no table")
        for threads, run in runs.items():
            sr.check(name, f"{threads} as THREADS=0", run == runs["THREADS=0"], "the listing or the results JSON differ")


@behaviour("failing_scan_as_serial")
def check_failing_scan_as_serial():
    for name, psus, options in FAILING:
        text, _ = sample(psus)
        runs = run_threads(f"proc talvorn data=d{options};\n{DESIGN}  model y = x;\nrun;\n", text)
        code, _, doc = runs["THREADS=0"]
        step = doc["steps"][0] if doc["steps"] else sr.NO_STEP
        sr.check(name, "the step ends", step["returnCode"] != 0, (code, step["returnCode"]))
        for threads, run in runs.items():
            sr.check(name, f"{threads} as THREADS=0", run == runs["THREADS=0"], "the listing or the results JSON differ")


# The jackknife case with THREADS off against the delete-one-PSU jackknife
# computed here.
@behaviour("jackknife_errors")
def check_jackknife_errors():
    name, psus, gaps, options, statements, model = next(case for case in CASES if case[0] == "jackknife")
    text, data = sample(psus, gaps is True, gaps == "psu")
    r, doc, _ = sr.run_step(talvorn, program_of(options, statements, model), {"d.csv": text}, ["--option", "THREADS=0"],
                            timeout=300)
    step = doc["steps"][0] if doc["steps"] else sr.NO_STEP
    sr.check(name, "return code", r.returncode == 0 and step["returnCode"] == 0,
             (r.returncode, step["returnCode"], step["log"]))
    table = sr.table(step, "ParameterEstimates")
    sr.check(name, "estimates", table is not None, "no table")
    if table is not None:
        got = [row["StdErr"] for row in sr.rows(table)]
        want = jackknife_errors(data)
        for parameter, a, b in zip(("Intercept", "x"), got, want):
            sr.check(name, f"standard error of {parameter}", abs(a - b) <= 1e-9 * abs(b), (a, b))


sr.run_behaviours()
