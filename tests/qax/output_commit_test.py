#!/usr/bin/env python3
"""A step's output data sets under a failing file system, a folder swapped
while the step runs, a signal or a kill in the middle of the commit, and two
runs writing the same outputs: faults are made at one exact call by the
preloaded library fs_fault_shim.c (TALVORN_FS_FAULTS), so every case is
deterministic.

usage: output_commit_test.py TALVORN SHIM EXAMPLES
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

talvorn, shim, examples = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
if not os.path.isfile(shim):
    sys.exit(f"no fault library at {shim}")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import behaviour, failures, finish, run_behaviours  # noqa: E402


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {str(detail)[-1500:]}")


# Two outputs in two folders: the coefficients in A, the replicate weights in B.
PROGRAM = ("libname a 'A'; libname b 'B';\n"
           "proc talvorn data=apistrat varmethod=jk(outjkcoefs=a.jkc outweights=b.jkw);\n"
           "  strata stype;\n  weight pw;\n  model api00 = ell;\nrun;\n")
OLD = "old\n"


def case_folder(tmp, name):
    """A folder holding apistrat.csv, p.qax and the folders A and B with old jkc.csv and jkw.csv."""
    case = os.path.join(tmp, name)
    for sub in ("A", "B"):
        os.makedirs(os.path.join(case, sub))
    shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), case)
    open(os.path.join(case, "p.qax"), "w").write(PROGRAM)
    open(os.path.join(case, "A", "jkc.csv"), "w").write(OLD)
    open(os.path.join(case, "B", "jkw.csv"), "w").write(OLD)
    return case


def run(case, faults="", program="p.qax", wait=True, extra_env=None):
    env = dict(os.environ)
    if faults:
        env["LD_PRELOAD"] = shim
        env["TALVORN_FS_FAULTS"] = faults
    env.update(extra_env or {})
    p = subprocess.Popen([talvorn, program], cwd=case, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, errors="replace")
    if not wait:
        return p
    err = p.communicate(timeout=120)[1]
    return p.returncode, err


def wait_for(go, p):
    """Until the run `p` writes GO.reached (its shim paused there) or ends."""
    for _ in range(6000):
        if os.path.exists(go + ".reached") or p.poll() is not None:
            return
        time.sleep(0.01)


def text(path):
    try:
        return open(path, errors="replace").read()
    except OSError as e:
        return f"<{e.strerror}>"


def hidden(case):
    """The hidden files of A and B: (folder, name)."""
    return sorted((sub, f) for sub in ("A", "B") for f in os.listdir(os.path.join(case, sub)) if f.startswith("."))


def is_new(path, header):
    return text(path).startswith(header)


JKC, JKW = "Replicate,", "cds,"


def lines(err, level):
    return [l for l in err.splitlines() if l.startswith(level + ":")]


# 1. An old file that cannot get a second name (a refused link: no hard
# links on the file system, fs.protected_hardlinks, a full inode table) is
# kept under a name of its own before anything is replaced; when the other
# output cannot replace its old file (a sticky folder), both old files stay
# as they were and no hidden file is left. With no other fault the step
# writes both.
@behaviour("unwritable_outputs_keep_old_files")
def check_unwritable_outputs_keep_old_files():
    with tempfile.TemporaryDirectory() as tmp:
        for label, faults, written in [
            ("link refused, the other rename refused", "link:jkc.csv:EPERM;rename-to:=jkw.csv:EPERM@1", False),
            ("no hard links at all, the other rename refused", "link:.csv:EXDEV;rename-to:=jkw.csv:EPERM@1", False),
            ("the link's folder full, the other rename refused", "link:jkc.csv:ENOSPC;rename-to:=jkw.csv:EPERM@1", False),
            ("no hard links at all", "link:.csv:EMLINK", True),
        ]:
            case = case_folder(tmp, re.sub(r"\W+", "-", label))
            code, err = run(case, faults)
            if written:
                check(f"{label}: exit 0", code == 0, (code, err[-800:]))
                check(f"{label}: both written", is_new(f"{case}/A/jkc.csv", JKC) and is_new(f"{case}/B/jkw.csv", JKW),
                      (text(f"{case}/A/jkc.csv")[:30], text(f"{case}/B/jkw.csv")[:30]))
            else:
                check(f"{label}: exit 1 with 1012", code == 1 and "return code 1012" in err, (code, err[-800:]))
                check(f"{label}: both old files as they were",
                      text(f"{case}/A/jkc.csv") == OLD and text(f"{case}/B/jkw.csv") == OLD,
                      (text(f"{case}/A/jkc.csv")[:30], text(f"{case}/B/jkw.csv")[:30], err[-800:]))
                check(f"{label}: the ERROR names B.JKW", any("B.JKW" in l for l in lines(err, "ERROR")), err[-800:])
            check(f"{label}: no hidden file left", hidden(case) == [], hidden(case))

# An old file moved aside that cannot take its name again: the log says
# where it is kept and never that it is as it was.
@behaviour("old_file_that_cannot_return")
def check_old_file_that_cannot_return():
    with tempfile.TemporaryDirectory() as tmp:
        case = case_folder(tmp, "not-put-back")
        code, err = run(case, "link:.csv:EXDEV;rename-to:=jkw.csv:EPERM")
        kept = [f for d, f in hidden(case) if d == "B" and f.startswith(".jkw.csv.old")]
        check("not put back: exit 1, the old jkc.csv as it was, the old jkw.csv kept aside",
              code == 1 and text(f"{case}/A/jkc.csv") == OLD and len(kept) == 1
              and text(os.path.join(case, "B", kept[0])) == OLD, (code, hidden(case), err))
        says = [l for l in err.splitlines() if re.match(r"(ERROR|NOTE): The (old file of the )?data set B\.JKW", l)]
        check("not put back: a NOTE names the kept file and says how to put it back",
              kept and any("could not be put back" in l and kept[0] in l and "Rename it" in l for l in says), says)
        check("not put back: nothing says the old B.JKW is as it was", not any("left as it was" in l for l in says), says)

# The same by the file system's own rules, where the
# test may take another user: A (0777) holds a jkc.csv of root's, B (1777,
# sticky) a jkw.csv of root's, and the run is nobody's.
@behaviour("file_system_rules")
def check_file_system_rules():
    with tempfile.TemporaryDirectory() as tmp:
        case = case_folder(tmp, "owners")
        os.chmod(tmp, 0o755)
        os.chmod(case, 0o777)
        os.chmod(os.path.join(case, "A"), 0o777)
        os.chmod(os.path.join(case, "B"), 0o1777)
        probe = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"],
                               capture_output=True, text=True) if os.geteuid() == 0 and shutil.which("setpriv") else None
        if probe is None or probe.returncode != 0 or open("/proc/sys/fs/protected_hardlinks").read().strip() != "1":
            print("SKIPPED another user's old files: the test runs as root with setpriv and fs.protected_hardlinks=1")
        else:
            r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", talvorn, "p.qax"],
                               cwd=case, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)
            check("another user's old files: exit 1", r.returncode == 1, (r.returncode, r.stderr[-800:]))
            check("another user's old files: both as they were",
                  text(f"{case}/A/jkc.csv") == OLD and text(f"{case}/B/jkw.csv") == OLD,
                  (text(f"{case}/A/jkc.csv")[:30], r.stderr[-800:]))
            check("another user's old files: no hidden file left", hidden(case) == [], hidden(case))


# 2. The folder of an output swapped for a link to the folder of the input
# while the step writes it (the run pauses at the creation of the output's
# temporary file, the test swaps, the run goes on): the input is left as it
# was, and the step says why it did not write.
@behaviour("input_swapped_while_written")
def check_input_swapped_while_written():
    with tempfile.TemporaryDirectory() as tmp:
        case = os.path.join(tmp, "swap")
        os.makedirs(os.path.join(case, "A"))
        os.makedirs(os.path.join(case, "B"))
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), os.path.join(case, "A", "big.csv"))
        original = open(os.path.join(case, "A", "big.csv"), "rb").read()
        open(os.path.join(case, "p.qax"), "w").write(
            "libname a 'A'; libname b 'B';\nproc talvorn data=a.big;\n  weight pw;\n  model api00 = ell;\n"
            "  output out=b.big p;\nrun;\n")
        go = os.path.join(tmp, "go")
        p = run(case, f"create:.big.csv.tmp:wait={go}", wait=False)
        wait_for(go, p)
        os.rename(os.path.join(case, "B"), os.path.join(case, "B.old"))
        os.symlink("A", os.path.join(case, "B"))
        open(go, "w").close()
        err = p.communicate(timeout=120)[1]
        check("a swapped folder: the input is as it was", open(os.path.join(case, "A", "big.csv"), "rb").read() == original,
              err[-800:])
        check("a swapped folder: exit 1 and an ERROR that says the folder changed",
              p.returncode == 1 and any("B.BIG" in l and "folder" in l and "replaced" in l for l in lines(err, "ERROR")),
              (p.returncode, err[-800:]))
        check("a swapped folder: no success NOTE", not any("B.BIG has" in l for l in lines(err, "NOTE")), err[-800:])
        left = sorted(os.listdir(os.path.join(case, "A"))) + sorted(os.listdir(os.path.join(case, "B.old")))
        check("a swapped folder: no file left in either folder", left == ["big.csv"], left)


# 3. A run killed between the renames leaves its kept old files under names
# of their own, apart from its partial files; the next run names them in a
# NOTE (the data set, which file is an old copy and which partial), and the
# old set can be put back from them as the NOTE says.
@behaviour("kill_in_the_commit")
def check_kill_in_the_commit():
    with tempfile.TemporaryDirectory() as tmp:
        case = case_folder(tmp, "killed")
        # The second output's partial file stays too: the kill comes as the
        # first one is renamed, before the second is placed.
        code, err = run(case, "rename-to:=jkw.csv:signal=KILL")
        check("killed: by SIGKILL", code == -signal.SIGKILL, (code, err[-500:]))
        left = hidden(case)
        olds = [(d, f) for d, f in left if ".old" in f]
        partial = [(d, f) for d, f in left if ".tmp" in f]
        check("killed: the kept old files are named apart from partial files",
              olds and all(text(os.path.join(case, d, f)) == OLD for d, f in olds)
              and all(text(os.path.join(case, d, f)) != OLD for d, f in partial), left)
        # Every data set of the set is old, or its old copy is kept.
        for folder, name in (("A", "jkc.csv"), ("B", "jkw.csv")):
            kept = [f for d, f in olds if d == folder and f.startswith("." + name + ".old")]
            check(f"killed: {name} is old or has a kept old copy",
                  text(os.path.join(case, folder, name)) == OLD or len(kept) == 1, left)
        # The next run, as an ordinary run, says what the killed one left.
        open(os.path.join(case, "q.qax"), "w").write(PROGRAM)
        code, err = run(case, program="q.qax")
        notes = lines(err, "NOTE")
        for d, f in olds:
            check(f"the next run names the old copy {f}",
                  any(f in l and ("old copy" in l or "second name" in l) and "no longer runs" in l for l in notes), notes)
        for d, f in partial:
            check(f"the next run names the partial file {f}",
                  any(f in l and "partial" in l and "no longer runs" in l for l in notes), notes)
        check("the next run writes its data sets", code == 0 and is_new(f"{case}/A/jkc.csv", JKC), (code, err[-800:]))

# A signal that comes while the renames run waits for them: the whole set is
# written, the log says so and names the signal, and the run then ends by it.
@behaviour("signal_during_renames")
def check_signal_during_renames():
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("INT", "TERM", "HUP", "QUIT"):
            case = case_folder(tmp, "signal-" + name)
            code, err = run(case, f"rename-to:=jkc.csv:signal={name}")
            number = getattr(signal, "SIG" + name)
            check(f"SIG{name} in the commit: the run ends by it", code == -number, (code, err[-500:]))
            check(f"SIG{name} in the commit: every data set written",
                  is_new(f"{case}/A/jkc.csv", JKC) and is_new(f"{case}/B/jkw.csv", JKW), err[-800:])
            notes = lines(err, "NOTE")
            check(f"SIG{name} in the commit: the NOTEs name what was written and the signal",
                  any("A.JKC has" in l for l in notes) and any("B.JKW has" in l for l in notes)
                  and any("SIG" + name in l for l in notes), notes)
            check(f"SIG{name} in the commit: no hidden file left", hidden(case) == [], hidden(case))

# The same for the results file, renamed when the last step has ended.
@behaviour("signal_during_results_rename")
def check_signal_during_results_rename():
    with tempfile.TemporaryDirectory() as tmp:
        case = case_folder(tmp, "signal-results")
        env = dict(os.environ, LD_PRELOAD=shim, TALVORN_FS_FAULTS="rename-to:=r.json:signal=TERM")
        r = subprocess.run([talvorn, "--json", "r.json", "p.qax"], cwd=case, env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        check("SIGTERM as the results file is renamed: it is written, the log says so, the run ends by it",
              r.returncode == -signal.SIGTERM and text(f"{case}/r.json").startswith("{")
              and any("SIGTERM" in l and "results files" in l for l in lines(r.stderr, "NOTE")), (r.returncode, r.stderr))

# Two runs on the same outputs: the first pauses between its two renames
# while the second runs; the set is one run's whole, never a mix.
@behaviour("two_runs_on_the_same_outputs")
def check_two_runs_on_the_same_outputs():
    with tempfile.TemporaryDirectory() as tmp:
        case = case_folder(tmp, "two-runs")
        shutil.copy(os.path.join(case, "apistrat.csv"), os.path.join(case, "other.csv"))
        rows = open(os.path.join(case, "other.csv")).read().splitlines()
        # The second run's data: every weight doubled, so its replicate weights differ.
        header = rows[0].split(",")
        pw = header.index('"pw"')
        out = [rows[0]]
        for row in rows[1:]:
            cells = row.split(",")
            cells[pw] = repr(2 * float(cells[pw]))
            out.append(",".join(cells))
        open(os.path.join(case, "other.csv"), "w").write("\n".join(out) + "\n")
        open(os.path.join(case, "q.qax"), "w").write(PROGRAM.replace("data=apistrat", "data=other"))
        go = os.path.join(tmp, "go")
        first = run(case, f"rename-to:=jkw.csv:wait={go}", wait=False)
        wait_for(go, first)
        second = run(case, program="q.qax", wait=False)
        # The second run either ends (no lock) or waits for the first.
        try:
            second.wait(timeout=4)
        except subprocess.TimeoutExpired:
            pass
        open(go, "w").close()
        err1 = first.communicate(timeout=120)[1]
        err2 = second.communicate(timeout=120)[1]
        weights = text(f"{case}/B/jkw.csv").splitlines()
        second_weights = len(weights) > 1 and weights[1].split(",")[pw] == out[1].split(",")[pw]
        check("two runs: both end", first.returncode == 0 and second.returncode == 0,
              (first.returncode, err1[-400:], second.returncode, err2[-400:]))
        check("two runs: the set is the second run's whole", second_weights, weights[1][:200] if weights else weights)
        check("two runs: no hidden file left", hidden(case) == [], hidden(case))

# Leftovers of a handled failure: the second name of an old file that can
# be removed no more (a sticky folder), a temporary file on a file system
# made read-only mid-commit. What can be removed is; a NOTE names the rest.
@behaviour("leftovers_of_a_handled_failure")
def check_leftovers_of_a_handled_failure():
    with tempfile.TemporaryDirectory() as tmp:
        for label, faults, stays in [
            ("a second name that cannot be removed", "rename-to:=jkw.csv:EPERM;unlink:.jkw.csv.old:EPERM", ".jkw.csv.old"),
            ("a temporary file on a read-only file system", "rename-to:=jkw.csv:EROFS;unlink:.jkw.csv.tmp:EROFS",
             ".jkw.csv.tmp"),
        ]:
            case = case_folder(tmp, re.sub(r"\W+", "-", label))
            code, err = run(case, faults)
            check(f"{label}: exit 1, the old files as they were",
                  code == 1 and text(f"{case}/A/jkc.csv") == OLD and text(f"{case}/B/jkw.csv") == OLD,
                  (code, err[-800:]))
            left = hidden(case)
            check(f"{label}: only the file that could not be removed stays",
                  len(left) == 1 and left[0][0] == "B" and left[0][1].startswith(stays), left)
            check(f"{label}: a NOTE names it", left and any(left[0][1] in l for l in lines(err, "NOTE")), err[-800:])

run_behaviours(arguments=3)
