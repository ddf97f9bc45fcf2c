#!/usr/bin/env python3
"""What reaches a terminal, and the edges of the program file, the command
line and the data: each case is a program and its files, the arguments, the
exit code and what stderr must and must not hold. Each is a behaviour of
its own (step_results.behaviour).

usage: program_edges_test.py TALVORN EXAMPLES (plain|sanitized) [BEHAVIOUR...]
"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import behaviour, failures, run_behaviours  # noqa: E402

talvorn, examples = sys.argv[1], sys.argv[2]
sanitized = len(sys.argv) > 3 and sys.argv[3] == "sanitized"


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {str(detail)[-1500:]}")


FIT = "proc talvorn data=apistrat;\n  weight pw;\n  model api00 = ell;\nrun;\n"
# Bytes a terminal acts on: NUL, BEL, ESC (here clearing the screen), a
# byte that is no UTF-8, and the bidirectional override U+202E.
RAW = [b"\x00", b"\x07", b"\x1b", b"\xe9", "\u202e".encode()]
SHOWN = [b"\\x00", b"\\x07", b"\\x1B[2J", b"\\xE9", b"\\u202E"]
LABEL = b"x\x00y\x07\x1b[2J\xe9\xe2\x80\xaez"
long_value = "v" * 40000


def run_cases(cases):
    """Runs each case of a table of (name, program bytes, extra files
    {name: bytes}, arguments before the program, exit code, texts stderr
    holds, texts it must not hold) in a folder of its own beside
    apistrat.csv."""
    with tempfile.TemporaryDirectory() as tmp:
        for n, (name, program, files, args, code, holds, lacks) in enumerate(cases):
            case = os.path.join(tmp, str(n))
            os.mkdir(case)
            shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), case)
            for f, data in files.items():
                open(os.path.join(case, f), "wb").write(data)
            # A program whose name begins with "-" where the options end.
            prog = "-p.qax" if "--" in args else "p.qax"
            open(os.path.join(case, prog), "wb").write(program)
            r = subprocess.run([talvorn] + args + [prog], cwd=case, capture_output=True, timeout=120)
            check(f"{name}: exit {code}", r.returncode == code, (r.returncode, r.stderr[-1500:]))
            for t in holds:
                check(f"{name}: stderr holds {t!r}", t in r.stderr, r.stderr[-1500:])
            for t in lacks:
                check(f"{name}: stderr lacks {t!r}", t not in r.stderr, r.stderr[-1500:])


@behaviour("log_escapes_program_bytes")
def check_log_escapes_program_bytes():
    run_cases([
        ("the log shows program lines as the listing shows text",
         b"/* " + LABEL + b" */\nproc talvorn data=apistrat;\n  weight pw;\n  model api00 = ell;\n  contrast '"
         + LABEL + b"' ell 1;\nrun;\n", {}, [], 0, SHOWN, RAW),
    ])


@behaviour("program_file_edges")
def check_program_file_edges():
    run_cases([
        ("a UTF-16 program names its encoding",
         "\ufeff".encode("utf-16-le") + FIT.encode("utf-16-le"), {}, [], 2,
         [b"UTF-16 text (little-endian)", b"save it as UTF-8"], [b"semicolon"]),
        ("a UTF-32 program names its encoding",
         b"\x00\x00\xfe\xff" + FIT.encode("utf-32-be"), {}, [], 2, [b"UTF-32 text (big-endian)"], [b"semicolon"]),
        ("a * comment not closed at the end of the file",
         (FIT + "* the end, without a semicolon\n").encode(), {}, [], 2,
         [b"line 5, column 1", b"comment", b"not closed"], [b"PROCEDURE TALVORN"]),
    ])


@behaviour("command_line_edges")
def check_command_line_edges():
    run_cases([
        ("-- ends the options", FIT.encode(), {}, ["--"], 0, [b"return code 0"], [b"unknown option"]),
        ("a results file name longer than its folder takes",
         FIT.encode(), {}, ["--json", "r" * 251 + ".json"], 2,
         [b"a name of 256 bytes, more than the 255"], [b"File name too long"]),
    ])


@behaviour("membudget")
def check_membudget():
    run_cases([
        ("MEMBUDGET=0", FIT.encode(), {}, ["--option", "MEMBUDGET=0"], 2, [b"MEMBUDGET takes a whole number"], []),
        ("MEMBUDGET=-5", FIT.encode(), {}, ["--option", "MEMBUDGET=-5"], 2, [b"MEMBUDGET takes a whole number"],
         []),
        ("MEMBUDGET=1e20 in an OPTIONS statement", ("options membudget=1e20;\n" + FIT).encode(), {}, [], 2,
         [b"line 1", b"MEMBUDGET takes a whole number"], [b"PROCEDURE TALVORN"]),
        ("MEMBUDGET above the most", FIT.encode(), {}, ["--option", "MEMBUDGET=" + "9" * 20], 0,
         [b"WARNING", b"MEMBUDGET is 1000000000000000"], []),
        ("MEMBUDGET=1", FIT.encode(), {}, ["--option", "MEMBUDGET=1"], 0, [b"return code 0"], [b"MEMBUDGET"]),
    ])


@behaviour("long_field_names_its_line")
def check_long_field_names_its_line():
    run_cases([
        ("a field over 32,767 characters names its line",
         b"proc talvorn data=wide;\n  model y = x;\nrun;\n",
         {"wide.csv": ("y,x,t\n1,2,a\n2,3,b\n\n3,5," + long_value + "\n4,4,c\n").encode()}, [], 1,
         [b"wide.csv, line 5, column 3 (t)", b"40000 characters"], []),
    ])


# A CLASS level that holds the bidirectional override: the listing and the
# page show it escaped, as they show an ESC.
@behaviour("level_override_escaped")
def check_level_override_escaped():
    with tempfile.TemporaryDirectory() as tmp:
        rows = "".join(f"{i},{['a' + chr(0x202E) + 'b', 'plain'][i % 2]},{i % 5 + i % 2}\n" for i in range(20))
        open(os.path.join(tmp, "bidi.csv"), "w", encoding="utf-8").write("id,grp,y\n" + rows)
        open(os.path.join(tmp, "p.qax"), "w").write(
            "proc talvorn data=bidi;\n  class grp;\n  model y = grp / solution;\nrun;\n")
        r = subprocess.run([talvorn, "--html", "p.html", "--json", "p.json", "p.qax"], cwd=tmp, capture_output=True,
                           timeout=120)
        page = open(os.path.join(tmp, "p.html"), "rb").read()
        results = open(os.path.join(tmp, "p.json"), "rb").read()
        for what, shown, escaped in (("listing", r.stdout, b"a\\u202Eb"), ("page", page, b"a\\u202Eb"),
                                     ("log", r.stderr, b""), ("JSON", results, b"a\\u202eb")):
            check(f"the override in a level: the {what} shows it escaped",
                  r.returncode == 0 and "\u202e".encode() not in shown and escaped in shown,
                  (r.returncode, shown[-1500:]))


# Statements whose cost follows their length, and costs that follow what is
# asked, not something larger: each is run within bounds of address space
# and processor time, a bound against a runaway rather than a measure of
# speed.
def limited(address_space=None, seconds=None):
    # A sanitized build reserves its shadow memory beyond any address-space
    # bound and runs several times slower: there the bounds are processor
    # time alone, five times as long.
    if sanitized:
        address_space = None
        seconds = seconds * 5 if seconds else seconds

    def apply():
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if seconds:
            resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds))
    return apply


# 50,000 CLASS variables that the model does not use, on 50 rows, each of
# one level and each of three, within 220 MB of address space (each
# variable cost 4 KB: 270 MB) and 15 seconds of processor time: the step
# takes about 4.5 s alone and more when the suite runs beside it
# (bench/host/class_width_bench.py measures it).
@behaviour("unused_class_variables")
def check_unused_class_variables():
    with tempfile.TemporaryDirectory() as tmp:
        n = 50000
        open(os.path.join(tmp, "c.qax"), "w").write(
            f"proc talvorn data=cls;\n  class c1-c{n};\n  model y = x;\nrun;\n")
        for levels in (1, 3):
            with open(os.path.join(tmp, "cls.csv"), "w") as f:
                f.write("y,x," + ",".join(f"c{i}" for i in range(1, n + 1)) + "\n")
                for r in range(50):
                    f.write(f"{r % 7},{r % 5}," + ",".join(str((r + i) % levels) for i in range(1, n + 1)) + "\n")
            r = subprocess.run([talvorn, "--option", "THREADS=0", "c.qax"], cwd=tmp, capture_output=True,
                               timeout=300, preexec_fn=limited(address_space=220 << 20, seconds=15))
            # Every variable has its row in the Class Level Information table,
            # with its count of levels and their values.
            values = " ".join(str(v) for v in range(levels))
            rows = re.findall(rf"^  c(\d+) +{levels}  {values}$", r.stdout.decode(errors="replace"), re.M)
            check(f"50,000 unused CLASS variables of {levels} level(s) in 220 MB and 15 s of processor time",
                  r.returncode == 0 and sorted(map(int, rows)) == list(range(1, n + 1)),
                  (r.returncode, len(rows), r.stderr[-800:]))


# A MODEL of 50,000 covariates, refused as too large, within 8 seconds of
# processor time (each term searched the terms before it: about 15
# seconds).
@behaviour("model_range_refused_quickly")
def check_model_range_refused_quickly():
    with tempfile.TemporaryDirectory() as tmp:
        m = 50000
        with open(os.path.join(tmp, "wide.csv"), "w") as f:
            f.write("y," + ",".join(f"x{i}" for i in range(1, m + 1)) + "\n")
            for r in range(5):
                f.write(str(r % 7) + "," + ",".join(str((r * i) % 11) for i in range(1, m + 1)) + "\n")
        open(os.path.join(tmp, "m.qax"), "w").write(f"proc talvorn data=wide;\n  model y = x1-x{m};\nrun;\n")
        r = subprocess.run([talvorn, "m.qax"], cwd=tmp, capture_output=True, timeout=300,
                           preexec_fn=limited(seconds=8))
        check("a MODEL of 50,000 covariates refused within 8 s of processor time",
              r.returncode == 1 and b"return code 3000" in r.stderr, (r.returncode, r.stderr[-800:]))


# A field of 2 GB (a sparse file) refused at its first block, within 300 MB
# of address space and 10 s of processor time, read in one pass and in
# ranges (the reader took in the whole field, 8.5 GB, before the limit;
# under an address-space limit it ran out of memory at line 1).
@behaviour("huge_field_refused_at_once")
def check_huge_field_refused_at_once():
    with tempfile.TemporaryDirectory() as tmp:
        for name, head, tail in (("an unquoted field", b"y,x,t\n1,2,", b"x\n"),
                                 ("a quoted field that is not closed", b"y,x,t\n1,2,\"", b"x\n")):
            path = os.path.join(tmp, "sparse.csv")
            with open(path, "wb") as f:
                f.write(head)
                f.truncate(len(head) + (2 << 30))
                f.seek(0, os.SEEK_END)
                f.write(tail)
            open(os.path.join(tmp, "s.qax"), "w").write("proc talvorn data=sparse;\n  model y = x;\nrun;\n")
            for threads in ("THREADS=0", "CPUCOUNT=8"):
                r = subprocess.run([talvorn, "--option", threads, "s.qax"], cwd=tmp, capture_output=True,
                                   timeout=300, preexec_fn=limited(address_space=300 << 20, seconds=10))
                says = (b"runs on past 32767 characters" if b'"' in head
                        else b"the value has more than 32767 characters")
                check(f"{name} of 2 GB ({threads}) refused at once, naming its line and column",
                      r.returncode == 1 and b"sparse.csv, line 2, column 3 (t): " in r.stderr and says in r.stderr,
                      (r.returncode, r.stderr[-800:]))
            os.remove(path)


# VARMETHOD=BRR with 262,144 replicates over 4 strata within 40 s (each
# replicate built a whole row of the Hadamard matrix: about a minute).
@behaviour("brr_many_replicates")
def check_brr_many_replicates():
    with tempfile.TemporaryDirectory() as tmp:
        survey = os.path.join(os.path.dirname(examples.rstrip("/")), "docs", "examples", "survey.csv")
        shutil.copy(survey, tmp)
        open(os.path.join(tmp, "b.qax"), "w").write(
            "proc talvorn data=survey varmethod=brr(reps=262144);\n  strata st;\n  cluster psu;\n  weight w;\n"
            "  model y = x1;\nrun;\n")
        r = subprocess.run([talvorn, "--option", "THREADS=0", "b.qax"], cwd=tmp, capture_output=True, timeout=300,
                           preexec_fn=limited(seconds=40))
        check("BRR with 262,144 replicates over 4 strata within 40 s of processor time",
              r.returncode == 0 and b"262144" in r.stdout, (r.returncode, r.stderr[-800:]))


# A MODEL list of 50,000 distinct names, refused as too large, within 8 s
# (each name searched the names before it: 40 s).
@behaviour("model_list_refused_quickly")
def check_model_list_refused_quickly():
    with tempfile.TemporaryDirectory() as tmp:
        m = 50000
        with open(os.path.join(tmp, "names.csv"), "w") as f:
            f.write("y," + ",".join(f"v{i}" for i in range(1, m + 1)) + "\n")
            for r in range(3):
                f.write(str(r % 7) + "," + ",".join(str((r * i) % 11) for i in range(1, m + 1)) + "\n")
        open(os.path.join(tmp, "n.qax"), "w").write(
            "proc talvorn data=names;\n  model y = " + " ".join(f"v{i}" for i in range(1, m + 1)) + ";\nrun;\n")
        r = subprocess.run([talvorn, "n.qax"], cwd=tmp, capture_output=True, timeout=300,
                           preexec_fn=limited(seconds=8))
        check("a MODEL list of 50,000 names refused within 8 s of processor time",
              r.returncode == 1 and b"return code 3000" in r.stderr, (r.returncode, r.stderr[-800:]))


# No raw line feed or carriage return of a path or of the program splits a
# line of the log: a folder whose name holds one, and a UTF-16 program
# without its byte-order mark (whose line ends are LF and NUL).
@behaviour("line_feeds_in_paths")
def check_line_feeds_in_paths():
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "two\nlines\rhere")
        os.mkdir(folder)
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), folder)
        open(os.path.join(folder, "p.qax"), "w").write(FIT.replace("run;", "  output out=pred p;\nrun;"))
        open(os.path.join(folder, "u.qax"), "wb").write(FIT.encode("utf-16-le"))
        for program, code in (("p.qax", 0), ("u.qax", 2)):
            r = subprocess.run([talvorn, os.path.join(folder, program)], capture_output=True, timeout=120)
            lines = r.stderr.split(b"\n")
            starts = (b"NOTE:", b"ERROR:", b"WARNING:", b" ") + tuple(str(d).encode() for d in range(10))
            odd = [l for l in lines if l and not l.startswith(starts)]
            check(f"{program} in a folder named with a line feed: exit {code}", r.returncode == code,
                  (r.returncode, r.stderr[-800:]))
            check(f"{program} in a folder named with a line feed: every line of the log is a whole message",
                  odd == [] and b"\r" not in r.stderr, (odd, r.stderr[-800:]))
        check("the NOTE names the folder with its line feed escaped",
              b"two\\x0Alines\\x0Dhere/pred.csv" in subprocess.run([talvorn, os.path.join(folder, "p.qax")],
                                                                   capture_output=True, timeout=120).stderr, "")
        r = subprocess.run([talvorn, "--json", os.path.join(folder, "no\nsuch", "r.json"),
                            os.path.join(folder, "p.qax")], capture_output=True, timeout=120)
        check("a results file in a missing folder named with a line feed: one line", r.returncode == 2
              and len([l for l in r.stderr.split(b"\n") if l]) == 1 and b"no\\x0Asuch" in r.stderr, r.stderr)


# A results file on the terminal of a run that has none is refused as such.
@behaviour("results_file_on_missing_terminal")
def check_results_file_on_missing_terminal():
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), tmp)
        open(os.path.join(tmp, "p.qax"), "w").write(FIT)
        r = subprocess.run([talvorn, "--json", "/dev/tty", "p.qax"], cwd=tmp, capture_output=True, timeout=120,
                           start_new_session=True, stdin=subprocess.DEVNULL)
        check("--json /dev/tty without a terminal names the terminal",
              r.returncode == 2 and b"the run has no terminal" in r.stderr and b"named pipe" not in r.stderr,
              (r.returncode, r.stderr))


run_behaviours(3)
