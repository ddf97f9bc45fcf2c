#!/usr/bin/env python3
"""The differential and thread tests of the replicate variances.

Usage:
  compare_replicates.py record  TALVORN EXPECTED_DIR
  compare_replicates.py compare TALVORN EXPECTED_DIR [EARLIER_DIR]
  compare_replicates.py threads TALVORN

The cases are the replication cases of tests/reference_cases/cases (each
named own.FOLDER), and the designs written by
generate_designs.py (the domain_* designs put DOMAIN levels and CONTRAST
statements under every method). `record` runs every case and keeps its
results JSON and the data sets the step wrote (OUTWEIGHTS=, OUTJKCOEFS=)
in EXPECTED_DIR. The committed expectations were first recorded with the
build that still wrote a utility file per replicate and refitted every
domain level on each of them; they were recorded again with the build
whose fits take their columns about shifts, which moved no
number of these cases by more than 1e-10 relative from the first
recording, and whose p-values are upper tails rather than 1 minus a
distribution function (each checked against high-precision arithmetic). `compare` runs every case and compares with
EXPECTED_DIR: numbers to 1e-12 relative (a table cell also passes within
1e-12 of its column's largest magnitude, a matrix cell within 1e-12 of
the matrix's, and a probability within 1e-11 plus 2e-12 |ln p| relative: see close()), everything else exactly, numbers printed inside
log texts to their printed digits.
With EARLIER_DIR, `compare` also compares every case with the first
recording kept there (expected_unshifted/: the build whose fits took their
columns as they are, before they were taken about shifts):
numbers to 2e-10 relative (standard errors of their own magnitude) and F
values to 8e-9 relative, a probability to its statistic's tolerance times
1 + 2 |ln p| (see EARLIER), the domain member
the objects gained since passed over; a case recorded since has no earlier
recording. Both recordings must also hold in every t and F test row a
p-value that is, to 1e-9 relative, the one its own row's statistic and df
give (tests/support/tail_probabilities.py).
A case that holds expected_output.csv keeps no recording of its OUT= data
set: the reference test compares that with independent values.
`threads` runs every case (and every other reference case) with THREADS
off and with THREADS on and CPUCOUNT 8, 3, 2, 1 and the default, and requires
the same bytes of the listing, the JSON and the data sets.

Exit codes: 0 when every case matched, 1 otherwise (also when the case
folder is not there, or `compare` finds expectations of a case that is
gone).
"""
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OWN = os.path.join(HERE, "..", "reference_cases", "cases")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "reference_cases"))
from run_case import EXPECTED_OUTPUT, output_data_set  # noqa: E402
from tail_probabilities import p_value_agrees, p_values_in  # noqa: E402

RELATIVE = 1e-12
PROBABILITY_RELATIVE = 1e-11
TIME_LIMIT = 300
# A recorded p-value against the one its own row's statistic and df give.
CONSISTENT_RELATIVE = 1e-9


class Rules:
    """How two results are compared: `relative` for numbers, `probability`
    the base of a probability's relative tolerance (which grows by
    2 relative |ln p|, see close()), `f_relative` and `f_probability` the
    same for the columns of F tests (FValue, ProbF), `own_scale` the table
    columns whose cells are held to their own magnitude rather than also to
    the column's largest, and `domain_member` False for expectations
    recorded before the output objects carried their domain level (the
    member is then passed over)."""

    def __init__(self, relative, probability, f_relative=None, f_probability=None, own_scale=(),
                 domain_member=True):
        self.relative = relative
        self.probability = probability
        self.f_relative = relative if f_relative is None else f_relative
        self.f_probability = probability if f_probability is None else f_probability
        self.own_scale = own_scale
        self.domain_member = domain_member


# The recording of the current build.
CURRENT = Rules(RELATIVE, PROBABILITY_RELATIVE)
# The first recording: when the columns were taken about shifts its
# numbers moved by 9.7e-11 relative at most (a design effect of
# domain_jk_strata_units_two_responses), or by 2.5e-10 of their column's
# largest magnitude (an estimate near 0 of blocks_clean_data); its standard
# errors by 1.5e-12 of their own magnitude, which they are held to; the F
# values of the nearly collinear B-spline fit by 7.5e-9 (toward their
# independent values). So numbers to 2e-10 (cells formed by cancellation
# to 2e-10 of their column's largest), standard errors to 2e-10 of
# themselves, F values to 8e-9: a fault that moves a standard error by
# 1e-8, or an F value by more than the B-spline's, fails; a change of the
# fit's rounding of 1e-12 passes. A p-value moves with its statistic, by up
# to about 1 + 2 |ln p| times as much, and is held so.
EARLIER = Rules(2e-10, 2e-10, 8e-9, 8e-9, own_scale=("StdErr",), domain_member=False)
F_COLUMNS = ("FValue", "ProbF")
NUMBER = re.compile(r"[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?")


