#!/usr/bin/env python3
"""The differential and thread tests of the Taylor-linearization path.

Usage:
  compare_taylor.py record  TALVORN EXPECTED_DIR
  compare_taylor.py compare TALVORN EXPECTED_DIR [EARLIER_DIR]
  compare_taylor.py threads TALVORN

The cases are every reference case without a replication method (the
folders of tests/reference_cases/cases, each named own.FOLDER) and the
designs written by generate_designs.py. `record` keeps each
case's results JSON and the data sets it wrote in EXPECTED_DIR. The
committed expectations were first recorded with the build before the value
caches, the one-fetch passes and the threaded passes of the Taylor path;
they were recorded again with the build whose fit takes its columns about
shifts and its Taylor variance in the coordinates of the
columns made orthonormal, which moved no number of these cases by more
than 7.5e-9 relative from the first recording (the B-spline case's F
values, now within 1.4e-12 of their independent values, were 7.5e-9 off),
and whose p-values are upper tails rather than 1 minus a distribution
function. The wide truncated-power case (own.apiclus2_spline_tpf_wide)
was recorded again with the build that takes a spline's powers about its
variable's value rather than each power column whole: its numbers moved by
up to 8.2e-7 relative (a p-value; the estimates by up to 3.8e-7), every
one toward the exact rational fit of the same design (the intercept from
3.8e-7 to 7.5e-8 of it, the model F from 1.7e-9 to 3.2e-10). It was
recorded again with the build that refines the fits whose normal equations
lose digits (a second pass in the coordinates of the factor): its numbers
moved by up to 1.6e-7 relative (the intercept's t value; the estimates by
up to 1.1e-7, the standard errors by up to 8.6e-8), every one toward the
exact rational fit (the estimates from up to 1.1e-7 to 6.6e-13 of it, the
standard errors from 8.6e-8 to 9.8e-13, the model F from 3.2e-10 to
1.7e-12); no other case moved beyond the comparison's tolerance.
`compare` compares with them as the replicate differential test does
(numbers to 1e-12 relative; see ../replicate_equivalence/compare_replicates.py),
with EARLIER_DIR also with the first recording kept there
(expected_unshifted/, by the rules of compare_replicates.EARLIER; the wide
truncated-power spline case was recorded first with the current build and
has none), and requires of both that every recorded p-value be the one its
own row's statistic and df give.
`threads` runs every case with THREADS off and with THREADS on and
CPUCOUNT 8, 3, 2, 1 and the default, and requires the same bytes of the
listing, the JSON and the data sets.

Exit codes: 0 when every case matched, 1 otherwise (also when the case
folder is not there, or `compare` finds expectations of a case that is
gone).
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "replicate_equivalence"))
import compare_replicates as common  # noqa: E402

OWN = common.OWN


def case_folders(generated):
    cases = []
    for name in sorted(os.listdir(OWN)):
        folder = os.path.join(OWN, name)
        if os.path.isfile(os.path.join(folder, "program.qax")) and not common.is_replication(folder):
            cases.append(("own." + name, folder))
    for name in sorted(os.listdir(generated)):
        cases.append(("generated." + name, os.path.join(generated, name)))
    return cases


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("record", "compare", "threads"):
        print(__doc__)
        return 2
    mode, talvorn = sys.argv[1], os.path.abspath(sys.argv[2])
    if not os.path.isdir(OWN):
        print(f"FAILED: the case folder {os.path.abspath(OWN)} does not exist")
        return 1
    with tempfile.TemporaryDirectory(prefix="talvorn-taylor-") as scratch:
        generated = os.path.join(scratch, "generated")
        subprocess.run([sys.executable, os.path.join(HERE, "generate_designs.py"), generated], check=True)
        cases = case_folders(generated)
        if mode == "threads":
            return common.compare_threads(talvorn, cases, scratch)
        earlier = os.path.abspath(sys.argv[4]) if mode == "compare" and len(sys.argv) > 4 else None
        return common.record_or_compare(mode, talvorn, cases, os.path.abspath(sys.argv[3]), scratch, earlier)


if __name__ == "__main__":
    sys.exit(main())
