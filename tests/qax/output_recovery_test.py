#!/usr/bin/env python3
"""What a run that is stopped or disturbed in the middle of writing its files
leaves, and what the next run and the log make of it: a kill at every call
of a step's commit and of a results file's, a signal while a step waits for
another run's lock, a folder moved away while the files are renamed, a data
set moved aside by a killed run, and six runs at once that each name their
own output. The faults come at one exact call from the preloaded library
fs_fault_shim.c (TALVORN_FS_FAULTS), so every case is deterministic.

Two runs write the same set: A's data are survey.csv with a first column
tag = A, B's with tag = B, so a file's first value tells which run wrote it.

usage: output_recovery_test.py TALVORN SHIM EXAMPLES DOCS_EXAMPLES
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import behaviour, failures, finish, run_behaviours  # noqa: E402

talvorn, shim, examples, docs = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3], sys.argv[4]


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {str(detail)[-2000:]}")


def program(tag, two_folders):
    if two_folders:
        head = "libname a 'A'; libname b 'B';\n"
        outs = "outjkcoefs=a.jkc outweights=b.jkw", "a.pred"
    else:
        head = ""
        outs = "outjkcoefs=jkc outweights=jkw", "pred"
    return (f"{head}proc talvorn data=survey{tag} varmethod=jk({outs[0]});\n  by tag;\n  strata st;\n  cluster psu;\n"
            f"  weight w;\n  model y = x1;\n  output out={outs[1]} p stdp residual;\nrun;\n")


# The files of the set, by folder (relative to the case).
def set_files(two_folders):
    return [("A", "jkc.csv"), ("A", "pred.csv"), ("B", "jkw.csv")] if two_folders else \
        [(".", "jkc.csv"), (".", "pred.csv"), (".", "jkw.csv")]


def make_case(tmp, name, two_folders):
    case = os.path.join(tmp, name)
    os.makedirs(case)
    for sub in ("A", "B"):
        os.makedirs(os.path.join(case, sub))
    rows = open(os.path.join(docs, "survey.csv")).read().splitlines()
    for tag in "AB":
        with open(os.path.join(case, f"survey{tag}.csv"), "w") as f:
            f.write("tag," + rows[0] + "\n" + "".join(f"{tag},{r}\n" for r in rows[1:]))
        open(os.path.join(case, f"prog{tag}.qax"), "w").write(program(tag, two_folders))
    return case


def run(case, args, faults="", wait=True):
    env = dict(os.environ)
    if faults:
        env["LD_PRELOAD"] = shim
        env["TALVORN_FS_FAULTS"] = faults
    p = subprocess.Popen([talvorn] + args, cwd=case, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, errors="replace")
    if not wait:
        return p
    err = p.communicate(timeout=180)[1]
    return p.returncode, err


def wait_reached(go, p, seconds=60):
    for _ in range(int(seconds * 100)):
        if os.path.exists(go + ".reached") or p.poll() is not None:
            return
        time.sleep(0.01)


def notes(err):
    return [l for l in err.splitlines() if l.startswith("NOTE:")]


def first_tag(path):
    try:
        with open(path) as f:
            f.readline()
            return f.readline().split(",", 1)[0]
    except OSError:
        return None


def side_files(case, folders):
    """(folder, name, tag, pid) of every side name .NAME.TAGPID-N in the folders."""
    found = []
    for folder in folders:
        for name in os.listdir(os.path.join(case, folder)):
            m = re.fullmatch(r"\.(.+)\.(tmp|old|spent)(\d+)-\d+", name)
            if m:
                found.append((folder, name, m.group(2), int(m.group(3)), m.group(1)))
    return found


def whole_set(case, files):
    """The one tag every file of the set holds, or None for a mixed or missing set."""
    tags = {first_tag(os.path.join(case, d, f)) for d, f in files}
    return tags.pop() if len(tags) == 1 and None not in tags else None


def recover_as_the_manual_says(case, folders):
    """Partial files deleted; when a spent copy of the run is left anywhere,
    every copy of that run deleted; else every old copy renamed to its file
    (one that is that file under a second name deleted)."""
    left = side_files(case, folders)
    spent = {pid for _, _, tag, pid, _ in left if tag == "spent"}
    for folder, name, tag, pid, target in left:
        path = os.path.join(case, folder, name)
        dest = os.path.join(case, folder, target)
        if tag == "tmp" or pid in spent:
            os.remove(path)
        elif os.path.exists(dest) and os.path.samefile(path, dest):
            os.remove(path)
        else:
            os.rename(path, dest)


NOTE_FILE = re.compile(r"NOTE: The file (\S+) in (.+?) is ")


def recover_as_the_notes_say(case, log):
    """Each NOTE about a file a killed run left: delete it or rename it as it
    says; an old copy to be renamed is deleted instead when a NOTE says that
    its run had put every new file in place."""
    whole = set()
    actions = []
    for line in notes(log):
        m = NOTE_FILE.match(line)
        if not m:
            continue
        pid = re.search(r"process (\d+)", line).group(1)
        path = os.path.join(m.group(2), m.group(1))
        rename = re.search(r"[Rr]ename (?:this file|it) to (\S+?)(?=,|\s)", line)
        if "put every new file of its step in place" in line:
            whole.add(pid)
        actions.append((path, pid, rename.group(1) if rename else None))
    for path, pid, target in actions:
        if target is None or pid in whole:
            os.remove(path)
        else:
            os.rename(path, os.path.join(os.path.dirname(path), target))
    return len(actions)


# 1. A kill at each call of the commit: as its old files are kept aside (a
# second name, or the file itself renamed where links are refused), as each
# new file takes its name, as the kept copies are marked no longer needed,
# and as they are removed. From every point, the manual's recovery and the
# next run's NOTEs each lead to a whole set, A's or B's.
POINTS = []
for links in (True, False):
    base = "" if links else "link:.csv:EPERM;"
    keep = [f"link:.csv:signal=KILL@{k}" for k in (1, 2, 3)] if links else \
        [f"rename-to:.old:signal=KILL@{k}" for k in (1, 2, 3)]
    place = [f"rename-to:={n}:signal=KILL" for n in ("jkc.csv", "pred.csv", "jkw.csv")]
    mark = [f"rename-to:.spent:signal=KILL@{k}" for k in (1, 2, 3)]
    # Every removal of a kept copy, however it is named by then.
    remove = [f"unlink:.csv.:signal=KILL@{k}" for k in (1, 2, 3)]
    for what, rules in (("keeping", keep), ("placing", place), ("marking", mark), ("removing", remove)):
        for k, rule in enumerate(rules, 1):
            POINTS.append((f"{'links' if links else 'no links'}, killed {what} #{k}", base + rule))

@behaviour("kill_at_every_commit_call")
def check_kill_at_every_commit_call():
    with tempfile.TemporaryDirectory() as tmp:
        for two in (False, True):
            folders = ["A", "B"] if two else ["."]
            files = set_files(two)
            for label, faults in POINTS:
                name = f"{'two folders' if two else 'one folder'}, {label}"
                case = make_case(tmp, re.sub(r"\W+", "-", name), two)
                code, err = run(case, ["progA.qax"])
                check(f"{name}: A's set written", code == 0 and whole_set(case, files) == "A", err[-800:])
                code, err = run(case, ["progB.qax"], faults)
                check(f"{name}: killed", code == -signal.SIGKILL, (code, err[-500:]))
                # The same state twice: one recovered by the manual, one by the NOTEs.
                copy = case + "-notes"
                shutil.copytree(case, copy, symlinks=True)
                recover_as_the_manual_says(case, folders)
                check(f"{name}: the manual's recovery gives a whole set", whole_set(case, files) in ("A", "B"),
                      [first_tag(os.path.join(case, d, f)) for d, f in files])
                check(f"{name}: the manual's recovery leaves no side file", side_files(case, folders) == [],
                      side_files(case, folders))
                left = side_files(copy, folders)
                # The next run names every file left, and (its own last file
                # refused) writes nothing.
                code, err = run(copy, ["progB.qax"], "create:.jkw.csv.tmp:EACCES")
                named = recover_as_the_notes_say(copy, err)
                check(f"{name}: the next run names each file left", code == 1 and named == len(left),
                      (code, named, left, notes(err)))
                check(f"{name}: the NOTEs lead to a whole set", whole_set(copy, files) in ("A", "B"),
                      ([first_tag(os.path.join(copy, d, f)) for d, f in files], notes(err)))
                check(f"{name}: the NOTEs leave no side file", side_files(copy, folders) == [], side_files(copy, folders))


# 2. A signal while a step waits for another run's lock (the first run holds
# it, paused between its renames) ends the run at once: its temporary files
# removed, the files as the first run leaves them, exit by the signal. The
# same while the results files wait for the lock.
@behaviour("signal_while_waiting_for_the_lock")
def check_signal_while_waiting_for_the_lock():
    with tempfile.TemporaryDirectory() as tmp:
        for sig in (signal.SIGTERM, signal.SIGINT):
            for results in (False, True):
                name = f"{sig.name} while {'the results file' if results else 'the step'} waits for the lock"
                case = make_case(tmp, re.sub(r"\W+", "-", name), False)
                code, err = run(case, ["progA.qax"])
                go = os.path.join(case, "go")
                first = run(case, ["progA.qax"], f"rename-to:=jkw.csv:wait={go}", wait=False)
                wait_reached(go, first)
                if results:
                    # The second run writes its data sets in B, its results file here.
                    open(os.path.join(case, "q.qax"), "w").write(program("B", False).replace(
                        "proc talvorn", "libname b 'B';\nproc talvorn").replace("jkc ", "b.jkc ").replace(
                        "=jkw", "=b.jkw").replace("out=pred", "out=b.pred"))
                    open(os.path.join(case, "r.json"), "w").write('{"old": true}\n')
                    second = run(case, ["--json", "r.json", "q.qax"], wait=False)
                    mine = lambda: [f for f in os.listdir(case) if f.startswith(".r.json.tmp" + str(second.pid))]
                else:
                    second = run(case, ["progB.qax"], wait=False)
                    mine = lambda: [f for f in os.listdir(case) if f.startswith(".jkw.csv.tmp" + str(second.pid))]
                for _ in range(3000):
                    if mine() and (not results or os.path.exists(os.path.join(case, "B", "jkw.csv"))) \
                            or second.poll() is not None:
                        break
                    time.sleep(0.01)
                time.sleep(0.5)  # into the wait
                second.send_signal(sig)
                try:
                    err2 = second.communicate(timeout=10)[1]
                    ended = True
                except subprocess.TimeoutExpired:
                    ended = False
                open(go, "w").close()
                err1 = first.communicate(timeout=120)[1]
                if not ended:
                    err2 = second.communicate(timeout=120)[1]
                check(f"{name}: the run ends at once, by the signal", ended and second.returncode == -sig,
                      (ended, second.returncode, err2[-600:]))
                check(f"{name}: its temporary files are removed", mine() == [], mine())
                check(f"{name}: the first run ends whole", first.returncode == 0 and whole_set(case, set_files(False)) == "A",
                      (first.returncode, err1[-600:]))
                if results:
                    check(f"{name}: the old results file is as it was",
                          open(os.path.join(case, "r.json")).read() == '{"old": true}\n', "")
                check(f"{name}: no side file is left", side_files(case, ["."]) == [], side_files(case, ["."]))


# 3. The output folder moved away, and its name made a link to the input's
# folder, after the step last checked it (the run pauses at its first
# link): the files are in the moved folder, the input is untouched, and the
# step says where its file went and does not end as a success. The same for
# a results file.
@behaviour("output_folder_moved_away")
def check_output_folder_moved_away():
    with tempfile.TemporaryDirectory() as tmp:
        for results in (False, True):
            name = "a results file's folder moved" if results else "a data set's folder moved"
            case = os.path.join(tmp, re.sub(r"\W+", "-", name))
            for sub in ("indir", "outdir"):
                os.makedirs(os.path.join(case, sub))
            shutil.copy(os.path.join(docs, "survey.csv"), os.path.join(case, "indir"))
            original = open(os.path.join(case, "indir", "survey.csv"), "rb").read()
            open(os.path.join(case, "outdir", "survey.csv"), "w").write("old\n")
            open(os.path.join(case, "outdir", "r.json"), "w").write('{"old": true}\n')
            open(os.path.join(case, "p.qax"), "w").write(
                "libname i 'indir'; libname o 'outdir';\nproc talvorn data=i.survey;\n  strata st;\n  cluster psu;\n"
                "  weight w;\n  model y = x1;\n" + ("" if results else "  output out=o.survey p;\n") + "run;\n")
            go = os.path.join(tmp, "go-" + str(results))
            target = "r.json" if results else "survey.csv"
            p = run(case, (["--json", "outdir/r.json"] if results else []) + ["p.qax"], f"link:{target}:wait={go}",
                    wait=False)
            wait_reached(go, p)
            os.rename(os.path.join(case, "outdir"), os.path.join(case, "outdir.moved"))
            os.symlink("indir", os.path.join(case, "outdir"))
            open(go, "w").close()
            err = p.communicate(timeout=120)[1]
            moved = os.path.join(case, "outdir.moved", target)
            errors = [l for l in err.splitlines() if l.startswith("ERROR:")]
            check(f"{name}: exit 1", p.returncode == 1, (p.returncode, err[-800:]))
            check(f"{name}: an ERROR says where the file went", any(moved in l for l in errors), errors)
            check(f"{name}: no NOTE names the file where it is not",
                  not any(os.path.join(case, "outdir", target) in l for l in notes(err)), notes(err))
            check(f"{name}: the input is untouched", open(os.path.join(case, "indir", "survey.csv"), "rb").read() == original
                  and sorted(os.listdir(os.path.join(case, "indir"))) == ["survey.csv"], os.listdir(os.path.join(case, "indir")))
            check(f"{name}: the new file is in the moved folder", open(moved).read() not in ("old\n", '{"old": true}\n'), "")


# 4. A results file that a killed run was replacing: the next run that
# writes it names each file left beside it, and what its NOTEs say leads to
# a whole results file (the old one or the new) with nothing beside it.
@behaviour("results_file_a_killed_run_replaced")
def check_results_file_a_killed_run_replaced():
    with tempfile.TemporaryDirectory() as tmp:
        for links in (True, False):
            base = "" if links else "link:r.json:EPERM;"
            for what, rule in (("keeping", "link:r.json:signal=KILL" if links else "rename-to:.r.json.old:signal=KILL"),
                               ("placing", "rename-to:=r.json:signal=KILL"),
                               ("marking", "rename-to:.r.json.spent:signal=KILL"),
                               ("removing", "unlink:.r.json.:signal=KILL")):
                name = f"results file, {'links' if links else 'no links'}, killed {what}"
                case = make_case(tmp, re.sub(r"\W+", "-", name), False)
                open(os.path.join(case, "r.json"), "w").write('{"old": true}\n')
                code, err = run(case, ["--json", "r.json", "progA.qax"], base + rule)
                check(f"{name}: killed", code == -signal.SIGKILL, (code, err[-500:]))
                left = [f for f in os.listdir(case) if f.startswith(".r.json.")]
                code, err = run(case, ["--json", "r.json", "progB.qax"], "rename-to:=r.json:EACCES")
                named = [l for l in notes(err) if "results file" in l and "no longer runs" in l]
                check(f"{name}: the next run names each file left, and (its rename refused) writes nothing", code == 1
                      and sorted(f for f in left if any(f in l for l in named)) == sorted(left), (code, left, named))
                recover_as_the_notes_say(case, "\n".join(named))
                try:
                    doc = json.load(open(os.path.join(case, "r.json")))
                except (OSError, ValueError) as e:
                    doc = e
                check(f"{name}: the NOTEs lead to a whole results file", isinstance(doc, dict), doc)
                check(f"{name}: nothing is left beside it", [f for f in os.listdir(case) if f.startswith(".r.json.")] == [],
                      os.listdir(case))


# 5. A data set whose old file a killed run renamed aside (no hard links)
# and had not replaced yet: reading it names the old copy and the command
# that puts it back, and that command does.
@behaviour("data_set_renamed_aside")
def check_data_set_renamed_aside():
    with tempfile.TemporaryDirectory() as tmp:
        case = make_case(tmp, "moved-aside", False)
        run(case, ["progA.qax"])
        code, err = run(case, ["progB.qax"], "link:.csv:EPERM;rename-to:=jkw.csv:signal=KILL")
        check("moved aside: killed with jkw.csv missing", code == -signal.SIGKILL
              and not os.path.exists(os.path.join(case, "jkw.csv")), (code, os.listdir(case)))
        open(os.path.join(case, "r.qax"), "w").write(
            "proc talvorn data=jkw;\n  strata st;\n  cluster psu;\n  weight w;\n  model y = x1;\nrun;\n")
        code, err = run(case, ["r.qax"])
        m = re.search(r"mv (\S+) (\S+) puts it back", err)
        check("moved aside: the ERROR names the old copy and how to put it back",
              code == 1 and "WORK.JKW does not exist" in err and m is not None and ".jkw.csv.old" in m.group(1), err[-800:])
        if m:
            subprocess.run(["mv", m.group(1), m.group(2)], check=True)
            code, err = run(case, ["r.qax"])
            check("moved aside: after the command the data set is read", code == 0
                  and first_tag(os.path.join(case, "jkw.csv")) == "A", err[-800:])


# 6. Six runs at once whose steps name no output data set (OUTPUT without
# OUT=): each chose WORK.DATA1 as it began, and all six stand at the commit
# together; each takes a free DATAn under the folder's lock, all succeed,
# and each file is whole.
@behaviour("six_runs_at_once")
def check_six_runs_at_once():
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(docs, "survey.csv"), tmp)
        open(os.path.join(tmp, "p.qax"), "w").write(
            "proc talvorn data=survey;\n  strata st;\n  cluster psu;\n  weight w;\n  model y = x1;\n  output p;\nrun;\n")
        runs = []
        for k in range(6):
            go = os.path.join(tmp, f"go{k}")
            runs.append((go, run(tmp, ["p.qax"], f"create:.data1.csv.tmp:wait={go}", wait=False)))
        for go, p in runs:
            wait_reached(go, p)
        for go, p in runs:
            open(go, "w").close()
        ended = []
        for _, p in runs:
            err = p.communicate(timeout=180)[1]
            ended.append((p.returncode, err))
        check("six runs at once: all succeed", all(code == 0 for code, _ in ended), [(c, e[-300:]) for c, e in ended])
        files = sorted(f for f in os.listdir(tmp) if re.fullmatch(r"data\d+\.csv", f))
        check("six runs at once: six data sets", files == [f"data{k}.csv" for k in range(1, 7)], files)
        check("six runs at once: each whole", all(len(open(os.path.join(tmp, f)).read().splitlines()) == 65 for f in files),
              files)
        written = sorted(re.search(r"WORK\.(DATA\d+) has 64 observations", e).group(1) for _, e in ended
                         if re.search(r"WORK\.(DATA\d+) has 64 observations", e))
        check("six runs at once: each NOTE names the data set its run wrote",
              written == [f"DATA{k}" for k in range(1, 7)], written)

run_behaviours(arguments=4)
