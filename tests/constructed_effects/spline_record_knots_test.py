#!/usr/bin/env python3
"""The knots every spline record holds, read back through the DETAILS knot
table: an EFFECT statement that makes one record per variable (SEPARATE,
SPLIT) or per variable and scale (MULTISCALE) places each record's knots on
its own variable and scale.

The two variables have very different ranges (u from 0 to 1, v from 500 to
121500, unevenly spread), so knots placed on the wrong variable are far
from the ones expected. The expected knots are worked out by hand from the
knot rules: EQUAL and MULTISCALE with K knots step by (max - min)/(K + 1);
a B-spline of degree d has d knots on the left (equally spaced ones beyond
the data, the last just below the minimum), the K interior ones and
max(d, 1) on the right (the first just above the maximum); PERCENTILES(3)
of 36 values are the means of the 9th and 10th, 18th and 19th, 27th and
28th sorted values."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import NO_STEP, behaviour, check, run_behaviours, run_step, table_rows  # noqa: E402

talvorn = sys.argv[1]


# 36 observations: u takes the 12 values k/11 and v the 12 values
# 500 + 1000 k^2, each three times, in orders that keep them apart.
def data():
    lines = ["y,u,v"]
    for i in range(36):
        u = (i % 12) / 11
        k = (5 * i + i // 12) % 12
        v = 500 + 1000 * k * k
        lines.append(f"{1 + 2 * u + v / 1e5 + (i * 7 % 5) / 10!r},{u!r},{v}")
    return "\n".join(lines) + "\n"


U = (0.0, 1.0)
V = (500.0, 121500.0)


# A boundary knot just below the minimum or just above the maximum: the
# table shows it within a rounding of the data's end, on its far side.
class Below:
    def __init__(self, value):
        self.value = value


class Above:
    def __init__(self, value):
        self.value = value


def equal_bspline(rng, knots, degree):
    lo, hi = rng
    s = (hi - lo) / (knots + 1)
    left = [lo - (degree - 1 - i) * s for i in range(degree - 1)] + [Below(lo)]
    right = [Above(hi)] + [hi + i * s for i in range(1, max(degree, 1))]
    return left + [lo + i * s for i in range(1, knots + 1)] + right


EFFECTS = {
    "s": "effect s = spline(u v / separate degree=2 knotmethod=equal(2) details);",
    "t": "effect t = spline(u v / separate basis=tpf knotmethod=percentiles(3) details);",
    "p": "effect p = spline(u v / split degree=1 knotmethod=equal(1) details);",
    "m": "effect m = spline(u v / knotmethod=multiscale(startscale=1 endscale=2) degree=2 details);",
}

# (record, effect, variable, scale or None, knots expected)
ROWS = [
    # B-spline, one record per variable.
    ("s_u", "s", "u", None, [-1 / 3, Below(0), 1 / 3, 2 / 3, Above(1), 4 / 3]),
    ("s_v", "s", "v", None, [500 - 121000 / 3, Below(500), 500 + 121000 / 3, 500 + 242000 / 3, Above(121500),
                             121500 + 121000 / 3]),
    # Truncated powers at each variable's own quartiles: u's sorted values
    # are k/11 and v's 500 + 1000 k^2, each three times.
    ("t_u", "t", "u", None, [2.5 / 11, 5.5 / 11, 8.5 / 11]),
    ("t_v", "t", "v", None, [500 + 1000 * (4 + 9) / 2, 500 + 1000 * (25 + 36) / 2, 500 + 1000 * (64 + 81) / 2]),
    # One record per column: the first column of each variable holds its knots.
    ("p_u:1", "p", "u", None, [Below(0), 0.5, Above(1)]),
    ("p_v:1", "p", "v", None, [Below(500), 61000, Above(121500)]),
    # Two scales of two variables: 2 and 4 interior knots.
    ("m_u_S1", "m", "u", 1, equal_bspline(U, 2, 2)),
    ("m_u_S2", "m", "u", 2, equal_bspline(U, 4, 2)),
    ("m_v_S1", "m", "v", 1, equal_bspline(V, 2, 2)),
    ("m_v_S2", "m", "v", 2, equal_bspline(V, 4, 2)),
]


def run_effect(effect):
    program = f"proc talvorn data=d;\n   {EFFECTS[effect]}\n   model y = {effect};\nrun;\n"
    r, doc, _ = run_step(talvorn, program, {"d.csv": data()})
    step = doc["steps"][0] if doc["steps"] else NO_STEP
    check(effect, "step ends well", step["returnCode"] == 0, (step["returnCode"], r.stderr[-500:]))
    return step


def knot_table(step, effect):
    for o in step["output"]:
        if o["name"] == "SplineKnots" and o.get("groups") and o["groups"][-1] == effect:
            return o
    return None


# The knots of one variable at one scale, in knot order.
def knots_of(table, variable, scale):
    labels = [c["label"] for c in table["columns"]]
    names = [c["name"] for c in table["columns"]]
    if variable not in labels:
        return None
    at = names[labels.index(variable)]
    rows = table_rows(table)
    if scale is not None:
        rows = [row for row in rows if row["Scale"] == scale]
    return [row[at] for row in rows]


def matches(got, want, width):
    tol = 1e-9 * width
    if isinstance(want, Below):
        return isinstance(got, float) and want.value - tol < got < want.value
    if isinstance(want, Above):
        return isinstance(got, float) and want.value < got < want.value + tol
    return isinstance(got, (int, float)) and abs(got - want) <= tol


def shown(knots):
    return [("below %g" % k.value if isinstance(k, Below) else "above %g" % k.value if isinstance(k, Above) else k)
            for k in knots]


@behaviour("own_variable_and_scale")
def check_own_variable_and_scale():
    steps = {effect: run_effect(effect) for effect in EFFECTS}
    for record, effect, variable, scale, want in ROWS:
        step = steps[effect]
        # The record is a model effect of its own.
        tests = [o for o in step["output"] if o["name"] == "Effects"]
        names = [str(row["Effect"]).strip() for row in tests[0]["rows"]] if tests else []
        check(record, "is a model effect", record in names, names)
        table = knot_table(step, effect)
        if table is None:
            check(record, "knot table", False, [o["name"] for o in step["output"]])
            continue
        got = knots_of(table, variable, scale)
        width = (U if variable == "u" else V)[1] - (U if variable == "u" else V)[0]
        check(record, "knots", got is not None and len(got) == len(want) and all(
            matches(g, w, width) for g, w in zip(got, want)), (got, shown(want)))


run_behaviours()
