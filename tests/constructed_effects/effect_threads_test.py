#!/usr/bin/env python3
"""Constructed effects over several blocks of rows, whose rows the passes
build and multiply on the work pool's threads:

- every kind (spline, polynomial, multimember, collection, lag; a spline
  crossed with a CLASS variable; a polynomial under the jackknife and with
  a DOMAIN variable) gives the same bytes of the listing and the results
  JSON with THREADS off and with THREADS on at CPUCOUNT 2, 3 and 8 (one
  group of blocks, two groups, a reduction split into parts of packed
  rows);
- the polynomial's estimates equal a weighted least-squares fit of the
  same columns computed here;
- a covariate whose polynomial columns overflow the cross-products in a
  late block ends the step with the floating-point overflow ERROR, with
  THREADS off and on, and publishes no estimates.

Exit code 0 when every check held, 1 otherwise."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import step_results as sr  # noqa: E402
from step_results import behaviour, run_behaviours  # noqa: E402
from small_linear_algebra import solve  # noqa: E402

talvorn = sys.argv[1]
ROWS = 4600  # five blocks of the passes
OVERFLOW_ROW = 3500


def sample(overflow=False):
    """100 subjects of 46 periods; 4 strata of 230 PSUs of 20 rows; a weight,
    covariates x and z, CLASS variables A and g, members m1 m2 with weights,
    a DOMAIN variable d."""
    lines = ["h,psu,w,y,x,z,A,g,m1,m2,w1,w2,subj,per,d"]
    data = []
    for i in range(ROWS):
        subj, per = i // 46 + 1, i % 46 + 1
        psu = i // 20
        h = 1 + psu % 4
        w = 1 + (i % 4) * 0.5
        x = ((i * 7) % 11) / 2.0 + 0.25 * (i % 3)
        z = ((i * 5) % 13) / 4.0
        if overflow and i == OVERFLOW_ROW:
            x = 1e100
        a = "abc"[i % 3]
        g = "uv"[(i * 3 + subj) % 2]
        m1, m2 = "pqr"[(i * 2) % 3], "pqrs"[(i + 1) % 4]
        w1 = 0.5 + (i % 3) * 0.25
        y = 10 + 0.8 * x - 0.05 * x * x + 0.3 * z + (1.5 if a == "b" else 0) + ((i * 37) % 17) / 10.0
        lines.append(f"{h},{psu},{w},{y!r},{x!r},{z!r},{a},{g},{m1},{m2},{w1},1,{subj},{per},{1 + i % 3}")
        data.append({"w": w, "y": y, "x": x, "z": z})
    return "\n".join(lines) + "\n", data


DESIGN = "  strata h;\n  cluster psu;\n  weight w;\n"
CASES = [
    ("spline", "", "  effect s = spline(x / degree=3 knotmethod=equal(3));\n", "y = s z"),
    ("spline by CLASS", "", "  class A;\n  effect s = spline(x / degree=2 knotmethod=equal(2));\n", "y = s*A"),
    ("polynomial", "", "  effect p = poly(x z / degree=3);\n", "y = p"),
    ("polynomial, jackknife", " varmethod=jackknife", "  effect p = poly(x z / degree=2);\n", "y = p"),
    ("polynomial, DOMAIN", "", "  domain d;\n  effect p = poly(x z / degree=2);\n", "y = p"),
    ("multimember", "", "  class m1 m2;\n  effect m = mm(m1 m2 / weight=(w1 w2) stdize);\n", "y = m x"),
    ("collection", "", "  class A;\n  effect c = collection(x A);\n", "y = c z"),
    ("lag", "", "  class g subj per;\n  effect l = lag(g / period=per within=subj nlag=1);\n", "y = l x"),
]
THREADS = (["THREADS=0"], ["THREADS=1", "CPUCOUNT=2"], ["THREADS=1", "CPUCOUNT=3"], ["THREADS=1", "CPUCOUNT=8"])


def program(options, statements, model):
    return f"proc talvorn data=d{options};\n{DESIGN}{statements}  model {model} / solution;\nrun;\n"


def column(name, row):
    """The value of a polynomial column named like x^2 or x*z^2."""
    value = 1.0
    for factor in name.split("*"):
        variable, _, power = factor.partition("^")
        value *= row[variable] ** (int(power) if power else 1)
    return value


def least_squares(names, data):
    """The weighted least-squares estimates of the named columns."""
    columns = [(lambda n: (lambda r: 1.0) if n == "Intercept" else (lambda r: column(n, r)))(n) for n in names]
    k = len(names)
    xtx = [[0.0] * k for _ in range(k)]
    xty = [0.0] * k
    for r in data:
        x = [c(r) for c in columns]
        for i in range(k):
            xty[i] += r["w"] * x[i] * r["y"]
            for j in range(k):
                xtx[i][j] += r["w"] * x[i] * x[j]
    return solve(xtx, xty)


TEXT, DATA = sample()
runs = {}


def run(name, threads):
    """(exit code, listing, results) of the case's step under the thread
    options, run once for every behaviour that asks."""
    key = (name, " ".join(threads))
    if key not in runs:
        _, options, statements, model = next(case for case in CASES if case[0] == name)
        arguments = [word for option in threads for word in ("--option", option)]
        r, doc, _ = sr.run_step(talvorn, program(options, statements, model), {"d.csv": TEXT}, arguments,
                                timeout=300)
        runs[key] = (r.returncode, r.stdout, doc)
    return runs[key]


def check_serial_run(name):
    code, _, doc = run(name, THREADS[0])
    step = doc["steps"][0] if doc["steps"] else sr.NO_STEP
    sr.check(name, "return code", code == 0 and step["returnCode"] == 0, (code, step["returnCode"]))
    sr.check(name, "estimates", sr.table(step, "ParameterEstimates") is not None, "no table")
    return step


@behaviour("same_bytes_with_threads")
def check_same_bytes_with_threads():
    for name, _, _, _ in CASES:
        check_serial_run(name)
        for threads in THREADS:
            sr.check(name, f"{' '.join(threads)} as THREADS=0", run(name, threads) == run(name, THREADS[0]),
                     "the listing or the results JSON differ")


@behaviour("polynomial_estimates")
def check_polynomial_estimates():
    name = "polynomial"
    step = check_serial_run(name)
    table = sr.table(step, "ParameterEstimates")
    got = {str(row["Parameter"]).strip(): row["Estimate"] for row in sr.rows(table)}
    want = least_squares(list(got), DATA)
    for (parameter, estimate), expected in zip(got.items(), want):
        sr.check(name, f"estimate of {parameter}",
                 abs(estimate - expected) <= 1e-9 * max(1.0, abs(expected)), (estimate, expected))


@behaviour("overflow_in_late_block")
def check_overflow_in_late_block():
    text, _ = sample(overflow=True)
    for threads in THREADS:
        arguments = [word for option in threads for word in ("--option", option)]
        case = f"overflow in a late block, {' '.join(threads)}"
        _, doc, _ = sr.run_step(talvorn, program("", "  effect p = poly(x z / degree=2);\n", "y = p"), {"d.csv": text},
                                arguments, timeout=300)
        step = doc["steps"][0] if doc["steps"] else sr.NO_STEP
        errors = [m["text"] for m in step["log"] if m["level"] == "ERROR"]
        sr.check(case, "return code", step["returnCode"] == 1012, step["returnCode"])
        sr.check(case, "message", (1, 30) in sr.messages(step), step["log"])
        sr.check(case, "one ERROR naming the overflow", len(errors) == 1 and "overflow" in errors[0], errors)
        sr.check(case, "no estimates", sr.table(step, "ParameterEstimates") is None, "")


run_behaviours()
