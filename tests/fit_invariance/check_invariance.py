#!/usr/bin/env python3
"""A fit does not depend on the origin or the units of its columns.

Usage: check_invariance.py TALVORN CASES_DIR [ROW...]

Each row of ROWS below takes one of the reference fits (a program over a
data set of the reference cases in CASES_DIR), changes one column of the
data (adds a constant or multiplies by one) and fits both. The results of
the changed fit must be those of the original as the algebra says:

- adding c to the response adds c to the intercept;
- adding c to a covariate x takes c times the slope of x from the
  intercept (the intercept's standard error and test change too: they are
  not compared);
- multiplying a covariate by s divides the coefficient of a column that
  holds the k-th power of it by s^k, and its standard error with it;
- multiplying the weights by s changes no estimate.

Everything else compared is unchanged: the other estimates, standard
errors and t values, every effect test's F value and numerator degrees of
freedom, R-square and the denominator degrees of freedom. Shifts compare
to 1e-6 relative (the shifted data keep fewer digits), scalings to 1e-9.

Knot lists of a program are written as {k:VALUE}: the value scaled with
the covariate when the row scales the spline's variable, as it is
otherwise.

Exit code 0 when every row matched, 1 otherwise, 2 when a run failed or a
data set is missing.
"""
import csv
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

SHIFT_TOL = 1e-6
SCALE_TOL = 1e-9

# The reference fits: a program, the case folder whose data sets it reads,
# the data sets (the first is the one changed), and the variable whose
# knots the program lists (None when it lists none).
TAYLOR_CLASS = ("""proc talvorn data=apistrat total=strtot;
   strata stype;
   weight pw;
   class stype;
   model api00 = stype ell meals mobility / solution;
run;
""", "apistrat_total", ["apistrat.csv", "strtot.csv"], None)

JACKKNIFE = ("""proc talvorn data=apiclus2 varmethod=jackknife;
   cluster dnum;
   weight pw;
   model api00 = ell meals mobility / solution;
run;
""", "apiclus2_jackknife", ["apiclus2.csv"], None)

POLY = ("""proc talvorn data=apiclus2;
   cluster dnum;
   weight pw;
   effect pm = poly(meals / degree=2);
   model api00 = pm ell / solution;
run;
""", "apiclus2_poly", ["apiclus2.csv"], None)

BSPLINE = ("""proc talvorn data=apiclus2;
   cluster dnum;
   weight pw;
   effect sm = spline(meals / degree=3 knotmethod=equal(3));
   model api00 = sm ell / solution;
run;
""", "apiclus2_poly", ["apiclus2.csv"], None)

TPF = ("""proc talvorn data=apiclus2;
   cluster dnum;
   weight pw;
   effect st = spline(meals / basis=tpf knotmethod=list({k:25} {k:50} {k:75}));
   model api00 = st ell / solution;
run;
""", "apiclus2_poly", ["apiclus2.csv"], "meals")

BRR = ("""proc talvorn data=scd varmethod=brr(fay);
   strata ESA;
   cluster ambulance;
   model alive = arrests / solution;
run;
""", "scd_brr", ["scd.csv"], None)

# Powers of the scaled covariate in each parameter (0 when not named).
POLY_MEALS = {"meals": 1, "meals^2": 2}
TPF_MEALS = {"st 2": 1, "st 3": 2, "st 4": 3, "st 5": 3, "st 6": 3, "st 7": 3}

