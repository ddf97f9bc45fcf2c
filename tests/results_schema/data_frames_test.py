#!/usr/bin/env python3
"""The results JSON read as a data tool reads it: a step whose DOMAIN level
of two observations the line fits exactly (its standard errors 0, its t
tests and F tests missing), its tables read with pandas (Debian's
python3-pandas, installed by scripts/setup).

  data_frames_test.py TALVORN SCHEMA [BEHAVIOUR...]

The document must pass the results check (the schema and results_check.py);
each table read by `pandas.DataFrame(rows)` must have the table's columns in
order, a column of numbers of its type (float64, int64), a text column of
objects, NaN exactly where the table has a missing value, and the kinds of
those beside the rows (`missing`) as the listing shows them; the exact fit's
estimates and sums of squares are those of the two points, computed here.
Each is a behaviour of its own (step_results.behaviour).
"""
import functools
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import results_check  # noqa: E402
from step_results import behaviour, check, failures, run_behaviours  # noqa: E402


# 16 observations in two strata; the level "pair" holds observations 3 and
# 10 alone, (x, y, w) = (5, 10.7, 1) and (3, 7.6, 1.5), which a line fits
# exactly.
PAIR = {3: (5.0, 10.7), 10: (3.0, 7.6)}


def weight(i):
    return 1 + (i % 3) * 0.5


def data():
    lines = ["st,w,d,x,y"]
    for i in range(16):
        x, y = PAIR.get(i, ((i * 7) % 11, 1 + 2 * ((i * 7) % 11) + ((i * 13) % 5 - 2) * 0.3))
        lines.append(f"{1 + i % 2},{weight(i)},{'pair' if i in PAIR else 'a'},{x},{y}")
    return "\n".join(lines) + "\n"


PROGRAM = "proc talvorn data=d;\n  strata st;\n  weight w;\n  domain d;\n  model y = x / solution anova covb;\nrun;\n"


def closed_forms():
    """The pair's line through its two points, and its weighted sums of
    squares about the weighted mean: all of it the model's, none left."""
    (x1, y1), (x2, y2) = PAIR[3], PAIR[10]
    slope = (y1 - y2) / (x1 - x2)
    w1, w2 = weight(3), weight(10)
    mean = (w1 * y1 + w2 * y2) / (w1 + w2)
    return {"Intercept": y1 - slope * x1, "x": slope}, w1 * (y1 - mean) ** 2 + w2 * (y2 - mean) ** 2


def level_object(step, name, level):
    return next((o for o in step["output"] if o["name"] == name and (o["domain"] or {}).get("d") == level), None)


@functools.cache
def checked_step():
    """The step's results once they pass the results check; None (a
    failure noted) when they do not, whose rows cannot be read as the
    rest expects."""
    import jsonschema  # Debian's python3-jsonschema, installed by scripts/setup
    talvorn, schema_path = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "d.csv"), "w") as f:
            f.write(data())
        with open(os.path.join(tmp, "p.qax"), "w") as f:
            f.write(PROGRAM)
        run = subprocess.run([talvorn, "--json", "out.json", "p.qax"], cwd=tmp, capture_output=True, text=True,
                             timeout=120)
        with open(os.path.join(tmp, "out.json"), encoding="utf-8") as f:
            document = json.load(f)
    check("the step", "return code", run.returncode == 0 and document["steps"][0]["returnCode"] == 0,
          run.stderr[-600:])
    problems = results_check.problems(document, validator)
    if problems:
        for line in problems[:10]:
            failures.append(f"the results check: {line}")
        return None
    return document["steps"][0]


@behaviour("results_check")
def check_results_check():
    checked_step()


# Every table: the columns in order, each of its type where a number
# stands in it, NaN where a cell is null. A column whose every cell is
# null holds objects until it is given its type. The whole sample's
# estimates have no missing cell.
@behaviour("tables_as_frames")
def check_tables_as_frames():
    import pandas as pd  # Debian's python3-pandas, installed by scripts/setup
    step = checked_step()
    if step is None:
        return
    number_types = {"double": "float64", "int": "int64"}
    for t in (o for o in step["output"] if o["kind"] == "table"):
        where = f"{t['name']} {t['domain']}"
        names = [c["name"] for c in t["columns"]]
        frame = pd.DataFrame(t["rows"], columns=names)
        check(where, "columns", list(frame.columns) == names and len(frame) == len(t["rows"]), list(frame.columns))
        for c in t["columns"]:
            cells = [row[c["name"]] for row in t["rows"]]
            column = frame[c["name"]]
            nulls = [cell is None for cell in cells]
            check(where, f"{c['name']} NaN where null", column.isna().tolist() == nulls, (column.tolist(), cells))
            if c["type"] in number_types and not all(nulls):
                want = "float64" if c["type"] == "double" or any(nulls) else "int64"
                check(where, f"{c['name']} of type {want}", str(column.dtype) == want, column.dtype)
            elif c["type"] in number_types:
                check(where, f"{c['name']} all missing", str(column.astype("float64").dtype) == "float64", column)
            else:
                check(where, f"{c['name']} texts", column.dtype == object and not any(nulls), column.tolist())
    whole = next((o for o in step["output"] if o["name"] == "ParameterEstimates" and o["domain"] is None), None)
    frame = pd.DataFrame(whole["rows"]) if whole else None
    check("whole-sample estimates", "numbers", frame is not None and not frame.isna().any().any()
          and all(str(frame[c].dtype) == "float64" for c in ("Estimate", "StdErr", "tValue", "Probt")),
          frame.dtypes if frame is not None else None)


