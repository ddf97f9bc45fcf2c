#!/usr/bin/env python3
"""Whole DOMAIN steps against values computed here in plain Python
(../estimation_output/survey_fits.py): every level of two DOMAIN terms, the
second crossed, in two BY groups, under Taylor linearization with single
observations and with clusters as the sampling units, over all observations
(the default), with NOMCAR, with MISSING and from the cleaned copy
(USECLEANDATA), and under the jackknife and Fay's BRR. The levels' passes
take many levels at once; the same steps with one level a pass (MEMBUDGET=1)
and on threads must give the same numbers to the bit. Forty strata of
single observations, some of their levels' strata without the level or
wholly in it."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "estimation_output"))
from step_results import NO_STEP, behaviour, cell, check, close, factoid_rows, run_behaviours  # noqa: E402
from step_results import run_step, table_rows  # noqa: E402
import survey_fits  # noqa: E402

talvorn = sys.argv[1]

# 144 observations: two BY groups of 3 strata of 2 PSUs of 12, the PSUs'
# rows interleaved (each stratum's first row in its PSU 10 st). DOMAIN
# terms d (a, b, c) and d*e (e = 1, 2), every level with 2 rows in every
# PSU. Row 5 lacks its response, row 17 its covariate, and six rows of the
# second group their value of d (with MISSING a level of its own, and two
# of d*e).
MISSING_Y, MISSING_X = 5, 17
D_EFFECT = {"a": 0.0, "b": 2.5, "c": -1.5}


def observations():
    rows = []
    for i in range(144):
        st, k = 1 + i // 24, i % 24
        unit, pair = k % 2, k // 2
        d = None if st > 3 and k in (1, 7) else "abc"[pair % 3]
        e = 1 + (pair // 3) % 2
        x = ((i * 7) % 11) + 0.25 * (i % 4)
        y = round(3 + 1.5 * x + D_EFFECT[d or "a"] * (1 + 0.1 * x) + 0.9 * ((i * 13) % 7 - 3) / 3 + 0.5 * unit * e, 6)
        rows.append({"id": i + 1, "grp": 1 if st <= 3 else 2, "st": st, "unit": 10 * st + unit, "w": 1 + (i % 5) * 0.5,
                     "x1": None if i == MISSING_X else x, "y": None if i == MISSING_Y else y, "d": d, "e": e})
    return rows


def data_csv(rows):
    text = ["id,grp,st,psu,w,x1,y,d,e"]
    for o in rows:
        cells = [o["id"], o["grp"], o["st"], o["unit"], o["w"], o["x1"], o["y"], o["d"], o["e"]]
        text.append(",".join("" if v is None else str(v) for v in cells))
    return "\n".join(text) + "\n"


# Each level of the two terms: its label and whether an observation is in it.
LEVELS = [(f"d={d}", lambda o, d=d: o["d"] == d) for d in "abc"] + \
         [(f"d={d} e={e}", lambda o, d=d, e=e: o["d"] == d and o["e"] == e) for d in "abc" for e in (1, 2)]
MISSING_LEVELS = [("d=", lambda o: o["d"] is None), ("d= e=1", lambda o: o["d"] is None and o["e"] == 1),
                  ("d= e=2", lambda o: o["d"] is None and o["e"] == 2)]


def sample(rows, kept, clusters):
    """The Sample of the observations that are sampling units or lie in
    them; an observation with a missing response or covariate kept (NOMCAR)
    gets placeholders that no level's weight reaches."""
    observations = []
    for o in rows:
        if not kept(o):
            continue
        usable = o["x1"] is not None and o["y"] is not None
        observations.append({"id": o["id"], "st": o["st"], "psu": o["unit"] if clusters else o["id"], "w": o["w"],
                             "x": [1.0, o["x1"] if usable else 0.0], "y": o["y"] if usable else 0.0, "o": o,
                             "usable": usable})
    return survey_fits.Sample(observations)


def usable(o):
    return o["x1"] is not None and o["y"] is not None


