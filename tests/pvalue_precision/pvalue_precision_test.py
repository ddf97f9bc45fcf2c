#!/usr/bin/env python3
"""The p-values of the example (examples/apistrat_total) against values computed
here from the t and F values and degrees of freedom of the same results, by
the power series of the incomplete beta function (not the procedure's
continued fraction); the same fit with MODEL DF=1e12 and DF=1e300 against
the normal and chi-square limits; what the listing and the HTML page show.
Each is a behaviour of its own (step_results.behaviour).

  pvalue_precision_test.py TALVORN EXAMPLES [BEHAVIOUR...]"""
import contextlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import behaviour, cell, check, run_behaviours, table  # noqa: E402
from tail_probabilities import two_sided_t, upper_f  # noqa: E402

talvorn, examples = sys.argv[1], sys.argv[2]

# The 0.975 quantile of the standard normal distribution.
Z975 = 1.959963984540054


def normal_two_sided(t):
    return math.erfc(abs(t) / math.sqrt(2))


def chi_square_upper(w, df):
    """P(chi-square with df > w) for df 1 and 3, the limits of F(df, inf)."""
    odd = math.erfc(math.sqrt(w / 2))
    return odd if df == 1 else odd + math.sqrt(2 * w / math.pi) * math.exp(-w / 2)


def relative(a, b):
    return abs(a - b) / abs(b) if b != 0 else abs(a)


def run(folder, program_text):
    with open(os.path.join(folder, "program.qax"), "w") as f:
        f.write(program_text)
    r = subprocess.run([talvorn, "--json", "out.json", "--html", "out.html", "program.qax"], cwd=folder,
                       capture_output=True, text=True, timeout=120)
    text = open(os.path.join(folder, "out.json")).read()
    return r, text, json.loads(text)["steps"][0], open(os.path.join(folder, "out.html")).read()


def listing_row(listing, heading, key):
    """The words of the row `key` of the listing's table under `heading`."""
    lines = listing.splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip() == heading)
    for line in lines[start:]:
        words = line.split()
        if words and words[0] == key:
            return words
    return None


@contextlib.contextmanager
def example_case():
    """A copy of the example's folder, and its program."""
    with tempfile.TemporaryDirectory() as tmp:
        case = os.path.join(tmp, "case")
        shutil.copytree(os.path.join(examples, "apistrat_total"), case)
        yield case, open(os.path.join(case, "program.qax")).read()


@behaviour("example_p_values")
def check_example_p_values():
    with example_case() as (case, original):
        r, text, step, html = run(case, original)
        check("example", "return code", step["returnCode"] == 0, r.stderr)
        est, eff = table(step, "ParameterEstimates"), table(step, "Effects")
        for row in est["rows"]:
            name = row["Parameter"]
            t, df, p = cell(est, name, "tValue"), cell(est, name, "DenDF"), cell(est, name, "Probt")
            expected = two_sided_t(t, df)
            check("example", f"Pr > |t| of {name}", isinstance(p, float) and relative(p, expected) < 1e-12,
                  (p, expected))
        for row in eff["rows"]:
            name = row["Effect"]
            f, df1, df2, p = (cell(eff, name, c) for c in ("FValue", "NumDF", "DenDF", "ProbF"))
            expected = upper_f(f, df1, df2)
            check("example", f"Pr > F of {name}", isinstance(p, float) and relative(p, expected) < 1e-12,
                  (p, expected))
        meals = cell(est, "meals", "Probt")
        check("example", "the meals p-value is positive and tiny", isinstance(meals, float) and 0 < meals < 1e-20,
              meals)
        check("example", "meals: F test and t test agree", relative(cell(eff, "meals", "ProbF"), meals) < 1e-12,
              (cell(eff, "meals", "ProbF"), meals))
        # The results JSON writes it with 17 significant digits.
        line = next(line for line in text.splitlines() if '"name": "ParameterEstimates"' in line)
        meals_row = re.search(r'\{"Parameter": "meals", [^}]*\}', line).group(0)
        token = re.search(r'"Probt": ([^,}]+)', meals_row).group(1)
        digits = re.sub(r"[eE].*", "", token).replace(".", "").replace("-", "").lstrip("0")
        check("example", "17 significant digits", len(digits) == 17, token)


# The listing and the HTML page show the tiny p-value as before.
@behaviour("example_listing_and_page")
def check_example_listing_and_page():
    with example_case() as (case, original):
        r, text, step, html = run(case, original)
        for heading in ("Tests of Model Effects", "Estimated Regression Coefficients"):
            words = listing_row(r.stdout, heading, "meals")
            check("listing", f"<.0001 for meals under {heading}", words is not None and "<.0001" in words, words)
        rows = re.findall(r"<tr><td>meals</td>(.*?)</tr>", html)
        check("html", "two meals rows", len(rows) == 2, rows)
        for columns, found in zip((5, 9), rows):
            cells = re.findall(r'<td class="n">([^<]*)</td>', found)
            check("html", "the meals row's cells", len(cells) == columns - 1 and cells.count("&lt;.0001") == 1, found)


# A huge denominator df: the t and F tails are their normal and
# chi-square limits (to within x^4 / (4 df) relative: 5e-7 at DF=1e12 for
# any tail above the smallest normal double), and the limits use the
# normal quantile.
@behaviour("huge_denominator_df")
def check_huge_denominator_df():
    with example_case() as (case, original):
        for given, tolerance in (("1e12", 1e-6), ("1e300", 1e-13)):
            c = f"DF={given}"
            r, text, step, html = run(case, original.replace("adjrsq;", f"adjrsq df={given};"))
            check(c, "return code", step["returnCode"] == 0 and not any(m["level"] for m in step["log"][5:-1]),
                  r.stderr)
            est, eff = table(step, "ParameterEstimates"), table(step, "Effects")
            for row in est["rows"]:
                name = row["Parameter"]
                b, se, t, p = (cell(est, name, col) for col in ("Estimate", "StdErr", "tValue", "Probt"))
                expected = normal_two_sided(t)
                check(c, f"Pr > |t| of {name}", isinstance(p, float) and relative(p, expected) <= tolerance,
                      (p, expected))
                lower, upper = cell(est, name, "LowerCL"), cell(est, name, "UpperCL")
                check(c, f"limits of {name}", isinstance(lower, float) and isinstance(upper, float) and
                      abs(lower - (b - Z975 * se)) < 1e-13 * abs(b) + 1e-12 * se and
                      abs(upper - (b + Z975 * se)) < 1e-13 * abs(b) + 1e-12 * se, (lower, upper, b, se))
            for row in eff["rows"]:
                name = row["Effect"]
                f, df1, p = (cell(eff, name, col) for col in ("FValue", "NumDF", "ProbF"))
                expected = chi_square_upper(df1 * f, df1)
                check(c, f"Pr > F of {name}", isinstance(p, float) and relative(p, expected) <= tolerance,
                      (p, expected))
            check(c, "the meals p-value is positive", cell(est, "meals", "Probt") > 0, cell(est, "meals", "Probt"))
            for heading in ("Tests of Model Effects", "Estimated Regression Coefficients"):
                words = listing_row(r.stdout, heading, "meals")
                check(c, f"<.0001 for meals under {heading}", words is not None and "<.0001" in words, words)


run_behaviours(2)