def is_replication(folder):
    with open(os.path.join(folder, "program.qax")) as f:
        text = f.read().lower()
    return "varmethod=brr" in text or "varmethod=j" in text or "repweights" in text


def case_folders(generated, replication_only=True):
    cases = []
    for name in sorted(os.listdir(OWN)):
        folder = os.path.join(OWN, name)
        if os.path.isfile(os.path.join(folder, "program.qax")):
            if not replication_only or is_replication(folder):
                cases.append(("own." + name, folder))
    for name in sorted(os.listdir(generated)):
        cases.append(("generated." + name, os.path.join(generated, name)))
    return cases


def run_case(talvorn, folder, scratch, options=(), listing=False):
    """Runs the case in a copy; returns {file name: bytes} of out.json and every new .csv,
    and with `listing` the listing as "(listing)"."""
    work = os.path.join(scratch, "run")
    if os.path.exists(work):
        shutil.rmtree(work)
    shutil.copytree(folder, work)
    for root, dirs, files in os.walk(work):
        for name in dirs + files:
            os.chmod(os.path.join(root, name), 0o755 if name in dirs else 0o644)
    before = set(os.listdir(work))
    command = [talvorn, "--json", "out.json"]
    for option in options:
        command += ["--option", option]
    ran = subprocess.run(command + ["program.qax"], cwd=work, capture_output=True, timeout=TIME_LIMIT)
    produced = {"(listing)": ran.stdout} if listing else {}
    for name in sorted(os.listdir(work)):
        if name == "out.json" or (name not in before and name.lower().endswith(".csv")):
            with open(os.path.join(work, name), "rb") as f:
                # The log names the run's folder, which is new every time.
                produced[name] = f.read().replace(work.encode(), b"WORKFOLDER")
    return produced


def close(a, b, scale=0.0, probability=False, f_test=False, rules=CURRENT):
    """a and b to the rules' relative tolerance r (F test columns: theirs),
    or to r x `scale` (the largest magnitude of the table column: a cell
    formed by cancellation, such as a confidence limit near 0, carries the
    error of its terms), or for a probability to the rules' probability
    base plus 2 |ln p| r (its relative error is its t or F value's times
    t f(t) / p, about 20 at p = 1e-4 and about 2 |ln p| far out in the
    tail)."""
    if a == b:
        return True
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    relative = rules.f_relative if f_test else rules.relative
    limit = relative * max(abs(a), abs(b))
    if probability:
        base = rules.f_probability if f_test else rules.probability
        smaller = max(min(abs(a), abs(b)), 1e-300)
        limit = (base + 2 * relative * abs(math.log(smaller))) * max(abs(a), abs(b))
    return abs(a - b) <= max(limit, relative * scale)


def printed_close(a, b, rules=CURRENT):
    """Two texts equal but for numbers that agree to their printed digits."""
    if a == b:
        return True
    if NUMBER.sub("#", a) != NUMBER.sub("#", b):
        return False
    for x, y in zip(NUMBER.findall(a), NUMBER.findall(b)):
        digits = len(x.split(".")[1].split("e")[0].split("E")[0]) if "." in x else 0
        if abs(float(x) - float(y)) > 1.01 * 10.0 ** -digits and not close(float(x), float(y), rules=rules):
            return False
    return True


def column_scales(table, rules=CURRENT):
    """Per column of a table (by name): its largest finite magnitude,
    whether it holds probabilities (a column named Prob...) and whether it
    is an F test's (FValue, ProbF). A probability, a tail rather than a
    difference, and a column of the rules' own_scale are held to their own
    magnitude (scale 0), so that a tiny p-value cannot move unseen beside a
    large one."""
    rows = [r for r in table["rows"] if isinstance(r, dict)]
    names = [c.get("name", "") if isinstance(c, dict) else "" for c in table.get("columns", [])]
    names += [n for r in rows for n in r if n not in names]
    scales = {}
    for name in names:
        probability = str(name).startswith("Prob")
        cells = [abs(r[name]) for r in rows if isinstance(r.get(name), (int, float))
                 and not isinstance(r[name], bool) and math.isfinite(r[name])]
        scale = 0.0 if probability or name in rules.own_scale else max(cells, default=0.0)
        scales[name] = (scale, probability, name in F_COLUMNS)
    return scales