# name, fit, change (kind, variable, amount), powers of the scaled variable
ROWS = [
    ("taylor.response_plus_1e9", TAYLOR_CLASS, ("shift_response", "api00", 1e9), None),
    ("taylor.covariate_plus_1e7", TAYLOR_CLASS, ("shift", "mobility", 1e7), None),
    ("taylor.covariate_times_1e20", TAYLOR_CLASS, ("scale", "ell", 1e20), {"ell": 1}),
    ("taylor.covariate_times_1e-20", TAYLOR_CLASS, ("scale", "ell", 1e-20), {"ell": 1}),
    ("taylor.weights_times_1e36", TAYLOR_CLASS, ("weights", "pw", 1e36), None),
    ("jackknife.response_plus_1e9", JACKKNIFE, ("shift_response", "api00", 1e9), None),
    ("jackknife.covariate_plus_1e7", JACKKNIFE, ("shift", "mobility", 1e7), None),
    ("jackknife.covariate_times_1e20", JACKKNIFE, ("scale", "meals", 1e20), {"meals": 1}),
    ("jackknife.covariate_times_1e-20", JACKKNIFE, ("scale", "meals", 1e-20), {"meals": 1}),
    ("jackknife.weights_times_1e36", JACKKNIFE, ("weights", "pw", 1e36), None),
    ("brr.response_plus_1e9", BRR, ("shift_response", "alive", 1e9), None),
    ("brr.covariate_plus_1e7", BRR, ("shift", "arrests", 1e7), None),
    ("brr.covariate_times_1e20", BRR, ("scale", "arrests", 1e20), {"arrests": 1}),
    ("brr.covariate_times_1e-20", BRR, ("scale", "arrests", 1e-20), {"arrests": 1}),
    ("poly.response_plus_1e9", POLY, ("shift_response", "api00", 1e9), None),
    ("poly.covariate_plus_1e7", POLY, ("shift", "ell", 1e7), None),
    ("poly.variable_times_1e20", POLY, ("scale", "meals", 1e20), POLY_MEALS),
    ("poly.variable_times_1e-20", POLY, ("scale", "meals", 1e-20), POLY_MEALS),
    ("poly.weights_times_1e36", POLY, ("weights", "pw", 1e36), None),
    ("bspline.response_plus_1e9", BSPLINE, ("shift_response", "api00", 1e9), None),
    ("bspline.covariate_plus_1e7", BSPLINE, ("shift", "ell", 1e7), None),
    ("bspline.variable_times_1e20", BSPLINE, ("scale", "meals", 1e20), {}),
    ("bspline.variable_times_1e-20", BSPLINE, ("scale", "meals", 1e-20), {}),
    ("bspline.weights_times_1e36", BSPLINE, ("weights", "pw", 1e36), None),
    ("tpf.response_plus_1e9", TPF, ("shift_response", "api00", 1e9), None),
    ("tpf.covariate_plus_1e7", TPF, ("shift", "ell", 1e7), None),
    ("tpf.variable_times_1e20", TPF, ("scale", "meals", 1e20), TPF_MEALS),
    ("tpf.variable_times_1e-20", TPF, ("scale", "meals", 1e-20), TPF_MEALS),
    ("tpf.weights_times_1e36", TPF, ("weights", "pw", 1e36), None),
]


def write_program(text, folder, scaled):
    """The program with its {k:VALUE} knots, multiplied by `scaled`."""
    out = []
    rest = text
    while "{k:" in rest:
        head, tail = rest.split("{k:", 1)
        value, rest = tail.split("}", 1)
        out.append(head)
        out.append(repr(float(value) * scaled))
    out.append(rest)
    with open(os.path.join(folder, "program.qax"), "w") as f:
        f.write("".join(out))


