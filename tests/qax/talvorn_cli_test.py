#!/usr/bin/env python3
"""End-to-end checks of the talvorn program: exit codes, log lines and the results JSON."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

talvorn, examples = sys.argv[1], sys.argv[2]
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def run(args, cwd):
    return subprocess.run([talvorn] + args, cwd=cwd, capture_output=True, text=True, timeout=120)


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


# Messages about what a program itself gets wrong: each names what is wrong
# in a line of its own size.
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
    ]
    for what, name, text, code, logged, listed in cases:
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

for f in failures:
    print("FAILED", f)
sys.exit(1 if failures else 0)
