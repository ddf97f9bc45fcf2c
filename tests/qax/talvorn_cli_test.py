#!/usr/bin/env python3
"""End-to-end checks of the talvorn program: exit codes, log lines and the results JSON."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import behaviour, failures, finish, run_behaviours  # noqa: E402

talvorn, examples = sys.argv[1], sys.argv[2]


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def results_steps(path):
    """The steps of the results JSON at `path`, or None when it is not one."""
    try:
        return json.load(open(path)).get("steps")
    except (OSError, ValueError, AttributeError):
        return None


def run(args, cwd):
    return subprocess.run([talvorn] + args, cwd=cwd, capture_output=True, text=True, timeout=120)


@behaviour("results_json_of_an_example")
def check_results_json_of_an_example():
    with tempfile.TemporaryDirectory() as tmp:
        case = os.path.join(tmp, "case")
        shutil.copytree(os.path.join(examples, "apistrat_total"), case)
        r = run(["--json", "out.json", "program.qax"], case)
        doc = json.load(open(os.path.join(case, "out.json")))
        step = doc["steps"][0]
        check("one step", len(doc["steps"]) == 1, doc)
        check("procedure name", step["procedure"] == "TALVORN", step)
        # Until every stage is built, a step must end with an error, never pass as a success.
        if step["returnCode"] > 4:
            check("nonzero exit above 4", r.returncode != 0, r.returncode)
            check("error names the missing step", "not available in this build" in r.stderr, r.stderr)
        else:
            check("zero exit", r.returncode == 0, r.stderr)
        check("return code in the log", f"ended with return code {step['returnCode']}." in r.stderr, r.stderr)

        bad = os.path.join(tmp, "bad.qax")
        open(bad, "w").write("proc nosuch data=x;\nrun;\n")
        r = run([bad], tmp)
        check("unknown procedure fails", r.returncode != 0 and "NOSUCH" in r.stderr, r.stderr)

        open(bad, "w").write("proc talvorn data=x;\n  model y = x /* open\n")
        r = run([bad], tmp)
        check("unclosed comment names the line", r.returncode == 2 and "line 2" in r.stderr, r.stderr)

        r = run(["--option", "novalue", bad], tmp)
        check("bad --option is refused", r.returncode == 2 and "NAME=VALUE" in r.stderr, r.stderr)

        r = run([os.path.join(tmp, "missing.qax")], tmp)
        check("missing program file", r.returncode == 2 and "cannot be read" in r.stderr, r.stderr)


# What a user meets around the statistics: the command line, the log, the
# safety of the data sets the steps read and write.
@behaviour("command_line_and_log")
def check_command_line_and_log():
    with tempfile.TemporaryDirectory() as tmp:
        case = os.path.join(tmp, "case")
        shutil.copytree(os.path.join(examples, "apistrat_total"), case)
        data = os.path.join(case, "apistrat.csv")
        original = open(data, "rb").read()

        def program(text, name="p.qax", prefix=b""):
            path = os.path.join(case, name)
            open(path, "wb").write(prefix + text.encode())
            return path

        r = run(["--version"], case)
        check("--version", r.returncode == 0 and r.stdout.startswith("talvorn ") and not r.stderr, r)
        r = run(["--help"], case)
        check("--help on stdout", r.returncode == 0 and "usage: talvorn" in r.stdout and not r.stderr, r)
        check("--help names the manual", "docs/manual.md" in r.stdout, r.stdout)

        fit = "proc talvorn data=apistrat;\n  weight pw;\n  model api00 = ell meals;\n"
        r = run(["--json=out.json", program(fit + "run;\n")], case)
        check("--json=FILE", r.returncode == 0 and json.load(open(os.path.join(case, "out.json")))["steps"], r.stderr)
        lines = r.stderr.splitlines()
        check("the log echoes the statements with their lines before the notes",
              lines[:4] == ["1     proc talvorn data=apistrat;", "2       weight pw;",
                            "3       model api00 = ell meals;", "4     run;"] and "return code 0" in lines[-1], lines)

        # A line that holds several statements is echoed once, as written; a
        # statement of several lines keeps its lines.
        r = run([program("proc talvorn data=apistrat; weight pw;\n  model api00 =\n    ell meals;  run;\n")], case)
        lines = r.stderr.splitlines()
        check("a line of two statements is echoed once",
              lines[:3] == ["1     proc talvorn data=apistrat; weight pw;", "2       model api00 =",
                            "3         ell meals;  run;"] and "return code 0" in lines[-1], lines)

        r = run(["--option", "nosuchopt=1", program("options nosuch2;\n" + fit + "run;\n")], case)
        check("unknown options warn and the step runs",
              r.returncode == 0 and "WARNING: --option nosuchopt" in r.stderr
              and "line 1, column 1: the OPTIONS statement names NOSUCH2" in r.stderr, r.stderr)

        r = run(["--json", os.path.join(tmp, "no", "such", "out.json"), program(fit + "run;\n")], case)
        check("a results file that cannot be made stops before the steps",
              r.returncode == 2 and "cannot be written" in r.stderr and "PROCEDURE" not in r.stderr, r.stderr)

        r = run([program(fit + "run;\n", prefix=b"\xef\xbb\xbf")], case)
        check("a byte-order mark before the program is skipped", r.returncode == 0, r.stderr)
        r = run([tmp], case)
        check("a directory as the program", r.returncode == 2 and "it is a directory" in r.stderr, r.stderr)

        r = run([program(fit + "  output out=apistrat p=yhat;\nrun;\n")], case)
        check("an output that would replace the input is refused with its statement and line",
              r.returncode == 1 and "Line 4, column 14: the data set apistrat of the OUTPUT statement cannot be written"
              in r.stderr, r.stderr)
        check("the input is left as it was", open(data, "rb").read() == original)

        r = run([program(fit + "  output out=pred p=yhat;\nrun;\n")], case)
        pred = os.path.join(case, "pred.csv")
        written = open(pred).read() if os.path.exists(pred) else ""
        check("an output data set is written", r.returncode == 0 and written.startswith("cds,stype,"), r.stderr)
        # Every post-fit statement, whatever its name, is named in a warning of
        # its own: the stand-in bridge carries out none of them.
        r = run([program("proc talvorn data=apistrat;\n  weight pw;\n  class stype;\n  model api00 = stype ell;\n"
                         "  lsmean stype;\n  lsmeans stype / diff;\n  estimate 'e' ell 1;\n  test ell;\n"
                         "  slice stype;\n  lsmestimate stype 1 -1 0;\nrun;\n")], case)
        named = [line.split()[2] for line in r.stderr.splitlines() if "statement is not carried out" in line]
        check("each post-fit statement is named in a warning",
              r.returncode == 0 and named == ["LSMEAN", "LSMEANS", "ESTIMATE", "TEST", "SLICE", "LSMESTIMATE"]
              and "return code 4" in r.stderr, r.stderr)
        r = run([program("proc talvorn data=apistrat;\n  weight pw;\n  model api00 = ell meels;\n"
                         "  output out=pred p=yhat;\nrun;\n")], case)
        check("a misspelled variable names the statement, line and column",
              r.returncode == 1 and "Line 3, column 21 (MODEL statement): The name meels" in r.stderr, r.stderr)
        check("a failed step leaves the old output", open(pred).read() == written)
        check("no temporary file is left", not [f for f in os.listdir(case) if ".tmp" in f], os.listdir(case))

        os.symlink("/dev/zero", os.path.join(case, "zero.csv"))
        r = run([program("proc talvorn data=zero;\n  model y = x;\nrun;\n")], case)
        check("a device as a data set is refused at once", r.returncode == 1 and "it is a device" in r.stderr, r.stderr)

        # Memory runs out while the file is read: a value of 32,000 characters
        # in a column of 40,000 rows needs 1.3 GB under a limit of 300 MB.
        big = os.path.join(case, "big.csv")
        with open(big, "w") as f:
            f.write("y,x\n" + "1,a\n" * 39999 + "1," + "b" * 32000 + "\n")
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (300 << 20, 300 << 20))

        # A sanitizer's runtime cannot start under a limit of the address space.
        if b"__asan_init" not in open(talvorn, "rb").read():
            r = subprocess.run([talvorn, program("proc talvorn data=big;\n  model y = x;\nrun;\n")], cwd=case,
                               capture_output=True, text=True, timeout=120, preexec_fn=limit)
            check("running out of memory while reading ends the step with the out-of-memory code",
                  r.returncode == 1 and "Out of memory while reading the data set file" in r.stderr
                  and "big.csv" in r.stderr and "return code 1016" in r.stderr, (r.returncode, r.stderr[-500:]))


# No output replaces a file the run reads or writes, by any name, and no
# failed write passes as a success. Each row: the command line, the program,
# the exit code, the texts one ERROR line must hold (both files), and the
# files whose bytes must stay as they were.
@behaviour("outputs_never_replace_inputs")
def check_outputs_never_replace_inputs():
    with tempfile.TemporaryDirectory() as tmp:
        import glob
        import hashlib
        import resource
        import signal
        import time

        case = os.path.join(tmp, "case")

        def fresh_case():
            # Each row starts from the same files, whatever the row before did.
            shutil.rmtree(case, ignore_errors=True)
            shutil.copytree(os.path.join(examples, "apistrat_total"), case)
            os.link(os.path.join(case, "apistrat.csv"), os.path.join(case, "hard.csv"))
            os.symlink("apistrat.csv", os.path.join(case, "soft.csv"))
            open(os.path.join(case, "notes.txt"), "w").write("kept\n")
            os.symlink("notes.txt", os.path.join(case, "notes.json"))
            open(os.path.join(case, "old.json"), "w").write('{"old": true}\n')

        fit = "proc talvorn data=apistrat;\n  weight pw;\n  model api00 = ell;\n"
        jk = ("proc talvorn data=apistrat varmethod=jk(outweights=reps);\n  strata stype;\n  weight pw;\n"
              "  model api00 = ell;\n")

        def digest(name):
            return hashlib.sha256(open(os.path.join(case, name), "rb").read()).hexdigest()

        rows = [
            # (name, arguments before the program, program, exit code, texts of one ERROR line, unchanged files)
            ("the input given as --json", ["--json", "apistrat.csv"], fit + "run;\n", 2,
             ["apistrat.csv of --json", "WORK.APISTRAT", "Nothing was run"], ["apistrat.csv"]),
            ("--html naming the program", ["--html", "p.qax"], fit + "run;\n", 2,
             ["p.qax of --html", "the program file p.qax"], ["p.qax"]),
            ("the input by a relative path", ["--json", "../case/apistrat.csv"], fit + "run;\n", 2,
             ["../case/apistrat.csv of --json", "WORK.APISTRAT"], ["apistrat.csv"]),
            ("the input by a hard link as --json", ["--json", "hard.csv"], fit + "run;\n", 2,
             ["hard.csv of --json", "WORK.APISTRAT"], ["apistrat.csv"]),
            ("a symbolic link as --json", ["--json", "notes.json"], fit + "run;\n", 2,
             ["notes.json of --json", "symbolic link"], ["notes.txt"]),
            ("two results files the same", ["--json", "old.json", "--html", "./old.json"], fit + "run;\n", 2,
             ["./old.json of --html", "old.json of --json"], ["old.json"]),
            ("an OUT= that names a results file", ["--json", "pred.csv"], fit + "  output out=pred p=yhat;\nrun;\n", 2,
             ["pred.csv of --json", "WORK.PRED"], []),
            ("the input read by the default data set", ["--json", "apistrat.csv"],
             "options _last_=apistrat;\nproc talvorn;\n  weight pw;\n  model api00 = ell;\nrun;\n", 2,
             ["apistrat of the PROC statement", "apistrat.csv of --json"], ["apistrat.csv"]),
            ("OUT= the input by a library of the same folder", [],
             "libname same '.';\n" + fit + "  output out=same.apistrat p=yhat;\nrun;\n", 1,
             ["same.apistrat of the OUTPUT statement", "WORK.APISTRAT"], ["apistrat.csv"]),
            ("DATA= by --lib, OUT= the input of WORK", ["--lib", "other=" + case],
             "proc talvorn data=other.apistrat;\n  weight pw;\n  model api00 = ell;\n  output out=apistrat p=yhat;\nrun;\n",
             1, ["apistrat of the OUTPUT statement", "OTHER.APISTRAT"], ["apistrat.csv"]),
            ("OUT= the input by a hard link", [], fit + "  output out=hard p=yhat;\nrun;\n", 1,
             ["hard of the OUTPUT statement", "WORK.APISTRAT"], ["apistrat.csv"]),
            ("OUT= the input by a symbolic link", [], fit + "  output out=soft p=yhat;\nrun;\n", 1,
             ["soft of the OUTPUT statement", "WORK.APISTRAT"], ["apistrat.csv"]),
            ("OUT= the program file", [], fit + "  output out=prog p=yhat;\nrun;\n", 1,
             ["prog of the OUTPUT statement", "the program file"], ["p.qax"]),
            ("two outputs of one step, one file", ["--lib", "same=" + case],
             jk + "  output out=same.reps p=yhat;\nrun;\n", 1,
             ["same.reps of the OUTPUT statement", "WORK.REPS"], []),
            ("an output of the run that a later step read", [],
             fit + "  output out=o1 p=yhat;\nrun;\nproc talvorn data=o1;\n  weight pw;\n  model api00 = ell;\nrun;\n"
             + fit + "  output out=o1 p=yhat;\nrun;\n", 1,
             ["o1 of the OUTPUT statement", "WORK.O1", "the run reads"], []),
            ("--json /dev/full", ["--json", "/dev/full"], fit + "run;\n", 1,
             ["/dev/full of --json", "No space left"], ["apistrat.csv"]),
            ("the listing to a full standard output", [], fit + "run;\n", 1,
             ["standard output", "No space left"], ["apistrat.csv"]),
            ("the listing to a closed standard output", [], fit + "run;\n", 1,
             ["standard output", "Bad file descriptor"], ["apistrat.csv"]),
            ("a results file that cannot be finished", ["--json", "old.json"], fit + "run;\n", 1,
             ["old.json of --json", "File too large", "left as it was"], ["old.json"]),
            # ulimit -f, the signal it sends not ignored by the caller: the run
            # ignores it, so that the write fails and is reported.
            ("a results file beyond ulimit -f", ["--json", "old.json"], fit + "run;\n", 1,
             ["old.json of --json", "File too large", "left as it was"], ["old.json"]),
            # The second of the step's three outputs (in the order they are
            # written: jkc, pred, jkw) is beyond the limit: none replaces its
            # old file.
            ("the second of a step's three outputs beyond ulimit -f", [],
             "proc talvorn data=apistrat varmethod=jk(outweights=jkw outjkcoefs=jkc);\n  strata stype;\n"
             "  weight pw;\n  model api00 = ell;\n  output out=pred p=p;\nrun;\n", 1,
             ["WORK.PRED", "pred.csv", "File too large"], ["jkc.csv", "pred.csv", "jkw.csv"]),
            ("a FIFO that no program reads as --json", ["--json", "pipe.json"], fit + "run;\n", 2,
             ["pipe.json of --json", "a named pipe that no program reads", "Nothing was run"], ["apistrat.csv"]),
            ("a results file whose temporary file an earlier run left", ["--json", "old.json"],
             fit + "run;\n", 0, [], ["notes.txt"]),
        ]

        def small_files():
            # Writes past 2,000 bytes fail (EFBIG), as on a full disk.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))

        def limited_files():
            # As `ulimit -f`: SIGXFSZ keeps its default action (the run must
            # ignore it itself); pred.csv (46 KB) is beyond the limit, jkc.csv
            # (2 KB) within it.
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))

        def old_outputs():
            for f in ("jkc.csv", "pred.csv", "jkw.csv"):
                open(os.path.join(case, f), "w").write(f"old {f}\n")

        launch = {
            "the listing to a full standard output": {"stdout": "/dev/full"},
            "the listing to a closed standard output": {"preexec_fn": lambda: os.close(1)},
            "a results file that cannot be finished": {"preexec_fn": small_files},
            "a results file beyond ulimit -f": {"preexec_fn": lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                                                         (2000, 2000))},
            "the second of a step's three outputs beyond ulimit -f": {"preexec_fn": limited_files, "setup": old_outputs},
            "a FIFO that no program reads as --json": {"setup": lambda: os.mkfifo(os.path.join(case, "pipe.json")),
                                                       "timeout": 20},
            "a results file whose temporary file an earlier run left": {"leftover": True},
        }
        for name, args, text, code, says, unchanged in rows:
            fresh_case()
            prog = os.path.join(case, "p.qax")
            open(prog, "w").write(text)
            if name == "OUT= the program file":
                os.link(prog, os.path.join(case, "prog.csv"))
            how = launch.get(name, {})
            if "setup" in how:
                how["setup"]()
            before = {f: digest(f) for f in unchanged}
            stdout = open(how["stdout"], "w") if "stdout" in how else subprocess.DEVNULL
            command = [talvorn] + args + ["p.qax"]
            if how.get("leftover"):
                # A run killed by SIGKILL leaves its temporary file, and in a PID
                # namespace the next run has the same PID: the names this run
                # would take first are taken before it starts (it is stopped at
                # once, the files made, then let go).
                p = subprocess.Popen(["sh", "-c", 'kill -STOP $$; exec "$@"', "sh"] + command, cwd=case,
                                     stdout=stdout, stderr=subprocess.PIPE, text=True)
                while open(f"/proc/{p.pid}/stat").read().split(")")[-1].split()[0] != "T":
                    time.sleep(0.01)
                for n in range(1, 4):
                    open(os.path.join(case, f".old.json.tmp{p.pid}-{n}"), "w").write("left\n")
                os.kill(p.pid, signal.SIGCONT)
                err = p.communicate(timeout=120)[1]
                r = subprocess.CompletedProcess(command, p.returncode, None, err)
            else:
                try:
                    r = subprocess.run(command, cwd=case, stdout=stdout, stderr=subprocess.PIPE, text=True,
                                       timeout=how.get("timeout", 120), preexec_fn=how.get("preexec_fn"))
                except subprocess.TimeoutExpired:
                    r = subprocess.CompletedProcess(command, "timed out", None, "")
            errors = [l for l in r.stderr.splitlines() if l.startswith("ERROR")]
            check("refusal: " + name, r.returncode == code and (any(all(s in l for s in says) for l in errors)
                                                                if says else not errors),
                  (r.returncode, errors))
            check("unchanged: " + name, all(digest(f) == before[f] for f in unchanged), unchanged)
            if how.get("leftover"):
                check("the leftovers are passed over", results_steps(os.path.join(case, "old.json"))
                      and len(glob.glob(os.path.join(case, ".old.json.tmp*"))) == 3, os.listdir(case))
            else:
                check("no temporary file: " + name, not glob.glob(os.path.join(case, ".*tmp*")), os.listdir(case))
            if name == "two results files the same":
                check("no page replaces the results", open(os.path.join(case, "old.json")).read() == '{"old": true}\n')

        # A later step may replace an earlier step's output that no step read,
        # and two results files may both be a device that holds no file.
        fresh_case()
        open(os.path.join(case, "p.qax"), "w").write(fit + "run;\n")
        r = run(["--json", "/dev/null", "--html", "/dev/null", "p.qax"], case)
        check("both results files to /dev/null", r.returncode == 0, r.stderr)
        open(os.path.join(case, "p.qax"), "w").write((fit + "  output out=o2 p=yhat;\nrun;\n") * 2)
        r = run(["p.qax"], case)
        check("two steps may write one output no step read",
              r.returncode == 0 and r.stderr.count("The data set WORK.O2 has 200 observations") == 2, r.stderr)

        # The results are written whole or not at all, and an interrupted run
        # leaves the previous files and no temporary file: SIGTERM while the
        # step writes its output data set (its temporary file is seen), and
        # SIGINT once the log shows the step has started.
        block = "".join(f"{i % 7 + 0.5 * (i % 3)},{i % 11},1," + ",".join(str((i * j) % 97 / 7) for j in range(20))
                        + "\n" for i in range(1000))
        open(os.path.join(case, "big.csv"), "w").write(
            "y,x,w," + ",".join(f"v{j}" for j in range(20)) + "\n" + block * 60)
        open(os.path.join(case, "pred.csv"), "w").write("old,prediction\n")
        open(os.path.join(case, "p.qax"), "w").write(
            "proc talvorn data=big;\n  weight w;\n  model y = x;\n  output out=pred p=yhat;\nrun;\n")
        def no_core():
            # SIGQUIT's default action dumps a core: none is wanted here.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        for sig, wait_for in [(signal.SIGTERM, "temporary file"), (signal.SIGINT, "log"),
                              (signal.SIGQUIT, "temporary file")]:
            before = {f: digest(f) for f in ["old.json", "pred.csv", "big.csv"]}
            p = subprocess.Popen([talvorn, "--json", "old.json", "--html", "page.html", "p.qax"], cwd=case,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, preexec_fn=no_core)
            seen = False
            if wait_for == "log":
                for line in p.stderr:
                    if line.startswith("5     run;"):
                        seen = True
                        break
            else:
                while p.poll() is None and not seen:
                    seen = bool(glob.glob(os.path.join(case, ".pred.csv.tmp*")))
            if seen:
                p.send_signal(sig)
            p.communicate(timeout=120)
            check(f"{sig.name}: seen before the run ended", seen)
            check(f"{sig.name}: the run ends by the signal", p.returncode == -sig, p.returncode)
            check(f"{sig.name}: the previous files are kept", all(digest(f) == before[f] for f in before))
            check(f"{sig.name}: no page is left half made", not os.path.exists(os.path.join(case, "page.html")))
            check(f"{sig.name}: no temporary file is left", not glob.glob(os.path.join(case, ".*tmp*")),
                  os.listdir(case))

        # A step's outputs are kept once it has ended: a later step that fails,
        # or a signal while a later step writes its own, leaves them.
        for ending in ("a later step fails", "SIGTERM in a later step"):
            for f in ("early.csv", "pred.csv"):
                open(os.path.join(case, f), "w").write("old\n")
            later = ("proc talvorn data=big;\n  weight w;\n  model y = x;\n  output out=pred p=yhat;\nrun;\n"
                     if ending.startswith("SIGTERM") else
                     "proc talvorn data=apistrat;\n  weight pw;\n  model api00 = meels;\n  output out=pred p=yhat;\nrun;\n")
            open(os.path.join(case, "p.qax"), "w").write(fit + "  output out=early p=yhat;\nrun;\n" + later)
            p = subprocess.Popen([talvorn, "p.qax"], cwd=case, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)
            if ending.startswith("SIGTERM"):
                while p.poll() is None and not glob.glob(os.path.join(case, ".pred.csv.tmp*")):
                    pass
                p.send_signal(signal.SIGTERM)
            p.communicate(timeout=120)
            check(f"{ending}: the run fails", p.returncode == (-signal.SIGTERM if ending.startswith("SIGTERM") else 1),
                  p.returncode)
            check(f"{ending}: the earlier step's output is kept",
                  open(os.path.join(case, "early.csv")).read().startswith("cds,stype,"))
            check(f"{ending}: the failed step's output is not", open(os.path.join(case, "pred.csv")).read() == "old\n")
            check(f"{ending}: no temporary file is left", not glob.glob(os.path.join(case, ".*tmp*")), os.listdir(case))

        # A run that ends well replaces the results file whole, keeping its mode.
        os.chmod(os.path.join(case, "old.json"), 0o640)
        open(os.path.join(case, "p.qax"), "w").write(fit + "run;\n")
        r = run(["--json", "old.json", "p.qax"], case)
        check("the results file is replaced when whole",
              r.returncode == 0 and json.load(open(os.path.join(case, "old.json")))["steps"]
              and os.stat(os.path.join(case, "old.json")).st_mode & 0o777 == 0o640, r.stderr)


# Messages about what a program itself gets wrong: each names what is wrong
# in a line of its own size.
@behaviour("program_messages")
def check_program_messages():
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), tmp)
        with open(os.path.join(tmp, "rep.csv"), "w") as f:
            f.write("st,psu,w,y,x\n")
            for i in range(24):
                f.write(f"{i // 8},{i // 4 % 2},1,{i % 5},{i % 3}\n")
        jk = "proc talvorn data=rep varmethod=jk(outweights=o{});\n strata st; cluster psu; weight w;\n model y = x;\n"
        cases = [
            (jk.format(" outjkcoefs=o").encode() + b"run;\n",
             "Line 1, column 60: the data set o of the PROC statement cannot be written: WORK.O is already an output"),
            (jk.format("").encode() + b" output out=O p=yhat;\nrun;\n",
             "Line 4, column 13: the data set O of the OUTPUT statement cannot be written: WORK.O is already an output"),
            (b"proc;\nrun;\n", "The PROC statement at line 1 names no procedure"),
            (b"proc talvorn data=apistrat;\n model api00 = " + b"a" * 100000 + b";\nrun;\n",
             "the name " + "a" * 40 + "... (100000 characters) is longer than 32 characters."),
            (b"proc talvorn data=apistrat;\n weight pw \xe9;\n model api00 = ell;\nrun;\n",
             'WEIGHT statement at line 2, column 12: found "\\xE9"; expected -, --, :, WEIGHT, _ALL_, _CHARACTER_, '
             "_NUMERIC_, a name, ;."),
            (b"proc talvorn data=apistrat;\n strata stype / nosuch;\n model api00 = ell;\nrun;\n",
             'found "nosuch"; expected LIST, NOCOLLAPSE, ;.'),
        ]
        for text, says in cases:
            path = os.path.join(tmp, "p.qax")
            open(path, "wb").write(text)
            r = subprocess.run([talvorn, path], cwd=tmp, capture_output=True, timeout=120)
            log = r.stderr.decode("utf-8", "replace")
            messages = [l for l in log.splitlines() if l.startswith(("ERROR", "WARNING"))]
            check("message: " + says[:40], r.returncode != 0 and any(says in m for m in messages)
                  and all(len(m) < 400 for m in messages), messages)

# CSV files as spreadsheets and other programs write them, in a folder whose
# path is long enough that a message naming it must still end with what to do.
@behaviour("spreadsheet_csv_files")
def check_spreadsheet_csv_files():
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "survey data " + "x" * 200)
        os.makedirs(folder)
        # 40 rows; grp cycles a, b, NA unquoted (missing), "NA" quoted (a level).
        sheet = '\ufeff"id","female.head","grp","y","nh","Nh"\n' + "".join(
            f"{i},{i % 7},{['a', 'b', 'NA', chr(34) + 'NA' + chr(34)][i % 4]},{2 * (i % 7) + i % 3},{i % 2},{i % 5}\n"
            for i in range(40))
        fit = "proc talvorn data={};\n class grp;\n model y = grp female_head Nh_2;\n output out=pred p=yhat;\nrun;\n"
        cases = [
            # what, file, its text, exit code, texts of the log, words of a listing line
            ("a byte-order mark, quoted names, renamed columns and NA", "sheet", sheet, 0,
             ["that are not valid variable names, or that another column has in any case, are made valid: "
              "column 2 'female.head' is female_head, column 6 'Nh' is Nh_2.",
              "Of the 40 observations read from WORK.SHEET, 10 were not used because of missing values."],
             ["grp", "3", "NA", "a", "b"]),
            ("semicolons with decimal commas", "semi", "id;female.head;grp;y;nh;Nh\n1;2,5;a;3,5;0;1\n", 1,
             ["semi.csv, line 1: the header has no comma but semicolons between its names: a data set is a "
              "comma-separated file. Save the file as CSV with commas between the values and points as decimal marks."],
             None),
            ("tabs", "tabs", "id\tfemale.head\tgrp\ty\n1\t2\ta\t3\n", 1,
             ["tabs.csv, line 1: the header has no comma but tabs between its names: a data set is a comma-separated "
              "file. Save the file as CSV with commas between the values."], None),
            # The sheet saved as UTF-16 text, its byte-order mark first.
            ("UTF-16", "utf16", sheet.encode("utf-16-le"), 1,
             ["utf16.csv is UTF-16 text (little-endian), as its byte-order mark says, not UTF-8: save it as UTF-8 "
              "text."], None),
            ("UTF-16 big-endian", "utf16be", sheet.encode("utf-16-be"), 1,
             ["utf16be.csv is UTF-16 text (big-endian), as its byte-order mark says, not UTF-8: save it as UTF-8 "
              "text."], None),
        ]
        for what, name, text, code, logged, listed in cases:
            if isinstance(text, bytes):
                open(os.path.join(folder, name + ".csv"), "wb").write(text)
            else:
                open(os.path.join(folder, name + ".csv"), "w", encoding="utf-8").write(text)
            path = os.path.join(folder, "p.qax")
            open(path, "w").write(fit.format(name))
            r = run([path], folder)
            check("csv: " + what + ": exit code", r.returncode == code, (r.returncode, r.stderr[-2000:]))
            for t in logged:
                check("csv: " + what + ": log", t in r.stderr, (t, r.stderr[-2000:]))
            if listed is not None:
                check("csv: " + what + ": listing", any(l.split() == listed for l in r.stdout.splitlines()), r.stdout)
        # The output keeps the new names, and the text NA reads back as text.
        pred = open(os.path.join(folder, "pred.csv")).read().splitlines()
        check("csv: the output's names", pred[0] == "id,female_head,grp,y,nh,Nh_2,yhat", pred[0])
        check("csv: the output's NA", [l.split(",")[2] for l in pred[1:5]] == ["a", "b", "", '"NA"'], pred[:5])

# A level with an escape sequence and one that is not UTF-8: the listing and
# the page show them as escapes, never the bytes a terminal acts on.
@behaviour("escaped_levels")
def check_escaped_levels():
    with tempfile.TemporaryDirectory() as tmp:
        levels = [b"\x1b[2Jred", b"caf\xe9", b"blue"]
        rows = b"".join(b"%d,%s,%d\n" % (i, levels[i % 3], i % 5 + i % 3) for i in range(30))
        open(os.path.join(tmp, "esc.csv"), "wb").write(b"id,grp,y\n" + rows)
        path = os.path.join(tmp, "p.qax")
        open(path, "w").write("proc talvorn data=esc;\n class grp;\n model y = grp / solution;\nrun;\n")
        r = subprocess.run([talvorn, "--html", os.path.join(tmp, "p.html"), path], cwd=tmp, capture_output=True,
                           timeout=120)
        page = open(os.path.join(tmp, "p.html"), "rb").read()
        check("escapes: exit code", r.returncode == 0, r.stderr[-2000:])
        for name, text in (("listing", r.stdout), ("page", page)):
            check("escapes: no raw ESC in the " + name, b"\x1b" not in text and b"\xe9" not in text, text[-2000:])
            check("escapes: the levels in the " + name, b"\\x1B[2Jred" in text and b"caf\\xE9" in text, text[-2000:])

# What the command line and the run's own streams get wrong fails the run:
# a results option without a file name, a log that cannot be written.
@behaviour("command_line_failures")
def check_command_line_failures():
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), tmp)
        open(os.path.join(tmp, "p.qax"), "w").write("proc talvorn data=apistrat;\n  weight pw;\n  model api00 = ell;\nrun;\n")
        for args, says in [(["--json", ""], "--json needs a file name"), (["--json="], "--json needs a file name"),
                           (["--html", ""], "--html needs a file name"), (["--html="], "--html needs a file name")]:
            r = run(args + ["p.qax"], tmp)
            check(f"usage: {args}", r.returncode == 2 and says in r.stderr and "PROCEDURE" not in r.stderr
                  and sorted(os.listdir(tmp)) == ["apistrat.csv", "p.qax"], (r.returncode, r.stderr))
        # No program: the usage says so first, and names the option that took
        # the program as its file; the command line as it says runs.
        for args, says, fixed in [
                (["--json", "p.qax"], "talvorn: no program given: --json took p.qax as its value; write --json FILE p.qax",
                 ["--json", "out.json", "p.qax"]),
                (["--html", "p.qax"], "talvorn: no program given: --html took p.qax as its value; write --html FILE p.qax",
                 ["--html", "out.html", "p.qax"]),
                ([], "talvorn: no program given\nusage: talvorn", ["p.qax"])]:
            r = run(args, tmp)
            check(f"usage: {args}", r.returncode == 2 and r.stderr.startswith(says) and "usage: talvorn" in r.stderr
                  and "PROCEDURE" not in r.stderr and sorted(os.listdir(tmp)) == ["apistrat.csv", "p.qax"],
                  (r.returncode, r.stderr[:300]))
            r = run(fixed, tmp)
            check(f"usage: {args} as advised", r.returncode == 0 and "return code 0" in r.stderr, r.stderr[-500:])
            for made in ("out.json", "out.html"):
                if os.path.exists(os.path.join(tmp, made)):
                    os.remove(os.path.join(tmp, made))
        for what, how in [("a full stderr", {"stderr": "/dev/full"}),
                          ("a closed stderr", {"preexec_fn": lambda: os.close(2)})]:
            err = open(how["stderr"], "w") if "stderr" in how else subprocess.DEVNULL
            r = subprocess.run([talvorn, "p.qax"], cwd=tmp, stdout=subprocess.PIPE, stderr=err, text=True, timeout=120,
                               preexec_fn=how.get("preexec_fn"))
            check(f"the log to {what} fails the run", r.returncode == 1 and "Estimated Regression Coefficients" in r.stdout,
                  r.returncode)

# Results files by names as long as a folder takes, and a FIFO that a
# program reads.
@behaviour("long_result_names_and_fifo")
def check_long_result_names_and_fifo():
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), tmp)
        open(os.path.join(tmp, "p.qax"), "w").write("proc talvorn data=apistrat;\n  weight pw;\n  model api00 = ell;\nrun;\n")
        for length in (250, 255):
            name = "r" * (length - 5) + ".json"
            r = run(["--json", name, "p.qax"], tmp)
            written = results_steps(os.path.join(tmp, name))
            check(f"a results file of a {length}-byte name", r.returncode == 0 and written, (r.returncode, r.stderr))
            check(f"a {length}-byte name: no temporary file is left",
                  not [f for f in os.listdir(tmp) if ".tmp" in f], os.listdir(tmp))
        fifo = os.path.join(tmp, "pipe.json")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        p = subprocess.Popen([talvorn, "--json", "pipe.json", "p.qax"], cwd=tmp, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        received = b""
        while True:
            ended = p.poll() is not None
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                chunk = None
            if chunk:
                received += chunk
            elif ended:
                break
            else:
                time.sleep(0.01)
        os.close(reader)
        err = p.communicate(timeout=120)[1]
        try:
            got = json.loads(received)["steps"]
        except (ValueError, KeyError):
            got = None
        check("a FIFO with a reader gets the results", p.returncode == 0 and got,
              (p.returncode, err, received[:200]))

# A small file system that fills while the second of a step's three outputs
# is written (in a mount namespace of the test's own, where the machine
# allows one): none replaces its old file, and no temporary file is left.
@behaviour("full_file_system")
def check_full_file_system():
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), tmp)
        small, seen = os.path.join(tmp, "small"), os.path.join(tmp, "seen")
        olds = os.path.join(tmp, "olds")
        for d in (small, seen, olds):
            os.mkdir(d)
        for f in ("jkc.csv", "pred.csv", "jkw.csv"):
            open(os.path.join(olds, f), "w").write(f"old {f}\n")
        open(os.path.join(tmp, "p.qax"), "w").write(
            "proc talvorn data=apistrat varmethod=jk(outweights=o.jkw outjkcoefs=o.jkc);\n  strata stype;\n"
            "  weight pw;\n  model api00 = ell;\n  output out=o.pred p=p;\nrun;\n")
        # 32 KB: the three old files and jkc.csv (2 KB) fit, pred.csv (46 KB) does not.
        script = ('mount -t tmpfs -o size=32k talvorn-test "$1" || exit 99; cp "$2"/* "$1"/ || exit 99; '
                  '"$3" --lib o="$1" p.qax; code=$?; cp -a "$1"/. "$4"/; exit $code')
        r = subprocess.run(["unshare", "--mount", "--map-root-user", "sh", "-c", script, "sh", small, olds, talvorn, seen],
                           cwd=tmp, capture_output=True, text=True, timeout=120)
        if r.returncode == 99 or "unshare" in r.stderr[:200]:
            print("SKIPPED a full file system: no tmpfs can be mounted here:", r.stderr.strip()[:200])
        else:
            errors = [l for l in r.stderr.splitlines() if l.startswith("ERROR")]
            check("a full file system: exit 1 and one ERROR naming the output",
                  r.returncode == 1 and len(errors) == 1 and "O.PRED" in errors[0] and "No space left" in errors[0],
                  (r.returncode, errors))
            check("a full file system: every old file is as it was",
                  sorted(os.listdir(seen)) == ["jkc.csv", "jkw.csv", "pred.csv"]
                  and all(open(os.path.join(seen, f)).read() == f"old {f}\n" for f in os.listdir(seen)),
                  {f: open(os.path.join(seen, f)).read()[:40] for f in os.listdir(seen)})

run_behaviours(arguments=2)
