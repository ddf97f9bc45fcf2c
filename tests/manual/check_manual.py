#!/usr/bin/env python3
"""Checks the user manual against the program.

  check_manual.py keywords GRAMMAR_TOOL MANUAL
      Every word of the statement grammar's keyword table (as the grammar
      tool lists it) must be written somewhere in the manual's code: in an
      inline code span or a code block, as a whole word in upper case.
  check_manual.py examples TALVORN MANUAL DATA_DIR SCHEMA
      Every ```qax block of the manual is a complete program. Each runs in
      a fresh folder holding a copy of DATA_DIR, with --json out.json; the
      largest return code of its steps must be 0, or N when the first line
      after the block (or after its listing) begins "Return code N", and
      talvorn's exit code must agree (0 up to 4, else 1). Its results file
      must follow SCHEMA and what the schema cannot say (the results check
      of tests/results_schema). A ```listing block right after a program
      (the next block, whatever text lies between) is what the program
      writes on stdout: the two must be the same, line for line, else a
      diff is printed; a line "..." alone (which no listing line can be:
      they are indented) stands for any lines, none included. A ```listing
      block after anything else is an error.
      A ```python block runs in the folder of the program before it and
      must end with exit code 0; when the text after it begins "which
      prints", its output must be the indented block that follows that
      paragraph.

Exit code 0 when everything holds, 1 otherwise.
"""
import difflib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "results_schema"))
import results_check  # noqa: E402

FENCE = re.compile(r"^(```+|~~~+)\s*(\S*)")
WORD = re.compile(r"(?<![A-Za-z0-9_])[A-Z_][A-Z0-9_]*(?![A-Za-z0-9_])")
RETURN_CODE = re.compile(r"^\W*Return code (\d+)")


PRINTS = re.compile(r"^which prints\b")


def printed_block(lines, i):
    """The indented block after the paragraph that begins at line i when
    that paragraph begins "which prints", without its indentation; else
    None."""
    while i < len(lines) and not lines[i].strip():
        i += 1
    if i == len(lines) or not PRINTS.match(lines[i]):
        return None
    while i < len(lines) and lines[i].strip():
        i += 1
    while i < len(lines) and not lines[i].strip():
        i += 1
    block = []
    while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
        block.append(lines[i][4:])
        i += 1
    while block and not block[-1].strip():
        block.pop()
    return block


def read_blocks(text):
    """The manual's fenced blocks as (info, first line number, lines,
    the first non-blank line after the block, the block it says it prints
    or None), and the text outside them."""
    blocks, prose = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            prose.append(lines[i])
            i += 1
            continue
        fence, info, start = m.group(1), m.group(2), i + 1
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        i += 1
        after = next((line for line in lines[i:] if line.strip()), "")
        blocks.append((info, start, body, after, printed_block(lines, i)))
    return blocks, prose


def code_words(text):
    blocks, prose = read_blocks(text)
    words = set()
    for _, _, body, _, _ in blocks:
        for line in body:
            words.update(WORD.findall(line))
    in_list = False
    for line in prose:
        # Indented code blocks, then inline code spans.
        if line.startswith("    ") and not in_list:
            words.update(WORD.findall(line))
        in_list = bool(re.match(r"\s*([-*+]|\d+\.)\s", line)) or (in_list and line.startswith(" "))
        for span in re.findall(r"`([^`]+)`", line):
            words.update(WORD.findall(span))
    return words


def check_keywords(tool, manual):
    listed = subprocess.run([tool, "--keywords"], capture_output=True, text=True, check=True).stdout.split()
    if len(listed) < 10:
        print(f"FAILED: {tool} --keywords listed {len(listed)} words")
        return 1
    with open(manual, encoding="utf-8") as f:
        words = code_words(f.read())
    missing = [k for k in listed if k not in words]
    for k in missing:
        print(f"FAILED: the keyword {k} of the statement grammar is documented nowhere in {manual}")
    print(f"{len(listed) - len(missing)} passed, {len(missing)} failed")
    return 1 if missing else 0


ELISION = "..."


