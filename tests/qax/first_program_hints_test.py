#!/usr/bin/env python3
"""What the talvorn program says where a first program goes wrong: a data set
named by its file's name or in quotes, a procedure name misspelt, a
semicolon left out before a statement, BY groups out of order, a CPUCOUNT
that is not a count; the first program that --help shows; and the
listing's heads, which name the response once. Each is a behaviour of its
own (step_results.behaviour).

  first_program_hints_test.py TALVORN EXAMPLES GRAMMAR_TOOL MANUAL_EXAMPLES [BEHAVIOUR...]
"""
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from step_results import behaviour, failures, run_behaviours  # noqa: E402

talvorn, examples, grammar_tool, manual_examples = sys.argv[1:5]


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def run(args, cwd):
    return subprocess.run([talvorn] + args, cwd=cwd, capture_output=True, text=True, timeout=120)


FIT = "  weight pw;\n  model api00 = ell;\nrun;\n"
STEP = "proc talvorn data=apistrat;\n" + FIT


@contextlib.contextmanager
def work_folder():
    """A scratch folder holding apistrat.csv, the library folder lib/ whose
    member csv.csv is a copy of it, and an empty folder nolib/; yields the
    folder and its real path."""
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), tmp)
        os.mkdir(os.path.join(tmp, "lib"))
        shutil.copy(os.path.join(examples, "apistrat_total", "apistrat.csv"), os.path.join(tmp, "lib", "csv.csv"))
        os.mkdir(os.path.join(tmp, "nolib"))
        yield tmp, os.path.realpath(tmp)


# A data-set name written as a file name: (program, the text the ERROR
# holds, or None when the step runs). A library of that name that has a
# member CSV is that data set, not a file name.
@behaviour("data_set_file_names")
def check_data_set_file_names():
    with work_folder() as (tmp, folder):
        cases = [
            ("proc talvorn data=apistrat.csv;\n",
             "the data set apistrat.csv of the PROC statement cannot be read: The library APISTRAT of data set "
             "apistrat.csv is not defined. A data set is named without its file's extension .csv: write data=apistrat "
             "for the file apistrat.csv of WORK's folder."),
            ("proc talvorn DATA = apistrat.CSV;\n", "write data=apistrat for the file apistrat.csv of WORK's folder."),
            ("proc talvorn data=schools.csv;\n",
             "The library SCHOOLS of data set schools.csv is not defined. A data set is named without its file's "
             "extension .csv: write data=schools."),
            ("libname apistrat 'lib';\nproc talvorn data=apistrat.csv;\n", None),
            ("libname apistrat 'nolib';\nproc talvorn data=apistrat.csv;\n",
             "The data set APISTRAT.CSV does not exist (no file " + os.path.join(folder, "nolib", "csv.csv") + "). "
             "A data set is named without its file's extension .csv: write data=apistrat for the file apistrat.csv"),
            ("proc talvorn data=apistrat;\n  output out=pred.csv p=yhat;\n",
             "the data set pred.csv of the OUTPUT statement cannot be written: The library PRED of data set pred.csv "
             "is not defined. A data set is named without its file's extension .csv: write out=pred."),
            ("proc talvorn data=nolib.apistrat;\n", "The library NOLIB of data set nolib.apistrat is not defined."),
            ("proc talvorn data=work.apistrat.csv;\n",
             "Syntax error in the PROC statement at line 1, column 32: found \".\"; expected ALPHA, DATA, DEBUGBRR, "
             "MISSING, NOMCAR, NORATEADJ, ORDER, RATE, TOTAL, TRUNCATE, USECLEANDATA, VARMETHOD, ;. A data set is "
             "named without its file's extension .csv: write data=work.apistrat."),
            ("proc talvorn data=work.apistrat.CSV;\n",
             ";. A data set is named without its file's extension .csv: write data=work.apistrat."),
            ("proc talvorn data=apistrat;\n  output out = work.pred.csv p=yhat;\n",
             "A data set is named without its file's extension .csv: write out=work.pred."),
            ("proc talvorn data=work.apistrat .csv;\n", 'found "."; expected'),
        ]
        for text, says in cases:
            path = os.path.join(tmp, "p.qax")
            open(path, "w").write(text + FIT)
            r = run([path], tmp)
            errors = [l for l in r.stderr.splitlines() if l.startswith("ERROR")]
            if says is None:
                check("runs: " + text.splitlines()[-1], r.returncode == 0 and not errors, r.stderr)
            else:
                check("hint: " + text.splitlines()[-1], r.returncode == 1 and any(says in e for e in errors), errors)
            if says is not None and "write" not in says:
                check("no hint: " + text.splitlines()[-1], not any("without its file's extension" in e for e in errors),
                      errors)


