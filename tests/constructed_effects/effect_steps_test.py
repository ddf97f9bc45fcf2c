#!/usr/bin/env python3
"""End-to-end checks of EFFECT statements: every constructed effect with its
options enters the fit under each variance method; bad statements end with an
ERROR that names the effect; the cross-products of a multimember and a lag
effect equal those of columns built here by hand; the detail tables reach the
listing, the HTML page and the JSON."""
import contextlib
import json
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from result_cells import table_rows  # noqa: E402
from step_results import behaviour, failures, run_behaviours  # noqa: E402

talvorn = sys.argv[1]


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def make_data():
    """48 observations: 2 strata of 4 PSUs; a panel of 8 subjects over 6
    periods with subject 2 missing in period 4; members m1, m2 (m2 blank for
    some) with weights."""
    rows = []
    for i in range(48):
        subj, per = i // 6 + 1, i % 6 + 1
        if subj == 2 and per == 4:
            continue
        h = 1 + i % 2
        psu = 1 + (i // 2) % 2
        x = (i * 7) % 11 + 0.5 * (i % 3)
        z = ((i * 5) % 13) / 2.0
        a = "abc"[i % 3]
        m1 = "pqr"[(i * 2) % 3]
        m2 = "" if i % 5 == 0 else "pqrs"[(i + 1) % 4]
        g = "uv"[(i * 3 + subj) % 2]
        role = 0 if (subj == 8 and per == 6) else 1
        y = 10 + 0.8 * x - 0.05 * x * x + (1.5 if a == "b" else 0) + ((i * 37) % 17) / 10.0
        if role == 0:
            y = None
        w = 1 + (i % 4) * 0.5
        rows.append(dict(h=h, psu=psu, w=w, y=y, x=x, z=z, A=a, m1=m1, m2=m2, w1=0.5 + (i % 3) * 0.25,
                         w2=1.0, q=((i * 11) % 7) / 3.0, subj=subj, per=per, g=g, role=role,
                         rw1=w * (0 if i % 4 == 0 else 4 / 3), rw2=w * (0 if i % 4 == 1 else 4 / 3),
                         rw3=w * (0 if i % 4 == 2 else 4 / 3), rw4=w * (0 if i % 4 == 3 else 4 / 3)))
    return rows


ROWS = make_data()
COLUMNS = list(ROWS[0].keys())


def write_data(folder):
    with open(os.path.join(folder, "eff.csv"), "w") as f:
        f.write(",".join(COLUMNS) + "\n")
        for r in ROWS:
            cells = []
            for c in COLUMNS:
                v = r[c]
                if v is None:
                    cells.append("")
                elif isinstance(v, str):
                    cells.append('"' + v + '"')
                else:
                    cells.append(repr(v))
            f.write(",".join(cells) + "\n")


@contextlib.contextmanager
def data_folder():
    """A scratch folder holding eff.csv."""
    with tempfile.TemporaryDirectory() as tmp:
        write_data(tmp)
        yield tmp


def run(folder, program, *extra):
    with open(os.path.join(folder, "p.qax"), "w") as f:
        f.write(program)
    r = subprocess.run([talvorn, "--json", "out.json", *extra, "p.qax"], cwd=folder, capture_output=True, text=True,
                       timeout=300)
    doc = json.load(open(os.path.join(folder, "out.json"))) if os.path.exists(os.path.join(folder, "out.json")) else None
    return r, doc


def objects(step, name):
    return [o for o in step["output"] if o.get("name") == name]


def positional(o):
    """A table's rows as lists of cells in column order, a missing cell as
    its literal."""
    return [list(row.values()) for row in table_rows(o)]


def estimates(step):
    tables = objects(step, "ParameterEstimates")
    return {row[0]: row for row in positional(tables[0])} if tables else {}


HEAD = "proc talvorn data=eff{method};\n   strata h; cluster psu; weight w; class A m1 m2 g subj per;\n"

# ---- every constructed effect and option, with every variance method ----------
EFFECTS = [
    ("spline bspline equal", "effect s = spline(x / degree=2 knotmethod=equal(2) details);", "s*A"),
    ("spline tpf noint", "effect s = spline(x / basis=tpf(noint) knotmethod=list(2 5 8) details);", "s"),
    ("spline tpf nopowers", "effect s = spline(x / basis=tpf(nopowers) knotmethod=rangefractions(0.25 0.5 0.75));", "s"),
    ("spline natural", "effect s = spline(x / naturalcubic knotmethod=percentiles(4) details);", "s A"),
    ("spline multiscale", "effect s = spline(x / knotmethod=multiscale(startscale=0 endscale=2) details);", "s"),
    ("spline listwithboundary", "effect s = spline(x / degree=1 knotmethod=listwithboundary(-1 3 6 12));", "s"),
    ("spline knotmin max", "effect s = spline(x z / knotmin=-5 knotmax=20 separate);", "s"),
    ("spline databoundary split", "effect s = spline(x / databoundary split degree=2 details);", "s"),
    ("spline degree 0", "effect s = spline(x / degree=0 knotmethod=equal(4));", "s"),
    ("poly standardize", "effect p = poly(x z / degree=2 standardize(method=moments prefix='c_')=centerscale details);",
     "p"),
    ("poly wmoments center", "effect p = poly(x / degree=3 standardize(method=wmoments)=center details);", "p*A"),
    ("poly range scale noseparate",
     "effect p = poly(x z / degree=2 mdegree=1 noseparate standardize=scale labelstyle=(includename exponent='**'));",
     "p"),
    ("poly expand", "effect p = poly(x z / degree=3 labelstyle=(expand productsymbol=none));", "p"),
    ("multimember", "effect m = mm(m1 m2 / weight=(w1 w2) stdize details(delimiter=','));", "m"),
    ("multimember noeffect", "effect m = mm(m1 m2 / noeffect details);", "m A"),
    ("collection", "effect c = collection(x A / details);", "c"),
    ("lag", "effect l = lag(g / period=per within=subj nlag=1 details);", "l"),
    ("lag levels role", "effect l = lag(g / period=per within=(subj A) designrole=role details(levels));", "l"),
]
METHODS = [("taylor", ""), ("brr", " varmethod=brr"), ("fay", " varmethod=brr(fay=0.4)"),
           ("jackknife", " varmethod=jackknife"), ("repweights", " varmethod=jackknife")]


# Every constructed effect and option enters the fit under every variance method.
@behaviour("every_effect_every_method")
def check_every_effect_every_method():
    with data_folder() as tmp:
        for label, statement, terms in EFFECTS:
            for method, option in METHODS:
                head = HEAD.format(method=option)
                if method == "repweights":
                    head = "proc talvorn data=eff varmethod=jackknife;\n   weight w; repweights rw1-rw4; class A m1 m2 g subj per;\n"
                program = head + f"   {statement}\n   model y = {terms} q / solution;\nrun;\n"
                r, doc = run(tmp, program)
                step = doc["steps"][0] if doc else {"returnCode": -1, "output": []}
                check(f"{label} / {method}: step ends well", step["returnCode"] <= 4, r.stderr[-600:])
                est = estimates(step)
                check(f"{label} / {method}: estimates", "q" in est and isinstance(est["q"][1], float), list(est)[:4])
                if "q" in est:
                    se = est["q"][2]
                    check(f"{label} / {method}: a standard error", isinstance(se, float) and se > 0, est["q"])


BAD = [
    ("effect s = spline(x / degree=99);", "s", 1012, "DEGREE"),
    ("effect s = spline(x / degree=-1);", "DEGREE= of the EFFECT", 2000, "needs a non-negative number"),
    ("effect s = spline(x / knotmethod=equal(100000000));", "s", 1012, "EQUAL"),
    ("effect s = spline(x / knotmethod=multiscale(endscale=40));", "s", 1012, "ENDSCALE"),
    ("effect s = spline(x / knotmethod=multiscale(startscale=3 endscale=1));", "s", 1012, "above the end"),
    ("effect s = spline(x / basis=tpf(nopowers) knotmethod=equal(0));", "s", 1012, "no columns"),
    ("effect s = spline(x / knotmethod=list(2 50));", "x", 3000, "outside"),
    ("effect s = spline(x / knotmethod=listwithboundary(1 2));", "3", 1012, "at least"),
    ("effect s = spline(x / naturalcubic knotmethod=list(2 2 5));", "s", 1012, "repeats"),
    ("effect p = poly(x z / degree=40);", "p", 1012, "DEGREE"),
    ("effect p = poly(x z q w1 w2 rw1 / degree=30);", "p", 1016, "more columns"),
    ("effect p = poly(x A / degree=2);", "p", 1012, "classification"),
    ("effect s = spline(x A);", "A", 1012, "character variable"),
    ("effect m = mm(m1 x);", "x", 1012, "not a classification"),
    ("effect m = mm(m1 m2 / weight=(w1));", "m", 1012, "one weight variable"),
    ("effect l = lag(g / within=subj);", "l", 1012, "PERIOD="),
    ("effect l = lag(g / period=per);", "l", 1012, "WITHIN="),
    ("effect l = lag(x / period=per within=subj);", "x", 1012, "not a classification"),
    ("effect l = lag(g / period=per within=subj nlag=0);", "l", 1012, "NLAG"),
    ("effect c = collection(x / bogus);", "bogus", 2000, "Syntax"),
    # A subject that is A has several observations in a period.
    ("effect l = lag(g / period=per within=A);", "l", 3000, "same subject and period"),
]


# Bad statements end with an ERROR that names the effect, option or variable.
@behaviour("bad_statements")
def check_bad_statements():
    with data_folder() as tmp:
        for statement, named, code, words in BAD:
            program = HEAD.format(method="") + f"   {statement}\n   model y = z / solution;\nrun;\n"
            r, doc = run(tmp, program)
            step = doc["steps"][0] if doc else {"returnCode": -1}
            check(f"bad '{statement}': return code", step["returnCode"] == code, (step["returnCode"], r.stderr[-400:]))
            errors = [line for line in r.stderr.splitlines() if line.startswith("ERROR")]
            check(f"bad '{statement}': an ERROR naming {named}", any(named in e and words in e for e in errors), errors)


def parameter_names(doc):
    return [k for k in estimates(doc["steps"][0]) if k != "Intercept"]


# The names of an effect's parameters and the message its statement logs.
NAMED = [
    # three variables of degree 2: nine monomials in enumeration order
    ("effect p = poly(x z q / degree=2);", "p",
     ["x", "z", "q", "x^2", "x*z", "x*q", "z^2", "z*q", "q^2"], None),
    # MDEGREE=2 drops x^3 and z^3: seven records, no empty ones
    ("effect p = poly(x z / degree=3 mdegree=2);", "p", ["x", "z", "x^2", "x*z", "z^2", "x^2*z", "x*z^2"], None),
    ("effect p = poly(x z / degree=2 noseparate);", "p", ["p x", "p z", "p x^2", "p x*z", "p z^2"], None),
    ("effect spl = spline(x z / separate degree=1 knotmethod=equal(1));", "spl",
     ["spl_x 1", "spl_x 2", "spl_x 3", "spl_z 1", "spl_z 2", "spl_z 3"], None),
    ("effect s = spline(x / knotmethod=equal(3));", "s", ["s %d" % i for i in range(1, 8)], None),
    ("effect s = spline(x / basis=tpf(nopowers) knotmethod=equal(3));", "s", ["s 1", "s 2", "s 3"], None),
    ("effect s = spline(x / naturalcubic knotmethod=equal(2));", "s", ["s 1", "s 2"], "174/86"),
    ("effect s = spline(x / degree=2 knotmethod=list(1 2 2 2 2 5));", "s",
     ["s %d" % i for i in range(1, 9)], "174/62"),
    ("effect m = mm(m1 m2 / details(delimiter='ab'));", "m", ["m p", "m q", "m r", "m s"], "174/64"),
    ("effect c = collection(x A);", "c", ["c x", "c A:a", "c A:b", "c A:c"], None),
    ("effect l = lag(g / period=per within=subj);", "l", ["l u", "l v"], None),
]


# The records, names and notes of the statements.
@behaviour("parameter_names")
def check_parameter_names():
    with data_folder() as tmp:
        for statement, effect, names, message in NAMED:
            r, doc = run(tmp, HEAD.format(method="") + f"   {statement}\n   model y = {effect} / solution;\nrun;\n")
            got = parameter_names(doc) if doc else []
            check(f"names of '{statement}'", got == names, got)
            if message:
                group, number = map(int, message.split("/"))
                logged = [(l["group"], l["number"]) for l in doc["steps"][0]["log"]]
                check(f"'{statement}' gives {message}", (group, number) in logged, logged)

        # The statement that is used only by its name still fails in the model:
        # duplicate-length names are compared in full.
        r, doc = run(tmp, HEAD.format(method="") + "   effect s1 = poly(x);\n   effect s = poly(z);\n"
                     "   model y = s s1 / solution;\nrun;\n")
        est = estimates(doc["steps"][0])
        check("names that share a beginning are two effects", "x" in est and "z" in est, list(est))


# Constant data and a single observation: a clear outcome, no loop without end.
@behaviour("degenerate_data")
def check_degenerate_data():
    with data_folder() as tmp:
        # Missing and constant data: no loop without end, a clear outcome.
        r, doc = run(tmp, HEAD.format(method="") + "   effect s = spline(w2 / knotmethod=percentiles(3));\n"
                     "   model y = s / solution;\nrun;\n")
        check("a constant spline variable ends", doc is not None and doc["steps"][0]["returnCode"] <= 4,
              r.stderr[-300:])

        # One observation cannot give a scale by moments.
        with open(os.path.join(tmp, "one.csv"), "w") as f:
            f.write("y,x\n1,2\n")
        r, doc = run(tmp, "proc talvorn data=one;\n   effect p = poly(x / standardize(method=moments));\n"
                     "   model y = p;\nrun;\n")
        check("moments of one observation", doc["steps"][0]["returnCode"] == 3000 and
              any(l["number"] == 71 and l["group"] == 174 for l in doc["steps"][0]["log"]), r.stderr[-300:])

        # A constant variable standardized by moments: its scale 0 becomes 1, the
        # observations stay and the column is aliased, not missing.
        base = run(tmp, HEAD.format(method="") + "   effect p = poly(q / standardize(method=moments));\n"
                   "   model y = p x / solution;\nrun;\n")[1]
        r, doc = run(tmp, HEAD.format(method="") + "   effect p = poly(w2 / standardize(method=moments));\n"
                     "   model y = p x / solution;\nrun;\n")
        def used(d):
            facts = objects(d["steps"][0], "DataSummary")
            return [row["value"] for row in facts[0]["rows"] if row["labelRef"].endswith("/8100")] if facts else None
        check("a constant standardized variable keeps the observations", used(doc) == used(base), (used(doc), used(base)))
        check("a constant standardized variable: estimate 0", estimates(doc["steps"][0]).get("s_w2", [None, None])[1] == 0,
              estimates(doc["steps"][0]).get("s_w2"))


# The sorted distinct member levels of m1 and m2.
MEMBER_LEVELS = ["p", "q", "r", "s"]


def xpx_of(doc):
    m = [o for o in doc["steps"][0]["output"] if o.get("kind") == "matrix" and o.get("name") == "XPX"]
    return m[0] if m else None


def hand_xpx(rows, make_row):
    usable = [(make_row(r), r) for r in rows]
    usable = [(x, r) for x, r in usable if x is not None and r["y"] is not None]
    k = len(usable[0][0])
    s = [[0.0] * k for _ in range(k)]
    for x, r in usable:
        for i in range(k):
            for j in range(k):
                s[i][j] += r["w"] * x[i] * x[j]
    return s


def compare(name, got, expected):
    if got is None:
        check(name, False, "no XPX matrix")
        return
    values = got["values"]
    k = len(expected)
    worst = max(abs(values[i][j] - expected[i][j]) / (1 + abs(expected[i][j])) for i in range(k) for j in range(k))
    check(name, worst < 1e-9, f"relative difference {worst}; {got['rowLabels']}")


# Cross-products against columns built here by hand.
@behaviour("cross_products")
def check_cross_products():
    with data_folder() as tmp:
        # Multimember with weights: the columns are the sorted distinct member
        # levels p, q, r, s; a blank m2 adds nothing.
        r, doc = run(tmp, HEAD.format(method="") + "   effect m = mm(m1 m2 / weight=(w1 w2));\n"
                     "   model y = m / xpx;\nrun;\n")
        levels = MEMBER_LEVELS

        def mm_row(row):
            x = [1.0] + [0.0] * 4
            x[1 + levels.index(row["m1"])] += row["w1"]
            if row["m2"]:
                x[1 + levels.index(row["m2"])] += row["w2"]
            return x

        compare("multimember cross-products", xpx_of(doc), hand_xpx(ROWS, mm_row))

        # Lag of g by one period within subject: zeros in period 1, missing (the
        # observation drops) when the subject has no observation the period
        # before, else an indicator of the earlier level (u, v).
        r, doc = run(tmp, HEAD.format(method="") + "   effect l = lag(g / period=per within=subj);\n"
                     "   model y = l / xpx;\nrun;\n")
        panel = {(row["subj"], row["per"]): row["g"] for row in ROWS}

        def lag_row(row):
            if row["per"] == 1:
                return [1.0, 0.0, 0.0]
            before = panel.get((row["subj"], row["per"] - 1))
            if before is None:
                return None
            return [1.0, 1.0 if before == "u" else 0.0, 1.0 if before == "v" else 0.0]

        compare("lag cross-products", xpx_of(doc), hand_xpx(ROWS, lag_row))


# The detail tables in the listing, the HTML page and the JSON.
@behaviour("detail_tables")
def check_detail_tables():
    with data_folder() as tmp:
        program = (HEAD.format(method="") +
                   "   effect s = spline(x / degree=2 knotmethod=equal(2) details);\n"
                   "   effect t = spline(z / basis=tpf knotmethod=list(2 4) details);\n"
                   "   effect p = poly(x / degree=2 standardize(method=moments) details);\n"
                   "   effect m = mm(m1 m2 / details(delimiter='/'));\n"
                   "   effect c = collection(x A / details);\n"
                   "   effect l = lag(g / period=per within=subj details);\n"
                   "   model y = s t p m c l / solution;\nrun;\n")
        r, doc = run(tmp, program, "--html", "out.html")
        step = doc["steps"][0]
        paths = [o.get("path", "") for o in step["output"]]
        for name in ["SplineKnots", "BSplineDetails", "TPFSplineDetails", "PolynomialDetails", "PolynomialScaling",
                     "LevelInfo", "LagInfo", "LagDesign"]:
            check(f"detail table {name} in the JSON", any(p == "Quor.ZENTRIVE." + name for p in paths), paths)
        html = open(os.path.join(tmp, "out.html")).read()
        check("detail tables in the HTML", "Knots for Spline Effect s" in html and "Details for Lag Effect l" in html, "")
        check("detail tables in the listing", "Knots for Spline Effect s" in r.stdout and "Levels of Multimember" in r.stdout,
              r.stdout[:2000])
        knots = [o for o in step["output"] if o.get("name") == "SplineKnots"]
        if knots:
            cols = [c["label"] for c in knots[0]["columns"]]
            rows = positional(knots[0])
            xs = [row["x"] for row in ROWS]
            lo, hi = min(xs), max(xs)
            step_ = (hi - lo) / 3
            interior = [row[cols.index("x")] for row in rows if row[cols.index("Boundary")] == 0]
            check("EQUAL(2) interior knots", len(interior) == 2 and all(abs(a - b) < 1e-9 for a, b in
                                                                          zip(interior, [lo + step_, lo + 2 * step_])),
                  rows)
            check("degree 2: 2 + 2 boundary knots", sum(row[cols.index("Boundary")] for row in rows) == 4, rows)
        levels_table = [o for o in step["output"] if o.get("name") == "MMLevelInfo"]
        check("multimember level text", bool(levels_table) and positional(levels_table[0])[0][-1] == "p/q/r/s",
              levels_table[0]["rows"] if levels_table else None)

        # MULTISCALE: the scale columns, and '-' opening every later scale.
        r, doc = run(tmp, HEAD.format(method="") + "   effect s = spline(x / knotmethod=multiscale(endscale=1) details);\n"
                     "   effect n = spline(z / naturalcubic knotmethod=list(1 3 5 6) details);\n"
                     "   effect p = poly(q / degree=2 standardize(method=range) details);\n"
                     "   effect l = lag(g / period=per within=(subj A) designrole=role details(levels));\n"
                     "   model y = s n p l;\nrun;\n")
        step = doc["steps"][0]
        def table(name, label=None):
            for o in step["output"]:
                if o.get("name") == name and (label is None or label in o.get("label", "")):
                    return [c["name"] for c in o["columns"]], positional(o)
            return [], []
        cols, rows = table("SplineKnots", " s")
        check("multiscale knot columns", cols[:3] == ["KnotNumber", "Scale", "ScaleKnotNumber"], cols)
        control = [row[-1] for row in rows]
        scales = [row[1] for row in rows]
        check("multiscale scales 0 and 1", sorted(set(scales)) == [0, 1], scales)
        check("'-' opens the second scale", control.count("-") == 1 and control[scales.index(1)] == "-", control)
        cols, rows = table("TPFSplineDetails", " n")
        powers = [row[cols.index("Power")] for row in rows]
        check("natural cubic: powers 0, 1, then two knot rows of power 3", powers == [0, 1, 3, 3], rows)
        cols, rows = table("PolynomialScaling")
        check("RANGE scaling: no sums", cols == ["Variable", "Minimum", "Maximum", "Center", "Scale"], cols)
        cols, rows = table("LagDesignLevels")
        check("lag levels with a role", cols[:2] == ["Control", "Role"] and {row[1] for row in rows} == {0, 1}, cols)
        check("role subjects open with '-'", [row[0] for row in rows if row[1] == 0][:1] == ["-"], rows[-3:])

        # No DETAILS: no detail group.
        r, doc = run(tmp, HEAD.format(method="") + "   effect s = spline(x);\n   model y = s;\nrun;\n")
        check("no details, no tables", not any("ZENTRIVE" in o.get("path", "") for o in doc["steps"][0]["output"]), "")


# The level text of a multimember effect cut to 253 characters.
@behaviour("member_text")
def check_member_text():
    with data_folder() as tmp:
        # A long member list: the level text ends with "..." within 253 characters.
        rows_long = []
        long_rows = [dict(y=float(i), a=("L%03d" % i) + "x" * 60, b=("M%03d" % (i + 1)) + "y" * 60) for i in range(12)]
        with open(os.path.join(tmp, "long.csv"), "w") as f:
            f.write("y,a,b\n")
            for row in long_rows:
                f.write(f"{row['y']},\"{row['a']}\",\"{row['b']}\"\n")
        r, doc = run(tmp, "proc talvorn data=long;\n   class a b;\n   effect m = mm(a b / details);\n"
                     "   model y = m;\nrun;\n")
        table = [o for o in doc["steps"][0]["output"] if o.get("name") == "MMLevelInfo"] if doc else []
        text = positional(table[0])[0][-1] if table and len(table[0]["rows"][0]) > 1 else ""
        check("long member text ends with ...", text.endswith("...") and len(text) <= 253, (len(text), text[-20:]))

        # A first member label of 252 characters: the text stays within 253
        # characters with "..." when more labels follow.
        with open(os.path.join(tmp, "wide.csv"), "w") as f:
            f.write("y,a,b\n")
            for i in range(6):
                f.write(f"{i},\"{'A' * 252}\",\"B{i}\"\n")
        r, doc = run(tmp, "proc talvorn data=wide;\n   class a b;\n   effect m = mm(a b / details);\n"
                     "   model y = m;\nrun;\n")
        table = [o for o in doc["steps"][0]["output"] if o.get("name") == "MMLevelInfo"] if doc else []
        text = positional(table[0])[0][-1] if table and len(table[0]["rows"][0]) > 1 else ""
        check("a 252-character first label", text.endswith("...") and len(text) <= 253, (len(text), text[-10:]))


# The same fit from hand-built columns, under every variance method.
@behaviour("hand_built_columns")
def check_hand_built_columns():
    with data_folder() as tmp:
        # The multimember and lag columns written into the data as plain
        # covariates must give the estimates and standard errors of the
        # constructed effects, replicate variances included.
        levels = MEMBER_LEVELS
        panel_rows = {(row["subj"], row["per"]): row for row in ROWS}
        hand = []
        for row in ROWS:
            extra = dict(row)
            for l in levels:
                extra["mm_" + l] = (row["w1"] if row["m1"] == l else 0) + (row["w2"] if row["m2"] == l else 0)
            before = panel_rows.get((row["subj"], row["per"] - 1))
            for l in "uv":
                extra["lag_" + l] = 0.0 if row["per"] == 1 else (None if before is None else float(before["g"] == l))
            hand.append(extra)
        hand_columns = list(hand[0].keys())
        with open(os.path.join(tmp, "hand.csv"), "w") as f:
            f.write(",".join(hand_columns) + "\n")
            for row in hand:
                f.write(",".join("" if row[c] is None else ('"%s"' % row[c] if isinstance(row[c], str) else repr(row[c]))
                                 for c in hand_columns) + "\n")
        for method, option in METHODS:
            if method == "repweights":
                head = "proc talvorn data={data} varmethod=jackknife;\n   weight w; repweights rw1-rw4; class g m1 m2 subj per;\n"
            else:
                head = "proc talvorn data={data}" + option + ";\n   strata h; cluster psu; weight w; class g m1 m2 subj per;\n"
            pairs = [
                ("multimember", "   effect m = mm(m1 m2 / weight=(w1 w2));\n   model y = m q / solution noint;\n",
                 "   model y = mm_p mm_q mm_r mm_s q / solution noint;\n", ["m p", "m q", "m r", "m s", "q"],
                 ["mm_p", "mm_q", "mm_r", "mm_s", "q"]),
                ("lag", "   effect l = lag(g / period=per within=subj);\n   model y = l q / solution;\n",
                 "   model y = lag_u lag_v q / solution;\n", ["Intercept", "l u", "l v", "q"],
                 ["Intercept", "lag_u", "lag_v", "q"]),
            ]
            # Two constructed effects crossed: the lag varies slowest.
            crossed_keys = ["l*m %s %s" % (a, b) for a in "uv" for b in levels]
            crossed_plain = ["lag_%s*mm_%s" % (a, b) for a in "uv" for b in levels]
            pairs.append(("lag crossed with multimember",
                          "   effect l = lag(g / period=per within=subj);\n   effect m = mm(m1 m2 / weight=(w1 w2));\n"
                          "   model y = l*m q / solution;\n",
                          "   model y = " + " ".join(crossed_plain) + " q / solution;\n",
                          ["Intercept"] + crossed_keys + ["q"], ["Intercept"] + crossed_plain + ["q"]))
            for name, constructed, plain, keys, plain_keys in pairs:
                # The plain model lists no classification variables: a blank one
                # would drop its observation there.
                plain_head = head.replace(" class g m1 m2 subj per;", "")
                a = estimates(run(tmp, head.format(data="eff") + constructed + "run;\n")[1]["steps"][0])
                b = estimates(run(tmp, plain_head.format(data="hand") + plain + "run;\n")[1]["steps"][0])
                # A product of covariates is named in the order of the covariates.
                b.update({"*".join(reversed(key.split("*"))): row for key, row in list(b.items()) if "*" in key})
                for k, pk in zip(keys, plain_keys):
                    ok = k in a and pk in b and all(
                        isinstance(x, float) and isinstance(y, float) and abs(x - y) <= 1e-8 * (1 + abs(y))
                        for x, y in zip(a[k][1:3], b[pk][1:3]))
                    check(f"{name} / {method}: {k} as the hand-built column", ok, (a.get(k), b.get(pk)))


@behaviour("nomcar_lag")
def check_nomcar_lag():
    with data_folder() as tmp:
        # NOMCAR keeps observations without a lagged row in the passes with a
        # zero score: every result stays finite.
        r, doc = run(tmp, "proc talvorn data=eff nomcar;\n   strata h; cluster psu; weight w; class g subj per;\n"
                     "   effect l = lag(g / period=per within=subj);\n   model y = l q / solution;\nrun;\n")
        est = estimates(doc["steps"][0])
        check("NOMCAR with a lag effect: finite standard errors",
              all(isinstance(row[2], float) and math.isfinite(row[2]) for k, row in est.items() if row[1] != 0), est)


run_behaviours()