def compare_values(a, b, path, errors, scale=(0.0, False, False), rules=CURRENT):
    if len(errors) > 20:
        return
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        if a != b:
            errors.append(f"{path}: {a!r} != {b!r}")
    elif isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if not close(float(a), float(b), *scale, rules=rules):
            errors.append(f"{path}: {a!r} != {b!r}")
    elif isinstance(a, str) and isinstance(b, str):
        if not printed_close(a, b, rules):
            errors.append(f"{path}: {a!r} != {b!r}")
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            errors.append(f"{path}: {len(a)} entries != {len(b)}")
            return
        for i, (x, y) in enumerate(zip(a, b)):
            compare_values(x, y, f"{path}[{i}]", errors, scale, rules)
    elif isinstance(a, dict) and isinstance(b, dict):
        if not rules.domain_member and "kind" in a and "domain" not in a and "domain" in b:
            b = {key: value for key, value in b.items() if key != "domain"}
        if sorted(a) != sorted(b):
            errors.append(f"{path}: keys {sorted(a)} != {sorted(b)}")
            return
        rows = a.get("rows")
        # A table's rows, each {column: cell}: cells to their column's scale.
        tabular = a.get("kind") == "table" and isinstance(rows, list) and all(isinstance(r, dict) for r in rows)
        values = a.get("values")
        if isinstance(values, list) and all(isinstance(r, list) for r in values):
            # A matrix (X'X, its inverse, the covariance): cells to the
            # matrix's largest magnitude.
            cells = [abs(v) for r in values for v in r
                     if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)]
            scale = (max(cells, default=0.0), False, False)
        for key in a:
            if key == "rows" and tabular and isinstance(b["rows"], list) and len(rows) == len(b["rows"]):
                scales = column_scales(a, rules)
                for i, (x, y) in enumerate(zip(rows, b["rows"])):
                    if not isinstance(y, dict) or list(x) != list(y):
                        errors.append(f"{path}.rows[{i}]: columns {list(x)} != {list(y) if isinstance(y, dict) else y!r}")
                        continue
                    for name, u in x.items():
                        compare_values(u, y[name], f"{path}.rows[{i}].{name}", errors, scales[name], rules)
            else:
                compare_values(a[key], b[key], f"{path}.{key}", errors,
                               scale if key == "values" else (0.0, False, False), rules)
    else:
        errors.append(f"{path}: {a!r} != {b!r}")


def csv_cells(data):
    rows = []
    for line in data.decode("utf-8", "replace").splitlines():
        cells = []
        for cell in line.split(","):
            try:
                cells.append(float(cell))
            except ValueError:
                cells.append(cell)
        rows.append(cells)
    return rows


def compare_outputs(expected, actual, rules=CURRENT):
    errors = []
    if sorted(expected) != sorted(actual):
        return [f"files {sorted(actual)} != expected {sorted(expected)}"]
    for name in expected:
        if name.endswith(".json"):
            compare_values(json.loads(expected[name]), json.loads(actual[name]), name, errors, rules=rules)
        else:
            compare_values(csv_cells(expected[name]), csv_cells(actual[name]), name, errors, rules=rules)
    return errors


def inconsistent_p_values(data, name):
    """The texts of the recorded p-values of a results JSON that are not the
    ones their own rows' statistics and df give."""
    errors = []
    for step in json.loads(data).get("steps") or []:
        for obj in step.get("output") or []:
            if obj.get("kind") != "table":
                continue
            for key, column, recorded, computed in p_values_in(obj):
                if not p_value_agrees(recorded, computed, CONSISTENT_RELATIVE):
                    errors.append(f"{name}: {obj.get('name')} {key} {column} {recorded!r}: its own statistic and df "
                                  f"give {'a missing value' if computed is None else repr(computed)}")
    return errors


def read_recording(target):
    """{file name: bytes} of a recorded case."""
    recorded = {}
    for file_name in sorted(os.listdir(target)):
        with open(os.path.join(target, file_name), "rb") as f:
            recorded[file_name] = f.read()
    return recorded