# mode: (PROC options, design statements, the observations each BY group's
# sample keeps, clusters as units, the analysis of a level, the levels)
TAYLOR = lambda s, inside: s.taylor(inside)
MODES = [
    ("Taylor, observation units", "", "  strata st;\n", lambda o: usable(o) and o["d"] is not None, False, TAYLOR,
     LEVELS),
    ("Taylor, clusters, NOMCAR", " nomcar", "  strata st;\n  cluster psu;\n", lambda o: o["d"] is not None, True,
     TAYLOR, LEVELS),
    ("Taylor, clusters, MISSING", " missing", "  strata st;\n  cluster psu;\n", usable, True, TAYLOR,
     LEVELS + MISSING_LEVELS),
    ("Taylor, observation units, USECLEANDATA", " usecleandata", "  strata st;\n",
     lambda o: usable(o) and o["d"] is not None, False, TAYLOR, LEVELS),
    ("jackknife", " varmethod=jackknife", "  strata st;\n  cluster psu;\n", lambda o: usable(o) and o["d"] is not None,
     True, lambda s, inside: s.jackknife(inside), LEVELS),
    ("Fay's BRR", " varmethod=brr(fay=0.3)", "  strata st;\n  cluster psu;\n",
     lambda o: usable(o) and o["d"] is not None, True, lambda s, inside: s.brr(inside, 0.3), LEVELS),
]


def program(options, design):
    return (f"proc talvorn data=s{options};\n  by grp;\n{design}  weight w;\n  domain d d*e;\n"
            "  model y = x1 / solution;\nrun;\n")


def level_tables(step, name):
    """{(BY group, level label): table} of the level tables named `name`."""
    found = {}
    for o in step["output"]:
        groups = o.get("groups", [])
        if o["name"] == name and groups and groups[-1].startswith("d="):
            found[((o["by"] or {}).get("grp"), groups[-1])] = o
    return found


def check_estimates(case, o, b, v, df):
    """The table's estimates, standard errors and df against b, V and df."""
    for k, key in enumerate(("Intercept", "x1")):
        where = f"{case}, {key}"
        check(where, "estimate", close(cell(o, key, "Estimate"), b[k]), (cell(o, key, "Estimate"), b[k]))
        check(where, "standard error", close(cell(o, key, "StdErr"), v[k][k] ** 0.5),
              (cell(o, key, "StdErr"), v[k][k] ** 0.5))
        check(where, "df", cell(o, key, "DenDF") == df, (cell(o, key, "DenDF"), df))


def factoid(o, number):
    """The value of the row of factoid `o` labelled by message 624/number."""
    for row in factoid_rows(o) if o else []:
        if row["labelRef"] == f"624/{number}":
            return row["value"]
    return None


rows = observations()
files = {"s.csv": data_csv(rows)}
numbers = {}


@behaviour("every_mode")
def check_every_mode():
    for mode, options, design, kept, clusters, analysis, levels in MODES:
        r, doc, _ = run_step(talvorn, program(options, design), files)
        step = doc["steps"][0] if doc["steps"] else NO_STEP
        check(mode, "return code", step["returnCode"] == 0, r.stderr[-800:])
        check(mode, "every host callback released", "callback entries unreleased" not in r.stderr, r.stderr[-400:])
        estimates = level_tables(step, "ParameterEstimates")
        summaries = level_tables(step, "DomainSummary")
        # A missing value of d is a level only where it occurs.
        wanted = [(g, label) for g in (1, 2) for label, member in levels
                  if any(member(o) for o in rows if o["grp"] == g)]
        check(mode, "levels", sorted(estimates) == sorted(wanted), sorted(estimates))
        numbers[mode] = {key: table_rows(o) for key, o in estimates.items()}
        for g in (1, 2):
            s = sample([o for o in rows if o["grp"] == g], kept, clusters)
            for label, member in levels:
                o = estimates.get((g, label))
                if o is None:
                    continue
                inside = lambda u, member=member: u["usable"] and member(u["o"])
                check_estimates(f"{mode}, group {g}, {label}", o, *analysis(s, inside))
                # Observations in the level: those used, or under NOMCAR every
                # one that lies in it, used or not.
                members = [u for u in s.obs if member(u["o"]) and (u["usable"] or "nomcar" in options)]
                summary = summaries.get((g, label))
                check(f"{mode}, group {g}, {label}", "observations in the level", factoid(summary, 4200) == len(members),
                      (factoid(summary, 4200), len(members)))

