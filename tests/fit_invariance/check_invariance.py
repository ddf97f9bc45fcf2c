#!/usr/bin/env python3
"""A fit does not depend on the origin or the units of its variables.

Usage: check_invariance.py TALVORN CASES_DIR [BEHAVIOUR...]

Each row of ROWS below takes a fit (a program over a data set of the
reference cases in CASES_DIR), changes the data (adds a constant to one or
more variables, or multiplies one by a constant) and fits both. The
results of the changed fit must be those of the original as the algebra
says:

- adding d to the response adds d to the intercept, to every prediction
  and confidence limit of the OUTPUT data set and to the weighted mean;
- adding d to variables changes the parameterization by a known linear map
  b' = P b, written out for each row below from the expansion of the
  columns about the new origin: x + d takes d times the slope from the
  intercept; (x + d) times a classification indicator takes d times that
  level's slope from the level's own coefficient (and, the last level being
  aliased, from the intercept and the other levels); (x + d)^2 takes 2d
  times the square's coefficient from the slope and d^2 times it onto the
  intercept; (x + d)(z + e) takes e and d times the product's coefficient
  from the slopes of x and z. Each mapped estimate is then P b, its
  standard error sqrt(p' V p) with V the original's covariance (COVB), its
  t value and p-value follow from them, and the intercept's effect test is
  its t squared;
- multiplying a covariate by s divides the coefficient of a column that
  holds the k-th power of it by s^k, and its standard error with it;
- multiplying the weights by s changes no estimate, and multiplies the
  sums of weights and weighted sums by s.

Everything else compared is unchanged: the other estimates, standard
errors, t values and p-values, confidence limits, every effect test's F
value, p-value and degrees of freedom (but those of an effect whose
hypothesis moves with the origin, named in the row), every contrast, the
fit statistics, the data and domain summaries, and the predictions,
their standard errors, confidence limits and residuals of the OUTPUT data
set; per DOMAIN level where the program has one. Every shifted data set
holds exact integers (a variable with decimals is first made integer in
both fits), so that both fits see the same numbers and agree to TOLERANCE
relative, a p-value to TOLERANCE times its sensitivity to its t or F.

Knot lists of a program are written as {k:VALUE}: the value moved and
scaled with the variable when the row changes the spline's variable.

The rows of each kind of change (the response shifted, variables shifted,
a covariate scaled, the weights scaled) are a behaviour of their own
(step_results.behaviour).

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from result_cells import factoid_rows, matrix_values, table_rows  # noqa: E402
from step_results import behaviour, failures, run_behaviours  # noqa: E402
from tail_probabilities import two_sided_t, upper_f  # noqa: E402

TOLERANCE = 1e-9
OUTPUT = "   output out=o predicted=pr stdp=se residual=res lclm=lo uclm=hi;\n"


class Fit:
    """A program, the case folder whose data sets it reads, the data sets
    (the first is the one changed), the variable whose knots the program
    lists, and the columns made integer first: {column: factor}, the values
    multiplied by the factor and rounded."""

    def __init__(self, program, case, files, knot_variable=None, integers=None):
        self.program = program
        self.case = case
        self.files = files
        self.knot_variable = knot_variable
        self.integers = integers or {}


TAYLOR_CLASS = Fit("""proc talvorn data=apistrat total=strtot;
   strata stype;
   weight pw;
   class stype;
   model api00 = stype ell meals mobility / solution covb;
run;
""", "apistrat_total", ["apistrat.csv", "strtot.csv"])

JACKKNIFE = Fit("""proc talvorn data=apiclus2 varmethod=jackknife;
   cluster dnum;
   weight pw;
   model api00 = ell meals mobility / solution covb;
run;
""", "apiclus2_jackknife", ["apiclus2.csv"])

POLY = Fit("""proc talvorn data=apiclus2;
   cluster dnum;
   weight pw;
   effect pm = poly(meals / degree=2);
   model api00 = pm ell / solution covb;
run;
""", "apiclus2_poly", ["apiclus2.csv"])

BSPLINE = Fit("""proc talvorn data=apiclus2;
   cluster dnum;
   weight pw;
   effect sm = spline(meals / degree=3 knotmethod=equal(3));
   model api00 = sm ell / solution covb;