# A data-set name in quotes, as a file name or a path: (program, the text
# the ERROR holds).
@behaviour("quoted_data_set_names")
def check_quoted_data_set_names():
    with work_folder() as (tmp, folder):
        quoted = [
            ("proc talvorn data='apistrat.csv';\n",
             "Syntax error in the PROC statement at line 1, column 19: found \"'apistrat.csv'\"; expected a name, a "
             "data set name. A data set is named without quotes and without its file's extension .csv: write "
             "data=apistrat for the file apistrat.csv of WORK's folder."),
            ('proc talvorn DATA = "apistrat.CSV";\n',
             "write data=apistrat for the file apistrat.csv of WORK's folder."),
            ("proc talvorn data='schools.csv';\n",
             "A data set is named without quotes and without its file's extension .csv: write data=schools."),
            ("proc talvorn data='apistrat';\n", "A data set is named without quotes: write data=apistrat."),
            ("proc talvorn data='work.apistrat';\n", "A data set is named without quotes: write data=work.apistrat."),
            (f"proc talvorn data='{folder}/lib/apistrat.csv';\n",
             f"A data set is named, not given by its file: for the file {folder}/lib/apistrat.csv, name its folder in "
             f"a LIBNAME statement (libname lib '{folder}/lib';) and write data=lib.apistrat."),
            ("proc talvorn data=apistrat;\n  output out='pred.csv' p=yhat;\n",
             "A data set is named without quotes and without its file's extension .csv: write out=pred."),
        ]
        for text, says in quoted:
            path = os.path.join(tmp, "p.qax")
            open(path, "w").write(text + FIT)
            r = run([path], tmp)
            errors = [l for l in r.stderr.splitlines() if l.startswith("ERROR")]
            check("quoted: " + text.splitlines()[-1], r.returncode == 1 and any(says in e for e in errors), errors)
        # A text in quotes that is no data-set name gets no hint.
        open(os.path.join(tmp, "p.qax"), "w").write("proc talvorn data='my data';\n" + FIT)
        r = run([os.path.join(tmp, "p.qax")], tmp)
        check("quoted: no hint for a text that names nothing", r.returncode == 1 and "found \"'my data'\"; expected "
              "a name, a data set name." in r.stderr and "A data set is named" not in r.stderr, r.stderr)


# A procedure that this host does not have: the ERROR names the one it
# has, and the step's log ends with its return code like any other.
@behaviour("unknown_procedure")
def check_unknown_procedure():
    with work_folder() as (tmp, folder):
        for text, says, ends in [
                ("proc talvron data=apistrat;\n", "ERROR: Procedure TALVRON (line 1) not found. This host runs PROC "
                 "TALVORN.", "NOTE: PROCEDURE TALVRON ended with return code 2000."),
                ("proc;\n", "ERROR: The PROC statement at line 1 names no procedure: PROC is followed by the procedure's "
                 "name, as in PROC TALVORN.", "NOTE: The step of line 1 ended with return code 2000.")]:
            path = os.path.join(tmp, "p.qax")
            open(path, "w").write(text + FIT + "proc talvorn data=apistrat;\n" + FIT)
            r = run(["--json", "out.json", path], tmp)
            lines = r.stderr.splitlines()
            steps = json.load(open(os.path.join(tmp, "out.json")))["steps"]
            check("unknown procedure: " + text.strip(), r.returncode == 1 and says in lines and ends in lines
                  and [s["returnCode"] for s in steps] == [2000, 0] and steps[0]["log"][-1]["text"] == ends[6:]
                  and steps[0]["log"][-2]["level"] == "ERROR", lines)
            os.remove(os.path.join(tmp, "out.json"))


