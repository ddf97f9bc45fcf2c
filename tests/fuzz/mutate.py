#!/usr/bin/env python3
"""A mutation fuzzer of whole steps.

Seeds are the shipped programs and their CSV data sets (examples/ and the
reference cases of tests/reference_cases/cases/). Each run copies one seed
into a fresh folder, mutates its program or one of its CSV files (byte
flips, token deletes and duplicates, numbers set to extremes, option swaps,
truncations, column shuffles, huge names, quotes, NULs, line-end changes),
runs `talvorn` on it under a time limit and flags what a run must never do:

  sanitizer    an AddressSanitizer, LeakSanitizer or UndefinedBehavior report
  signal       the process died of a signal
  timeout      the run did not end within the time limit
  callback     a step left host callback entries unreleased
  internal     an "Internal" or "Unexpected" line in the log
  silent-error return code 0 (step or program) with an ERROR in its log
  unexplained  a step code above 4 without an ERROR, or an exit code 2 without
               an ERROR on the log
  no-json      the program ran but the results JSON is missing or not JSON

Every finding is saved under the output folder as
KIND-SIGNATURE/{program.qax, *.csv, log.txt, mutations.txt}, minimized first
(mutations dropped, then lines of the mutated file removed, while the same
kind and signature come back). One folder is kept per signature.

Each run's mutations come from Random(f"{seed}:{index}"): a run is
reproduced by its index whatever the number of workers, and
`--replay INDEX` writes that one run's files to the output folder.

    tests/fuzz/mutate.py build-sanitize/bin/talvorn --minutes 20 --jobs 4 --out fuzz-findings
    tests/fuzz/mutate.py build/bin/talvorn --runs 200 --seed 1 --smoke

--smoke exits 1 when any finding is made (the CTest smoke run)."""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1",
    "LSAN_OPTIONS": "use_tls=0",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}

EXTREMES = ["0", "-0", "-1", "1", "0.5", "2", "3", "1e308", "-1e308", "1e-308", "4.9e-324", "1e400", "-1e400",
            "2147483647", "2147483648", "-2147483649", "4294967296", "9007199254740993", "99999999999999999999",
            "1e-400", "NaN", "inf", "-inf", ".", ".A", "._", "NA", "0x10", "1e", "--1", "100000", "65536", "1.5"]
WEIRD_TEXT = ["", " ", "\"", "'", "\"\"", "a,b", "\x00", "\xff", "\xc3\x28", "\r", "\n", "\t", "é", "x" * 40,
              "y" * 33000, ";", "/*", "*/", "%", "&", "$"]


def seeds(extra):
    """(name, folder) of every seed case: a folder with program.qax."""
    roots = [os.path.join(ROOT, "examples"), os.path.join(ROOT, "tests", "reference_cases", "cases")]
    roots += extra
    found = []
    for r in roots:
        if not os.path.isdir(r):
            continue
        for d in sorted(os.listdir(r)):
            folder = os.path.join(r, d)
            if os.path.isfile(os.path.join(folder, "program.qax")):
                found.append((f"{os.path.basename(r)}/{d}", folder))
    return found


def load_seed(folder):
    files = {}
    for name in sorted(os.listdir(folder)):
        if name == "program.qax" or (name.endswith(".csv") and name != "expected.csv"):
            files[name] = open(os.path.join(folder, name), "rb").read()
    return files


def vocabulary():
    words = set()
    grammar = os.path.join(ROOT, "frame", "grammar.cpp")
    if os.path.exists(grammar):
        words.update(re.findall(r'"([A-Z][A-Z_0-9]*)"', open(grammar, errors="replace").read()))
    return sorted(words)


TOKEN = re.compile(rb"'[^']*'|\"[^\"]*\"|[A-Za-z_][A-Za-z_0-9]*|[0-9.][0-9.eE+-]*|\s+|.", re.S)
NUMBER = re.compile(rb"^[0-9.][0-9.eE+-]*$")
WORD = re.compile(rb"^[A-Za-z_][A-Za-z_0-9]*$")


# Mutations: each takes (rng, bytes, context) and returns new bytes. The
# context holds the vocabulary, the other seeds' statements and the column
# names of the case's data sets.

def m_byte_flip(rng, data, ctx):
    if not data:
        return data
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        b[rng.randrange(len(b))] = rng.choice([0, 0xff, 0x80, ord(";"), ord("'"), ord('"'), ord("/"), ord("*"),
                                               ord("("), ord(")"), ord("="), ord(","), ord("\n"), ord("\r"),
                                               rng.randrange(256)])
    return bytes(b)