run;
""", "apiclus2_poly", ["apiclus2.csv"])

TPF = Fit("""proc talvorn data=apiclus2;
   cluster dnum;
   weight pw;
   effect st = spline(meals / basis=tpf knotmethod=list({k:25} {k:50} {k:75}));
   model api00 = st ell / solution covb;
run;
""", "apiclus2_poly", ["apiclus2.csv"], "meals")

BRR = Fit("""proc talvorn data=scd varmethod=brr(fay);
   strata ESA;
   cluster ambulance;
   model alive = arrests / solution covb;
run;
""", "scd_brr", ["scd.csv"])

# A covariate crossed with a classification effect, a DOMAIN, a CONTRAST of
# its slopes and the OUTPUT data set, under each variance method.
CLASS_BY_COVARIATE = Fit("""proc talvorn data=apistrat;
   strata stype;
   weight pw;
   class stype;
   domain both;
   model api00 = stype ell*stype meals mobility / solution covb clparm;
   contrast 'ell slopes' ell*stype 1 -1 0, ell*stype 0 1 -1;
""" + OUTPUT + "run;\n", "apistrat_total", ["apistrat.csv"])

JACKKNIFE_CLASS = Fit("""proc talvorn data=apiclus2 varmethod=jackknife;
   cluster dnum;
   weight pw;
   class stype;
   domain both;
   model api00 = stype ell*stype meals / solution covb clparm;
   contrast 'ell slopes' ell*stype 1 -1 0;
""" + OUTPUT + "run;\n", "apiclus2_jackknife", ["apiclus2.csv"])

BRR_CLASS = Fit("""proc talvorn data=dombrr varmethod=brr;
   strata st;
   cluster psu;
   weight w;
   class grp;
   domain sex;
   model y = grp x1*grp / solution covb clparm;
   contrast 'x1 slopes' x1*grp 1 -1;
""" + OUTPUT + "run;\n", "domain_brr", ["dombrr.csv"], integers={"x1": 10, "y": 100})

# In the domain sex=F the level grp=1 has two observations, both of one
# stratum: its line is fitted exactly, so the variance of its slope is 0 but
# for rounding and SINGULAR= sets it to 0 (Taylor, and Fay's replicates,
# which keep both observations).
FAY_CLASS = Fit(BRR_CLASS.program.replace("varmethod=brr;", "varmethod=brr(fay=0.3);"), "domain_brr", ["dombrr.csv"],
                integers={"x1": 10, "y": 100})
TAYLOR_SINGULAR = Fit(BRR_CLASS.program.replace(" varmethod=brr;", ";"), "domain_brr", ["dombrr.csv"],
                      integers={"x1": 10, "y": 100})

# Replicate weights of the data: the BRR half-sample weights with a
# classification effect crossed with the covariate, and the jackknife's in
# a DOMAIN.
REPWEIGHTS_BRR_CLASS = Fit("""proc talvorn data=brrrw varmethod=brr;
   weight w;
   repweights rw1-rw8;
   class st;
   model y = st x1*st / solution covb clparm;
   contrast 'x1 slopes' x1*st 1 -1 0 0 0, x1*st 0 0 1 -1 0;
""" + OUTPUT + "run;\n", "brr_repweights", ["brrrw.csv"], integers={"x1": 100, "y": 100})

REPWEIGHTS_JACKKNIFE = Fit("""proc talvorn data=domrw varmethod=jackknife;
   weight w;
   repweights rw1-rw8;
   domain sex;
   model y = x1 / solution covb clparm;
   contrast 'x1' x1 1;
""" + OUTPUT + "run;\n", "domain_repweights", ["domrw.csv"], integers={"x1": 100, "y": 10})

NESTED = Fit("""proc talvorn data=apistrat;
   strata stype;
   weight pw;
   class stype;
   model api00 = stype ell(stype) meals / solution covb;
run;
""", "apistrat_total", ["apistrat.csv"])

NOINT = Fit("""proc talvorn data=apistrat;
   strata stype;
   weight pw;
   class stype;
   model api00 = stype ell*stype / noint solution covb;