# A semicolon left out before a statement: the word is read as a name of
# the statement before it. (program, the text the ERROR holds, or None
# when no ERROR may give the hint.)
@behaviour("missing_semicolon")
def check_missing_semicolon():
    with work_folder() as (tmp, folder):
        semicolon = "a semicolon may be missing before it."
        missing = [
            ("proc talvorn data=apistrat;\n  strata stype cluster dnum;\n  weight pw;\n  model api00 = ell;\nrun;\n",
             "Line 2, column 16: the variable cluster of the STRATA statement is not in data set WORK.APISTRAT. "
             "CLUSTER begins a statement: " + semicolon),
            ("proc talvorn data=apistrat;\n  weight pw;\n  model api00 = ell\nrun;\n",
             "Line 4, column 1 (MODEL statement): The name run in an effect is neither a variable of the input data set "
             "nor the name of an EFFECT statement. RUN begins a statement: " + semicolon),
            ("proc talvorn data=apistrat\n  strata stype;\n  weight pw;\n  model api00 = ell;\nrun;\n",
             'found "strata"; expected ALPHA, DATA, DEBUGBRR, MISSING, NOMCAR, NORATEADJ, ORDER, RATE, TOTAL, TRUNCATE, '
             "USECLEANDATA, VARMETHOD, ;. STRATA begins a statement: " + semicolon),
            ("proc talvorn data=apistrat;\n  class stype\n  model api00 = stype;\nrun;\n",
             "the variable model of the CLASS statement is not in data set WORK.APISTRAT. MODEL begins a statement: "
             + semicolon),
            ("proc talvorn data=apistrat;\n  weight pw\n  model api00 = ell;\nrun;\n",
             'Syntax error in the WEIGHT statement at line 3, column 3: found "model"; expected ;. MODEL begins a '
             "statement: " + semicolon),
            ("proc talvorn data=apistrat;\n  model api00 = ell / solution\n  wgt pw;\nrun;\n",
             'found "wgt"; expected ADJRSQ, ANOVA, CLPARM, COVB, DEFF, DF, INVERSE, NOINT, PARMLABEL, SINGULAR, '
             "SOLUTION, STB, VADJUST, XPX, ;. WGT begins a statement: " + semicolon),
            ("proc talvorn data=apistrat;\n  strata stype subgroup awards;\n  model api00 = ell;\nrun;\n",
             "SUBGROUP begins a statement: " + semicolon),
            ("proc talvorn data=apistrat;\n  model api00 = ell lsmeans;\nrun;\n", "LSMEANS begins a statement: "
             + semicolon),
            ("proc talvorn data=apistrat;\n  model api00 = ell\nproc talvorn data=apistrat;\n  model api00 = ell;\n"
             "run;\n", "PROC begins a statement: " + semicolon),
            # A name that is no statement word gets no hint.
            ("proc talvorn data=apistrat;\n  strata stype nosuch;\n  model api00 = ell;\nrun;\n", None),
            ("proc talvorn data=apistrat;\n  model api00 = ell nosuch;\nrun;\n", None),
        ]
        for text, says in missing:
            path = os.path.join(tmp, "p.qax")
            open(path, "w").write(text)
            r = run([path], tmp)
            errors = [l for l in r.stderr.splitlines() if l.startswith("ERROR")]
            what = "semicolon: " + " ".join(text.split("\n")[1:3])
            if says is None:
                check(what, r.returncode == 1 and errors and not any(semicolon in e for e in errors), errors)
            else:
                check(what, r.returncode == 1 and any(says in e for e in errors) and "return code 2000" in r.stderr,
                      errors)
        # Variables named like statements are variables where a name stands.
        open(os.path.join(tmp, "words.csv"), "w").write(
            "y,weight,model,class,w\n" + "".join(f"{i % 7},{i % 3},{i % 5},{i % 2},1\n" for i in range(30)))
        path = os.path.join(tmp, "p.qax")
        open(path, "w").write("proc talvorn data=words;\n  class class;\n  weight w;\n  model y = weight model class;\n"
                              "run;\n")
        r = run([path], tmp)
        check("variables named like statements", r.returncode == 0 and "return code 0" in r.stderr
              and semicolon not in r.stderr, r.stderr)


