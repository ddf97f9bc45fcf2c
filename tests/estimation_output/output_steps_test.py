#!/usr/bin/env python3
"""Whole steps through the talvorn host with an OUTPUT statement: the CSV
data set it leaves against expected.csv (R's survey package, make_expected.R),
and under every variance method (Taylor, the jackknife, BRR, Fay, replicate
weights of the data under the jackknife and BRR), plain, in a DOMAIN and in BY
groups, against the values survey_fits.py computes for the same sample."""
import csv
import os
import subprocess
import sys
import tempfile

import survey_fits

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from step_results import behaviour, failures, finish, run_behaviours  # noqa: E402

talvorn = os.path.abspath(sys.argv[1])

expected = {}
with open(os.path.join(here, "expected.csv")) as f:
    for row in csv.DictReader(f):
        expected[(row["case"], row["id"])] = row
survey = open(os.path.join(here, "data", "survey.csv")).read()

SURVEY_DESIGN = "  strata st;\n  cluster psu;\n  weight w;\n  class g;\n  model y = x g;\n"
STATS = [("_PREDICTED_", "pred"), ("_STD_", "se"), ("_LCLM_", "lclm"), ("_UCLM_", "uclm"), ("_RESIDUAL_", "resid")]


def run(program, files=None):
    """The step's result, and the variables and rows of its OUT= data set o,
    in a folder of the files {name: text} (survey.csv by default)."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in (files or {"survey.csv": survey}).items():
            open(os.path.join(tmp, name), "w").write(text)
        open(os.path.join(tmp, "p.qax"), "w").write(program)
        r = subprocess.run([talvorn, "p.qax"], cwd=tmp, capture_output=True, text=True, timeout=120)
        path = os.path.join(tmp, "o.csv")
        rows = list(csv.DictReader(open(path))) if os.path.exists(path) else []
        header = open(path).readline().strip().split(",") if os.path.exists(path) else []
    return r, header, rows


def same(actual, wanted):
    # A missing value is an empty field of the data set, "." in expected.csv.
    if wanted == ".":
        return actual == ""
    return actual != "" and abs(float(actual) - float(wanted)) <= 1e-9 * max(1.0, abs(float(wanted)))


def check_rows(case, rows, case_of_id):
    if len(rows) != 48:
        failures.append(f"{case}: {len(rows)} rows")
    for row in rows:
        want = expected[(case_of_id(row), row["id"])]
        for column, key in STATS:
            if not same(row[column], want[key]):
                failures.append(f"{case}: id {row['id']} {column} {row[column]} != {want[key]}")


cases = [
    ("direct", "proc talvorn data=survey;\n", lambda row: "all"),
    ("cleaned copy", "proc talvorn data=survey usecleandata;\n", lambda row: "all"),
    ("BY groups", "proc talvorn data=survey;\n  by grp;\n", lambda row: "by" + row["grp"]),
]


@behaviour("against_expected")
def check_against_expected():
    for case, head, case_of_id in cases:
        r, header, rows = run(head + SURVEY_DESIGN + "  output out=o r u stdp l p;\nrun;\n")
        if r.returncode != 0:
            failures.append(f"{case}: exit code {r.returncode}: {r.stderr[-500:]}")
        if header[-5:] != [c for c, _ in STATS]:
            failures.append(f"{case}: variables {header}")
        if [row["id"] for row in rows] != [str(i) for i in range(1, 49)]:
            failures.append(f"{case}: ids {[row['id'] for row in rows][:5]}...")
        check_rows(case, rows, case_of_id)


# Without OUT= the host makes WORK.DATAn, the first n whose file data<n>.csv
# the folder lacks in any case and that the run has not made yet, and a
# NOTE names it; a file already there is never replaced.
def run_unnamed(steps, files):
    with tempfile.TemporaryDirectory() as tmp:
        open(os.path.join(tmp, "survey.csv"), "w").write(survey)
        for name, text in files.items():
            open(os.path.join(tmp, name), "w").write(text)
        program = "".join("proc talvorn data=survey;\n" + SURVEY_DESIGN + "  output r u stdp l p;\nrun;\n" for _ in range(steps))
        open(os.path.join(tmp, "p.qax"), "w").write(program)
        r = subprocess.run([talvorn, "p.qax"], cwd=tmp, capture_output=True, text=True, timeout=120)
        produced = {name: open(os.path.join(tmp, name)).read() for name in os.listdir(tmp) if name.endswith((".csv", ".CSV"))}
    return r, produced


NOTE = "NOTE: The data set WORK.{} has been made for an output that names no data set."
unnamed = [
    ("one step", 1, {}, ["DATA1"]),
    ("two steps", 2, {}, ["DATA1", "DATA2"]),
    ("data1.csv and DATA3.CSV there", 2, {"data1.csv": "id\n7\n", "DATA3.CSV": "kept\n"}, ["DATA2", "DATA4"]),
]


@behaviour("unnamed_output_data_sets")
def check_unnamed_output_data_sets():
    for case, steps, files, names in unnamed:
        r, produced = run_unnamed(steps, files)
        if r.returncode != 0:
            failures.append(f"{case}: exit code {r.returncode}: {r.stderr[-500:]}")
        notes = [line for line in r.stderr.splitlines() if "for an output that names no data set" in line]
        if notes != [NOTE.format(n) for n in names]:
            failures.append(f"{case}: notes {notes}")
        wanted = {"survey.csv", *files, *(n.lower() + ".csv" for n in names)}
        if set(produced) != wanted:
            failures.append(f"{case}: files {sorted(produced)}, want {sorted(wanted)}")
        for name, text in files.items():
            if produced.get(name) != text:
                failures.append(f"{case}: {name} was changed")
        for n in names:
            text = produced.get(n.lower() + ".csv", "")
            header = text.splitlines()[0].split(",") if text else []
            if header[-5:] != [c for c, _ in STATS]:
                failures.append(f"{case}: {n} variables {header}")
            check_rows(f"{case} {n}", list(csv.DictReader(text.splitlines())), lambda row: "all")



# ---- every variance method against values computed here -----------------------
#
# 48 observations: 6 strata (3 in each BY group) of 2 PSUs of 4, the PSUs'
# rows interleaved; a CLASS variable of 3 levels and a DOMAIN variable of 2,
# each PSU holding both domain levels and, in each, two levels of g; replicate
# weights of the delete-one-PSU jackknife (jk1-jk12) and of the half-samples
# of the Sylvester matrix of order 8 (br1-br8), built here from the design.
G_EFFECT = {"a": 0.0, "b": 1.2, "c": -0.7}


def design_rows():
    rows = []
    for i in range(48):
        st, k = 1 + i // 8, i % 8
        unit, m = k % 2, k // 2
        o = {"id": i + 1, "st": st, "psu": 10 * st + unit, "grp": 1 if st <= 3 else 2,
             "x1": ((i * 7) % 11) + 0.25 * (i % 4), "g": "abc"[(m + 2 * unit + st) % 3], "d": "pq"[m % 2],
             "w": 1 + (i % 5) * 0.5}
        o["y"] = round(2 + 1.5 * o["x1"] + G_EFFECT[o["g"]] + 0.8 * ((i * 13) % 7 - 3) / 3 + 0.6 * (i % 3) * unit, 6)
        # The design row of the fit: the intercept, x1 and the first two
        # levels of g (the last one aliased).
        o["x"] = [1.0, o["x1"], 1.0 if o["g"] == "a" else 0.0, 1.0 if o["g"] == "b" else 0.0]
        rows.append(o)
    psus = sorted({o["psu"] for o in rows})
    for o in rows:
        jk = [0.0 if o["psu"] == u else 2.0 if u // 10 == o["st"] else 1.0 for u in psus]
        # Stratum h (0-based) keeps its first PSU (even rows) where entry
        # h + 1 of row r is +1.
        first = o["psu"] % 2 == 0
        br = [2.0 if (survey_fits.sylvester_entry(r, o["st"]) == 1) == first else 0.0 for r in range(8)]
        o["jk"] = [o["w"] * f for f in jk]
        o["br"] = [o["w"] * f for f in br]
    return rows


def design_csv(rows):
    names = ["id", "st", "psu", "grp", "x1", "g", "d", "w", "y"]
    lines = [",".join(names + [f"jk{k + 1}" for k in range(12)] + [f"br{k + 1}" for k in range(8)])]
    for o in rows:
        lines.append(",".join([str(o[n]) for n in names] + [repr(v) for v in o["jk"] + o["br"]]))
    return "\n".join(lines) + "\n"


# variance method: (PROC options, design statements, replicate-weight
# column of the rows, the values of one analysis of a Sample)
DESIGN = "  strata st;\n  cluster psu;\n"
METHODS = [
    ("Taylor", "", DESIGN, None, lambda s, inside: s.taylor(inside)),
    ("jackknife", " varmethod=jackknife", DESIGN, None, lambda s, inside: s.jackknife(inside)),
    ("BRR", " varmethod=brr", DESIGN, None, lambda s, inside: s.brr(inside)),
    ("Fay", " varmethod=brr(fay=0.3)", DESIGN, None, lambda s, inside: s.brr(inside, 0.3)),
    # Replicate weights: the jackknife's coefficient (R - 1)/R, BRR's 1/R; df = R.
    ("jackknife replicate weights", " varmethod=jackknife", "  repweights jk1-jk12;\n", "jk",
     lambda s, inside: s.replicate_weights(inside, 11 / 12, 1.0)),
    ("BRR replicate weights", " varmethod=brr", "  repweights br1-br8;\n", "br",
     lambda s, inside: s.replicate_weights(inside, 1.0, 1 / 8)),
]
LAYOUTS = ["plain", "DOMAIN", "BY"]


def expected_rows(rows, weights_column, analysis, layout):
    """The OUTPUT rows in the data set's order: per BY group the whole
    sample's rows and then, with DOMAIN, a block per level."""
    groups = [[o for o in rows if o["grp"] == g] for g in (1, 2)] if layout == "BY" else [rows]
    out = []
    for group in groups:
        for o in group:
            o["rw"] = o[weights_column] if weights_column else []
        sample = survey_fits.Sample(group)
        b, v, df = analysis(sample, lambda o: True)
        out += sample.output_rows(b, v, df)
        if layout == "DOMAIN":
            for level in ("p", "q"):
                # The level's fit and its replicates, on the whole sample's
                # design and df.
                b, v, _ = analysis(sample, lambda o, level=level: o["d"] == level)
                out += sample.output_rows(b, v, df, f"d={level}")
    return out


