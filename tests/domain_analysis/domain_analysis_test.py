#!/usr/bin/env python3
"""Whole steps with DOMAIN statements over small data sets: the paths whose
results are messages, return codes, counts and structure rather than numbers
another package gives (those are the reference cases domain_*)."""
import csv
import io
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import NO_STEP, behaviour, check, factoid_rows, finish, run_behaviours, run_step  # noqa: E402
from step_results import table_rows  # noqa: E402

talvorn = sys.argv[1]


# y = 1 + 2x + a small deterministic disturbance; 4 strata, PSUs of two
# observations; `dom(i)` gives the domain value of row i ("" missing).
def rows(n=24, dom=lambda i: "a" if i % 2 else "b", y=None, by=None):
    out = ["st,psu,x,y,y2,w,d,g"]
    for i in range(n):
        x = (i * 7) % 11
        yi = 1 + 2 * x + ((i * 13) % 5 - 2) * 0.3 if y is None else y(i)
        g = "u" if by is None or i < by else "v"
        out.append(f"{1 + i % 4},{i // 2},{x},{'.' if yi is None else yi},{x * 0.5 + i % 3},{1 + i % 3},{dom(i)},{g}")
    return "\n".join(out) + "\n"


def run(case, program, files, outputs=()):
    r, doc, texts = run_step(talvorn, program, files, outputs=outputs)
    check(case, "results written", doc["steps"], r.stderr)
    check(case, "every host callback released", "callback entries unreleased" not in r.stderr, r.stderr)
    return doc["steps"][0] if doc["steps"] else NO_STEP, texts


def messages(step):
    return [(m["group"], m["number"]) for m in step["log"]]


def tables(step, name, group=None):
    return [o for o in step["output"] if o["name"] == name and (group is None or group in o.get("groups", []))]


def column(o, key, name):
    for row in table_rows(o):
        if str(next(iter(row.values()))).strip() == key:
            return row[name]
    return None


def factoid(o, number):
    for row in factoid_rows(o) if o else []:
        if row["labelRef"] == f"624/{number}":
            return row["value"]
    return None


def close(a, b, tol=1e-9):
    return isinstance(a, (int, float)) and isinstance(b, (int, float)) and abs(a - b) <= tol * (1 + abs(b))


# A level that holds every observation gives the whole-sample estimates,
# standard errors and tests, under Taylor linearization and the jackknife.
@behaviour("level_of_every_observation")
def check_level_of_every_observation():
    for method, design in (("", "strata st;\n  cluster psu;"), (" varmethod=jackknife", "cluster psu;")):
        case = "whole level" + method
        s, _ = run(case, f"proc talvorn data=d{method};\n  {design}\n  weight w;\n  domain d;\n"
                         "  model y = x / solution;\nrun;\n", {"d.csv": rows(dom=lambda i: "k")})
        check(case, "return code", s["returnCode"] == 0, s["log"])
        whole = [o for o in tables(s, "ParameterEstimates") if "d=k" not in o["groups"]]
        level = tables(s, "ParameterEstimates", "d=k")
        check(case, "both tables", whole and level, [o["groups"] for o in s["output"]])
        if whole and level:
            for key in ("Intercept", "x"):
                for name in ("Estimate", "StdErr", "tValue", "DenDF"):
                    check(case, f"{key} {name}", close(column(level[0], key, name), column(whole[0], key, name)),
                          (column(level[0], key, name), column(whole[0], key, name)))