""" + OUTPUT + "run;\n", "apistrat_total", ["apistrat.csv"])

CROSSED = Fit("""proc talvorn data=apistrat;
   strata stype;
   weight pw;
   model api00 = meals ell meals*ell mobility / solution covb;
""" + OUTPUT + "run;\n", "apistrat_total", ["apistrat.csv"])

POLY_STRATIFIED = Fit("""proc talvorn data=apistrat;
   strata stype;
   weight pw;
   effect p = poly(meals / degree=2);
   model api00 = p ell / solution covb;
""" + OUTPUT + "run;\n", "apistrat_total", ["apistrat.csv"])

# Powers of the scaled covariate in each parameter (0 when not named).
POLY_MEALS = {"meals": 1, "meals^2": 2}
TPF_MEALS = {"st 2": 1, "st 3": 2, "st 4": 3, "st 5": 3, "st 6": 3, "st 7": 3}


# ---- the linear maps of the shifts -----------------------------------------------
#
# Each returns {parameter: {original parameter: coefficient}} for the
# parameters that move; every other parameter is the original's.

def covariate_map(x):
    return lambda d: {"Intercept": {"Intercept": 1.0, x: -d}}


def class_map(effect, classes, levels, intercept=True):
    """(x + d) times the indicators of the levels of the classification
    effect `classes`: `effect`'s coefficient of each level moves from the
    level's own, and with an intercept the last level (aliased) is the
    intercept less the others."""
    def make(d):
        m = {}
        last = f"{effect} {levels[-1]}"
        if intercept:
            m["Intercept"] = {"Intercept": 1.0, last: -d}
            for k in levels[:-1]:
                m[f"{classes} {k}"] = {f"{classes} {k}": 1.0, f"{effect} {k}": -d, last: d}
        else:
            for k in levels:
                m[f"{classes} {k}"] = {f"{classes} {k}": 1.0, f"{effect} {k}": -d}
        return m
    return make


def square_map(x, square):
    return lambda d: {"Intercept": {"Intercept": 1.0, x: -d, square: d * d}, x: {x: 1.0, square: -2 * d}}


def cubic_spline_map(x, square, cube):
    return lambda d: {"Intercept": {"Intercept": 1.0, x: -d, square: d * d, cube: -d ** 3},
                      x: {x: 1.0, square: -2 * d, cube: 3 * d * d}, square: {square: 1.0, cube: -3 * d}}


def crossed_map(x, z, product, d, e):
    """x + d and z + e."""
    return lambda _: {"Intercept": {"Intercept": 1.0, x: -d, z: -e, product: d * e},
                      x: {x: 1.0, product: -e}, z: {z: 1.0, product: -d}}


class Row:
    """A row: its name, fit, changes [(kind, variable, amount)], the map of
    a shift (a function of the amount; a covariate's by default), the
    effects whose hypotheses move with the origin, and the powers of a
    scaled variable in each parameter."""

    def __init__(self, name, fit, changes, shift_map=None, free=(), powers=None):
        self.name = name
        self.fit = fit
        self.changes = changes
        self.shift_map = shift_map
        self.free = set(free)
        self.powers = powers or {}


def shift(variable, amount):
    return [("shift", variable, amount)]


ROWS = [
    Row("taylor.response_plus_1e9", TAYLOR_CLASS, [("shift_response", "api00", 1e9)]),
    Row("taylor.covariate_plus_1e7", TAYLOR_CLASS, shift("mobility", 1e7)),
    Row("taylor.covariate_times_1e20", TAYLOR_CLASS, [("scale", "ell", 1e20)], powers={"ell": 1}),
    Row("taylor.covariate_times_1e-20", TAYLOR_CLASS, [("scale", "ell", 1e-20)], powers={"ell": 1}),
    Row("taylor.weights_times_1e36", TAYLOR_CLASS, [("weights", "pw", 1e36)]),
    Row("jackknife.response_plus_1e9", JACKKNIFE, [("shift_response", "api00", 1e9)]),
    Row("jackknife.response_plus_1e15", JACKKNIFE, [("shift_response", "api00", 1e15)]),
    Row("jackknife.covariate_plus_1e7", JACKKNIFE, shift("mobility", 1e7)),
    Row("jackknife.covariate_times_1e20", JACKKNIFE, [("scale", "meals", 1e20)], powers={"meals": 1}),
    Row("jackknife.covariate_times_1e-20", JACKKNIFE, [("scale", "meals", 1e-20)], powers={"meals": 1}),
    Row("jackknife.weights_times_1e36", JACKKNIFE, [("weights", "pw", 1e36)]),
    Row("brr.response_plus_1e9", BRR, [("shift_response", "alive", 1e9)]),
    Row("brr.covariate_plus_1e7", BRR, shift("arrests", 1e7)),
    Row("brr.covariate_times_1e20", BRR, [("scale", "arrests", 1e20)], powers={"arrests": 1}),
    Row("brr.covariate_times_1e-20", BRR, [("scale", "arrests", 1e-20)], powers={"arrests": 1}),
    Row("poly.response_plus_1e9", POLY, [("shift_response", "api00", 1e9)]),
    Row("poly.covariate_plus_1e7", POLY, shift("ell", 1e7)),
    Row("poly.variable_plus_1e6", POLY, shift("meals", 1e6), square_map("meals", "meals^2"), free=["meals"]),
    Row("poly.variable_times_1e20", POLY, [("scale", "meals", 1e20)], powers=POLY_MEALS),
    Row("poly.variable_times_1e-20", POLY, [("scale", "meals", 1e-20)], powers=POLY_MEALS),
    Row("poly.weights_times_1e36", POLY, [("weights", "pw", 1e36)]),
    Row("bspline.response_plus_1e9", BSPLINE, [("shift_response", "api00", 1e9)]),
    Row("bspline.covariate_plus_1e7", BSPLINE, shift("ell", 1e7)),
    Row("bspline.variable_times_1e20", BSPLINE, [("scale", "meals", 1e20)]),
    Row("bspline.variable_times_1e-20", BSPLINE, [("scale", "meals", 1e-20)]),
    Row("bspline.weights_times_1e36", BSPLINE, [("weights", "pw", 1e36)]),
    Row("tpf.response_plus_1e9", TPF, [("shift_response", "api00", 1e9)]),
    Row("tpf.covariate_plus_1e7", TPF, shift("ell", 1e7)),
    Row("tpf.variable_plus_1e7", TPF, shift("meals", 1e7), cubic_spline_map("st 2", "st 3", "st 4")),
    Row("tpf.variable_times_1e20", TPF, [("scale", "meals", 1e20)], powers=TPF_MEALS),
    Row("tpf.variable_times_1e-20", TPF, [("scale", "meals", 1e-20)], powers=TPF_MEALS),
    Row("tpf.weights_times_1e36", TPF, [("weights", "pw", 1e36)]),
    Row("taylor.class_by_covariate_plus_1e7", CLASS_BY_COVARIATE, shift("ell", 1e7),
        class_map("ell*stype", "stype", "EHM"), free=["stype"]),
    Row("taylor.class_by_covariate_response_plus_1e9", CLASS_BY_COVARIATE, [("shift_response", "api00", 1e9)]),
    Row("taylor.class_by_covariate_weights_times_1e-30", CLASS_BY_COVARIATE, [("weights", "pw", 1e-30)]),
    Row("taylor.nested_covariate_plus_1e7", NESTED, shift("ell", 1e7), class_map("ell(stype)", "stype", "EHM"),
        free=["stype"]),
    Row("taylor.noint_class_by_covariate_plus_1e7", NOINT, shift("ell", 1e7),
        class_map("ell*stype", "stype", "EHM", intercept=False), free=["stype"]),
    Row("taylor.crossed_covariates_plus_1e6", CROSSED, [("shift", "meals", 1e6), ("shift", "ell", 1e6)],
        crossed_map("meals", "ell", "meals*ell", 1e6, 1e6), free=["meals", "ell"]),
    Row("taylor.poly_variable_plus_1e6", POLY_STRATIFIED, shift("meals", 1e6), square_map("meals", "meals^2"),
        free=["meals"]),
    Row("jackknife.class_by_covariate_plus_1e7", JACKKNIFE_CLASS, shift("ell", 1e7),
        class_map("ell*stype", "stype", "EHM"), free=["stype"]),
    Row("jackknife.class_by_covariate_response_plus_1e15", JACKKNIFE_CLASS, [("shift_response", "api00", 1e15)]),
    Row("brr.class_by_covariate_plus_1e7", BRR_CLASS, shift("x1", 1e7), class_map("x1*grp", "grp", "12"), free=["grp"]),
    Row("brr.class_by_covariate_response_plus_1e9", BRR_CLASS, [("shift_response", "y", 1e9)]),
    Row("taylor.singular_slope_class_by_covariate_plus_1e7", TAYLOR_SINGULAR, shift("x1", 1e7),
        class_map("x1*grp", "grp", "12"), free=["grp"]),
    Row("fay.class_by_covariate_plus_1e7", FAY_CLASS, shift("x1", 1e7), class_map("x1*grp", "grp", "12"), free=["grp"]),
    Row("fay.class_by_covariate_response_plus_1e15", FAY_CLASS, [("shift_response", "y", 1e15)]),
    Row("repweights.brr_class_by_covariate_plus_1e7", REPWEIGHTS_BRR_CLASS, shift("x1", 1e7),
        class_map("x1*st", "st", "12345"), free=["st"]),
    Row("repweights.brr_class_by_covariate_response_plus_1e9", REPWEIGHTS_BRR_CLASS, [("shift_response", "y", 1e9)]),
    Row("repweights.jackknife_domain_covariate_plus_1e7", REPWEIGHTS_JACKKNIFE, shift("x1", 1e7)),
    Row("repweights.jackknife_domain_response_plus_1e15", REPWEIGHTS_JACKKNIFE, [("shift_response", "y", 1e15)]),
]


# ---- the p-values -----------------------------------------------------------------

def sensitivity(p_of, x):
    """|d ln p / d ln x|: how far a relative error of x moves p."""
    if x == 0:
        return 1.0
    p = p_of(x)
    q = p_of(x * (1 + 1e-6))
    if p <= 0 or q <= 0:
        return 1.0
    return abs(math.log(q) - math.log(p)) / 1e-6


# ---- running -----------------------------------------------------------------------

def write_program(fit, folder, changes):
    """The program with its {k:VALUE} knots moved and scaled as the changes
    of the knots' variable say."""
    out = []
    rest = fit.program
    while "{k:" in rest:
        head, tail = rest.split("{k:", 1)
        value, rest = tail.split("}", 1)
        knot = float(value)
        for kind, variable, amount in changes:
            if variable != fit.knot_variable:
                continue
            knot = knot + amount if kind == "shift" else knot * amount if kind == "scale" else knot
        out.append(head)
        out.append(repr(knot))
    out.append(rest)
    with open(os.path.join(folder, "program.qax"), "w") as f:
        f.write("".join(out))


def write_data(source, target, fit, changes):
    with open(source, newline="") as f:
        rows = list(csv.reader(f))
    header = [h.lower() for h in rows[0]]
    for row in rows[1:]:
        for variable, factor in fit.integers.items():
            c = header.index(variable)
            if row[c].strip() not in ("", ".", "NA"):
                row[c] = repr(float(round(float(row[c]) * factor)))
        for kind, variable, amount in changes:
            c = header.index(variable.lower())
            text = row[c].strip()
            if text in ("", ".", "NA"):
                continue
            value = float(text)
            row[c] = repr(value + amount if kind in ("shift", "shift_response") else value * amount)
    with open(target, "w", newline="") as f:
        csv.writer(f, quoting=csv.QUOTE_MINIMAL).writerows(rows)


def run(talvorn, folder):
    result = subprocess.run([talvorn, "--json", "out.json", "program.qax"], cwd=folder, capture_output=True,
                            text=True, errors="replace", timeout=300)
    path = os.path.join(folder, "out.json")
    if not os.path.isfile(path):
        raise RuntimeError(f"talvorn wrote no results in {folder}:\n{result.stderr[-2000:]}")
    with open(path) as f:
        doc = json.load(f)
    output = None
    if os.path.isfile(os.path.join(folder, "o.csv")):
        with open(os.path.join(folder, "o.csv"), newline="") as f:
            output = list(csv.DictReader(f))
    return doc, output


class Results:
    """The compared numbers of one run: {(group, table, key, column): value},
    the covariance matrices by group, and the parameter rows by group."""

    def __init__(self, doc):
        self.values = {}
        self.covariance = {}
        self.parameters = {}
        for obj in doc["steps"][0]["output"]:
            group = " / ".join(obj.get("groups") or [])
            if obj["kind"] == "table" and obj["name"] in ("ParameterEstimates", "Effects", "Contrasts"):
                names = [c["name"] for c in obj["columns"]]
                for row in (list(r.values()) for r in table_rows(obj)):
                    for name, cell in zip(names[1:], row[1:]):
                        if name != "DomainVar":
                            self.values[(group, obj["name"], str(row[0]), name)] = cell
                    if obj["name"] == "ParameterEstimates":
                        self.parameters.setdefault(group, {})[str(row[0])] = dict(zip(names[1:], row[1:]))
            elif obj["kind"] == "factoid" and obj["name"] in ("FitStatistics", "DataSummary", "DomainSummary"):
                for row in factoid_rows(obj):
                    self.values[(group, obj["name"], row["labelRef"], "Value")] = row["value"]
            elif obj["kind"] == "matrix" and obj["name"] == "CovB":
                self.covariance[group] = (obj["rowLabels"], matrix_values(obj))


def ulp(x):
    return math.ulp(abs(x)) if math.isfinite(x) else 0.0


def close(want, got, scale, tolerance=TOLERANCE):
    if isinstance(want, str) or isinstance(got, str) or want is None or got is None:
        return want == got
    if want == got:
        return True
    if not (math.isfinite(want) and math.isfinite(got)):
        return False
    return abs(want - got) <= tolerance * max(abs(want), scale) + 4 * ulp(want)


class Expectations:
    """What the changed fit must show, from the original's results."""

    def __init__(self, row, base):
        self.row = row
        self.base = base
        kinds = {kind for kind, _, _ in row.changes}
        self.kind = kinds.pop() if len(kinds) == 1 else "shift"
        self.amount = row.changes[0][2]
        self.mapped = {}
        if self.kind == "shift":
            make = row.shift_map or covariate_map(row.changes[0][1])
            self.mapped = make(self.amount)

    def mapped_parameter(self, group, parameter):
        """(estimate, its scale, standard error) of a mapped parameter."""
        rows = self.base.parameters[group]
        labels, matrix = self.base.covariance[group]
        coefficients = self.mapped[parameter]
        estimate = sum(c * rows[name]["Estimate"] for name, c in coefficients.items())
        terms = sum(abs(c * rows[name]["Estimate"]) for name, c in coefficients.items())
        index = {name: labels.index(name) for name in coefficients}
        variance = sum(ci * cj * matrix[index[i]][index[j]]
                       for i, ci in coefficients.items() for j, cj in coefficients.items())
        return estimate, terms, math.sqrt(max(variance, 0.0))

    def parameter(self, group, parameter, column):
        """(wanted value, scale, p-value sensitivity) of one cell, or None."""
        value = self.base.values[(group, "ParameterEstimates", parameter, column)]
        rows = self.base.parameters[group][parameter]
        df = rows.get("DenDF")
        se = rows.get("StdErr")
        estimate = rows.get("Estimate")
        moved = None
        if self.kind == "shift" and parameter in self.mapped:
            moved = self.mapped_parameter(group, parameter)
        elif self.kind == "shift_response" and parameter == "Intercept":
            moved = (estimate + self.amount, abs(estimate), se)
        if moved is None:
            if self.kind == "scale" and column in ("Estimate", "StdErr", "LowerCL", "UpperCL"):
                k = self.row.powers.get(parameter, 0)
                return (value / self.amount ** k if k else value), 0.0, 0.0
            scale = {"Estimate": se, "tValue": 1.0, "LowerCL": se, "UpperCL": se}.get(column, 0.0) or 0.0
            if column == "Probt" and isinstance(rows.get("tValue"), float) and df:
                return value, 0.0, sensitivity(lambda t: two_sided_t(t, df), rows["tValue"])
            return value, scale, 0.0
        new_estimate, terms, new_se = moved
        t = new_estimate / new_se if new_se > 0 else None
        if column == "Estimate":
            return new_estimate, max(terms, new_se), 0.0
        if column == "StdErr":
            return new_se, 0.0, 0.0
        if column == "tValue":
            return t, max(terms / new_se if new_se > 0 else 0.0, 1.0), 0.0
        if column == "Probt":
            return two_sided_t(t, df), 0.0, sensitivity(lambda x: two_sided_t(x, df), t)
        if column in ("LowerCL", "UpperCL"):
            quantile = (value - estimate) / se
            return new_estimate + quantile * new_se, max(terms, new_se), 0.0
        return value, 0.0, 0.0

    def effect(self, group, effect, column):
        value = self.base.values[(group, "Effects", effect, column)]
        if effect in self.row.free and column in ("FValue", "ProbF"):
            return None
        df = self.base.values[(group, "Effects", effect, "DenDF")]
        intercept_moves = (self.kind == "shift" and "Intercept" in self.mapped) or self.kind == "shift_response"
        if effect == "Intercept" and intercept_moves and column in ("FValue", "ProbF"):
            # The intercept's test is its t squared when its hypothesis is
            # the intercept alone (the original shows it); otherwise the
            # hypothesis holds other coefficients and moves with the origin.
            f = self.base.values[(group, "Effects", effect, "FValue")]
            t0 = self.base.values[(group, "ParameterEstimates", "Intercept", "tValue")]
            if not (isinstance(f, float) and isinstance(t0, float) and close(t0 * t0, f, 0.0)):
                return None
            t, _, _ = self.parameter(group, "Intercept", "tValue")
            if column == "FValue":
                return t * t, 0.0, 0.0
            return upper_f(t * t, 1, df), 0.0, sensitivity(lambda f: upper_f(f, 1, df), t * t)
        if column == "ProbF" and isinstance(value, float):
            f = self.base.values[(group, "Effects", effect, "FValue")]
            numerator = self.base.values[(group, "Effects", effect, "NumDF")]
            if isinstance(f, float) and numerator:
                return value, 0.0, sensitivity(lambda x: upper_f(x, numerator, df), f)
        return value, 0.0, 0.0

    def contrast(self, group, label, column):
        value = self.base.values[(group, "Contrasts", label, column)]
        if column == "ProbF" and isinstance(value, float):
            f = self.base.values[(group, "Contrasts", label, "FValue")]
            numerator = self.base.values[(group, "Contrasts", label, "NumDF")]
            df = self.base.values[(group, "Contrasts", label, "DenDF")]
            return value, 0.0, sensitivity(lambda x: upper_f(x, numerator, df), f)
        return value, 0.0, 0.0

    def summary(self, group, table, label):
        value = self.base.values[(group, table, label, "Value")]
        # Weighted means, weighted sums and sums of weights, of the whole
        # sample and of a domain.
        means = {"624/8105": "624/8103", "624/4205": "624/4203", "624/8104": "624/8100", "624/4204": "624/4200"}
        sums = {"624/8107": "624/8103", "624/4207": "624/4203", "624/8106": "624/8100", "624/4206": "624/4200"}
        if self.kind == "shift_response" and label in means:
            return value + self.amount, abs(value), 0.0
        if self.kind == "shift_response" and label in sums:
            total = self.base.values[(group, table, sums[label], "Value")]
            return value + self.amount * total, abs(value), 0.0
        if self.kind == "weights" and label in ("624/8107", "624/4207", "624/8103", "624/4203"):
            return value * self.amount, 0.0, 0.0
        return value, 0.0, 0.0

    def expected(self, key):
        group, table, name, column = key
        if table == "ParameterEstimates":
            return self.parameter(group, name, column)
        if table == "Effects":
            return self.effect(group, name, column)
        if table == "Contrasts":
            return self.contrast(group, name, column)
        return self.summary(group, table, name)


def compare_output(base, changed, expectations, problems):
    """The OUTPUT data sets' statistics, row by row."""
    if base is None and changed is None:
        return 0
    if base is None or changed is None or len(base) != len(changed):
        problems.append("the OUTPUT data sets differ in their rows")
        return 0
    shifted = expectations.amount if expectations.kind == "shift_response" else 0.0
    compared = 0
    for i, (b, c) in enumerate(zip(base, changed)):
        if b.get("domain") != c.get("domain"):
            problems.append(f"OUTPUT row {i + 1}: domain {b.get('domain')!r} became {c.get('domain')!r}")
        numbers = {}
        for column in ("pr", "se", "lo", "hi", "res"):
            numbers[column] = (float(b[column]) if b[column] not in ("", ".") else None,
                               float(c[column]) if c[column] not in ("", ".") else None)
        se = numbers["se"][0] or 0.0
        for column, (want, got) in numbers.items():
            if want is None or got is None:
                if want != got:
                    problems.append(f"OUTPUT row {i + 1} {column}: want {want!r}, got {got!r}")
                continue
            scale = max(abs(want), se)
            if column in ("pr", "lo", "hi"):
                want += shifted
            compared += 1
            if abs(want - got) > TOLERANCE * scale + 4 * ulp(want):
                problems.append(f"OUTPUT row {i + 1} {column}: want {want!r}, got {got!r}")
    return compared


def check_row(talvorn, cases, row, scratch):
    fit = row.fit
    base_dir = os.path.join(scratch, row.name, "base")
    changed_dir = os.path.join(scratch, row.name, "changed")
    for folder in (base_dir, changed_dir):
        os.makedirs(folder)
    write_program(fit, base_dir, [])
    write_program(fit, changed_dir, row.changes)
    for i, f in enumerate(fit.files):
        source = os.path.join(cases, fit.case, f)
        if not os.path.isfile(source):
            raise FileNotFoundError(f"the reference data set {source} is missing")
        if i == 0:
            write_data(source, os.path.join(base_dir, f), fit, [])
            write_data(source, os.path.join(changed_dir, f), fit, row.changes)
        else:
            shutil.copy(source, os.path.join(base_dir, f))
            shutil.copy(source, os.path.join(changed_dir, f))
    base_doc, base_output = run(talvorn, base_dir)
    changed_doc, changed_output = run(talvorn, changed_dir)
    base, changed = Results(base_doc), Results(changed_doc)
    problems = []
    for doc, which in ((base_doc, "original"), (changed_doc, "changed")):
        if doc["steps"][0]["returnCode"] != 0:
            problems.append(f"the {which} fit ended with return code {doc['steps'][0]['returnCode']}")
    expectations = Expectations(row, base)
    compared = 0
    for key in sorted(base.values):
        expected = expectations.expected(key)
        if expected is None:
            continue
        want, scale, spread = expected
        got = changed.values.get(key)
        compared += 1
        tolerance = TOLERANCE * (1.0 + spread)
        if key not in changed.values:
            problems.append(f"{key}: missing from the changed fit")
        elif not close(want, got, scale, tolerance):
            problems.append(f"{key}: want {want!r}, got {got!r}")
    compared += compare_output(base_output, changed_output, expectations, problems)
    if compared == 0:
        problems.append("nothing compared")
    return problems


def check_rows(kind):
    """Every row whose changes are of `kind`; a run that failed or a data
    set that is missing ends the test with exit code 2."""
    talvorn, cases = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rows = [row for row in ROWS if row.changes[0][0] == kind]
    if not rows:
        failures.append(f"no row changes {kind}")
    with tempfile.TemporaryDirectory(prefix="talvorn-invariance-") as scratch:
        for row in rows:
            try:
                problems = check_row(talvorn, cases, row, scratch)
            except (OSError, RuntimeError, ValueError, KeyError) as e:
                print(f"ERROR  {row.name}: {e!r}")
                sys.exit(2)
            if problems:
                failures.append(row.name)
                print(f"FAILED {row.name}")
                for p in problems[:12]:
                    print(f"    {p}")
                if len(problems) > 12:
                    print(f"    ... and {len(problems) - 12} more")
            else:
                print(f"ok     {row.name}")


@behaviour("response_shifted")
def check_response_shifted():
    check_rows("shift_response")


@behaviour("variables_shifted")
def check_variables_shifted():
    check_rows("shift")


@behaviour("covariate_scaled")
def check_covariate_scaled():
    check_rows("scale")


@behaviour("weights_scaled")
def check_weights_scaled():
    check_rows("weights")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    run_behaviours(2)