def same_value(got, want, tolerance=1e-10):
    return got != "" and abs(float(got) - want) <= tolerance * max(1.0, abs(want))


COLUMNS = ["pred", "se", "lo", "hi", "res"]
OUTPUT = "  output out=o p=pred stdp=se lclm=lo uclm=hi residual=res;\nrun;\n"


def compare_output(case, got, want, agrees):
    """Row by row in order; agrees(row, values) gives the columns that differ."""
    if len(got) != len(want):
        failures.append(f"{case}: {len(got)} rows, expected {len(want)}")
    wrong = 0
    for number, (row, (id_, domain, *values)) in enumerate(zip(got, want), start=1):
        if row["id"] != str(id_) or row.get("domain", "").strip() != domain:
            failures.append(f"{case}: row {number} is id {row['id']} domain {row.get('domain')!r}, "
                            f"expected id {id_} domain {domain!r}")
            break
        for column, value in agrees(row, values):
            wrong += 1
            if wrong <= 3:
                failures.append(f"{case}: row {number} (id {id_}{' ' + domain if domain else ''}) "
                                f"{column} {row[column]} != {value!r}")
    if wrong > 3:
        failures.append(f"{case}: {wrong - 3} more values differ")


def every_column_agrees(row, values):
    return [(c, v) for c, v in zip(COLUMNS, values) if not same_value(row[c], v)]


