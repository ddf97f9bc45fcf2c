#!/usr/bin/env python3
"""The differential and thread tests of the replicate variances.

Usage:
  compare_replicates.py record  TALVORN EXPECTED_DIR
  compare_replicates.py compare TALVORN EXPECTED_DIR
  compare_replicates.py threads TALVORN

The cases are the replication cases of tests/reference_cases/cases (each
named own.FOLDER), and the designs written by
generate_designs.py (the domain_* designs put DOMAIN levels and CONTRAST
statements under every method). `record` runs every case and keeps its
results JSON and the data sets the step wrote (OUTWEIGHTS=, OUTJKCOEFS=)
in EXPECTED_DIR. The committed expectations were first recorded with the
build that still wrote a utility file per replicate and refitted every
domain level on each of them; they were recorded again with the build
whose fits take their columns about provisional values, which moved no
number of these cases by more than 1e-10 relative from the first
recording, and whose p-values are upper tails rather than 1 minus a
distribution function (each checked against high-precision arithmetic). `compare` runs every case and compares with
EXPECTED_DIR: numbers to 1e-12 relative (a table cell also passes within
1e-12 of its column's largest magnitude, a matrix cell within 1e-12 of
the matrix's, and a probability within 1e-11 plus 2e-12 |ln p| relative: see close()), everything else exactly, numbers printed inside
log texts to their printed digits.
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
RELATIVE = 1e-12
PROBABILITY_RELATIVE = 1e-11
TIME_LIMIT = 300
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


def close(a, b, scale=0.0, probability=False):
    """a and b to RELATIVE, or to RELATIVE x `scale` (the largest magnitude of
    the table column: a cell formed by cancellation, such as a confidence
    limit near 0, carries the error of its terms), or for a probability to
    PROBABILITY_RELATIVE plus 2 |ln p| RELATIVE (its relative error is its t
    or F value's times t f(t) / p, about 20 at p = 1e-4 and about 2 |ln p|
    far out in the tail)."""
    if a == b:
        return True
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    limit = RELATIVE * max(abs(a), abs(b))
    if probability:
        smaller = max(min(abs(a), abs(b)), 1e-300)
        limit = (PROBABILITY_RELATIVE + 2 * RELATIVE * abs(math.log(smaller))) * max(abs(a), abs(b))
    return abs(a - b) <= max(limit, RELATIVE * scale)


def printed_close(a, b):
    """Two texts equal but for numbers that agree to their printed digits."""
    if a == b:
        return True
    if NUMBER.sub("#", a) != NUMBER.sub("#", b):
        return False
    for x, y in zip(NUMBER.findall(a), NUMBER.findall(b)):
        digits = len(x.split(".")[1].split("e")[0].split("E")[0]) if "." in x else 0
        if abs(float(x) - float(y)) > 1.01 * 10.0 ** -digits and not close(float(x), float(y)):
            return False
    return True


def column_scales(table):
    """Per column of a table's list rows: its largest finite magnitude and
    whether it holds probabilities (a column named Prob...)."""
    rows = table["rows"]
    names = [c.get("name", "") if isinstance(c, dict) else "" for c in table.get("columns", [])]
    width = max((len(r) for r in rows), default=0)
    scales = []
    for j in range(width):
        cells = [abs(r[j]) for r in rows if j < len(r) and isinstance(r[j], (int, float))
                 and not isinstance(r[j], bool) and math.isfinite(r[j])]
        probability = j < len(names) and str(names[j]).startswith("Prob")
        scales.append((max(cells, default=0.0), probability))
    return scales


def compare_values(a, b, path, errors, scale=(0.0, False)):
    if len(errors) > 20:
        return
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        if a != b:
            errors.append(f"{path}: {a!r} != {b!r}")
    elif isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if not close(float(a), float(b), *scale):
            errors.append(f"{path}: {a!r} != {b!r}")
    elif isinstance(a, str) and isinstance(b, str):
        if not printed_close(a, b):
            errors.append(f"{path}: {a!r} != {b!r}")
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            errors.append(f"{path}: {len(a)} entries != {len(b)}")
            return
        for i, (x, y) in enumerate(zip(a, b)):
            compare_values(x, y, f"{path}[{i}]", errors, scale)
    elif isinstance(a, dict) and isinstance(b, dict):
        if sorted(a) != sorted(b):
            errors.append(f"{path}: keys {sorted(a)} != {sorted(b)}")
            return
        rows = a.get("rows")
        tabular = isinstance(rows, list) and all(isinstance(r, list) for r in rows) and b.get("rows") is not None
        values = a.get("values")
        if isinstance(values, list) and all(isinstance(r, list) for r in values):
            # A matrix (X'X, its inverse, the covariance): cells to the
            # matrix's largest magnitude.
            cells = [abs(v) for r in values for v in r
                     if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)]
            scale = (max(cells, default=0.0), False)
        for key in a:
            if key == "rows" and tabular and isinstance(b["rows"], list) and len(rows) == len(b["rows"]):
                scales = column_scales(a)
                for i, (x, y) in enumerate(zip(rows, b["rows"])):
                    if not isinstance(y, list) or len(x) != len(y):
                        errors.append(f"{path}.rows[{i}]: {len(x)} entries != {len(y) if isinstance(y, list) else y!r}")
                        continue
                    for j, (u, v) in enumerate(zip(x, y)):
                        compare_values(u, v, f"{path}.rows[{i}][{j}]", errors, scales[j])
            else:
                compare_values(a[key], b[key], f"{path}.{key}", errors, scale if key == "values" else (0.0, False))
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


def compare_outputs(expected, actual):
    errors = []
    if sorted(expected) != sorted(actual):
        return [f"files {sorted(actual)} != expected {sorted(expected)}"]
    for name in expected:
        if name.endswith(".json"):
            compare_values(json.loads(expected[name]), json.loads(actual[name]), name, errors)
        else:
            compare_values(csv_cells(expected[name]), csv_cells(actual[name]), name, errors)
    return errors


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


def record_or_compare(mode, talvorn, cases, expected_dir, scratch):
    """`record` keeps each case's outputs in expected_dir/NAME; `compare`
    compares them with what is kept there. 0 when every case matched."""
    failed = 0
    for name, folder in cases:
        produced = run_case(talvorn, folder, scratch)
        target = os.path.join(expected_dir, name)
        if mode == "record":
            os.makedirs(target, exist_ok=True)
            for file_name, data in produced.items():
                with open(os.path.join(target, file_name), "wb") as f:
                    f.write(data)
            continue
        if not os.path.isdir(target):
            failed += 1
            print(f"FAILED {name}: no expectations in {target}")
            continue
        expected = {}
        for file_name in sorted(os.listdir(target)):
            with open(os.path.join(target, file_name), "rb") as f:
                expected[file_name] = f.read()
        errors = compare_outputs(expected, produced)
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
    for name in sorted(os.listdir(expected_dir)) if os.path.isdir(expected_dir) else ():
        if name not in names:
            failed += 1
            print(f"FAILED {name}: {os.path.join(expected_dir, name)} has expectations of no case")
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
        return record_or_compare(mode, talvorn, case_folders(generated), os.path.abspath(sys.argv[3]), scratch)


if __name__ == "__main__":
    sys.exit(main())
