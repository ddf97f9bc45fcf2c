#!/usr/bin/env python3
"""Whole steps over small data sets for the paths whose results are messages,
return codes and missing values rather than numbers another package gives."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import NO_STEP, cell, check, factoid, finish, messages, run_step, table  # noqa: E402
from step_results import behaviour, run_behaviours  # noqa: E402
from step_results import rows as rows_of  # noqa: E402

talvorn = sys.argv[1]


# y = 1 + 2x + a small deterministic disturbance, 4 strata of 5.
def rows(n=20, strata=4, y=None, w=None):
    out = ["st,psu,w,x,y,g"]
    for i in range(n):
        x = (i * 7) % 11
        yi = 1 + 2 * x + ((i * 13) % 5 - 2) * 0.3 if y is None else y(i)
        wi = 1 + (i % 3) if w is None else w(i)
        out.append(f"{1 + i % strata},{i // 2},{wi},{x},{'.' if yi is None else yi},{'a' if i < n // 2 else 'b'}")
    return "\n".join(out) + "\n"


# `outputs`: names of files the step may write; their texts after the run
# are put into it (None for a file that is not there).
def run(case, program, files, outputs=None):
    r, doc, texts = run_step(talvorn, program, files, outputs=list(outputs or {}))
    if outputs is not None:
        outputs.update(texts)
    check(case, "results written", doc["steps"], r.stderr)
    check(case, "every host callback released", "callback entries unreleased" not in r.stderr, r.stderr)
    return r, doc["steps"][0] if doc["steps"] else NO_STEP


# A saturated fit: as many parameters as observations. R-square is 1, the
# error statistics are missing, and the Taylor statistics cannot be had.
@behaviour("saturated_fit")
def check_saturated_fit():
    r, s = run("saturated", "proc talvorn data=d;\n  class g2;\n  model y = g2 / solution anova;\nrun;\n",
               {"d.csv": "g2,y\n1,3\n2,5\n3,4\n"})
    check("saturated", "return code", s["returnCode"] == 0, s["returnCode"])
    check("saturated", "R-square 1", factoid(s, "FitStatistics", 7170) == 1, factoid(s, "FitStatistics", 7170))
    check("saturated", "root MSE missing", factoid(s, "FitStatistics", 7180) == ".", factoid(s, "FitStatistics", 7180))
    check("saturated", "no df message", (624, 6500) in messages(s), s["log"])
    est = table(s, "ParameterEstimates")
    check("saturated", "estimates kept", est and abs(cell(est, "g2 1", "Estimate") + 1) < 1e-12, est)
    check("saturated", "standard error missing", est and cell(est, "g2 1", "StdErr") == ".", est)
    anova = table(s, "ANOVA")
    check("saturated", "error df 0", anova and cell(anova, "Error", "DF") == 0, anova)

# No usable observation and no BY statement: the step ends with 1008.
@behaviour("nothing_usable")
def check_nothing_usable():
    r, s = run("nothing usable", "proc talvorn data=d;\n  weight w;\n  model y = x;\nrun;\n",
               {"d.csv": rows(y=lambda i: None)})
    check("nothing usable", "return code 1008", s["returnCode"] == 1008, s["returnCode"])
    check("nothing usable", "exit code", r.returncode == 1, r.returncode)
    check("nothing usable", "message", messages(s) & {(624, 2040), (624, 2041)}, s["log"])

# A BY group without usable data is abandoned; the other one is analysed.
@behaviour("by_group_abandoned")
def check_by_group_abandoned():
    r, s = run("by group abandoned", "proc talvorn data=d;\n  by g;\n  model y = x;\nrun;\n",
               {"d.csv": rows(y=lambda i: None if i >= 10 else 1 + i * 0.5 + (i % 3) * 0.1)})
    check("by group abandoned", "return code 108", s["returnCode"] == 108, s["returnCode"])
    check("by group abandoned", "first group analysed", table(s, "ParameterEstimates") is not None, s["output"])
    check("by group abandoned", "only one group", sum(o["name"] == "ParameterEstimates" for o in s["output"]) == 1,
          len(s["output"]))

# A single observation in a stratum: pooled with its neighbour (note 6504);
# with NOCOLLAPSE it is kept and contributes nothing (note 6506).
@behaviour("single_unit_stratum")
def check_single_unit_stratum():
    single = rows(n=12, strata=3) + "4,99,1,5,11.2,b\n"
    r, s = run("single unit", "proc talvorn data=d;\n  strata st;\n  model y = x;\nrun;\n", {"d.csv": single})
    check("single unit", "return code", s["returnCode"] == 0, s["returnCode"])
    check("single unit", "collapse note", (624, 6504) in messages(s), s["log"])
    check("single unit", "collapsed count", factoid(s, "DesignSummary", 8082) == 2, table(s, "DesignSummary"))
    check("single unit", "df after collapsing", factoid(s, "FitStatistics", 1320) == 13 - 3,
          factoid(s, "FitStatistics", 1320))
    r, s = run("nocollapse", "proc talvorn data=d;\n  strata st / nocollapse;\n  model y = x;\nrun;\n", {"d.csv": single})
    check("nocollapse", "kept note", (624, 6506) in messages(s), s["log"])
    check("nocollapse", "df counts every stratum", factoid(s, "FitStatistics", 1320) == 13 - 4,
          factoid(s, "FitStatistics", 1320))

# A population total below the stratum's sample size abandons the analysis.
@behaviour("total_too_small")
def check_total_too_small():
    r, s = run("total too small", "proc talvorn data=d total=t;\n  strata st;\n  model y = x;\nrun;\n",
               {"d.csv": rows(), "t.csv": "st,_TOTAL_\n1,100\n2,3\n3,100\n4,100\n"})
    check("total too small", "message", (624, 7000) in messages(s), s["log"])
    check("total too small", "no estimates", table(s, "ParameterEstimates") is None, s["output"])
    check("total too small", "error code", s["returnCode"] >= 108, s["returnCode"])

# An observation with a missing stratum value is not used (default mode).
@behaviour("missing_stratum")
def check_missing_stratum():
    r, s = run("missing stratum", "proc talvorn data=d;\n  strata st;\n  model y = x;\nrun;\n",
               {"d.csv": rows().replace("\n1,0,", "\n.,0,", 1)})
    check("missing stratum", "used count", factoid(s, "DataSummary", 8100) == 19, table(s, "DataSummary"))
    check("missing stratum", "note", (624, 1151) in messages(s), s["log"])

# USECLEANDATA: the analysis reads the cleaned copy, BY group by BY group,
# and gives the estimates of the default mode.
@behaviour("usecleandata")
def check_usecleandata():
    with_missing = rows(y=lambda i: None if i % 7 == 0 else 1 + 2 * ((i * 7) % 11) + ((i * 13) % 5 - 2) * 0.3)
    program = "proc talvorn data=d{};\n  by g;\n  strata st;\n  weight w;\n  model y = x;\nrun;\n"
    r, clean = run("usecleandata", program.format(" usecleandata"), {"d.csv": with_missing})
    r, direct = run("usecleandata", program.format(""), {"d.csv": with_missing})
    estimates = lambda s: [rows_of(o) for o in s["output"] if o["name"] == "ParameterEstimates"]
    check("usecleandata", "return code", clean["returnCode"] == 0, clean["log"])
    check("usecleandata", "both groups", len(estimates(clean)) == 2, len(estimates(clean)))
    check("usecleandata", "same estimates as reading the input", estimates(clean) == estimates(direct),
          (estimates(clean), estimates(direct)))

# A step that fails after its OUTPUT data set was defined leaves the user's
# data set of that name as it was, and says so.
@behaviour("failed_step_keeps_old_output")
def check_failed_step_keeps_old_output():
    written = {"o.csv": None}
    r, s = run("failed step keeps the old output",
               "proc talvorn data=d total=t;\n  strata st;\n  model y = x;\n  output out=o p;\nrun;\n",
               {"d.csv": rows(), "t.csv": "st,_TOTAL_\n1,100\n2,3\n3,100\n4,100\n", "o.csv": "old\n1\n"}, written)
    check("failed step keeps the old output", "error code", s["returnCode"] > 4, s["returnCode"])
    check("failed step keeps the old output", "file unchanged", written["o.csv"] == "old\n1\n", written["o.csv"])
    check("failed step keeps the old output", "note",
          any("WORK.O was not written" in m.get("text", "") for m in s["log"]), s["log"])

# USECLEANDATA with two responses, the second missing for some
# observations: the copy leaves those out of the first response's fit too,
# where the default leaves them out of the second's alone. The first fit
# with USECLEANDATA is the default fit over the data without those rows.
def two_responses(drop):
    out = ["st,psu,w,x,y,y2"]
    for i in range(24):
        if drop and i % 5 == 0:
            continue
        x = (i * 7) % 11
        y2 = "." if i % 5 == 0 else 3 - x + (i % 4) * 0.2
        out.append(f"{1 + i % 3},{i % 6},{1 + i % 2},{x},{1 + 2 * x + ((i * 13) % 5 - 2) * 0.3},{y2}")
    return "\n".join(out) + "\n"


@behaviour("usecleandata_two_responses")
def check_usecleandata_two_responses():
    program = "proc talvorn data=d{};\n  strata st;\n  cluster psu;\n  weight w;\n  model y y2 = x;\nrun;\n"
    first = lambda s: [o for o in s["output"] if "Dependent Variable y" in o.get("groups", [])]
    r, clean = run("usecleandata, two responses", program.format(" usecleandata"), {"d.csv": two_responses(False)})
    r, direct = run("usecleandata, two responses", program.format(""), {"d.csv": two_responses(False)})
    r, dropped = run("usecleandata, two responses", program.format(""), {"d.csv": two_responses(True)})
    for name in ("ParameterEstimates", "Effects"):
        a, b = table({"output": first(clean)}, name), table({"output": first(dropped)}, name)
        same = a is not None and b is not None and len(a["rows"]) == len(b["rows"]) and all(
            list(ra) == list(rb) and all(ra[k] == rb[k] or close(ra[k], rb[k], 1e-12) for k in ra)
            for ra, rb in zip(rows_of(a), rows_of(b)))
        check("usecleandata, two responses", f"{name} of y without the rows y2 lacks", same, (a, b))
    check("usecleandata, two responses", "y fitted on 19 observations",
          factoid({"output": first(clean)}, "DataSummary", 8100) == 19, first(clean)[:1])
    check("usecleandata, two responses", "by default y is fitted on all 24",
          factoid({"output": first(direct)}, "DataSummary", 8100) == 24, first(direct)[:1])

# Under a replication method TOTAL= and RATE= are ignored with a WARNING:
# the step gives the results it gives without them, also with a total
# below a stratum's units or a data set of totals that lacks the strata.
def two_psus(strata=3):
    out = ["st,psu,w,x,y"]
    for i in range(6 * strata):
        x = (i * 5) % 7
        out.append(f"{1 + i % strata},{(i // strata) % 2},{1 + i % 3},{x},{2 + x + ((i * 11) % 5 - 2) * 0.4}")
    return "\n".join(out) + "\n"


@behaviour("replication_ignores_total_and_rate")
def check_replication_ignores_total_and_rate():
    program = "proc talvorn data=d varmethod={}{};\n  strata st;\n  cluster psu;\n  weight w;\n  model y = x / solution deff;\nrun;\n"
    files = {"d.csv": two_psus(), "t.csv": "st,_TOTAL_\n9,100\n"}
    for method in ("brr", "jk"):
        r, plain = run(f"{method} without TOTAL=", program.format(method, ""), files)
        for option, warning in ((" total=1", 230), (" rate=50", 232), (" total=t", 230)):
            case = f"{method}{option}"
            r, s = run(case, program.format(method, option), files)
            check(case, "return code 4", s["returnCode"] == 4, s["log"])
            check(case, "the warning", (836, warning) in messages(s), s["log"])
            check(case, "no error", not any(m["level"] == "ERROR" for m in s["log"]), s["log"])
            check(case, "the tables of the step without it", s["output"] == plain["output"], (s["output"], plain["output"]))

# A Wald test whose variance matrix has a lower rank than the parameters
# it tests: 2 strata of 2 clusters leave S of rank 2 (4 clusters less 2
# strata), below the 5 parameters of the model test and the 3 of g; in a
# domain that is one stratum the rank is 1. Each such test has a NOTE with
# the rank, which is its Num DF; a test within the rank has none.
def few_psus():
    out = ["st,psu,w,x,z,g,y"]
    for i in range(24):
        x, z, g = (i * 7) % 11, (i * 5) % 9, 1 + (i // 2) % 4
        out.append(f"{1 + i % 2},{(i // 8) % 2},{1 + i % 3},{x},{z},{g},"
                   f"{1 + 2 * x - z + 0.5 * g + ((i * 13) % 7 - 3) * 0.3}")
    return "\n".join(out) + "\n"


partial = {9220, 9221, 9222, 9223, 9224, 9225}
notes = lambda s: [m for m in s["log"] if m["group"] == 624 and m["number"] in partial]
program = ("proc talvorn data=d{};\n  strata st;\n  cluster psu;\n  weight w;\n  class g;\n{}  model y = x z g;\n"
           "  contrast 'three' x 1, z 1, g 1 -1 0 0;\n  contrast 'two' x 1, z 1;\nrun;\n")


@behaviour("partial_rank_notes")
def check_partial_rank_notes():
    r, s = run("partial rank", program.format("", ""), {"d.csv": few_psus()})
    found = {(m["number"], m["text"]) for m in notes(s)}
    effects = table(s, "Effects")
    check("partial rank", "return code", s["returnCode"] == 0, s["log"])
    check("partial rank", "model test: rank 2 of 5", any(n == 9220 and "tests 5 parameters" in t and "rank 2:" in t
                                                         for n, t in found), found)
    check("partial rank", "g: rank 2 of 3", any(n == 9221 and "test of g tests 3" in t and "rank 2:" in t
                                                for n, t in found), found)
    check("partial rank", "contrast: rank 2 of 3 rows", any(n == 9222 and "'three' tests 3" in t and "rank 2:" in t
                                                            for n, t in found), found)
    check("partial rank", "nothing else", len(found) == 3, found)
    check("partial rank", "Num DF is the rank", effects and cell(effects, "Model", "NumDF") == 2
          and cell(effects, "g", "NumDF") == 2 and cell(effects, "x", "NumDF") == 1, effects)
    r, s = run("partial rank in a domain", program.format("", "  domain st;\n"), {"d.csv": few_psus()})
    found = {(m["number"], m["text"]) for m in notes(s)}
    for level in ("st=1", "st=2"):
        check("partial rank in a domain", f"{level} model test: rank 1 of 5",
              any(n == 9223 and f"domain {level}," in t and "tests 5 parameters" in t and "rank 1:" in t
                  for n, t in found), found)
        check("partial rank in a domain", f"{level} g: rank 1 of 3",
              any(n == 9224 and f"domain {level}," in t and "test of g tests 3" in t for n, t in found), found)
        check("partial rank in a domain", f"{level} both contrasts: rank 1",
              sum(n == 9225 and f"domain {level}," in t for n, t in found) == 2, found)
    check("partial rank in a domain", "the whole sample's notes and the levels'", len(found) == 3 + 2 * 4, found)
    r, s = run("partial rank under BRR", program.format(" varmethod=brr", ""), {"d.csv": few_psus()})
    effects = table(s, "Effects")
    model_df = effects and cell(effects, "Model", "NumDF")
    check("partial rank under BRR", "4 replicates: a rank below 5",
          isinstance(model_df, int) and 0 < model_df < 5 and
          any(m["number"] == 9220 and f"rank {model_df}:" in m["text"] for m in notes(s)), (effects, notes(s)))


@behaviour("full_rank")
def check_full_rank():
    r, s = run("full rank", "proc talvorn data=d;\n  strata st;\n  class g;\n  model y = x z g;\n"
               "  contrast 'three' x 1, z 1, g 1 -1 0 0;\nrun;\n", {"d.csv": few_psus()})
    check("full rank", "no note", not notes(s), notes(s))
    check("full rank", "Num DF of every parameter", cell(table(s, "Effects"), "Model", "NumDF") == 5, table(s, "Effects"))

run_behaviours()
