"""Tail probabilities of the t and F distributions in plain Python, for the
tests that check the procedure's p-values and confidence limits against
values of their own: the power series of the incomplete beta function (not
the procedure's continued fraction), whose terms are all positive, so that
a tiny tail keeps its relative precision."""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from result_cells import table_rows  # noqa: E402


def stirling_rest(x):
    """log Gamma(x) - ((x - 1/2) log x - x + log(2 pi) / 2) for x >= 10, to
    about 1e-16 (the terms of the asymptotic series up to x^-11)."""
    z = 1 / (x * x)
    return (1 / 12 + z * (-1 / 360 + z * (1 / 1260 + z * (-1 / 1680 + z * (1 / 1188 + z * -691 / 360360))))) / x


def log_beta(a, b):
    """log B(a, b), without the cancellation of log-gamma values of large
    arguments: log Gamma(a) - log Gamma(a + b) is formed from Stirling's series
    when the larger argument is 10 or more."""
    a, b = max(a, b), min(a, b)
    if a < 10:
        return math.lgamma(a) + math.lgamma(b) - math.lgamma(a + b)
    # log Gamma(a) - log Gamma(a + b), its large terms gathered.
    ratio = -(a - 0.5) * math.log1p(b / a) - b * math.log(a + b) + b + stirling_rest(a) - stirling_rest(a + b)
    if b < 10:
        return math.lgamma(b) + ratio
    return ratio + (b - 0.5) * math.log(b) - b + 0.5 * math.log(2 * math.pi) + stirling_rest(b)


def beta_series(y, log_y, log_rest, a, b):
    """I_y(a, b) = y^a (1-y)^b / (a B(a, b)) sum_n (a+b)_n / (a+1)_n y^n, with
    log y and log (1 - y) given: terms all positive, so a tiny value keeps its
    relative precision."""
    total, term, n = 0.0, 1.0, 0
    while True:
        total += term
        ratio = (a + b + n) / (a + 1 + n) * y
        term *= ratio
        n += 1
        if ratio < 1 and term < 1e-18 * total:
            break
    return math.exp(a * log_y + b * log_rest - math.log(a) - log_beta(a, b)) * total


def upper_beta(y, a, b):
    """I_y(a, b) by its power series in y."""
    return beta_series(y, math.log(y), math.log1p(-y), a, b)


def beta_tail(u, a, b):
    """I_y(a, b) at y = 1 / (1 + u), that is 1 - y = u / (1 + u), both logs
    formed from u: the series in y where it converges fast, else
    1 - I_{1-y}(b, a) (the value is then above 1/2 or so, and its absolute
    precision is its relative one)."""
    if u <= 0:
        return 1.0
    y, rest = 1 / (1 + u), u / (1 + u)
    log_y = -math.log1p(u)
    log_rest = math.log(u) + log_y
    if y <= (a + 1) / (a + b + 2):
        return beta_series(y, log_y, log_rest, a, b)
    return 1.0 - beta_series(rest, log_rest, log_y, b, a)


def two_sided_t(t, df):
    """P(|T| > |t|) = I_y(df/2, 1/2), y = df / (df + t^2)."""
    return beta_tail(t * t / df, df / 2, 0.5)


def upper_f(f, df1, df2):
    """P(F > f) = I_y(df2/2, df1/2), y = df2 / (df2 + df1 f)."""
    return beta_tail(df1 * f / df2, df2 / 2, df1 / 2)


def t_quantile(p, df):
    """The p quantile of Student's t with df degrees of freedom, by bisection
    on the two-sided tail (to the last bit that bisection can tell)."""
    if p == 0.5:
        return 0.0
    tail = 2 * min(p, 1 - p)
    low, high = 0.0, 1.0
    while two_sided_t(high, df) > tail:
        high *= 2
    while True:
        middle = (low + high) / 2
        if middle in (low, high):
            break
        if two_sided_t(middle, df) > tail:
            low = middle
        else:
            high = middle
    return high if p > 0.5 else -high


# Missing values of a results row, as result_cells.py gives them: "." and
# the special missing values are strings; ".I" and ".M" are plus and minus
# infinity.
INFINITE = (".I", ".M")


def p_value_of(statistic, kind, df1, df2):
    """The p-value that a t ("t": df2 the denominator df) or F ("F": df1 and
    df2) statistic of a results row gives: a number, 0.0 for an infinite
    statistic, or None where it is not defined (a missing statistic or no
    positive df)."""
    if statistic in INFINITE:
        return 0.0
    if not isinstance(df2, (int, float)) or isinstance(df2, bool) or not df2 > 0:
        return None
    if not isinstance(statistic, (int, float)) or isinstance(statistic, bool):
        return None
    if kind == "t":
        return two_sided_t(statistic, df2)
    if not isinstance(df1, (int, float)) or isinstance(df1, bool) or not df1 > 0:
        return None
    return upper_f(statistic, df1, df2)


# The smallest tail the check tells apart from 0: below it both the
# procedure's value and the series may underflow.
TINY_TAIL = 1e-300


def p_values_in(obj):
    """(row key, column, p-value as recorded, p-value from the row's own
    statistic and df) for every row of a results table that has a t test
    (tValue, DenDF, Probt) or an F test (FValue, NumDF, DenDF, ProbF); a
    missing cell as its literal (result_cells.py)."""
    names = [c.get("name") for c in obj.get("columns") or []]
    rows = table_rows(obj)
    found = []
    for kind, statistic, df1, column in (("t", "tValue", None, "Probt"), ("F", "FValue", "NumDF", "ProbF")):
        needed = [statistic, "DenDF", column] + ([df1] if df1 else [])
        if any(n not in names for n in needed):
            continue
        for row in rows:
            if any(n not in row for n in needed):
                continue
            computed = p_value_of(row[statistic], kind, row.get(df1), row["DenDF"])
            found.append((str(next(iter(row.values()))).strip(), column, row[column], computed))
    return found


def p_value_agrees(recorded, computed, relative):
    """The recorded p-value against the computed one: relatively (to
    `relative` of the larger), a missing one only where none is defined."""
    if computed is None:
        return isinstance(recorded, str)
    if isinstance(recorded, bool) or not isinstance(recorded, (int, float)):
        return False
    if max(abs(recorded), computed) < TINY_TAIL:
        return True
    return abs(recorded - computed) <= relative * max(abs(recorded), computed)