def m_insert_bytes(rng, data, ctx):
    at = rng.randrange(len(data) + 1)
    piece = rng.choice([b"\x00", b"'", b'"', b"/*", b"*/", b";", b"\r", b"\r\n", b"\xef\xbb\xbf", b"\xff\xfe",
                        b"(", b")", b"*", b"|", b"@", b"-", b"--", b"=", b"\\", b"%", b"&x"])
    return data[:at] + piece * rng.choice([1, 1, 2, 50]) + data[at:]


def m_truncate(rng, data, ctx):
    return data[:rng.randrange(len(data) + 1)]


def m_line_ends(rng, data, ctx):
    choice = rng.randrange(4)
    plain = data.replace(b"\r\n", b"\n")
    if choice == 0:
        return plain.replace(b"\n", b"\r\n")
    if choice == 1:
        return plain.replace(b"\n", b"\r")
    if choice == 2:
        return plain.replace(b"\n", b" ") if rng.random() < 0.5 else plain.rstrip(b"\n")
    return plain.replace(b"\n", b"\n\n")


def tokens(data):
    return TOKEN.findall(data)


def significant(toks):
    return [i for i, t in enumerate(toks) if not t.isspace()]


def m_token_delete(rng, data, ctx):
    toks = tokens(data)
    idx = significant(toks)
    if not idx:
        return data
    for _ in range(rng.randint(1, 3)):
        toks[rng.choice(idx)] = b""
    return b"".join(toks)


def m_token_duplicate(rng, data, ctx):
    toks = tokens(data)
    idx = significant(toks)
    if not idx:
        return data
    i = rng.choice(idx)
    toks[i] = (toks[i] + b" ") * rng.choice([2, 2, 3, 70, 1000])
    return b"".join(toks)


def m_token_swap(rng, data, ctx):
    toks = tokens(data)
    idx = significant(toks)
    if len(idx) < 2:
        return data
    i, j = rng.sample(idx, 2)
    toks[i], toks[j] = toks[j], toks[i]
    return b"".join(toks)


def m_number(rng, data, ctx):
    toks = tokens(data)
    idx = [i for i, t in enumerate(toks) if NUMBER.match(t)]
    if not idx:
        return m_insert_word(rng, data, ctx)
    for _ in range(rng.randint(1, 2)):
        toks[rng.choice(idx)] = rng.choice(EXTREMES).encode()
    return b"".join(toks)


def replace_word(rng, data, choices):
    toks = tokens(data)
    idx = [i for i, t in enumerate(toks) if WORD.match(t)]
    if not idx:
        return data
    toks[rng.choice(idx)] = rng.choice(choices)
    return b"".join(toks)


def m_word_swap(rng, data, ctx):
    """A word replaced by a keyword of the grammar or a column name."""
    pool = ctx["words"] if rng.random() < 0.6 else ctx["columns"] or ctx["words"]
    return replace_word(rng, data, [w.encode() for w in pool])


def m_insert_word(rng, data, ctx):
    """An option (a keyword, often with a value) inserted before a ';' or after a '/'."""
    toks = tokens(data)
    spots = [i for i, t in enumerate(toks) if t in (b";", b"/", b"(")] or [len(toks)]
    i = rng.choice(spots)
    word = rng.choice(ctx["words"])
    if rng.random() < 0.5:
        word += "=" + rng.choice(EXTREMES + ctx["columns"][:5] + ["(", "'x'"])
    piece = (" " + word + " ").encode()
    if toks and i < len(toks) and toks[i] == b"/":
        toks.insert(i + 1, piece)
    else:
        toks.insert(i, piece)
    return b"".join(toks)


def m_statement(rng, data, ctx):
    """A statement deleted, duplicated, or taken from another seed."""
    parts = data.split(b";")
    if len(parts) < 2:
        return data
    i = rng.randrange(len(parts) - 1)
    choice = rng.randrange(3)
    if choice == 0:
        del parts[i]
    elif choice == 1:
        parts.insert(i, parts[i])
    else:
        parts.insert(i, b"\n " + rng.choice(ctx["statements"]).strip())
    return b";".join(parts)


def m_huge_name(rng, data, ctx):
    return replace_word(rng, data, [b"a" * 33, b"b" * 257, b"c" * 100000, b"_" * 40])