def change_data(source, target, change):
    kind, variable, amount = change
    with open(source, newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    column = [h.lower() for h in header].index(variable.lower())
    for row in rows[1:]:
        text = row[column].strip()
        if text in ("", ".", "NA"):
            continue
        value = float(text)
        value = value + amount if kind in ("shift", "shift_response") else value * amount
        row[column] = repr(value)
    with open(target, "w", newline="") as f:
        csv.writer(f, quoting=csv.QUOTE_MINIMAL).writerows(rows)


def run(talvorn, folder):
    result = subprocess.run([talvorn, "--json", "out.json", "program.qax"], cwd=folder, capture_output=True,
                            text=True, errors="replace", timeout=300)
    path = os.path.join(folder, "out.json")
    if not os.path.isfile(path):
        raise RuntimeError(f"talvorn wrote no results in {folder}:\n{result.stderr[-2000:]}")
    with open(path) as f:
        return json.load(f), result.stderr


def results(doc):
    """{(table, key, column): value} of the compared tables."""
    values = {}
    for step in doc["steps"]:
        for obj in step["output"]:
            if obj["kind"] == "table" and obj["name"] in ("ParameterEstimates", "Effects"):
                names = [c["name"] for c in obj["columns"]]
                for row in obj["rows"]:
                    for name, cell in zip(names[1:], row[1:]):
                        values[(obj["name"], str(row[0]), name)] = cell
            elif obj["kind"] == "factoid" and obj["name"] == "FitStatistics":
                for row in obj["rows"]:
                    values[("FitStatistics", row["labelRef"], "Value")] = row["value"]
    return values


def expected_value(key, base, values, change, powers):
    """The changed fit's value of `key` as the algebra says, or None when
    the change leaves it free."""
    table, parameter, column = key
    kind, variable, amount = change
    value = base[key]
    # p-values follow from t, F and the degrees of freedom, compared here.
    if column in ("Probt", "ProbF"):
        return None
    if table == "FitStatistics" and parameter not in ("624/7170", "624/1320"):
        return None
    if kind == "shift_response" and table == "ParameterEstimates" and parameter == "Intercept":
        if column == "Estimate":
            return value + amount
        return None
    if kind == "shift" and parameter == "Intercept":
        if table == "ParameterEstimates" and column == "Estimate":
            slope = base[("ParameterEstimates", variable, "Estimate")]
            return value - amount * slope
        return None
    if kind == "shift_response" and table == "Effects" and parameter == "Intercept":
        return None
    if kind == "scale" and table == "ParameterEstimates" and column in ("Estimate", "StdErr"):
        k = powers.get(parameter, 0)
        if isinstance(value, (int, float)) and k:
            return value / amount ** k
    return value


def close(a, b, tol):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    if a == b:
        return True
    if not (math.isfinite(a) and math.isfinite(b)):
        return False
    return abs(a - b) <= tol * max(abs(a), abs(b))


def check_row(talvorn, cases, row, scratch):
    name, (program, case, files, knot_variable), change, powers = row
    kind, variable, amount = change
    tol = SHIFT_TOL if kind in ("shift", "shift_response") else SCALE_TOL
    base_dir = os.path.join(scratch, name, "base")
    changed_dir = os.path.join(scratch, name, "changed")
    for folder in (base_dir, changed_dir):
        os.makedirs(folder)
    knot_scale = amount if kind == "scale" and variable == knot_variable else 1.0
    write_program(program, base_dir, 1.0)
    write_program(program, changed_dir, knot_scale)
    data_file = files[0]
    for f in files:
        source = os.path.join(cases, case, f)
        if not os.path.isfile(source):
            raise FileNotFoundError(f"the reference data set {source} is missing")
        shutil.copy(source, os.path.join(base_dir, f))
        if f == data_file:
            change_data(source, os.path.join(changed_dir, f), change)
        else:
            shutil.copy(source, os.path.join(changed_dir, f))
    base_doc, base_log = run(talvorn, base_dir)
    changed_doc, changed_log = run(talvorn, changed_dir)
    base, changed = results(base_doc), results(changed_doc)
    problems = []
    if base_doc["steps"][0]["returnCode"] != changed_doc["steps"][0]["returnCode"]:
        problems.append(f"return code {base_doc['steps'][0]['returnCode']} became "
                        f"{changed_doc['steps'][0]['returnCode']}")
    compared = 0
    for key in sorted(base):
        want = expected_value(key, base, base, change, powers or {})
        if want is None:
            continue
        got = changed.get(key)
        compared += 1
        if got is None:
            problems.append(f"{key}: missing from the changed fit")
        elif not close(want, got, tol):
            problems.append(f"{key}: want {want!r}, got {got!r}")
    if compared == 0:
        problems.append("nothing compared")
    return problems, changed_log


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    talvorn, cases = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    wanted = set(sys.argv[3:])
    failed = 0
    with tempfile.TemporaryDirectory(prefix="talvorn-invariance-") as scratch:
        for row in ROWS:
            if wanted and row[0] not in wanted:
                continue
            try:
                problems, log = check_row(talvorn, cases, row, scratch)
            except (OSError, RuntimeError, ValueError, KeyError) as e:
                print(f"ERROR  {row[0]}: {e}")
                return 2
            if problems:
                failed += 1
                print(f"FAILED {row[0]}")
                for p in problems[:12]:
                    print(f"    {p}")
                if len(problems) > 12:
                    print(f"    ... and {len(problems) - 12} more")
            else:
                print(f"ok     {row[0]}")
    print(f"{failed} of the rows failed" if failed else "every row matched")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