@behaviour("every_method")
def check_every_method():
    rows = design_rows()
    data = design_csv(rows)
    for method, options, design, weights_column, analysis in METHODS:
        for layout in LAYOUTS:
            case = f"{method}, {layout}"
            program = (f"proc talvorn data=s{options};\n" + ("  by grp;\n" if layout == "BY" else "") + design +
                       "  weight w;\n  class g;\n" + ("  domain d;\n" if layout == "DOMAIN" else "") +
                       "  model y = x1 g;\n" + OUTPUT)
            r, _, got = run(program, {"s.csv": data})
            if r.returncode != 0:
                failures.append(f"{case}: exit code {r.returncode}: {r.stderr[-500:]}")
                continue
            compare_output(case, got, expected_rows(rows, weights_column, analysis, layout), every_column_agrees)


# ---- a slope fitted exactly in a domain level -----------------------------------
#
# 40 observations: 4 strata of 2 PSUs of 5, the PSUs' rows interleaved. In
# the domain level d=p, level 1 of the CLASS variable h has two observations
# only, one in each PSU of stratum 1: its line passes through both, so under
# Taylor and Fay's BRR (whose replicates keep both) the variance of its slope
# is 0 but for rounding and SINGULAR= sets it to 0. Every value is an
# integer, so the covariate moved by 1e7 is exact; the expected values are
# computed on (x1 - 50) times the indicators of h, and do not depend on where
# x1 lies. A variance of 0 is met exactly (a missing standard error and
# missing limits) or as rounding noise of the order of 1e-16 times the
# step's variances, so the standard errors are compared as variances
# relative to the largest, and the limits as their midpoint (the prediction)
# and their half-width (the t quantile times the standard error).
def exact_slope_rows():
    rows = []
    for i in range(40):
        st, k = 1 + i // 10, i % 10
        unit, d = k % 2, "p" if k < 6 else "q"
        h = 1 if (st == 1 and k < 2) or (d == "q" and k % 3 == 0) else 2
        x1 = 30 + (i * 7) % 41
        o = {"id": i + 1, "st": st, "psu": 10 * st + unit, "grp": 1, "x1": x1, "h": h, "d": d, "w": 1 + i % 4,
             "y": 200 + 3 * x1 + (40 - x1 if h == 1 else 0) + 5 * ((i * 13) % 7 - 3) + 4 * unit,
             "x": [1.0, 1.0 if h == 1 else 0.0, x1 - 50.0 if h == 1 else 0.0, x1 - 50.0 if h == 2 else 0.0]}
        rows.append(o)
    return rows