def m_long_list(rng, data, ctx):
    """An effect list, STRATA or CLUSTER list made long, or a bar expansion."""
    cols = ctx["columns"] or ["x"]
    n = rng.choice([20, 70, 300])
    pick = " ".join(rng.choice(cols) for _ in range(n)).encode()
    bar = "|".join(rng.sample(cols, min(len(cols), rng.randint(2, 8)))).encode()
    stmt = rng.choice([b"strata " + pick, b"cluster " + pick, b"class " + pick, b"domain " + bar])
    parts = data.split(b";")
    if len(parts) < 3:
        return data
    parts.insert(1, b"\n " + stmt)
    return b";".join(parts)


PROC_OPTIONS = ["varmethod=jackknife", "varmethod=brr", "varmethod=brr(fay=0.5)", "varmethod=brr(fay=1)",
                "varmethod=taylor", "varmethod=jackknife(outweights=ow outjkcoefs=oj)", "varmethod=brr(reps=3)",
                "varmethod=brr(outweights=ow hadamard=h)", "missing", "nomcar", "truncate", "order=freq",
                "order=data", "order=internal", "rate=0.1", "rate=100", "total=1000", "total=1", "alpha=0.5",
                "alpha=1e-9", "nomcar missing"]


def m_proc_option(rng, data, ctx):
    """An option of the PROC statement, added before its ';'."""
    at = data.find(b";", max(0, data.lower().find(b"proc talvorn")))
    if at < 0:
        return data
    return data[:at] + b" " + rng.choice(PROC_OPTIONS).encode() + data[at:]


def m_add_statement(rng, data, ctx):
    """A statement over the case's own columns, added before the MODEL statement or after it."""
    cols = ctx["columns"] or ["x"]

    def some(k):
        return " ".join(rng.sample(cols, min(len(cols), k)))

    a, b = rng.choice(cols), rng.choice(cols)
    stmt = rng.choice([f"class {some(rng.randint(1, 3))}", f"domain {a}", f"domain {a}*{b}", f"by {a}",
                       f"strata {some(rng.randint(1, 2))}", f"cluster {some(rng.randint(1, 2))}", f"weight {a}",
                       f"repweights {some(rng.randint(1, 4))}", f"output out=o predicted=p residual=r",
                       f"output out=o stdp=s", f"contrast 'c' {a} 1 -1", f"contrast 'c' intercept 1 {a} 1",
                       f"effect s = spline({a})", f"effect s = poly({a} {b} / degree=2)",
                       f"effect s = mm({a} {b})", f"effect s = lag({a} / period={b} within={a})",
                       f"model {a} = {b} {a}*{b} / solution deff clparm", f"model {a} = / noint",
                       f"model {a} = {b} / singular=1", f"model {a} = {b}|{a}", f"estimate 'e' {a} 1"])
    text = data.decode("utf-8", "surrogateescape")
    m = re.search(r"(?im)^\s*model\b", text)
    if m and rng.random() < 0.7:
        at = m.start()
    else:
        at = text.lower().rfind("run;")
        if at < 0:
            at = len(text)
    return (text[:at] + "  " + stmt + ";\n" + text[at:]).encode("utf-8", "surrogateescape")


PROGRAM_MUTATIONS = [m_byte_flip, m_insert_bytes, m_truncate, m_line_ends, m_token_delete, m_token_duplicate,
                     m_token_swap, m_number, m_number, m_word_swap, m_word_swap, m_insert_word, m_insert_word,
                     m_statement, m_statement, m_huge_name, m_long_list, m_proc_option, m_proc_option,
                     m_proc_option, m_add_statement, m_add_statement, m_add_statement, m_add_statement]


def csv_split(data):
    lines = data.replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def csv_join(lines):
    return b"\n".join(lines) + b"\n"


def c_cell(rng, data, ctx):
    lines = csv_split(data)
    if len(lines) < 2:
        return data
    for _ in range(rng.randint(1, 5)):
        r = rng.randrange(1, len(lines))
        cells = lines[r].split(b",")
        c = rng.randrange(len(cells))
        cells[c] = (rng.choice(EXTREMES) if rng.random() < 0.6 else rng.choice(WEIRD_TEXT)).encode("utf-8", "surrogateescape")
        lines[r] = b",".join(cells)
    return csv_join(lines)