# BY groups out of order: the first observation out of order, its BY
# values and those of the one before, and both ways out; said once.
@behaviour("by_groups_out_of_order")
def check_by_groups_out_of_order():
    with work_folder() as (tmp, folder):
        rows = ["g,h,y,w", "1,a,1,1", "1,a,2,1", "2,b,3,1", "2,b,4,1", "1,b,5,1", "3,c,6,1"]
        open(os.path.join(tmp, "groups.csv"), "w").write("\n".join(rows) + "\n")
        by_cases = [
            ("by g;", "Data set WORK.GROUPS is not sorted by the BY variables: observation 5 (g=1) follows observation 4 "
                      "(g=2). Sort the data by g, or write BY g NOTSORTED; to take each run of adjacent observations "
                      "with the same BY values as a group."),
            ("by descending g h;", "observation 3 (g=2 h=b) follows observation 2 (g=1 h=a). Sort the data by "
                                   "g (descending), h, or write BY DESCENDING g h NOTSORTED;"),
            ("by g descending h;", "observation 5 (g=1 h=b) follows observation 4 (g=2 h=b). Sort the data by g, "
                                   "h (descending), or write BY g DESCENDING h NOTSORTED;"),
        ]
        for statement, says in by_cases:
            for copy in ("", " usecleandata"):
                path = os.path.join(tmp, "p.qax")
                open(path, "w").write(
                    f"proc talvorn data=groups{copy};\n  {statement}\n  weight w;\n  model y = ;\nrun;\n")
                r = run([path], tmp)
                errors = [l for l in r.stderr.splitlines() if l.startswith("ERROR")]
                sorted_errors = [e for e in errors if "sorted" in e]
                check(f"BY order: {statement}{copy}", r.returncode == 1 and len(sorted_errors) == 1
                      and says in sorted_errors[0] and "return code 1008" in r.stderr, errors)
        path = os.path.join(tmp, "p.qax")
        open(path, "w").write("proc talvorn data=groups;\n  by g notsorted;\n  weight w;\n  model y = ;\nrun;\n")
        r = run([path], tmp)
        check("BY NOTSORTED takes the runs as groups", r.returncode == 0 and r.stdout.count("---------- g=") == 4,
              r.stderr)