def without_checked_output(folder, produced):
    """`produced` less the OUT= data set of a case that holds
    expected_output.csv, which the reference test compares."""
    if not os.path.isfile(os.path.join(folder, EXPECTED_OUTPUT)):
        return produced
    with open(os.path.join(folder, "program.qax"), encoding="utf-8", errors="replace") as f:
        name = output_data_set(f.read())
    return {k: v for k, v in produced.items() if name is None or k.lower() != name}


def compare_threads(talvorn, cases, scratch):
    """Runs every case with THREADS off and with THREADS on and CPUCOUNT 8,
    3, 2 and 1 and the host's default (the processors it may use); the fewer
    the threads, the more groups of blocks a small case has, and so the more
    of its sums are taken on the pool. 0 when each gives the same bytes of
    the listing, the JSON and the data sets, 1 otherwise."""
    failed = 0
    for name, folder in cases:
        serial = run_case(talvorn, folder, scratch, ["THREADS=0"], listing=True)
        for cpus in (8, 3, 2, 1, None):
            options = ["THREADS=1"] + ([f"CPUCOUNT={cpus}"] if cpus is not None else [])
            threaded = run_case(talvorn, folder, scratch, options, listing=True)
            if serial != threaded:
                failed += 1
                differing = [k for k in sorted(set(serial) | set(threaded)) if serial.get(k) != threaded.get(k)]
                shown = f"CPUCOUNT={cpus}" if cpus is not None else "the default CPUCOUNT"
                print(f"FAILED {name}: THREADS=1 {shown} differs from THREADS=0 in {differing}")
                break
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def record_or_compare(mode, talvorn, cases, expected_dir, scratch, earlier_dir=None):
    """`record` keeps each case's outputs in expected_dir/NAME; `compare`
    compares them with what is kept there, and with the first recording of
    earlier_dir/NAME by the EARLIER rules where there is one. 0 when every
    case matched."""
    failed = 0
    recordings = [(expected_dir, CURRENT, True)] + ([(earlier_dir, EARLIER, False)] if earlier_dir else [])
    for name, folder in cases:
        produced = without_checked_output(folder, run_case(talvorn, folder, scratch))
        if mode == "record":
            target = os.path.join(expected_dir, name)
            os.makedirs(target, exist_ok=True)
            for file_name, data in produced.items():
                with open(os.path.join(target, file_name), "wb") as f:
                    f.write(data)
            continue
        errors = []
        for directory, rules, required in recordings:
            target = os.path.join(directory, name)
            if not os.path.isdir(target):
                if required:
                    errors.append(f"no expectations in {target}")
                continue
            expected = read_recording(target)
            where = "" if rules is CURRENT else f"(the first recording, {directory}) "
            errors += [where + e for e in compare_outputs(expected, produced, rules)]
            for file_name, data in expected.items():
                if file_name.endswith(".json"):
                    errors += inconsistent_p_values(data, os.path.join(target, file_name))
        if errors:
            failed += 1
            print(f"FAILED {name}:")
            for error in errors[:20]:
                print("   " + error)
    if mode == "record":
        print(f"recorded {len(cases)} cases in {expected_dir}")
        return 0
    # Expectations whose case has gone would otherwise drop out unseen.
    names = {name for name, _ in cases}
    for directory, _, _ in recordings:
        for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else ():
            if name not in names:
                failed += 1
                print(f"FAILED {name}: {os.path.join(directory, name)} has expectations of no case")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("record", "compare", "threads"):
        print(__doc__)
        return 2
    mode, talvorn = sys.argv[1], os.path.abspath(sys.argv[2])
    if not os.path.isdir(OWN):
        print(f"FAILED: the case folder {os.path.abspath(OWN)} does not exist")
        return 1
    with tempfile.TemporaryDirectory(prefix="talvorn-replicates-") as scratch:
        generated = os.path.join(scratch, "generated")
        subprocess.run([sys.executable, os.path.join(HERE, "generate_designs.py"), generated], check=True)
        if mode == "threads":
            return compare_threads(talvorn, case_folders(generated, replication_only=False), scratch)
        earlier = os.path.abspath(sys.argv[4]) if mode == "compare" and len(sys.argv) > 4 else None
        return record_or_compare(mode, talvorn, case_folders(generated), os.path.abspath(sys.argv[3]), scratch, earlier)


if __name__ == "__main__":
    sys.exit(main())
