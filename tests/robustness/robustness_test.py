#!/usr/bin/env python3
"""Bad and degenerate inputs run as whole steps: each must end with a clear
message and the right return code, never with a silently wrong table. The
expected values are closed forms (a constant or an exactly linear response)
or invariances (a response in other units)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import NO_STEP, cell, check, close, factoid, finish, messages, run_step, table  # noqa: E402
from step_results import behaviour, run_behaviours, table_rows  # noqa: E402

talvorn = sys.argv[1]


# y = 1 + 2x + a small deterministic disturbance; 4 strata, PSUs of two
# observations, weights 1 to 3.
def rows(n=24, y=None, w=None, g=None, header="st,psu,w,x,y,g"):
    out = [header]
    for i in range(n):
        x = (i * 7) % 11
        yi = 1 + 2 * x + ((i * 13) % 5 - 2) * 0.3 if y is None else y(i, x)
        wi = 1 + i % 3 if w is None else w(i)
        gi = ("a" if i < n // 2 else "b") if g is None else g(i)
        out.append(f"{1 + i % 4},{i // 2},{wi},{x},{yi},{gi}")
    return "\n".join(out) + "\n"


def run(case, program, files):
    r, doc, _ = run_step(talvorn, program, files)
    check(case, "results written", doc["steps"], r.stderr)
    check(case, "every host callback released", "callback entries unreleased" not in r.stderr, r.stderr)
    return doc["steps"][0] if doc["steps"] else NO_STEP


def errors(step):
    return [m["text"] for m in step["log"] if m["level"] == "ERROR"]


STEP = "proc talvorn data=d{options};\n{statements}  model {model};\nrun;\n"


# rows() with 70 more columns v0 to v69 (binary, each a bit of the row
# number), two multimember members m1, m2 and their weights v1, v2.
def wide(n=24, member_weight=lambda i: 1):
    lines = rows(n).splitlines()
    out = [lines[0] + "," + ",".join(f"v{k}" for k in range(70)) + ",m1,m2,u1,u2"]
    for i, line in enumerate(lines[1:]):
        bits = ",".join(str((i >> (k % 5)) & 1) for k in range(70))
        out.append(f"{line},{bits},{'abc'[i % 3]},{'bca'[i % 3]},1,{member_weight(i)}")
    return "\n".join(out) + "\n"


def names(count, join=" ", first=0):
    return join.join(f"v{k}" for k in range(first, first + count))


def program(model="y = x", options="", statements="  strata st;\n  weight w;\n"):
    return STEP.format(options=options, statements=statements, model=model)


# Inputs the step must refuse: (case, program, files, return code, message,
# a fragment of its text). Every one ends with exactly one ERROR.
refused = [
    ("model without parameters", program("y = / noint"), {"d.csv": rows()}, 3000, (624, 9200), "no parameters"),
    ("header without rows", program(), {"d.csv": "st,psu,w,x,y,g\n"}, 1008, (624, 1140), "WORK.D has no observations"),
    ("header without rows, BY", program(statements="  by g;\n  weight w;\n"), {"d.csv": "st,psu,w,x,y,g\n"}, 1008,
     (624, 1140), "has no observations"),
    ("unsorted BY variable", program(statements="  by g;\n  weight w;\n"),
     {"d.csv": rows(g=lambda i: "ab"[i % 2])}, 1008, (0, 0), "observation 3 (g=a) follows observation 2 (g=b)"),
    ("weights all at most 1e-37", program(), {"d.csv": rows(w=lambda i: "1e-308")}, 1008, (624, 9203),
     "count as 0"),
    ("weight sum overflows", program(), {"d.csv": rows(w=lambda i: "1e308" if i < 3 else 1)}, 1008, (624, 9201),
     "sum of the weights"),
    ("response squares overflow", program(), {"d.csv": rows(y=lambda i, x: f"{(1 + x) * 1e300!r}")}, 1008,
     (624, 9202), "response y"),
    ("response squares overflow, jackknife", program(options=" varmethod=jackknife",
                                                       statements="  cluster psu;\n  weight w;\n"),
     {"d.csv": rows(y=lambda i, x: f"{(1 + x) * 1e300!r}")}, 1008, (624, 9202), "response y"),
    ("covariate squares overflow", program(), {"d.csv": rows().replace(",5,", ",5e200,")}, 1008, (624, 9202),
     "covariates"),
    ("BRR strata without two PSUs", program(options=" varmethod=brr", statements="  strata st;\n  cluster psu;\n"),
     {"d.csv": "st,psu,w,x,y,g\n" + "".join(f"{s},{p},1,{p},{p * 2 + 1},a\n" for s, p in
                                            [("A", 1), ("A", 2), ("B", 1), ("B", 2), ("B", 3), ("C", 1), ("D", 1),
                                             ("D", 2)])},
     1008, (836, 2380), "The stratum st=B has 3 primary sampling units"),
    # More variables than one level combination can be matched over, refused
    # before the data pass (they made every observation unusable).
    ("STRATA of 65 variables", program(statements=f"  strata {names(65)};\n"), {"d.csv": wide()}, 2000, (624, 9210),
     "names 65 variables; at most 64"),
    ("CLUSTER of 65 variables with STRATA's", program(statements=f"  strata {names(40)};\n  cluster {names(35, first=30)};\n"),
     {"d.csv": wide()}, 2000, (624, 9211), "names 65 variables, counting those of the STRATA statement"),
    ("CLUSTER of 70 variables, jackknife", program(options=" varmethod=jackknife", statements=f"  cluster {names(70)};\n"),
     {"d.csv": wide()}, 2000, (624, 9211), "names 70 variables"),
    ("MODEL effect of 65 variables", program(model=f"y = x {names(65, '*')}", statements=f"  class {names(65)};\n"),
     {"d.csv": wide()}, 2000, (624, 9212), "crosses 65 classification variables (the first is v0); an effect can cross at most 64"),
    ("DOMAIN term of 65 variables", program(statements=f"  domain {names(65, '*')};\n"), {"d.csv": wide()}, 2000,
     (624, 9213), "crosses 65 variables (the first is v0); at most 64"),
    # 2^14 - 1 effects: refused as the group expands, before its quadratic
    # duplicate search runs on.
    ("bar of 14 terms", program(model=f"y = {names(14, '|')}"), {"d.csv": wide()}, 2000, (174, 96),
     "expand to more than 8192 effects"),
    # A multimember weight of -1e308 overflows the cross products: the host
    # ends the step, and the designs' callback entries are released all the
    # same (run() checks).
    # Refused inside the MODEL statement's parse (the step ends there, and
    # the parse's own hook entries and buffers are released all the same).
    ("constructed effect as a range end", program(model="y = s- x",
                                                  statements="  effect s = spline(x / degree=3 knotmethod=equal(3));\n"),
     {"d.csv": rows()}, 2000, (174, 4), "the ends of a range must be variables"),
    # A stratum listed twice: either row would change the standard errors.
    ("TOTAL= listing a stratum twice", program(options=" total=tot"),
     {"d.csv": rows(), "tot.csv": "st,_TOTAL_\n1,40\n2,60\n1,50\n3,60\n4,60\n"}, 1008, (624, 5072),
     "Data set WORK.TOT lists the stratum st=1 twice, in observations 1 and 3: it must list each stratum once."),
    ("RATE= listing a stratum twice", program(options=" rate=r"),
     {"d.csv": rows(), "r.csv": "st,_RATE_\n1,0.1\n2,0.1\n3,0.1\n4,0.1\n4,0.1\n"}, 1008, (624, 5072),
     "Data set WORK.R lists the stratum st=4 twice, in observations 4 and 5"),
    ("jackknife stratum of one unit", program(options=" varmethod=jackknife", statements="  strata st;\n  cluster psu;\n"),
     {"d.csv": "st,psu,w,x,y,g\n" + "".join(f"{s},{p},1,{p},{p * 2 + 1},a\n" for s, p in
                                            [("A", 1), ("A", 2), ("B", 3), ("B", 3), ("C", 4), ("C", 5)])},
     1008, (836, 110), "The stratum st=B has only one primary sampling unit"),
    # A statement of one unknown word is refused at every length, the
    # tokenizer's limit of 32 characters included.
    *[(f"unknown word of {n} characters", program(statements="  strata st;\n  " + "q" * n + ";\n"), {"d.csv": rows()},
       2000, (129, 2), " does not begin a statement of this procedure") for n in (32, 33, 40, 200)],
    ("multimember weight -1e308", program(model="y = m x", statements="  strata st;\n  cluster psu;\n  weight w;\n"
                                          "  class m1 m2;\n  effect m = mm(m1 m2 / weight=(u1 u2));\n"),
     {"d.csv": wide(member_weight=lambda i: "-1e308" if i == 5 else 1)}, 1012, (1, 30), "Floating-point"),
]


@behaviour("refused_inputs")
def check_refused_inputs():
    for case, text, files, code, message, fragment in refused:
        s = run(case, text, files)
        check(case, "return code", s["returnCode"] == code, (s["returnCode"], s["log"]))
        if message != (0, 0):
            check(case, "message", message in messages(s), s["log"])
        check(case, "one ERROR", len(errors(s)) == 1, errors(s))
        check(case, "text", any(fragment in e for e in errors(s)), errors(s))
        if case != "unsorted BY variable":  # the groups before the disorder are analysed
            check(case, "no estimates", table(s, "ParameterEstimates") is None, [o["name"] for o in s["output"]])

@behaviour("brr_strata_count")
def check_brr_strata_count():
    s = run("BRR strata without two PSUs", refused[9][1], refused[9][2])
    check("BRR count", "how many strata fail", any("2 of the 4 strata" in e for e in errors(s)), errors(s))

# A BY group that the RATE= data set lacks: its ERROR, the other group is
# analysed, and the step's code is that of an abandoned group.
@behaviour("by_group_missing_from_rate")
def check_by_group_missing_from_rate():
    s = run("BY group missing from RATE=", "proc talvorn data=d rate=r;\n  by g;\n  weight w;\n  model y = x;\nrun;\n",
            {"d.csv": rows(), "r.csv": "g,_rate_\na,0.1\n"})
    check("BY group missing from RATE=", "return code 108", s["returnCode"] == 108, (s["returnCode"], s["log"]))
    check("BY group missing from RATE=", "message", (624, 110) in messages(s), s["log"])
    check("BY group missing from RATE=", "group a analysed",
          [o["by"]["g"] for o in s["output"] if o["name"] == "ParameterEstimates"] == ["a"], s["output"])

# Degenerate fits that the zero tests decide. A constant response is
# its own mean with slopes 0; an exactly linear one is fitted exactly. Both
# have no residual: root MSE 0, standard errors 0, the t and F tests missing
# (note 9204), never infinite, under every variance method.
@behaviour("degenerate_fits")
def check_degenerate_fits():
    methods = [("", "  strata st;\n  cluster psu;\n  weight w;\n"),
               (" varmethod=jackknife", "  strata st;\n  cluster psu;\n  weight w;\n"),
               (" varmethod=brr", "  strata st;\n  weight w;\n")]
    for method, design in methods:
        for case, y, expected in (("constant response", lambda i, x: 5, {"Intercept": 5.0, "x": 0.0}),
                                  ("exact line", lambda i, x: 1 + 2 * x, {"Intercept": 1.0, "x": 2.0})):
            name = case + method
            data = rows(n=8, y=y) if "brr" in method else rows(y=y)
            s = run(name, program(options=method, statements=design), {"d.csv": data})
            check(name, "return code", s["returnCode"] == 0, s["log"])
            check(name, "exact-fit note", (624, 9204) in messages(s), s["log"])
            est = table(s, "ParameterEstimates")
            for key, value in expected.items():
                check(name, f"{key} estimate", close(cell(est, key, "Estimate"), value, 1e-12),
                      cell(est, key, "Estimate"))
                check(name, f"{key} SE", cell(est, key, "StdErr") == 0, cell(est, key, "StdErr"))
                check(name, f"{key} t missing", cell(est, key, "tValue") == ".", cell(est, key, "tValue"))
                check(name, f"{key} p missing", cell(est, key, "Probt") == ".", est and est["columns"])
            if case == "constant response":
                check(name, "slope exactly 0", cell(est, "x", "Estimate") == 0, cell(est, "x", "Estimate"))
            check(name, "root MSE 0", factoid(s, "FitStatistics", 7180) == 0, factoid(s, "FitStatistics", 7180))
            effects = table(s, "Effects")
            check(name, "F tests missing", effects and all(r["FValue"] == "." for r in table_rows(effects)),
                  effects and effects["rows"])

# A DOMAIN level of as many observations as its rank (grp=283: five, and
# the columns Intercept, x1, x2, A a, A b) is fitted exactly, however
# little of its error SS rounding leaves: the estimates solve its five
# equations, root MSE 0, standard errors 0, t and p missing (note 9204),
# under Taylor and the replication methods. The estimates are those of the
# equations solved in rationals.
@behaviour("domain_level_fitted_exactly")
def check_domain_level_fitted_exactly():
    exact_level = ("st,psu,pair,grp,A,x1,x2,pw,y\n1,1,1,0,b,51.23,0.855,23.271,30.21\n1,2,1,0,d,48.01,0.635,12.5435,21.541\n"
                   "2,3,2,0,d,62.75,0.194,13.4495,23.61\n3,5,2,283,a,42.61,0.933,5.2719,20.597\n"
                   "5,10,3,283,c,60.35,0.925,22.671,33.171\n23,46,3,283,c,59.66,0.904,28.0972,27.78\n"
                   "28,56,4,283,b,65.71,0.742,46.1446,32.119\n31,62,4,283,c,53.86,0.504,42.7744,25.337\n")


    def exact_level_estimates():
        from fractions import Fraction
        level = [line.split(",") for line in exact_level.splitlines()[1:] if line.split(",")[3] == "283"]
        a = [[Fraction(1), Fraction(r[5]), Fraction(r[6]), Fraction(r[4] == "a"), Fraction(r[4] == "b")] for r in level]
        y = [Fraction(r[8]) for r in level]
        for c in range(5):
            pivot = next(k for k in range(c, 5) if a[k][c] != 0)
            a[c], a[pivot], y[c], y[pivot] = a[pivot], a[c], y[pivot], y[c]
            for k in range(5):
                if k != c and a[k][c] != 0:
                    f = a[k][c] / a[c][c]
                    a[k] = [u - f * v for u, v in zip(a[k], a[c])]
                    y[k] -= f * y[c]
        return dict(zip(("Intercept", "x1", "x2", "A a", "A b"), (float(y[k] / a[k][k]) for k in range(5))))


    level_expected = exact_level_estimates()
    for method, design in (("", ""), (" varmethod=jackknife", ""), (" varmethod=brr", "  strata pair;\n  cluster psu;\n")):
        name = "DOMAIN level fitted exactly" + method
        s = run(name, "proc talvorn data=d%s;\n%s  weight pw;\n  class A;\n  domain grp;\n"
                "  model y = x1 x2 A / solution;\nrun;\n" % (method, design), {"d.csv": exact_level})
        check(name, "return code", s["returnCode"] == 0, s["log"])
        check(name, "exact-fit note", (624, 9204) in messages(s), s["log"])
        level = [o for o in s["output"] if o.get("domain") == {"grp": 283}]
        est = next((o for o in level if o["name"] == "ParameterEstimates"), None)
        fit = next((o for o in level if o["name"] == "FitStatistics"), None)
        root = [r["value"] for r in fit["rows"] if r["labelRef"] == "624/7180"] if fit else None
        check(name, "root MSE 0", root == [0], root)
        for key, value in level_expected.items():
            check(name, f"{key} estimate", close(cell(est, key, "Estimate"), value, 1e-9), (cell(est, key, "Estimate"), value))
            check(name, f"{key} SE", cell(est, key, "StdErr") == 0, cell(est, key, "StdErr"))
            check(name, f"{key} t missing", cell(est, key, "tValue") == ".", cell(est, key, "tValue"))
            check(name, f"{key} p missing", cell(est, key, "Probt") == ".", cell(est, key, "Probt"))

# A response in other units (times 1e-12) has the same R-square, t values
# and p-values: the zero tests are relative.
@behaviour("response_units")
def check_response_units():
    base = run("units", program(), {"d.csv": rows()})
    small = run("units", program(), {"d.csv": rows(y=lambda i, x: repr((1 + 2 * x + ((i * 13) % 5 - 2) * 0.3) * 1e-12))})
    check("units", "R-square", close(factoid(small, "FitStatistics", 7170), factoid(base, "FitStatistics", 7170), 1e-9),
          (factoid(small, "FitStatistics", 7170), factoid(base, "FitStatistics", 7170)))
    for key in ("Intercept", "x"):
        a, b = table(small, "ParameterEstimates"), table(base, "ParameterEstimates")
        check("units", f"{key} t", close(cell(a, key, "tValue"), cell(b, key, "tValue"), 1e-9),
              (cell(a, key, "tValue"), cell(b, key, "tValue")))
    check("units", "no exact-fit note", (624, 9204) not in messages(small), small["log"])

# SINGULAR=1 declares every variance below the model-based one singular:
# those standard errors are 0 and their t tests missing, with note 9205;
# no t is infinite.
@behaviour("singular_variances")
def check_singular_variances():
    s = run("singular", program(model="y = x / singular=1"), {"d.csv": rows()})
    est = table(s, "ParameterEstimates")
    zeroed = [r for r in table_rows(est) if r["StdErr"] == 0] if est else []
    check("singular", "return code", s["returnCode"] == 0, s["log"])
    check("singular", "note", (624, 9205) in messages(s), s["log"])
    check("singular", "some variance zeroed", zeroed, est and est["rows"])
    check("singular", "no infinite t", est and all(r["tValue"] not in (".I", ".M") for r in table_rows(est)),
          est and est["rows"])
    check("singular", "zeroed t missing", all(r["tValue"] == "." for r in zeroed), zeroed)

# At the limit: STRATA of 64 variables, each a copy of st, is the design of
# STRATA st.
@behaviour("strata_of_64_copies")
def check_strata_of_64_copies():
    header, *lines = rows().splitlines()
    data = [header + "," + ",".join(f"k{k}" for k in range(64))] + [line + ("," + line.split(",")[0]) * 64 for line in lines]
    a = run("STRATA of 64 copies", program(statements=f"  strata {' '.join(f'k{k}' for k in range(64))};\n  weight w;\n"),
            {"d.csv": "\n".join(data) + "\n"})
    b = run("STRATA of 64 copies", program(), {"d.csv": rows()})
    for key in ("Intercept", "x"):
        for column in ("Estimate", "StdErr"):
            got, want = cell(table(a, "ParameterEstimates"), key, column), cell(table(b, "ParameterEstimates"), key, column)
            check("STRATA of 64 copies", f"{key} {column}", close(got, want, 1e-12), (got, want))
    check("STRATA of 64 copies", "4 strata", factoid(a, "DesignSummary", 8080) == 4, factoid(a, "DesignSummary", 8080))


# The Taylor estimates of y = b0 + b1 x by weighted least squares, with the
# standard errors from the scores of the PSUs (each observation, or its
# cluster) within each stratum: the closed form for two parameters.
def taylor_fit(obs):
    """obs: (stratum, psu, w, x, y) tuples; returns (estimates, standard errors)."""
    a00 = sum(o[2] for o in obs)
    a01 = sum(o[2] * o[3] for o in obs)
    a11 = sum(o[2] * o[3] ** 2 for o in obs)
    c0 = sum(o[2] * o[4] for o in obs)
    c1 = sum(o[2] * o[3] * o[4] for o in obs)
    det = a00 * a11 - a01 * a01
    inv = [[a11 / det, -a01 / det], [-a01 / det, a00 / det]]
    beta = [inv[0][0] * c0 + inv[0][1] * c1, inv[1][0] * c0 + inv[1][1] * c1]
    scores = {}
    for h, psu, w, x, y in obs:
        e = y - beta[0] - beta[1] * x
        z = scores.setdefault(h, {}).setdefault(psu, [0.0, 0.0])
        z[0] += w * e
        z[1] += w * e * x
    g = [[0.0, 0.0], [0.0, 0.0]]
    for units in scores.values():
        m = len(units)
        mean = [sum(z[i] for z in units.values()) / m for i in range(2)]
        for z in units.values():
            for i in range(2):
                for j in range(2):
                    g[i][j] += m / (m - 1) * (z[i] - mean[i]) * (z[j] - mean[j])
    n = len(obs)
    g = [[v * (n - 1) / (n - 2) for v in r] for r in g]
    v = [[sum(inv[i][k] * g[k][l] * inv[l][j] for k in range(2) for l in range(2)) for j in range(2)] for i in range(2)]
    return beta, [v[0][0] ** 0.5, v[1][1] ** 0.5]


# 24,000 strata of two observations, or 24,000 clusters: designs that hold
# one column per level and no cross-product matrix (they were refused as
# too large past about 23,000 levels).
@behaviour("many_levels")
def check_many_levels():
    many = [(i // 2, i, 1 + i % 3, ((i * 7919) % 1000) / 100, 1 + 2 * ((i * 7919) % 1000) / 100 + ((i * 31) % 17) / 10)
            for i in range(48000)]
    text = "st,psu,w,x,y\n" + "".join(f"{h},{p},{w},{x!r},{y!r}\n" for h, p, w, x, y in many)
    for case, design, obs, count in (
            ("24,000 strata", "  strata st;\n  weight w;\n", many, (8080, 24000)),
            ("24,000 clusters", "  cluster st;\n  weight w;\n", [(0, h, w, x, y) for h, p, w, x, y in many], (8090, 24000)),
            # Clusters find their strata through the shared level texts, not by
            # comparing every pair (24,000 x 48,000 of them).
            ("24,000 strata of 2 clusters", "  strata st;\n  cluster psu;\n  weight w;\n", many, (8090, 48000))):
        s = run(case, program(statements=design), {"d.csv": text})
        check(case, "return code", s["returnCode"] == 0, [m["text"] for m in s["log"] if m["level"]])
        check(case, "levels counted", factoid(s, "DesignSummary", count[0]) == count[1], table(s, "DesignSummary"))
        beta, se = taylor_fit(obs)
        est = table(s, "ParameterEstimates")
        for k, key in enumerate(("Intercept", "x")):
            check(case, f"{key} estimate", close(cell(est, key, "Estimate"), beta[k], 1e-10), (cell(est, key, "Estimate"), beta[k]))
            check(case, f"{key} SE", close(cell(est, key, "StdErr"), se[k], 1e-9), (cell(est, key, "StdErr"), se[k]))

# '@2' keeps a group of 20 terms to its 20 main effects and 190 pairs (the
# crossings past the order are dropped before the duplicate search).
@behaviour("bar_of_20_terms")
def check_bar_of_20_terms():
    s = run("bar of 20 terms @2", program(model=f"y = {names(20, '|')}@2", statements=""), {"d.csv": wide(n=300)})
    check("bar of 20 terms @2", "return code", s["returnCode"] == 0, [m["text"] for m in s["log"] if m["level"]])
    effects = table(s, "Effects")
    check("bar of 20 terms @2", "effects", effects and len(effects["rows"]) == 1 + 1 + 210, effects and len(effects["rows"]))

# A BY group that the jackknife abandons (one PSU) before the first
# response was through: the next groups reuse the replicate records laid
# out once (laying them out again overran the reader's record). Group b is
# fitted as it is alone.
@behaviour("group_abandoned_before_first_response")
def check_group_abandoned_before_first_response():
    jk = "proc talvorn data=d varmethod=jackknife;\n  by g;\n  cluster psu;\n  weight w;\n  class c;\n  model y = c x / solution;\nrun;\n"
    by_rows = rows(g=lambda i: "a" if i < 2 else "b" if i < 14 else "c")
    with_c = [line + ("," + "pqr"[k % 3] if k else ",c") for k, line in enumerate(by_rows.splitlines())]
    s = run("group abandoned before the first response", jk, {"d.csv": "\n".join(with_c) + "\n"})
    alone = run("group abandoned before the first response", jk,
                {"d.csv": "\n".join([with_c[0]] + [line for line in with_c[1:] if line.split(",")[5] == "b"]) + "\n"})
    check("group abandoned before the first response", "return code 108", s["returnCode"] == 108, s["returnCode"])
    got = [o for o in s["output"] if o["name"] == "ParameterEstimates" and o["by"] == {"g": "b"}]
    want = table(alone, "ParameterEstimates")
    check("group abandoned before the first response", "group b as alone",
          got and want and table_rows(got[0]) == table_rows(want), (got and got[0]["rows"], want and want["rows"]))

# A NUL byte inside a class value stays in the parameter's label (shown as
# \x00): "a\0b" and "a" are two parameters with two labels (the NUL sorts
# before the blank that pads "a").
@behaviour("nul_in_class_value")
def check_nul_in_class_value():
    s = run("NUL in a class value", "proc talvorn data=d;\n  class g;\n  model y = g x / solution;\nrun;\n",
            {"d.csv": rows(g=lambda i: "a\0b" if i % 3 == 0 else "a" if i % 3 == 1 else "c")})
    labels = [r["Parameter"] for r in table(s, "ParameterEstimates")["rows"]] if table(s, "ParameterEstimates") else []
    check("NUL in a class value", "labels", labels == ["Intercept", "g a\\x00b", "g a", "g c", "x"], labels)

# Mistakes that a user of another survey package makes first, each with
# the message that says what to write instead: (case, program, files,
# return code, message, a fragment of its text, the number of ERRORs, the
# program written as the message says). The program as advised must run
# with return code 0, without that message and without an ERROR.
TOT = {"d.csv": rows(), "tot.csv": "st,_TOTAL_\n1,60\n2,60\n3,60\n4,60\n"}
CLASS_G = "  strata st;\n  weight w;\n  class g;\n"
JK_DESIGN = "  strata st;\n  cluster psu;\n  weight w;\n"
BRR_DESIGN = "  strata st;\n  weight w;\n"
# rows() with three replicate weights r1 to r3 (each observation's mean 1).
REP = {"d.csv": "\n".join([line + (",r1,r2,r3" if k == 0 else ",0,2,1" if k % 3 == 0 else ",2,1,0" if k % 3 == 1
                                   else ",1,0,2") for k, line in enumerate(rows().splitlines())]) + "\n"}
# rows() with a column whose header is no name.
SCH = {"d.csv": "\n".join([line + (",sch.wide" if k == 0 else ",1" if k % 2 else ",0")
                           for k, line in enumerate(rows().splitlines())]) + "\n"}
FPC = {"d.csv": "\n".join([line + (",fpc1" if k == 0 else ",60") for k, line in enumerate(rows().splitlines())]) + "\n",
       "tot.csv": TOT["tot.csv"]}
advised = [
    # Every unknown name of the step in one run, each with the closest names.
    ("unknown variables, closest names", program(model="y = xx", statements="  strata stt;\n  weight ww;\n"),
     {"d.csv": rows()}, 2000, (129, 22), "the variable stt of the STRATA statement is not in data set WORK.D. The "
     "names of the data set closest to it: st.", 3, program(model="y = x")),
    ("unknown effect, closest names", program(model="y = xx gg*x"), {"d.csv": rows()}, 2000, (174, 34),
     "The name gg in an effect is neither a variable of the input data set nor the name of an EFFECT statement; the "
     "names closest to it: g.", 2, program(model="y = x g*x", statements="  strata st;\n  weight w;\n  class g;\n")),
    ("TOTAL= given a variable", program(options=" total=fpc1"), FPC, 2000, (129, 19),
     "fpc1 is a variable of the input data set WORK.D, and a variable is not accepted here: TOTAL= takes a number "
     "for every stratum, or a data set that holds the STRATA variables and _TOTAL_", 1, program(options=" total=tot")),
    ("TOTAL= given no data set", program(options=" total=fpc"), TOT, 2000, (129, 19),
     "TOTAL= takes a number for every stratum, or a data set that holds the STRATA variables and _TOTAL_, one "
     "observation per stratum; a variable of the input data set is not accepted.", 1, program(options=" total=60")),
    ("RATE= given a variable", program(options=" rate=x"), {"d.csv": rows()}, 2000, (129, 19),
     "x is a variable of the input data set WORK.D, and a variable is not accepted here: RATE= takes a number", 1,
     program(options=" rate=0.1")),
    ("ALPHA= in MODEL", program(model="y = x / alpha=0.1"), {"d.csv": rows()}, 2000, (129, 21),
     "set by ALPHA= in the PROC statement: write alpha=0.1 there", 1, program(options=" alpha=0.1")),
    ("LEVEL= in MODEL", program(model="y = x / clparm level=90"), {"d.csv": rows()}, 2000, (129, 21),
     "write alpha=0.1 there", 1, program(model="y = x / clparm", options=" alpha=0.1")),
    ("a condition in DOMAIN", program(statements="  strata st;\n  weight w;\n  domain g='a';\n"), {"d.csv": rows()},
     2000, (129, 21), "DOMAIN takes variables, not a condition: domain g; analyses every level of g in turn", 1,
     program(statements="  strata st;\n  weight w;\n  domain g;\n")),
    ("DF=0 in MODEL", "proc talvorn data=d;\n  strata st;\n  model y = x / df=0;\nrun;\n", {"d.csv": rows()}, 3000,
     (624, 162), "Line 3, column 3 (MODEL statement): DF=0 is not positive", 1,
     "proc talvorn data=d;\n  strata st;\n  model y = x / df=20;\nrun;\n"),
    # A product written as in a model formula runs, with a NOTE.
    ("a product written x:z", program(model="y = x x:g", statements="  strata st;\n  weight w;\n  class g;\n"),
     {"d.csv": rows()}, 0, (174, 35), "The name prefix x: matches the variable x alone: ':' lists the variables "
     "whose names begin with x. A product of two variables is written with '*', as x*g.", 0,
     program(model="y = x g x*g", statements="  strata st;\n  weight w;\n  class g;\n")),
    ("replicate weights without WEIGHT", program(model="y = x", options=" varmethod=jk",
                                                  statements="  repweights r1-r3;\n"),
     {"d.csv": "\n".join([line + (",r1,r2,r3" if k == 0 else ",0,2,1" if k % 3 == 0 else ",2,1,0" if k % 3 == 1
                                  else ",1,0,2") for k, line in enumerate(rows().splitlines())]) + "\n"},
     4, (836, 360), "the full-sample weight of each observation is the mean of its replicate weights", 0,
     program(model="y = x", options=" varmethod=jk", statements="  weight w;\n  repweights r1-r3;\n")),
    # The habits of other survey software: each message says what to write.
    ("a formula's ~", program(model="y ~ x"), {"d.csv": rows()}, 2000, (129, 21),
     "The response is separated from the effects by '=', and the effects from each other by blanks: write model y = "
     "x;", 1, program(model="y = x")),
    ("effects joined by +", program(model="y = x + g", statements=CLASS_G), {"d.csv": rows()}, 2000, (129, 21),
     "The effects are separated by blanks, not '+': write model y = x g;", 1,
     program(model="y = x g", statements=CLASS_G)),
    ("factor(g)", program(model="y = x factor(g)"), {"d.csv": rows()}, 2000, (174, 40),
     "A classification variable is named in the CLASS statement and by itself in the model: write class g; before "
     "MODEL, and g in place of factor(g).", 1, program(model="y = x g", statements=CLASS_G)),
    ("C(g)", program(model="y = x C(g)"), {"d.csv": rows()}, 2000, (174, 40), "write class g; before MODEL, and g in "
     "place of C(g).", 1, program(model="y = x g", statements=CLASS_G)),
    ("i.g", program(model="y = x i.g"), {"d.csv": rows()}, 2000, (129, 21),
     "write class g; before MODEL, and g in place of i.g.", 1, program(model="y = x g", statements=CLASS_G)),
    ("a reference level in CLASS", program(model="y = x g", statements="  strata st;\n  weight w;\n  class g(ref='a');\n"),
     {"d.csv": rows()}, 2000, (129, 21), "to make a the reference of g, recode a to a value that sorts after the other "
     "levels, or give ORDER=DATA in the PROC statement with the data sorted so that a first appears after every other "
     "level. Write class g;", 1, program(model="y = x g", statements=CLASS_G)),
    ("weights", program(statements="  strata st;\n  weights w;\n"), {"d.csv": rows()}, 2000, (129, 35),
     "The sampling weights are named by the WEIGHT statement: write weight w;", 1, program()),
    ("ids", program(statements="  strata st;\n  ids psu;\n  weight w;\n"), {"d.csv": rows()}, 2000, (129, 35),
     "The primary sampling units are named by the CLUSTER statement (the first stage only): write cluster psu;", 1,
     program(statements="  strata st;\n  cluster psu;\n  weight w;\n")),
    ("psu", program(statements="  strata st;\n  psu psu;\n  weight w;\n"), {"d.csv": rows()}, 2000, (129, 35),
     "write cluster psu;", 1, program(statements="  strata st;\n  cluster psu;\n  weight w;\n")),
    ("subpop", program(statements="  strata st;\n  weight w;\n  subpop g;\n"), {"d.csv": rows()}, 2000, (129, 35),
     "A subpopulation is analysed with the DOMAIN statement, which analyses every level of its variables in turn, "
     "each in tables of its own titled by its level: write domain g;", 1,
     program(statements="  strata st;\n  weight w;\n  domain g;\n")),
    ("where", program(statements="  strata st;\n  weight w;\n  where g='a';\n"), {"d.csv": rows()}, 2000, (129, 35),
     "write domain g;", 1, program(statements="  strata st;\n  weight w;\n  domain g;\n")),
    ("svyset", program(statements="  svyset psu;\n"), {"d.csv": rows()}, 2000, (129, 35),
     "The design is given by statements of the step: STRATA names the strata, CLUSTER the primary sampling units and "
     "WEIGHT the sampling weights, as in strata st; cluster psu; weight w;", 1,
     program(statements="  strata st;\n  cluster psu;\n  weight w;\n")),
    ("vce=", program(options=" vce=jackknife", statements=JK_DESIGN), {"d.csv": rows()}, 2000, (129, 21),
     "The variance method is chosen by VARMETHOD= of the PROC statement (TAYLOR, JACKKNIFE or BRR): write "
     "varmethod=jackknife.", 1, program(options=" varmethod=jackknife", statements=JK_DESIGN)),
    ("varmethod=jk1", program(options=" varmethod=jk1", statements=JK_DESIGN), {"d.csv": rows()}, 2000, (129, 21),
     "The delete-one-unit jackknife is VARMETHOD=JACKKNIFE", 1, program(options=" varmethod=jackknife",
                                                                         statements=JK_DESIGN)),
    ("varmethod=jkn", program(options=" varmethod=jkn", statements=JK_DESIGN), {"d.csv": rows()}, 2000, (129, 21),
     "with STRATA each unit within its stratum; replicate weights of that kind take REPWEIGHTS ... / JKCOEFS= for "
     "their coefficients. Write varmethod=jackknife.", 1, program(options=" varmethod=jackknife", statements=JK_DESIGN)),
    ("fay.rho", program(options=" varmethod=brr(fay.rho=0.3)", statements=BRR_DESIGN), {"d.csv": rows(n=8)}, 2000,
     (129, 21), "Fay's coefficient is FAY= of VARMETHOD=BRR: write varmethod=brr(fay=0.3).", 1,
     program(options=" varmethod=brr(fay=0.3)", statements=BRR_DESIGN)),
    ("rho", program(options=" varmethod=brr rho=0.25", statements=BRR_DESIGN), {"d.csv": rows(n=8)}, 2000, (129, 21),
     "write varmethod=brr(fay=0.25).", 1, program(options=" varmethod=brr(fay=0.25)", statements=BRR_DESIGN)),
    ("type= on REPWEIGHTS", program(options=" varmethod=jackknife",
                                    statements="  weight w;\n  repweights r1-r3 / type=JK1;\n"), REP, 2000, (129, 21),
     "The kind of replicate weights is given by VARMETHOD= of the PROC statement: VARMETHOD=JACKKNIFE for jackknife "
     "weights (with JKCOEFS= in REPWEIGHTS when the coefficients are not (R-1)/R), VARMETHOD=BRR for half-sample "
     "weights. Write repweights r1-r3;", 1,
     program(options=" varmethod=jackknife", statements="  weight w;\n  repweights r1-r3;\n")),
    ("se= in OUTPUT", program() .replace("run;", "  output out=o se=s;\nrun;"), {"d.csv": rows()}, 2000, (129, 21),
     "In OUTPUT, P= names the predicted values and STDP= their standard errors: write stdp=s in place of se=s.", 1,
     program().replace("run;", "  output out=o stdp=s;\nrun;")),
    ("predict= in OUTPUT", program().replace("run;", "  output out=o predict=yhat;\nrun;"), {"d.csv": rows()}, 2000,
     (129, 21), "write p=yhat in place of predict=yhat.", 1, program().replace("run;", "  output out=o p=yhat;\nrun;")),
    ("a data set not in its library", program().replace("data=d", "data=dd"), {"d.csv": rows()}, 2000,
     (129, 19), "The data sets of its library closest to it: d.", 1, program()),
    ("a column named as the file writes it", program(model="y = x sch.wide"), SCH, 2000, (129, 21),
     "The column sch.wide of the file is the variable sch_wide (a name holds letters, digits and underscores): write "
     "sch_wide.", 1, program(model="y = x sch_wide")),
    # Strata named by their values.
    ("TOTAL= without a stratum", program(options=" total=tot"), {"d.csv": rows(), "tot.csv": "st,_TOTAL_\n1,60\n2,60\n4,60\n"},
     1008, (624, 5070), "The stratum st=3 of data set WORK.D is not in data set WORK.TOT.", 1,
     program(options=" total=60")),
    ("TOTAL= below a stratum's units", program(options=" total=tot"),
     {"d.csv": rows(), "tot.csv": "st,_TOTAL_\n1,60\n2,5\n3,60\n4,60\n"}, 108, (624, 7000),
     "The stratum st=2 has 6 sampling units, more than its population total 5.", 1, program(options=" total=60")),
    # Quiet results made visible.
    ("HADAMARD= not orthogonal", program(options=" varmethod=brr(hadamard=h)", statements=BRR_DESIGN),
     {"d.csv": rows(n=8), "h.csv": "h1,h2,h3,h4\n" + "1,1,1,1\n" * 4}, 0, (836, 2362),
     "The columns h1 and h2 of the HADAMARD= data set WORK.H are not orthogonal: their products sum to 4 over the 4 "
     "replicates, not to 0", 0, program(options=" varmethod=brr", statements=BRR_DESIGN)),
    ("HADAMARD= with a later pair not orthogonal", program(options=" varmethod=brr(hadamard=h)", statements=BRR_DESIGN),
     {"d.csv": rows(n=8), "h.csv": "h1,h2,h3,h4\n1,1,1,1\n1,-1,1,1\n1,1,-1,-1\n1,-1,-1,-1\n",
      "h4.csv": "h1,h2,h3,h4\n1,1,1,1\n1,-1,1,-1\n1,1,-1,-1\n1,-1,-1,1\n"}, 0, (836, 2362),
     "The columns h3 and h4 of the HADAMARD= data set WORK.H are not orthogonal: their products sum to 4", 0,
     program(options=" varmethod=brr(hadamard=h)", statements=BRR_DESIGN).replace("hadamard=h", "hadamard=h4")),
    ("jackknife replicate weights without JKCOEFS=", program(options=" varmethod=jackknife",
                                                             statements="  weight w;\n  repweights r1-r3;\n"), REP, 0,
     (836, 225), "The 3 replicate weights are combined with the jackknife coefficient (R-1)/R = 0.6666666667 for every "
     "replicate, that of a design without strata. Replicates of a stratified design (JKn) have the coefficient "
     "(n-1)/n of their stratum's n units: give the coefficients with REPWEIGHTS ... / JKCOEFS=", 0,
     program(options=" varmethod=jackknife", statements="  weight w;\n  repweights r1-r3 / jkcoefs=0.5 0.5 0.5;\n")),
    ("replicate weights without VARMETHOD=", program(statements="  weight w;\n  repweights r1-r3;\n"), REP, 4,
     (836, 224), "For half-sample weights write VARMETHOD=BRR in the PROC statement; for jackknife weights "
     "VARMETHOD=JACKKNIFE, with JKCOEFS= in REPWEIGHTS when the coefficients are not (R-1)/R.", 0,
     program(options=" varmethod=brr", statements="  weight w;\n  repweights r1-r3;\n")),
    ("CLASS without SOLUTION", program(model="y = x g", statements=CLASS_G), {"d.csv": rows()}, 0, (624, 9214),
     "With a CLASS statement the table of parameter estimates is shown only on request: MODEL ... / SOLUTION shows "
     "it.", 0, program(model="y = x g / solution", statements=CLASS_G)),
]


@behaviour("advised_programs")
def check_advised_programs():
    for case, text, files, code, message, fragment, count, fixed in advised:
        s = run(case, text, files)
        check(case, "return code", s["returnCode"] == code, (s["returnCode"], s["log"]))
        check(case, "message", message in messages(s), s["log"])
        check(case, "ERRORs", len(errors(s)) == count, errors(s))
        shown = [m["text"] for m in s["log"] if (m["group"], m["number"]) == message]
        check(case, "text", any(fragment in t for t in shown), shown)
        s = run(case + ", as advised", fixed, files)
        check(case, "advice runs", s["returnCode"] == 0 and not errors(s), (s["returnCode"], s["log"]))
        check(case, "advice has no such message", message not in messages(s), s["log"])

# The observations left out, each reason counted by variable in NOTEs after
# the one that counts them: counted here from the data as written. A value
# is missing when its field is empty; weights of 0 and negative weights
# are counted apart. The reasons hold for the copy of USECLEANDATA too.
def blanked(changes, by=False):
    """rows() with fields replaced: {row index: {column: text}}."""
    header, *lines = rows().splitlines()
    names = header.split(",")
    out = [header + (",b" if by else "")]
    for i, line in enumerate(lines):
        fields = line.split(",")
        for column, text in changes.get(i, {}).items():
            fields[names.index(column)] = text
        out.append(",".join(fields) + (f",{1 + i // 12}" if by else ""))
    return "\n".join(out) + "\n", [dict(zip(names + ["b"], r.split(","))) for r in out[1:]]


def reasons(records, roles):
    """The NOTE texts the records call for, in the order of roles."""
    texts = []
    for role, name in roles:
        missing = sum(1 for r in records if r[name] == "")
        if missing:
            texts.append(f"Not used for a missing value of the {role} variable {name}: {missing}.")
        if role == "WEIGHT":
            zero = sum(1 for r in records if r[name] != "" and float(r[name]) == 0)
            negative = sum(1 for r in records if r[name] != "" and float(r[name]) < 0)
            if zero:
                texts.append(f"Not used for a weight of 0 (the WEIGHT variable {name}): {zero}.")
            if negative:
                texts.append(f"Not used for a negative weight (the WEIGHT variable {name}): {negative}.")
    return texts


changes = {0: {"st": ""}, 3: {"w": "0"}, 5: {"w": "-1"}, 7: {"psu": ""}, 9: {"g": ""}, 13: {"x": "", "st": ""},
           17: {"w": "-2.5"}, 20: {"psu": ""}}
design = "  strata st;\n  cluster psu;\n  weight w;\n  domain g;\n"


@behaviour("reasons_left_out")
def check_reasons_left_out():
    text, records = blanked(changes)
    for option in ("", " usecleandata"):
        case = "reasons of the observations left out" + option
        s = run(case, program(options=option, statements=design), {"d.csv": text})
        check(case, "return code", s["returnCode"] == 0, s["log"])
        shown = [m["text"] for m in s["log"] if m["group"] == 624 and m["number"] in (1150, 1153, 1154, 1155)]
        left = sum(1 for r in records if any(r[k] == "" for k in ("st", "psu", "g", "x")) or float(r["w"] or 0) <= 0)
        check(case, "count", shown and shown[0] == f"Of the 24 observations read from WORK.D, {left} were not used because "
              "of missing values or nonpositive weights.", shown)
        roles = ([("MODEL", "x"), ("WEIGHT", "w"), ("STRATA", "st"), ("CLUSTER", "psu"), ("DOMAIN", "g")] if not option else
                 [("CLUSTER", "psu"), ("STRATA", "st"), ("DOMAIN", "g"), ("MODEL", "x"), ("WEIGHT", "w")])
        check(case, "reasons", sorted(shown[1:]) == sorted(reasons(records, roles)), (shown, reasons(records, roles)))
# Each BY group counts its own.
@behaviour("reasons_by_group")
def check_reasons_by_group():
    text, records = blanked(changes, by=True)
    s = run("reasons by group", program(statements="  by b;\n" + design), {"d.csv": text})
    for group in ("1", "2"):
        mine = [r for r in records if r["b"] == group]
        want = reasons(mine, [("MODEL", "x"), ("WEIGHT", "w"), ("STRATA", "st"), ("CLUSTER", "psu"), ("DOMAIN", "g")])
        got = []
        seen = 0
        for m in s["log"]:
            if m["group"] == 624 and m["number"] == 1150:
                seen += 1
            elif m["group"] == 624 and m["number"] in (1153, 1154, 1155) and seen == int(group):
                got.append(m["text"])
        check("reasons by group", f"group {group}", got == want, (got, want))

# A stratum listed twice in one BY group's rows of TOTAL=: that group ends
# with the ERROR naming both observations, the other is analysed.
@behaviour("stratum_listed_twice_in_total")
def check_stratum_listed_twice_in_total():
    by_total = "g,st,_TOTAL_\na,1,60\na,2,60\na,3,60\na,4,60\nb,1,60\nb,2,60\nb,2,70\nb,3,60\nb,4,60\n"
    s = run("BY group listing a stratum twice", program(options=" total=tot", statements="  by g;\n  strata st;\n  weight w;\n"),
            {"d.csv": rows(), "tot.csv": by_total})
    check("BY group listing a stratum twice", "return code 108", s["returnCode"] == 108, (s["returnCode"], s["log"]))
    check("BY group listing a stratum twice", "ERROR", errors(s) == [
        "Data set WORK.TOT lists the stratum st=2 twice, in observations 6 and 7: it must list each stratum once."],
        errors(s))
    check("BY group listing a stratum twice", "group a analysed",
          [o["by"]["g"] for o in s["output"] if o["name"] == "ParameterEstimates"] == ["a"], s["output"])

# The mean of the replicate weights is the full-sample weight without a
# WEIGHT statement: the sum of weights is the sum of the means (1 each above).
@behaviour("replicate_weights_without_weight")
def check_replicate_weights_without_weight():
    without_weight = next(a for a in advised if a[0] == "replicate weights without WEIGHT")
    s = run("replicate weights without WEIGHT", without_weight[1], without_weight[2])
    check("replicate weights without WEIGHT", "sum of weights", factoid(s, "DataSummary", 8103) == 24,
          table(s, "DataSummary"))

# A single-unit stratum is collapsed with its neighbour, in a BY group after
# one whose single stratum could not be collapsed (that group once left
# every later group uncollapsed): group b is the fit of its rows alone, and
# the closed form of its pooled design (strata 2 and 3 as one).
@behaviour("single_unit_strata_after_one_stratum")
def check_single_unit_strata_after_one_stratum():
    by_rows = ["g,st,psu,w,x,y"] + [f"a,1,{i},1,{i},{2 * i + (i % 3) * 0.1}" for i in range(6)]
    k = 0
    b_obs = []
    for st, n in ((1, 4), (2, 4), (3, 1), (4, 3)):
        for _ in range(n):
            k += 1
            w, x, y = 1 + k % 3, k, 3 * k + ((k * 7) % 5) * 0.4
            by_rows.append(f"b,{st},{k},{w},{x},{y}")
            b_obs.append((2 if st == 3 else st, k, w, x, y))
    strata_program = "proc talvorn data=d;\n  by g;\n  strata st / list;\n  weight w;\n  model y = x;\nrun;\n"
    s = run("single-unit strata after one stratum", strata_program, {"d.csv": "\n".join(by_rows) + "\n"})
    alone = run("single-unit strata alone", strata_program,
                {"d.csv": "\n".join([by_rows[0]] + [r for r in by_rows if r.startswith("b,")]) + "\n"})
    got = [o for o in s["output"] if o["name"] == "ParameterEstimates" and o["by"] == {"g": "b"}]
    check("single-unit strata after one stratum", "group b as alone",
          got and table(alone, "ParameterEstimates") and table_rows(got[0]) == table_rows(table(alone, "ParameterEstimates")),
          (got and got[0]["rows"], table(alone, "ParameterEstimates")))
    beta, se = taylor_fit(b_obs)
    for k, key in enumerate(("Intercept", "x")):
        check("single-unit strata after one stratum", f"{key} SE", got and close(cell(got[0], key, "StdErr"), se[k], 1e-10),
              (got and cell(got[0], key, "StdErr"), se[k]))
    # Group b's single-unit stratum is collapsed, and StrataInfo says that the
    # neighbour went with it.
    notes = [m["number"] for m in s["log"] if m["level"] == "NOTE" and m["group"] == 624 and 6504 <= m["number"] <= 6511]
    check("single-unit strata after one stratum", "notes", notes == [6504], s["log"])
    info = [o for o in s["output"] if o["name"] == "StrataInfo" and o["by"] == {"g": "b"}]
    check("single-unit strata after one stratum", "StrataInfo note",
          info and info[0]["note"] == "The one stratum with only one observation is collapsed, with a neighbouring "
          "stratum, into the stratum with Stratum Index 0.", info and info[0]["note"])
# Two single-unit strata are collapsed with each other only.
@behaviour("two_single_unit_strata")
def check_two_single_unit_strata():
    two = "st,w,x,y\n" + "".join(f"{st},1,{i},{i * 2 + st % 3}\n" for st, i in ((1, 1), (1, 2), (1, 3), (2, 4), (3, 5),
                                                                              (4, 6), (4, 7)))
    s = run("two single-unit strata", "proc talvorn data=d;\n  strata st / list;\n  model y = x;\nrun;\n", {"d.csv": two})
    info = table(s, "StrataInfo")
    check("two single-unit strata", "StrataInfo note", info and info["note"] == "Strata with only one observation are "
          "collapsed into the stratum with Stratum Index 0.", info and info["note"])
    check("two single-unit strata", "NOTE", (624, 6504) in messages(s), s["log"])
# A lone stratum of one cluster has nothing to be collapsed with: its NOTE
# says so, and names no NOCOLLAPSE, which was not given; with NOCOLLAPSE the
# NOTE names it.
@behaviour("one_stratum_of_one_cluster")
def check_one_stratum_of_one_cluster():
    one = "st,psu,w,x,y\n" + "".join(f"1,1,1,{i},{i * 2 + i % 3}\n" for i in range(6))
    for option, number in (("", 6511), (" / nocollapse", 6507)):
        s = run("one stratum of one cluster" + option,
                f"proc talvorn data=d;\n  strata st{option};\n  cluster psu;\n  model y = x;\nrun;\n", {"d.csv": one})
        notes = [m["number"] for m in s["log"] if m["group"] == 624 and 6504 <= m["number"] <= 6511]
        check("one stratum of one cluster" + option, "NOTE", notes == [number], s["log"])

run_behaviours()