# A stratum of a single observation, the first, is pooled with the next
# one: every level's variance is the one of the two strata taken as one
# (their units' mean and SSCP in the level joined), on one fewer df.
@behaviour("pooled_stratum")
def check_pooled_stratum():
    single = [o for o in rows if o["grp"] == 1] + [
        {"id": 200, "grp": 1, "st": 0, "unit": 0, "w": 2.0, "x1": 4.5, "y": 11.2, "d": "b", "e": 2}]
    r, doc, _ = run_step(talvorn, program("", "  strata st;\n").replace("  by grp;\n", ""), {"s.csv": data_csv(single)})
    step = doc["steps"][0] if doc["steps"] else NO_STEP
    check("pooled stratum", "return code", step["returnCode"] == 0, r.stderr[-800:])
    check("pooled stratum", "note", any(m["number"] == 6504 for m in step["log"]), step["log"])
    merged = [dict(o, st=1) if o["st"] == 0 else o for o in single]
    s = sample(merged, lambda o: usable(o) and o["d"] is not None, False)
    estimates = {key[1]: o for key, o in level_tables(step, "ParameterEstimates").items()}
    for label, member in LEVELS:
        b, v, df = TAYLOR(s, lambda u, member=member: u["usable"] and member(u["o"]))
        o = estimates.get(label)
        check("pooled stratum", f"{label} analysed", o is not None, sorted(estimates))
        if o is not None:
            check_estimates(f"pooled stratum, {label}", o, b, v, df)

# Forty strata of single observations, against the plain computation:
# stratum 0 of a single observation pooled with stratum 1, stratum 2
# wholly in level a, stratum 3 without an observation of level c.
def many_strata():
    out = []
    for st in range(40):
        count = 1 if st == 0 else 5 + st % 4
        for k in range(count):
            i = len(out)
            d = "a" if st == 2 else "ab"[k % 2] if st == 3 else "abc"[(i * 7 + st) % 3]
            x = ((i * 5) % 13) + 0.5 * (st % 3)
            y = round(2 + 0.8 * x + D_EFFECT[d] + 0.7 * ((i * 11) % 9 - 4) / 4 + 0.2 * (st % 5), 6)
            out.append({"id": i + 1, "grp": 1, "st": st, "unit": i + 1, "w": 1 + (i % 3) * 0.5, "x1": x, "y": y,
                        "d": d, "e": 1})
    return out


@behaviour("forty_strata")
def check_forty_strata():
    strata_rows = many_strata()
    pooled = sample([dict(o, st=1) if o["st"] == 0 else o for o in strata_rows], lambda o: True, False)
    strata_program = "proc talvorn data=s;\n  strata st;\n  weight w;\n  domain d;\n  model y = x1 / solution;\nrun;\n"
    mode = "forty strata"
    r, doc, _ = run_step(talvorn, strata_program, {"s.csv": data_csv(strata_rows)})
    step = doc["steps"][0] if doc["steps"] else NO_STEP
    check(mode, "return code", step["returnCode"] == 0, r.stderr[-800:])
    found = {key[1]: o for key, o in level_tables(step, "ParameterEstimates").items()}
    found["whole sample"] = next((o for o in step["output"] if o["name"] == "ParameterEstimates" and
                                  not any(g.startswith("d=") for g in o.get("groups", []))), None)
    for label, member in [("whole sample", lambda o: True)] + LEVELS[:3]:
        b, v, df = TAYLOR(pooled, lambda u, member=member: member(u["o"]))
        o = found.get(label)
        check(mode, f"{label} analysed", o is not None, sorted(found))
        if o is not None:
            check_estimates(f"{mode}, {label}", o, b, v, df)

# One level a pass, and the passes' blocks on three threads: the same
# numbers to the bit.
@behaviour("one_level_a_pass_and_threads")
def check_one_level_a_pass_and_threads():
    for mode, options, design, kept, clusters, analysis, levels in (MODES[0], MODES[1], MODES[4]):
        if mode not in numbers:  # run alone: the mode's plain step first
            r, doc, _ = run_step(talvorn, program(options, design), files)
            step = doc["steps"][0] if doc["steps"] else NO_STEP
            numbers[mode] = {key: table_rows(o) for key, o in level_tables(step, "ParameterEstimates").items()}
        for extra in (["--option", "MEMBUDGET=1"], ["--option", "THREADS=1", "--option", "CPUCOUNT=3"]):
            r, doc, _ = run_step(talvorn, program(options, design), files, options=extra)
            step = doc["steps"][0] if doc["steps"] else NO_STEP
            got = {key: table_rows(o) for key, o in level_tables(step, "ParameterEstimates").items()}
            check(f"{mode} {' '.join(extra[1::2])}", "the same numbers", got == numbers[mode] and got,
                  r.stderr[-400:])

run_behaviours()