def exact_slope_csv(rows, shift):
    names = ["id", "st", "psu", "h", "d", "w", "y"]
    lines = [",".join(names + ["x1"])]
    for o in rows:
        lines.append(",".join([str(o[n]) for n in names] + [repr(o["x1"] + shift)]))
    return "\n".join(lines) + "\n"


def limits_and_variances_agree(largest, quantile):
    def agrees(row, values):
        pred, se, lo, hi, res = values
        wrong = [(c, v) for c, v in (("pred", pred), ("res", res)) if not same_value(row[c], v)]
        zero = se * se <= 1e-10 * largest
        if row["se"] == "":
            if not zero:
                wrong.append(("se", se))
            if row["lo"] != "" or row["hi"] != "":
                wrong.append(("lo", lo))
            return wrong
        if abs(float(row["se"]) ** 2 - se * se) > 1e-10 * largest:
            wrong.append(("se", se))
        if row["lo"] == "" or row["hi"] == "":
            return wrong + [("lo", lo)]
        middle, half = (float(row["lo"]) + float(row["hi"])) / 2, (float(row["hi"]) - float(row["lo"])) / 2
        if not same_value(repr(middle), pred):
            wrong.append(("lo", lo))
        if abs(half * half - (quantile * se) ** 2) > 1e-10 * quantile * quantile * largest:
            wrong.append(("hi", hi))
        return wrong
    return agrees