# The exact fit: estimates of the line, standard errors 0, the t tests
# missing (the plain ".": nothing beside the rows).
@behaviour("exact_level_estimates")
def check_exact_level_estimates():
    import pandas as pd  # Debian's python3-pandas, installed by scripts/setup
    step = checked_step()
    if step is None:
        return
    estimates, _ = closed_forms()
    t = level_object(step, "ParameterEstimates", "pair")
    check("pair estimates", "the table", t is not None, [o["name"] for o in step["output"]])
    if t is not None:
        frame = pd.DataFrame(t["rows"]).set_index("Parameter")
        for name, value in estimates.items():
            check("pair estimates", f"{name} estimate", abs(frame.at[name, "Estimate"] - value) < 1e-12,
                  (frame.at[name, "Estimate"], value))
        check("pair estimates", "standard errors 0", (frame["StdErr"] == 0).all(), frame["StdErr"].tolist())
        check("pair estimates", "t tests missing", frame[["tValue", "Probt"]].isna().all().all(),
              frame[["tValue", "Probt"]])
        check("pair estimates", "the other cells", not frame.drop(columns=["tValue", "Probt"]).isna().any().any(),
              frame)
        check("pair estimates", "missing values plain", t["missing"] == [{}, {}], t["missing"])
        check("pair estimates", "the level's column", frame["DomainVar"].tolist() == ["pair", "pair"], frame)


# Its ANOVA: all the sum of squares the model's; the cells that do not
# apply are "._", and the model's F, with no error to divide by, ".".
@behaviour("exact_level_anova")
def check_exact_level_anova():
    import pandas as pd  # Debian's python3-pandas, installed by scripts/setup
    step = checked_step()
    if step is None:
        return
    _, model_ss = closed_forms()
    t = level_object(step, "ANOVA", "pair")
    check("pair ANOVA", "the table", t is not None, [o["name"] for o in step["output"]])
    if t is not None:
        frame = pd.DataFrame(t["rows"]).set_index("Source")
        kinds = pd.DataFrame(t["missing"], index=frame.index, columns=frame.columns)
        check("pair ANOVA", "model SS", abs(frame.at["Model", "SS"] - model_ss) < 1e-12,
              (frame.at["Model", "SS"], model_ss))
        check("pair ANOVA", "error SS 0", frame.at["Error", "SS"] == 0, frame.at["Error", "SS"])
        check("pair ANOVA", "total SS", abs(frame.at["Corrected Total", "SS"] - model_ss) < 1e-12, frame["SS"])
        check("pair ANOVA", "DF of type int64", str(frame["DF"].dtype) == "int64", frame["DF"].dtype)
        shown = {(source, column): "." if pd.isna(kinds.at[source, column]) else kinds.at[source, column]
                 for source in frame.index for column in ("MS", "FValue", "ProbF") if pd.isna(frame.at[source, column])}
        want = {("Model", "FValue"): ".", ("Model", "ProbF"): ".", ("Error", "FValue"): "._", ("Error", "ProbF"): "._",
                ("Corrected Total", "MS"): "._", ("Corrected Total", "FValue"): "._",
                ("Corrected Total", "ProbF"): "._"}
        check("pair ANOVA", "missing cells and their kinds", shown == want, shown)


# The covariance of the exact fit is 0, a matrix of numbers; its fit
# statistics those of a line through both points.
@behaviour("exact_level_covariance_and_fit")
def check_exact_level_covariance_and_fit():
    import pandas as pd  # Debian's python3-pandas, installed by scripts/setup
    step = checked_step()
    if step is None:
        return
    m = level_object(step, "CovB", "pair")
    check("pair CovB", "zeros", m is not None and pd.DataFrame(m["values"]).eq(0).all().all() and m["missing"] is None, m)
    fit = level_object(step, "FitStatistics", "pair")
    values = pd.DataFrame(fit["rows"]).set_index("label")["value"] if fit else None
    check("pair fit statistics", "exact", values is not None and values["R-Square"] == 1 and values["Root MSE"] == 0, values)


run_behaviours(2)