def c_column_value(rng, data, ctx):
    """One column set to a single value in every row (constant, missing, text, extreme)."""
    lines = csv_split(data)
    if len(lines) < 2:
        return data
    width = len(lines[0].split(b","))
    c = rng.randrange(width)
    value = rng.choice(["0", "1", ".", "", "1e308", "1e-308", "a", "-1", "1e200"]).encode()
    for r in range(1, len(lines)):
        cells = lines[r].split(b",")
        if c < len(cells):
            cells[c] = value
        lines[r] = b",".join(cells)
    return csv_join(lines)


def c_shuffle_columns(rng, data, ctx):
    lines = csv_split(data)
    if not lines:
        return data
    rows = [l.split(b",") for l in lines]
    width = len(rows[0])
    order = list(range(width))
    rng.shuffle(order)
    if rng.random() < 0.5:
        rows[0] = [rows[0][i] for i in order]  # the names alone move
    else:
        rows = [[r[i] if i < len(r) else b"" for i in order] for r in rows]
    return csv_join([b",".join(r) for r in rows])


def c_header(rng, data, ctx):
    lines = csv_split(data)
    if not lines:
        return data
    names = lines[0].split(b",")
    i = rng.randrange(len(names))
    names[i] = rng.choice([names[(i + 1) % len(names)], b"", b"1abc", b"a b", b"x" * 40, b"_" * 300, b'"q"',
                           b'"a,b"', b"\xef\xbb\xbf" + names[i], names[i].upper(), b"Intercept", b"_rate_"])
    lines[0] = b",".join(names)
    return csv_join(lines)


def c_rows(rng, data, ctx):
    lines = csv_split(data)
    if len(lines) < 2:
        return data
    choice = rng.randrange(5)
    if choice == 0:
        return csv_join(lines[:1])
    if choice == 1:
        del lines[rng.randrange(1, len(lines))]
    elif choice == 2:
        r = rng.randrange(1, len(lines))
        lines[r:r] = [lines[r]] * rng.choice([1, 5, 200])
    elif choice == 3:
        keep = rng.randint(1, 3)
        lines = lines[:1] + lines[1:1 + keep]
    else:
        rows = lines[1:]
        rng.shuffle(rows)
        lines = lines[:1] + rows
    return csv_join(lines)


def c_ragged(rng, data, ctx):
    lines = csv_split(data)
    if len(lines) < 2:
        return data
    r = rng.randrange(len(lines))
    if rng.random() < 0.5:
        lines[r] = lines[r].rsplit(b",", 1)[0]
    else:
        lines[r] += b"," + rng.choice([b"1", b"", b"x"])
    return csv_join(lines)


def c_quotes(rng, data, ctx):
    lines = csv_split(data)
    if not lines:
        return data
    r = rng.randrange(len(lines))
    cells = lines[r].split(b",")
    c = rng.randrange(len(cells))
    cells[c] = rng.choice([b'"' + cells[c], b'"' + cells[c] + b'"', b'"' + cells[c] + b'""', b'"a\nb"',
                           b'"' + cells[c] + b'"x', b'""""'])
    lines[r] = b",".join(cells)
    return csv_join(lines)


CSV_MUTATIONS = [m_byte_flip, m_insert_bytes, m_truncate, m_line_ends, c_cell, c_cell, c_column_value,
                 c_shuffle_columns, c_header, c_rows, c_rows, c_ragged, c_quotes]


def columns_of(files):
    cols = set()
    for name, data in files.items():
        if name.endswith(".csv"):
            first = data.split(b"\n", 1)[0].strip().decode("utf-8", "replace")
            cols.update(c.strip().strip('"') for c in first.split(",") if c.strip())
    return sorted(c for c in cols if re.match(r"^[A-Za-z_]\w*$", c))


def plan(seed_list, seed, index, ctx):
    """The seed and the mutations of run INDEX: [(file, mutation name, mutation seed)]."""
    rng = random.Random(f"{seed}:{index}")
    case, folder = seed_list[rng.randrange(len(seed_list))]
    files = load_seed(folder)
    csvs = [n for n in files if n.endswith(".csv")]
    steps = []
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3])):
        if csvs and rng.random() < 0.5:
            target = rng.choice(csvs)
            m = rng.choice(CSV_MUTATIONS)
        else:
            target = "program.qax"
            m = rng.choice(PROGRAM_MUTATIONS)
        steps.append((target, m.__name__, rng.randrange(1 << 30)))
    return case, files, steps


def apply(files, steps, ctx):
    files = dict(files)
    local = dict(ctx, columns=columns_of(files))
    for target, name, mseed in steps:
        files[target] = globals()[name](random.Random(mseed), files[target], local)
    return files