def listing_matches(listing, printed):
    """Whether the printed lines are the listing's, each "..." line of the
    listing standing for any run of lines."""
    if ELISION not in listing:
        return listing == printed
    parts, part = [], []
    for line in listing:
        if line == ELISION:
            parts.append(part)
            part = []
        else:
            part.append(line)
    parts.append(part)
    first, *middle, last = parts
    if printed[:len(first)] != first or len(printed) < len(first) + len(last):
        return False
    at, end = len(first), len(printed) - len(last)
    if printed[end:] != last:
        return False
    for part in middle:
        found = next((i for i in range(at, end - len(part) + 1) if printed[i:i + len(part)] == part), None)
        if found is None:
            return False
        at = found + len(part)
    return True


def run_program(talvorn, validator, folder, body, expected, listing):
    """Problems of one example program run in `folder`, and its log."""
    with open(os.path.join(folder, "example.qax"), "w", encoding="utf-8") as f:
        f.write("\n".join(body) + "\n")
    run = subprocess.run([talvorn, "--json", "out.json", "example.qax"], cwd=folder, capture_output=True,
                         text=True, timeout=300)
    problems = []
    try:
        with open(os.path.join(folder, "out.json"), encoding="utf-8") as f:
            results = json.load(f)
    except (OSError, ValueError) as e:
        return [f"no results file ({e})"], run.stderr
    codes = [s["returnCode"] for s in results.get("steps", [])]
    if not codes:
        problems.append("it runs no step")
    elif max(codes) != expected:
        problems.append(f"return code {max(codes)}, the manual says {expected}")
    for line in results_check.problems(results, validator, limit=1)[:1]:
        problems.append(f"results file: {line}")
    if run.returncode != (0 if expected <= 4 else 1):
        problems.append(f"talvorn exit code {run.returncode}")
    if listing is not None:
        printed = run.stdout.split("\n")
        if printed and printed[-1] == "":
            printed.pop()
        if not listing_matches(listing, printed):
            diff = difflib.unified_diff(listing, printed, "the manual's listing", "what the program prints",
                                        lineterm="", n=1)
            problems.append("the listing differs from what the program prints:\n" +
                            "\n".join("      " + line for line in diff))
    return problems, run.stderr


def check_examples(talvorn, manual, data, schema_path):
    import jsonschema  # Debian's python3-jsonschema, installed by scripts/setup
    talvorn = os.path.abspath(talvorn)
    with open(schema_path, encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    with open(manual, encoding="utf-8") as f:
        blocks, _ = read_blocks(f.read())
    if not any(info == "qax" for info, _, _, _, _ in blocks):
        print(f"FAILED: {manual} holds no ```qax example")
        return 1
    passed = failed = listings = 0
    with tempfile.TemporaryDirectory() as scratch:
        folder = None
        for k, (info, start, body, after, printed) in enumerate(blocks):
            where = f"{manual}, {info} example at line {start}"
            following = blocks[k + 1] if k + 1 < len(blocks) else None
            if info == "qax":
                listing = following[2] if following is not None and following[0] == "listing" else None
                if listing is not None:
                    listings += 1
                    after = following[3]
                m = RETURN_CODE.match(after)
                folder = os.path.join(scratch, f"line{start}")
                shutil.copytree(data, folder)
                problems, log = run_program(talvorn, validator, folder, body, int(m.group(1)) if m else 0, listing)
            elif info == "listing":
                if k > 0 and blocks[k - 1][0] == "qax":
                    continue
                problems, log = ["a listing block that does not follow a ```qax program"], ""
            elif info == "python" and folder is not None:
                run = subprocess.run([sys.executable, "-c", "\n".join(body)], cwd=folder, capture_output=True,
                                     text=True, timeout=300)
                problems = [] if run.returncode == 0 else [f"exit code {run.returncode}"]
                output = [line.rstrip() for line in run.stdout.rstrip("\n").split("\n")]
                if printed is not None and output != [line.rstrip() for line in printed]:
                    problems.append("it prints other lines than the manual shows:\n" +
                                    "\n".join("    | " + line for line in output))
                log = run.stderr
            else:
                continue
            if problems:
                failed += 1
                print(f"FAILED: {where}: " + "; ".join(problems))
                print("\n".join("    " + line for line in log.splitlines()[-15:]))
            else:
                passed += 1
    print(f"({listings} listings compared)")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "keywords":
        return check_keywords(argv[2], argv[3])
    if len(argv) == 6 and argv[1] == "examples":
        return check_examples(*argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