@behaviour("exact_slope_in_a_domain_level")
def check_exact_slope_in_a_domain_level():
    rows = exact_slope_rows()
    for method, options, design, weights_column, analysis in (METHODS[0], METHODS[3]):
        want = expected_rows(rows, weights_column, analysis, "DOMAIN")
        largest = max(se * se for _, _, _, se, _, _, _ in want)
        quantile = survey_fits.t_quantile(0.975, analysis(survey_fits.Sample(rows), lambda o: True)[2])
        for shift in (0, 1e7):
            case = f"{method}, a slope fitted exactly in a domain level, x1 + {shift:g}"
            program = (f"proc talvorn data=s{options};\n" + design + "  weight w;\n  class h;\n  domain d;\n"
                       "  model y = h x1*h;\n" + OUTPUT)
            r, _, got = run(program, {"s.csv": exact_slope_csv(rows, shift)})
            if r.returncode != 0:
                failures.append(f"{case}: exit code {r.returncode}: {r.stderr[-500:]}")
                continue
            if "below the SINGULAR= tolerance" not in r.stderr:
                failures.append(f"{case}: no variance was set to 0 by SINGULAR=")
            compare_output(case, got, want, limits_and_variances_agree(largest, quantile))


# ---- an intercept whose design variance is 0 --------------------------------------
#
# 32 observations: 4 strata of 2 PSUs of 4, at the weights (u, u, v, v) in
# every PSU, x1 (c, -c, d, -d) and the errors (a, -a, b, -b): in every PSU
# the weighted x1 and errors sum to 0, so X'WX is diagonal and each
# residual is its error less the slope's error times x1, and every PSU's
# score total of the intercept is 0 but for rounding while the slope's
# differ. Under Taylor SINGULAR= sets the intercept's variance to 0 (its
# row and column) and not the slope's. With x1 taken about its first value,
# the intercept's map back holds the slope too: the standard errors come
# from V on the columns as they are, |x1| times the slope's standard error.
def zero_intercept_rows():
    rows = []
    for i in range(32):
        st, k = 1 + i // 8, i % 8
        unit, m = k // 4, k % 4
        a, b = 1 + st % 3, 2 + (st * 5 + unit) % 4
        c, d = 2 + st + 3 * unit, 7 + (st * 3) % 5
        e = [a, -a, b, -b][m]
        x1 = [c, -c, d, -d][m]
        rows.append({"id": i + 1, "st": st, "psu": 10 * st + unit, "w": [1, 1, 3, 3][m] + st % 2,
                     "x1": x1, "y": 2 + 1.5 * x1 + e, "x": [1.0, float(x1)]})
    return rows


@behaviour("zero_intercept_variance")
def check_zero_intercept_variance():
    rows = zero_intercept_rows()
    b, v, df = survey_fits.Sample(rows).taylor(lambda o: True)
    v = [[0.0 if 0 in (i, j) else v[i][j] for j in range(2)] for i in range(2)]
    want = survey_fits.Sample(rows).output_rows(b, v, df)
    lines = ["id,st,psu,w,x1,y"] + [",".join(str(o[n]) for n in ("id", "st", "psu", "w", "x1", "y")) for o in rows]
    case = "Taylor, an intercept whose design variance is 0"
    r, _, got = run("proc talvorn data=s;\n" + DESIGN + "  weight w;\n  model y = x1;\n" + OUTPUT,
                    {"s.csv": "\n".join(lines) + "\n"})
    if r.returncode != 0:
        failures.append(f"{case}: exit code {r.returncode}: {r.stderr[-500:]}")
    else:
        if "below the SINGULAR= tolerance" not in r.stderr:
            failures.append(f"{case}: no variance was set to 0 by SINGULAR=")
        compare_output(case, got, want, every_column_agrees)

run_behaviours()