SANITIZER = re.compile(r"(ERROR: AddressSanitizer: [\w-]+|ERROR: LeakSanitizer|runtime error: [^\n]{0,80})")
FRAME = re.compile(r"#\d+ 0x[0-9a-f]+ in (\S+)")


def execute(talvorn, files, timeout, sanitize):
    """Runs one case; returns (kind, signature, log) or None."""
    with tempfile.TemporaryDirectory(prefix="talvorn-fuzz-") as tmp:
        for name, data in files.items():
            open(os.path.join(tmp, name), "wb").write(data)
        env = dict(os.environ)
        if sanitize:
            env.update(SANITIZER_ENV)
        try:
            r = subprocess.run([talvorn, "--json", "out.json", "program.qax"], cwd=tmp, capture_output=True,
                               timeout=timeout, env=env, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            log = (e.stderr or b"").decode("utf-8", "replace")
            return "timeout", "t", log
        log = r.stderr.decode("utf-8", "replace")
        doc = None
        path = os.path.join(tmp, "out.json")
        if os.path.exists(path):
            try:
                doc = json.load(open(path, encoding="utf-8", errors="replace"))
            except ValueError:
                doc = None
    verdict = judge(r.returncode, log, doc)
    return verdict + (log,) if verdict else None


def judge(code, log, doc):
    m = SANITIZER.search(log)
    if m:
        plumbing = ("__", "std::", "operator", "_start", "MakeCallback", "HostMakeCallback", "BindIfEmpty",
                    "InstallCallback", "qax::", "main", "malloc", "calloc")
        frames = [f.split("(")[0] for f in FRAME.findall(log) if not f.startswith(plumbing)]
        where = "<".join(frames[:3])
        return "sanitizer", re.sub(r"0x[0-9a-f]+|\d+", "N", m.group(1)) + "@" + where
    if code < 0:
        return "signal", str(-code)
    if "callback entries unreleased" in log:
        return "callback", "c"
    m = re.search(r"^(?:ERROR|WARNING|NOTE): (?:Internal|Unexpected)[^\n]{0,60}", log, re.M)
    if m:
        return "internal", re.sub(r"\d+", "N", m.group(0))
    if code == 2 and "ERROR" not in log:
        return "unexplained", "exit 2"
    if code in (0, 1) and doc is None:
        return "no-json", str(code)
    if doc is None:
        return None
    for step in doc.get("steps", []):
        rc = step.get("returnCode", 0)
        levels = [m.get("level") for m in step.get("log", [])]
        if rc == 0 and "ERROR" in levels:
            first = next(m for m in step["log"] if m.get("level") == "ERROR")
            return "silent-error", f"{first.get('group')}/{first.get('number')}"
        if rc > 4 and "ERROR" not in levels:
            return "unexplained", f"rc {rc}"
    if code == 0 and any("ERROR" in line[:6] for line in log.splitlines()):
        return "silent-error", "program"
    return None


def minimize(talvorn, base, steps, ctx, kind, signature, timeout, sanitize, budget=40):
    """Drops mutations, then halves and removes lines of the mutated files, while the finding stays."""
    def same(files):
        found = execute(talvorn, files, timeout, sanitize)
        return found is not None and found[0] == kind and found[1] == signature

    tries = 0
    i = 0
    while i < len(steps) and len(steps) > 1 and tries < budget:
        trial = steps[:i] + steps[i + 1:]
        tries += 1
        if same(apply(base, trial, ctx)):
            steps = trial
        else:
            i += 1
    files = apply(base, steps, ctx)
    if kind == "timeout":
        return files, steps
    for target in sorted({t for t, _, _ in steps}):
        lines = files[target].split(b"\n")
        chunk = max(1, len(lines) // 2)
        while chunk >= 1 and tries < budget:
            at = 1 if target.endswith(".csv") else 0  # a CSV keeps its header
            changed = False
            while at < len(lines) and tries < budget:
                trial_lines = lines[:at] + lines[at + chunk:]
                trial = dict(files, **{target: b"\n".join(trial_lines)})
                tries += 1
                if trial_lines != lines and same(trial):
                    lines, files, changed = trial_lines, trial, True
                else:
                    at += chunk
            if not changed:
                chunk //= 2
    return files, steps


def save(out, kind, signature, case, steps, files, log, index, keep=3):
    """Saves a finding; at most `keep` per signature. None when that many are there."""
    if kind == "timeout":
        signature = f"{case}:{steps[0][1]}"
    digest = hashlib.sha1(signature.encode("utf-8", "replace")).hexdigest()[:10]
    folder = None
    for n in range(1, keep + 1):
        candidate = os.path.join(out, f"{kind}-{digest}" + (f"-{n}" if n > 1 else ""))
        if not os.path.exists(candidate):
            folder = candidate
            break
    if folder is None:
        return None
    os.makedirs(folder)
    for name, data in files.items():
        open(os.path.join(folder, name), "wb").write(data)
    open(os.path.join(folder, "log.txt"), "w").write(log[-20000:])
    with open(os.path.join(folder, "mutations.txt"), "w") as f:
        f.write(f"run {index}\nseed case {case}\nkind {kind}\nsignature {signature}\n")
        for step in steps:
            f.write(f"{step[0]} {step[1]} {step[2]}\n")
    return folder


def one(args, seed_list, ctx, index):
    case, base, steps = plan(seed_list, args.seed, index, ctx)
    files = apply(base, steps, ctx)
    found = execute(args.talvorn, files, args.timeout, args.sanitize)
    if not found:
        return index, case, None
    kind, signature, log = found
    if args.minimize:
        files, steps = minimize(args.talvorn, base, steps, ctx, kind, signature, args.timeout, args.sanitize)
        again = execute(args.talvorn, files, args.timeout, args.sanitize)
        if again:
            log = again[2]
    return index, case, (kind, signature, steps, files, log)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("talvorn")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--runs", type=int, default=0, help="the number of runs (0: until --minutes have passed)")
    p.add_argument("--minutes", type=float, default=0)
    p.add_argument("--first", type=int, default=0, help="the index of the first run")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--timeout", type=float, default=10)
    p.add_argument("--out", default="fuzz-findings")
    p.add_argument("--seeds", action="append", default=[], help="another folder of seed cases")
    p.add_argument("--replay", type=int, help="write the files of this run to --out/replay-INDEX and run it")
    p.add_argument("--no-minimize", dest="minimize", action="store_false")
    p.add_argument("--smoke", action="store_true", help="exit 1 on any finding")
    args = p.parse_args()
    args.talvorn = os.path.abspath(args.talvorn)
    args.sanitize = "sanitize" in os.path.realpath(args.talvorn) or os.environ.get("TALVORN_FUZZ_SANITIZE") == "1"
    seed_list = seeds(args.seeds)
    if not seed_list:
        sys.exit("no seed cases found")
    ctx = {"words": vocabulary() or ["MODEL"], "statements": []}
    for _, folder in seed_list:
        text = open(os.path.join(folder, "program.qax"), "rb").read()
        ctx["statements"] += [s for s in text.split(b";") if s.strip()]
    os.makedirs(args.out, exist_ok=True)
    if args.replay is not None:
        case, base, steps = plan(seed_list, args.seed, args.replay, ctx)
        files = apply(base, steps, ctx)
        folder = os.path.join(args.out, f"replay-{args.replay}")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in files.items():
            open(os.path.join(folder, name), "wb").write(data)
        print(case, steps)
        print(execute(args.talvorn, files, args.timeout, args.sanitize))
        return
    deadline = time.time() + args.minutes * 60 if args.minutes else None
    limit = args.runs or (None if deadline else 100)
    runs = findings = 0
    kinds = {}
    start = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        pending = set()
        index = args.first
        while True:
            while len(pending) < args.jobs * 2 and (limit is None or index < args.first + limit) and \
                    (deadline is None or time.time() < deadline):
                pending.add(pool.submit(one, args, seed_list, ctx, index))
                index += 1
            if not pending:
                break
            done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for f in done:
                i, case, found = f.result()
                runs += 1
                if found:
                    kind, signature, steps, files, log = found
                    kinds[kind] = kinds.get(kind, 0) + 1
                    folder = save(args.out, kind, signature, case, steps, files, log, i)
                    if folder:
                        findings += 1
                        print(f"run {i} ({case}): {kind} {signature} -> {folder}", flush=True)
    minutes = (time.time() - start) / 60
    print(f"{runs} runs in {minutes:.1f} minutes; findings by kind {kinds or '{}'}; {findings} saved in {args.out} "
          f"(at most 3 a signature)")
    if args.smoke:
        print(f"{runs - sum(kinds.values())} passed, {sum(kinds.values())} failed")
        sys.exit(1 if kinds else 0)


if __name__ == "__main__":
    main()