# CPUCOUNT on the command line and in an OPTIONS statement.
@behaviour("cpucount")
def check_cpucount():
    with work_folder() as (tmp, folder):
        # (value, what the log says, or None when it is taken as it is)
        cpu_cases = [
            ("abc", "CPUCOUNT takes a whole number from 1 to 1024 (the threads the host may use), not 'abc'."),
            ("0", "not '0'."),
            ("-3", "not '-3'."),
            ("2.5", "not '2.5'."),
            ("", "and no value is given."),
            ("4", None),
            ("5000", "5000 is more than the 1024 threads the host uses at most; CPUCOUNT is 1024."),
        ]
        open(os.path.join(tmp, "step.qax"), "w").write(STEP)
        for value, says in cpu_cases:
            warned = value == "5000"
            r = run(["--option", f"CPUCOUNT={value}", "--json", "out.json", os.path.join(tmp, "step.qax")], tmp)
            if says is None or warned:
                check(f"--option CPUCOUNT={value} runs", r.returncode == 0 and "return code 0" in r.stderr, r.stderr)
                if warned:
                    check(f"--option CPUCOUNT={value} warns", f"WARNING: --option CPUCOUNT: {says}" in r.stderr,
                          r.stderr)
            else:
                check(f"--option CPUCOUNT={value} is a command-line error",
                      r.returncode == 2 and f"ERROR: --option CPUCOUNT={value}: " in r.stderr and says in r.stderr
                      and "PROCEDURE" not in r.stderr and not os.path.exists(os.path.join(tmp, "out.json")), r.stderr)
            path = os.path.join(tmp, "o.qax")
            open(path, "w").write(f"options threads cpucount={value};\n" + STEP)
            r = run([path], tmp)
            if says is None or warned:
                check(f"options cpucount={value} runs", r.returncode == 0 and "return code 0" in r.stderr, r.stderr)
                if warned:
                    check(f"options cpucount={value} warns",
                          f"WARNING: {path}, line 1, column 1: the OPTIONS statement: {says}" in r.stderr, r.stderr)
            else:
                check(f"options cpucount={value} is an error of the program's line",
                      r.returncode == 2 and f"ERROR: {path}, line 1, column 1: The OPTIONS statement: " in r.stderr
                      and says in r.stderr and "PROCEDURE" not in r.stderr, r.stderr)
            if os.path.exists(os.path.join(tmp, "out.json")):
                os.remove(os.path.join(tmp, "out.json"))


# The listing and the HTML page name the response once at the head of
# a fit: the title says it, so the group's label is not repeated.
@behaviour("listing_names_response_once")
def check_listing_names_response_once():
    with work_folder() as (tmp, folder):
        open(os.path.join(tmp, "step.qax"), "w").write(STEP)
        r = run(["--html", "out.html", os.path.join(tmp, "step.qax")], tmp)
        lines = r.stdout.splitlines()
        check("the title names the response", "  Dependent Variable: api00" in lines, lines[:8])
        check("the group label is not repeated in the listing", "  Dependent Variable api00" not in lines, lines[:8])
        page = open(os.path.join(tmp, "out.html")).read()
        check("the HTML page's title names the response", '<p class="title">Dependent Variable: api00</p>' in page)
        check("the HTML page does not repeat it as a heading", "Dependent Variable api00" not in page, page[:2000])


# --help shows a first program that runs as it is beside the manual's
# survey.csv, and names every statement of the grammar.
@behaviour("help_first_program")
def check_help_first_program():
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(manual_examples, "survey.csv"), tmp)
        r = run(["--help"], tmp)
        lines = r.stdout.splitlines()
        start = next((i for i, l in enumerate(lines) if l.strip().startswith("proc talvorn")), None)
        end = next((i for i, l in enumerate(lines) if l.strip() == "run;"), None)
        check("--help shows a first program", r.returncode == 0 and start is not None and end is not None
              and 0 < end - start <= 5, lines)
        if start is not None and end is not None:
            open(os.path.join(tmp, "first.qax"), "w").write("\n".join(lines[start:end + 1]) + "\n")
            first = run(["first.qax"], tmp)
            check("the first program of --help runs",
                  first.returncode == 0 and "ended with return code 0." in first.stderr
                  and "Estimated Regression Coefficients" in first.stdout, first.stderr)
        statements = subprocess.run([grammar_tool, "--statements"], capture_output=True, text=True, check=True)
        names = statements.stdout.split("\n")[:-1]
        check("the grammar has statements", len(names) > 10, names)
        words = set(re.findall(r"[A-Z]+(?: TALVORN)?", r.stdout))
        unnamed = [n for n in names if n not in words]
        check("--help names every statement", not unnamed, unnamed)


run_behaviours(4)