# Two terms of 2 and 3 levels: five domain groups in term order, each with
# its summary, fit statistics, tests and estimates, and its title lines;
# the whole-sample tables carry no domain columns and a null domain member.
@behaviour("five_groups")
def check_five_groups():
    s, _ = run("five groups", "proc talvorn data=d;\n  strata st;\n  weight w;\n  domain d st*d;\n"
                              "  model y = x / solution;\nrun;\n",
               {"d.csv": rows(dom=lambda i: "a" if (i // 4) % 2 else "b")})
    labels = [o["groups"][0] for o in tables(s, "DomainSummary")]
    check("five groups", "return code", s["returnCode"] == 0, s["log"])
    check("five groups", "levels", len(labels) == 2 + 8, labels)
    check("five groups", "term order", labels[:2] == ["d=a", "d=b"] and labels[2].startswith("st="), labels)
    check("five groups", "crossed label", "st=1 d=b" in labels, labels)
    for label in labels:
        for name in ("FitStatistics", "Effects", "ParameterEstimates"):
            check("five groups", f"{name} of {label}", len(tables(s, name, label)) == 1, label)
    summary = tables(s, "DomainSummary", "d=a")[0]
    titles = tables(s, "Effects", "d=a")[0]["titles"]
    check("five groups", "titles", titles[-2:] == ["d=a", "Dependent Variable: y"], titles)
    check("five groups", "in domain", factoid(summary, 4200) == 12, summary["rows"])
    check("five groups", "not in domain", factoid(summary, 4201) == 12, summary["rows"])
    check("five groups", "read", factoid(summary, 8100) == 24, summary["rows"])
    whole = tables(s, "ParameterEstimates")[0]
    inside = tables(s, "ParameterEstimates", "st=1 d=b")[0]
    check("five groups", "level columns", [c["label"] for c in inside["columns"]][-2:] == ["st", "d"],
          inside["columns"])
    check("five groups", "level values", list(table_rows(inside)[0].values())[-2:] == [1, "b"], inside["rows"][0])
    # The whole sample's table has the level's columns less the domain ones.
    check("five groups", "whole-sample columns",
          [c["label"] for c in whole["columns"]] == [c["label"] for c in inside["columns"]][:-2], whole["columns"])
    check("five groups", "whole-sample domain member", whole["domain"] is None, whole["domain"])
    check("five groups", "level's domain member", inside["domain"] == {"st": 1, "d": "b"}, inside["domain"])
    check("five groups", "domain member of the level's factoid", summary["domain"] == {"d": "a"}, summary["domain"])
    # A level without any observation in three of the four strata keeps the
    # whole sample's strata: denominator df 24 - 4.
    check("five groups", "whole-sample df", column(inside, "x", "DenDF") == 20, inside["rows"])

# Edge levels: one with a single observation, one whose two observations the
# line fits exactly, and a missing domain value. Every level is analysed,
# the whole sample drops the observation with the missing value (note 2051
# of the default mode), and the step ends with 0. The single observation is
# fitted exactly: its standard error is 0 and its t test is not defined
# (missing, with note 9204), not infinite.
@behaviour("edge_levels")
def check_edge_levels():
    edge = rows(dom=lambda i: "" if i == 20 else "solo" if i == 5 else "pair" if i in (7, 13) else "a" if i % 2 else "b")
    s, _ = run("edge levels", "proc talvorn data=d;\n  strata st;\n  weight w;\n  domain d;\n"
                              "  model y = x / solution;\nrun;\n", {"d.csv": edge})
    check("edge levels", "return code", s["returnCode"] == 0, s["log"])
    check("edge levels", "whole sample", factoid(tables(s, "DataSummary")[0], 8100) == 23,
          tables(s, "DataSummary")[0]["rows"])
    labels = [o["groups"][0] for o in tables(s, "DomainSummary")]
    check("edge levels", "every level", sorted(labels) == ["d=a", "d=b", "d=pair", "d=solo"], labels)
    solo = tables(s, "ParameterEstimates", "d=solo")
    check("edge levels", "single observation", solo and close(column(solo[0], "Intercept", "Estimate"), 4.4)
          and column(solo[0], "Intercept", "StdErr") == 0 and column(solo[0], "Intercept", "tValue") == ".",
          solo and solo[0]["rows"])
    check("edge levels", "exact-fit note", (624, 9204) in messages(s), s["log"])
    pair = tables(s, "FitStatistics", "d=pair")
    check("edge levels", "saturated level", pair and close(factoid(pair[0], 7170), 1.0), pair and pair[0]["rows"])
    pair = tables(s, "ParameterEstimates", "d=pair")
    # Rows 7 and 13: (x, y) = (5, 10.7) and (3, 7.6).
    check("edge levels", "saturated fit", pair and close(column(pair[0], "x", "Estimate"), 1.55)
          and close(column(pair[0], "Intercept", "Estimate"), 2.95), pair and pair[0]["rows"])
    for label in ("d=a", "d=b"):
        est = tables(s, "ParameterEstimates", label)
        check("edge levels", f"{label} analysed", est and isinstance(column(est[0], "x", "StdErr"), float)
              and column(est[0], "x", "StdErr") > 0, est and est[0]["rows"])

# A level whose observations all lack the response has no usable data:
# warning 2031 with its label, no group; its number is still taken.
@behaviour("level_without_data")
def check_level_without_data():
    s, _ = run("level without data", "proc talvorn data=d;\n  strata st;\n  weight w;\n  domain d;\n"
                                     "  model y = x / solution;\nrun;\n",
               {"d.csv": rows(dom=lambda i: "z" if i in (3, 9) else "a" if i % 2 else "b",
                              y=lambda i: None if i in (3, 9) else 1 + i * 0.5 + (i % 3) * 0.1)})
    check("level without data", "return code", s["returnCode"] == 0, s["log"])
    check("level without data", "message", (624, 2031) in messages(s), s["log"])
    check("level without data", "text names the level",
          any(m["number"] == 2031 and "d=z" in m["text"] for m in s["log"]), s["log"])
    labels = [o["groups"][0] for o in tables(s, "DomainSummary")]
    check("level without data", "other levels", sorted(labels) == ["d=a", "d=b"], labels)

# An observation outside the level scores exactly 0: with responses of 1e38
# outside it, a weight of 1e-37 would give them scores of about 10. The
# level's responses are constant, so its own scores are 0 and so is its
# variance: standard error 0 and t infinite. (Every stratum holds
# observations of both levels.)
@behaviour("exact_zero_scores")
def check_exact_zero_scores():
    s, _ = run("exact zero scores", "proc talvorn data=d;\n  strata st;\n  weight w;\n  domain d;\n"
                                    "  model y = / solution;\nrun;\n",
               {"d.csv": rows(dom=lambda i: "a" if (i // 4) % 2 else "b", y=lambda i: 5.0 if (i // 4) % 2 else 1e38)})
    est = tables(s, "ParameterEstimates", "d=a")
    check("exact zero scores", "estimate", est and column(est[0], "Intercept", "Estimate") == 5.0, est and est[0]["rows"])
    check("exact zero scores", "standard error 0", est and column(est[0], "Intercept", "StdErr") == 0,
          est and est[0]["rows"])

# BY groups, two responses and OUTPUT: every (group, response, level) is
# fitted and writes its block of rows, whose domain variable holds the
# level's label; the whole-sample block's is blank.
@behaviour("by_groups_and_output")
def check_by_groups_and_output():
    s, texts = run("by groups and output", "proc talvorn data=d;\n  by g;\n  strata st;\n  weight w;\n  domain d;\n"
                                           "  model y y2 = x / solution;\n  output out=o p=pred;\nrun;\n",
                   {"d.csv": rows(by=12)}, outputs=("o.csv",))
    check("by groups and output", "return code", s["returnCode"] == 0, s["log"])
    groups = [(o["by"]["g"], o["groups"][0], o["titles"][-1]) for o in tables(s, "Effects") if o["groups"][0][:2] == "d="]
    check("by groups and output", "every group, response and level",
          sorted(groups) == sorted((g, f"d={l}", f"Dependent Variable: {y}") for g in "uv" for y in ("y", "y2") for l in "ab"), groups)
    out = list(csv.DictReader(io.StringIO(texts["o.csv"] or "")))
    blocks = {}
    for row in out:
        blocks[(row["g"], row["domain"])] = blocks.get((row["g"], row["domain"]), 0) + 1
    check("by groups and output", "blocks", blocks == {(g, d): 24 for g in "uv" for d in ("", "d=a", "d=b")}, blocks)
    a = [r for r in out if r["domain"] == "d=a"]
    b = [r for r in out if r["domain"] == "d=b"]
    check("by groups and output", "level predictions differ", a and b and a[0]["pred"] != b[0]["pred"], (a[:1], b[:1]))

# An observation with a missing value of one DOMAIN variable lies in no
# level of any term: its level fits leave it out, and so must their
# replicates. The levels of the second term then equal those of the same
# step in which such observations form a level of their own (e = 9) and the
# first term is gone. 8 strata of 2 PSUs of 3 observations.
def two_terms(recode):
    out = ["st,psu,x,y,w,d,e" + "".join(f",rw{r}" for r in range(4))]
    for i in range(48):
        st, psu = 1 + i // 6, i // 3
        x = (i * 7) % 11
        d = "" if i % 7 == 3 else "p" if i % 2 else "q"
        e = 9 if recode and d == "" else 1 + (i * 5) % 3 % 2
        w = 1 + i % 3
        rw = "".join(f",{w * (0.5 + ((psu + r) % 4) * 0.3):.3f}" for r in range(4))
        out.append(f"{st},{psu},{x},{1 + 2 * x + ((i * 13) % 5 - 2) * 0.4},{w},{d},{e}{rw}")
    return "\n".join(out) + "\n"


@behaviour("missing_domain_value_in_replicates")
def check_missing_domain_value_in_replicates():
    for method, design in ((" varmethod=jackknife", "strata st;\n  cluster psu;"),
                           (" varmethod=brr(fay=0.3)", "strata st;\n  cluster psu;"),
                           (" varmethod=jackknife", "repweights rw0-rw3;")):
        case = "missing domain value" + method + (" repweights" if "repweights" in design else "")
        results = []
        for recode, terms in ((False, "d e"), (True, "e")):
            s, _ = run(case, f"proc talvorn data=t{method};\n  {design}\n  weight w;\n  domain {terms};\n"
                             "  model y = x / solution;\nrun;\n", {"t.csv": two_terms(recode)})
            check(case, f"return code ({terms})", s["returnCode"] == 0, s["log"])
            results.append(tables(s, "ParameterEstimates", "e=1"))
        if results[0] and results[1]:
            for key in ("Intercept", "x"):
                for name in ("Estimate", "StdErr"):
                    a, b = column(results[0][0], key, name), column(results[1][0], key, name)
                    check(case, f"e=1 {key} {name}", close(a, b, 1e-12), (a, b))
        else:
            check(case, "level e=1 analysed", False, results)

run_behaviours()
