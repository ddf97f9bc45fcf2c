#!/usr/bin/env python3
"""The rules of compare_results.py (which object, row and cell an expected
value is compared with, the tolerances, the p-values against their own
rows' statistics and df, the OUTPUT data set row by row), its exit codes and
last line, and run_case.py's failure on a case that lacks a file and its
comparison of the OUT= data set, on hand-made results files."""
import io
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare_results  # noqa: E402
import run_case  # noqa: E402

TOOL = os.path.join(HERE, "compare_results.py")
RUNNER = os.path.join(HERE, "run_case.py")


def is_missing(value):
    return isinstance(value, str) and value.startswith(".")


def table(name, groups, rows, by=None, columns=("Parameter", "Estimate", "StdErr", "Probt", "DenDF", "LowerCL")):
    """A table whose rows are given as lists, a missing value as its
    literal; written as the results JSON holds them (null, and the kind
    beside the row)."""
    return {"kind": "table", "path": "Quor.Talvorn." + name, "name": name, "label": name, "by": by,
            "groups": groups, "titles": [], "columns": [{"name": c, "label": c, "labelRef": None, "type": "double"}
                                                       for c in columns],
            "rows": [{c: None if is_missing(v) else v for c, v in zip(columns, row)} for row in rows],
            "missing": [{c: v for c, v in zip(columns, row) if is_missing(v) and v != "."} for row in rows],
            "note": None}


def factoid(name, groups, rows, by=None):
    return {"kind": "factoid", "path": "Quor.Talvorn." + name, "name": name, "label": name, "by": by,
            "groups": groups,
            "rows": [{"label": label, "labelRef": ref, "value": None if is_missing(value) else value}
                     for label, ref, value in rows],
            "missing": [{"value": value} if is_missing(value) and value != "." else {} for _, _, value in rows]}


# Every value of a table is distinct, so that a value matching tells which
# object and row it was taken from.
RESULTS = {"steps": [
    {"procedure": "TALVORN", "returnCode": 0, "log": [], "output": [
        table("ParameterEstimates", ["Dependent Variable api00"], [
            ["Intercept", 820.5, 10.25, 0.5, 197, 800.0],
            ["stype E", -12.5, ".", 1e-5, 197, -30.0],
            ["stype E", 999.0, 999.0, 0.9, 999, 999.0],
            ["  Model  ", 3.0, 1.0, 0.25, 197, 1.0],
            ["tiny", 4.0, 2.0, 1e-15, 198, 2.0],
            ["zero", 5.0, 3.0, 0.0, 199, 3.0]]),
        factoid("FitStatistics", ["Dependent Variable api00"], [
            ("R-square", "624/7170", 0.625), ("Observations", "624/8100", 200), ("Plain", None, 7.0)]),
        table("ParameterEstimates", ["Dependent Variable api99"], [["Intercept", 790.25, 9.5, 0.5, 197, 770.0]]),
        table("Effects", ["Domain sex=F grp=10"], [["Model", 11.0]], columns=("Effect", "FValue")),
        table("Effects", ["Domain sex=F grp=1"], [["Model", 12.0]], columns=("Effect", "FValue")),
        table("Effects", ["Domain (comp_imp=Yes)"], [["Model", 13.0]], columns=("Effect", "FValue")),
    ]},
    {"procedure": "TALVORN", "returnCode": 0, "log": [], "output": [
        table("Effects", ["Dependent Variable api00"], [["Model", 21.0]], by={"STYPE": "E "},
              columns=("Effect", "FValue")),
        table("Effects", ["Dependent Variable api00"], [["Model", 22.0]], by={"stype": "H"},
              columns=("Effect", "FValue")),
        table("Effects", ["Dependent Variable api99"], [["Model", 23.0]], by={"stype": "H"},
              columns=("Effect", "FValue")),
        table("Effects", ["Dependent Variable api00"], [["Model", 24.0]], by={"grp": 2.0},
              columns=("Effect", "FValue")),
        {"kind": "matrix", "path": "Quor.Talvorn.CovB", "name": "CovB", "title": "", "by": None,
         "groups": [], "rowLabels": ["Model"], "columnLabels": ["FValue"], "values": [[31.0]], "missing": None},
    ]},
]}


class ComparisonRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.results = os.path.join(cls.tmp.name, "out.json")
        with open(cls.results, "w") as f:
            json.dump(RESULTS, f)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def compare(self, rows):
        expected = os.path.join(self.tmp.name, "expected.csv")
        with open(expected, "w") as f:
            f.write("table,key,column,value\n")
            for row in rows:
                f.write(",".join(row) + "\n")
        out = io.StringIO()
        passed, failed = compare_results.compare(self.results, expected, out)
        return passed, failed, out.getvalue()

    def test_selection_and_tolerance(self):
        # (table, key, column, expected value, passes)
        cases = [
            # Without selectors, the first object of the name.
            ("ParameterEstimates", "Intercept", "Estimate", "820.5", True),
            ("ParameterEstimates", "Intercept", "Estimate", "790.25", False),
            # @TEXT: the group label holds the word.
            ("ParameterEstimates@api99", "Intercept", "Estimate", "790.25", True),
            ("ParameterEstimates@api9", "Intercept", "Estimate", "790.25", False),
            ("ParameterEstimates@Dependent Variable api99", "Intercept", "Estimate", "790.25", True),
            # A domain level: "grp=1" is not found inside "grp=10".
            ("Effects@grp=1", "Model", "FValue", "12", True),
            ("Effects@grp=10", "Model", "FValue", "11", True),
            ("Effects@sex=F grp=1", "Model", "FValue", "12", True),
            ("Effects@comp_imp=Yes", "Model", "FValue", "13", True),
            ("Effects@grp=2", "Model", "FValue", "24", False),
            # #VAR=VAL: the BY group; the name in any case, the value exact.
            ("Effects#stype=E", "Model", "FValue", "21", True),
            ("Effects#stype=H", "Model", "FValue", "22", True),
            ("Effects#stype=h", "Model", "FValue", "22", False),
            ("Effects#grp=2", "Model", "FValue", "24", True),
            ("Effects#stype=H@api99", "Model", "FValue", "23", True),
            ("Effects@api99#stype=H", "Model", "FValue", "23", True),
            ("Effects#stype=M", "Model", "FValue", "21", False),
            # Rows by their first cell, blanks stripped; the first of a key.
            ("ParameterEstimates", "Model", "Estimate", "3", True),
            ("ParameterEstimates", "stype E", "Estimate", "-12.5", True),
            ("ParameterEstimates", "stype E", "Estimate", "999", False),
            ("ParameterEstimates", "stype F", "Estimate", "-12.5", False),
            # A missing value matches no number; an absent column fails.
            ("ParameterEstimates", "stype E", "StdErr", "0", False),
            ("ParameterEstimates", "Intercept", "tValue", "0", False),
            # Factoids by the number of the label's message, not its text.
            ("FitStatistics", "7170", "Value", "0.625", True),
            ("FitStatistics", "8100", "Value", "200", True),
            ("FitStatistics", "R-square", "Value", "0.625", False),
            ("FitStatistics", "None", "Value", "7", False),
            ("FitStatistics", "7170", "Estimate", "0.625", False),
            # Relative tolerance of an estimate: 1e-9.
            ("ParameterEstimates", "Intercept", "Estimate", "820.5000004", True),
            ("ParameterEstimates", "Intercept", "Estimate", "820.500002", False),
            # Standard errors: 1e-8.
            ("ParameterEstimates", "Intercept", "StdErr", "10.25000005", True),
            ("ParameterEstimates", "Intercept", "StdErr", "10.2500005", False),
            # Confidence limits: 1e-6.
            ("ParameterEstimates", "Intercept", "LowerCL", "800.0004", True),
            ("ParameterEstimates", "Intercept", "LowerCL", "800.002", False),
            # Probabilities of 0.01 and more within 1e-9, smaller ones within
            # 1e-7 of their value, however small: 1e-15 is not 0.
            ("ParameterEstimates", "Intercept", "Probt", "0.5000000005", True),
            ("ParameterEstimates", "Intercept", "Probt", "0.500000002", False),
            ("ParameterEstimates", "stype E", "Probt", "1.00000005e-5", True),
            ("ParameterEstimates", "stype E", "Probt", "1.000001e-5", False),
            ("ParameterEstimates", "stype E", "Probt", "1.001e-5", False),
            ("ParameterEstimates", "tiny", "Probt", "1.00000005e-15", True),
            ("ParameterEstimates", "tiny", "Probt", "1.000001e-15", False),
            ("ParameterEstimates", "tiny", "Probt", "0", False),
            ("ParameterEstimates", "zero", "Probt", "1e-15", False),
            ("ParameterEstimates", "zero", "Probt", "0", True),
            # Degrees of freedom likewise.
            ("ParameterEstimates", "Intercept", "DenDF", "197", True),
            ("ParameterEstimates", "Intercept", "DenDF", "197.5", False),
            # A matrix is not a table.
            ("CovB", "Model", "FValue", "31", False),
            ("NoSuchTable", "Model", "FValue", "1", False),
        ]
        for selector, key, column, value, passes in cases:
            with self.subTest(table=selector, key=key, column=column, value=value):
                passed, failed, text = self.compare([(selector, key, column, value)])
                self.assertEqual((passed, failed), (1, 0) if passes else (0, 1), text)
                if not passes:
                    self.assertIn(f"{selector} / {key} / {column}", text)

    def test_keys_with_commas_are_quoted_fields(self):
        results = os.path.join(self.tmp.name, "comma.json")
        with open(results, "w") as f:
            json.dump({"steps": [{"output": [table("Contrasts", [], [["E, H vs M", 4.5]],
                                                   columns=("Contrast", "FValue"))]}]}, f)
        expected = os.path.join(self.tmp.name, "comma.csv")
        with open(expected, "w") as f:
            f.write('table,key,column,value\nContrasts,"E, H vs M",FValue,4.5\n')
        self.assertEqual(compare_results.compare(results, expected, io.StringIO()), (1, 0))

    def test_a_value_that_is_not_a_number_fails_naming_its_line(self):
        passed, failed, text = self.compare([("ParameterEstimates", "Intercept", "Estimate", "820.5"),
                                             ("ParameterEstimates", "Intercept", "Estimate", "abc")])
        self.assertEqual((passed, failed), (1, 1))
        self.assertIn("line 3", text)
        self.assertIn("'abc'", text)


# Tests whose p-values have closed forms: P(|T| > t) = 1 - (2/pi) atan t
# with 1 df and 1 - t / sqrt(2 + t^2) with 2 df; P(F > f) = (d2 / (d2 + 2 f))^(d2/2)
# with 2 and d2 df.
T1 = 1 - 2 / math.pi * math.atan(3.0)
T2 = 1 - 2 / math.sqrt(2 + 2.0 ** 2)
F22 = 1 / (1 + 3.0)
F26 = (6 / (6 + 2 * 1.5)) ** 3
TESTS = {"steps": [{"procedure": "TALVORN", "returnCode": 0, "log": [], "output": [
    table("ParameterEstimates", [], [
        ["one df", 1.0, 0.5, 1, 3.0, T1],
        ["two df", 2.0, 0.5, 2, 2.0, T2],
        ["moved", 3.0, 0.5, 2, 2.0, T2 * (1 + 1e-6)],
        ["infinite", 4.0, 0.0, 2, ".I", 0.0],
        ["infinite but not 0", 5.0, 0.0, 2, ".I", 1e-3],
        ["no df", 6.0, 0.5, 0, 2.0, 0.25]],
        columns=("Parameter", "Estimate", "StdErr", "DenDF", "tValue", "Probt")),
    table("Effects", [], [
        ["two and two", 2, 2, 3.0, F22],
        ["two and six", 2, 6, 1.5, F26],
        ["moved", 2, 2, 3.0, F22 * (1 - 2e-9)]],
        columns=("Effect", "NumDF", "DenDF", "FValue", "ProbF")),
]}]}


class OwnStatistics(unittest.TestCase):
    """A compared p-value must also be the one its own row's statistic and df
    give, in the results and, where expected.csv lists them, there too."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.results = os.path.join(self.tmp.name, "out.json")
        with open(self.results, "w") as f:
            json.dump(TESTS, f)

    def tearDown(self):
        self.tmp.cleanup()

    def compare(self, rows):
        expected = os.path.join(self.tmp.name, "expected.csv")
        with open(expected, "w") as f:
            f.write("table,key,column,value\n" + "".join(",".join(r) + "\n" for r in rows))
        out = io.StringIO()
        passed, failed = compare_results.compare(self.results, expected, out)
        return passed, failed, out.getvalue()

    def test_p_values_against_their_statistics(self):
        # (table, key, column, expected value, passes, text of the failure)
        cases = [
            ("ParameterEstimates", "one df", "Probt", repr(T1), True, None),
            ("ParameterEstimates", "two df", "Probt", repr(T2), True, None),
            # Within the tolerance of the expected value, but not what its t
            # and df give.
            ("ParameterEstimates", "moved", "Probt", repr(T2 * (1 + 1e-6)), False, "its own statistic and df give"),
            ("ParameterEstimates", "infinite", "Probt", "0", True, None),
            ("ParameterEstimates", "infinite but not 0", "Probt", "1e-3", False, "give 0.0"),
            # No positive df: no p-value is defined.
            ("ParameterEstimates", "no df", "Probt", "0.25", False, "give a missing value"),
            ("Effects", "two and two", "ProbF", repr(F22), True, None),
            ("Effects", "two and six", "ProbF", repr(F26), True, None),
            ("Effects", "moved", "ProbF", repr(F22 * (1 - 2e-9)), False, "its own statistic and df give"),
            # A statistic compared is not itself checked this way.
            ("Effects", "moved", "FValue", "3", True, None),
        ]
        for selector, key, column, value, passes, text in cases:
            with self.subTest(key=key, column=column):
                passed, failed, out = self.compare([(selector, key, column, value)])
                self.assertEqual((passed, failed), (1, 0) if passes else (0, 1), out)
                if text:
                    self.assertIn(text, out)

    def test_expected_p_values_against_their_statistics(self):
        # expected.csv gives t and df of the row: its p-value must agree.
        good = [("ParameterEstimates", "two df", c, v) for c, v in (("tValue", "2"), ("DenDF", "2"))]
        passed, failed, out = self.compare(good + [("ParameterEstimates", "two df", "Probt", repr(T2))])
        self.assertEqual((passed, failed), (3, 0), out)
        # The results match the expected value, which its own row's t and df
        # (3 and 1 here) do not give.
        other = [("ParameterEstimates", "two df", c, v) for c, v in (("tValue", "3"), ("DenDF", "1"))]
        passed, failed, out = self.compare(other + [("ParameterEstimates", "two df", "Probt", repr(T2))])
        self.assertEqual(failed, 3, out)
        self.assertIn("the expected", out)


# An OUTPUT data set as the host writes it: the input's variables, then the
# statistics; a missing value is an empty field.
OUTPUT_HEADER = "st,id,y,pred,se,lo,hi,res,domain\n"
OUTPUT_ROWS = [
    "1,7,2.5,2.25,0.125,2.0,2.5,0.25,",
    "1,8,,2.75,0.5,1.75,3.75,,",
    "2,7,3.5,3.0,0.25,2.5,3.5,0.5,d=a",
    "2,8,,,,,,,d=a",
]
EXPECTED_ROWS = [
    '7,"",2.25,0.125,2.0,2.5,0.25',
    '8,"",2.75,0.5,1.75,3.75,.',
    '7,"d=a",3.0,0.25,2.5,3.5,0.5',
    '8,"d=a",.,.,.,.,.',
]


class OutputRows(unittest.TestCase):
    """The OUTPUT data set against expected_output.csv, row by row."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def compare(self, rows, expected=EXPECTED_ROWS, header=OUTPUT_HEADER):
        data = self.write("o.csv", header + "".join(r + "\n" for r in rows))
        want = self.write("expected_output.csv", "id,domain,pred,se,lo,hi,res\n" + "".join(r + "\n" for r in expected))
        out = io.StringIO()
        passed, failed = compare_results.compare_output(data, want, out)
        return passed, failed, out.getvalue()

    def test_rows_and_tolerances(self):
        def changed(row, column, value):
            cells = OUTPUT_ROWS[row].split(",")
            cells[OUTPUT_HEADER.strip().split(",").index(column)] = value
            return [",".join(cells) if k == row else r for k, r in enumerate(OUTPUT_ROWS)]

        # (rows of the data set, values passed, values failed, a text of the failure)
        cases = [
            ("as expected", OUTPUT_ROWS, 20, 0, None),
            ("pred 1e-10 off", changed(0, "pred", repr(2.25 * (1 + 1e-10))), 20, 0, None),
            ("pred 2e-9 off", changed(0, "pred", repr(2.25 * (1 + 2e-9))), 19, 1, "pred"),
            ("se 5e-9 off", changed(1, "se", repr(0.5 * (1 + 5e-9))), 20, 0, None),
            ("se 2e-8 off", changed(1, "se", repr(0.5 * (1 + 2e-8))), 19, 1, "se"),
            ("res 2e-9 off", changed(2, "res", repr(0.5 * (1 + 2e-9))), 19, 1, "res"),
            ("a number for a missing value", changed(1, "res", "0.25"), 19, 1, "res"),
            ("a missing value for a number", changed(0, "lo", ""), 19, 1, "lo"),
            ('"." for a missing value', changed(3, "hi", "."), 20, 0, None),
            ("another id", changed(1, "id", "9"), 15, 1, "row 2"),
            ("another domain", changed(2, "domain", "d=b"), 15, 1, "row 3"),
            ("rows swapped", [OUTPUT_ROWS[1], OUTPUT_ROWS[0]] + OUTPUT_ROWS[2:], 10, 2, "row 1"),
            ("a row short", OUTPUT_ROWS[:3], 15, 1, "3 rows, expected 4"),
            ("a row too many", OUTPUT_ROWS + [OUTPUT_ROWS[0]], 20, 1, "5 rows, expected 4"),
        ]
        for name, rows, passes, fails, text in cases:
            with self.subTest(name):
                passed, failed, out = self.compare(rows)
                self.assertEqual((passed, failed), (passes, fails), out)
                if text:
                    self.assertIn(text, out)

    def test_without_a_domain_variable(self):
        rows = [",".join(r.split(",")[:-1]) for r in OUTPUT_ROWS[:2]]
        header = OUTPUT_HEADER.replace(",domain", "")
        self.assertEqual(self.compare(rows, EXPECTED_ROWS[:2], header)[:2], (10, 0))
        # The blank domain of the whole sample is not a level's.
        self.assertEqual(self.compare(rows, [EXPECTED_ROWS[0], EXPECTED_ROWS[2]], header)[:2], (5, 1))

    def test_failures_shown_are_limited(self):
        rows = [r.replace("0.125", "0.375") for r in OUTPUT_ROWS] * 30
        passed, failed, out = self.compare(rows, EXPECTED_ROWS * 30)
        self.assertEqual(failed, 30)
        self.assertEqual(len(out.splitlines()), compare_results.OUTPUT_SHOWN + 1)
        self.assertIn("10 more failed values", out)

    def test_unusable_files(self):
        # (data set header, expected header, the text of the error)
        cases = [
            ("st,id,y,pred,lo,hi,res\n", "id,domain,pred,se,lo,hi,res\n", "no variable se"),
            (OUTPUT_HEADER, "id,pred,se,lo,hi,res\n", "does not have the columns"),
        ]
        for header, expected_header, text in cases:
            with self.subTest(text):
                data = self.write("o.csv", header)
                want = self.write("expected_output.csv", expected_header)
                with self.assertRaises(compare_results.InputError) as raised:
                    compare_results.compare_output(data, want, io.StringIO())
                self.assertIn(text, str(raised.exception))


class ToolExit(unittest.TestCase):
    """The tool as a program: its last line and exit code."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.results = self.path("out.json")
        with open(self.results, "w") as f:
            json.dump(RESULTS, f)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def run_tool(self, results, expected):
        run = subprocess.run([sys.executable, TOOL, results, expected], capture_output=True, text=True)
        return run.returncode, run.stdout.splitlines()

    def test_exit_codes_and_last_line(self):
        header = "table,key,column,value\n"
        good = "ParameterEstimates,Intercept,Estimate,820.5\nFitStatistics,7170,Value,0.625\n"
        bad = "ParameterEstimates,Intercept,Estimate,821\n"
        # (expected.csv text, exit code, last line)
        cases = [
            (header + good, 0, "2 passed, 0 failed"),
            (header + good + bad, 1, "2 passed, 1 failed"),
            (header + bad, 1, "0 passed, 1 failed"),
            # A file that lists nothing proves nothing.
            (header, 1, "0 passed, 0 failed"),
        ]
        for text, code, last in cases:
            with self.subTest(expected=text):
                got_code, lines = self.run_tool(self.results, self.write("expected.csv", text))
                self.assertEqual(got_code, code, lines)
                self.assertEqual(lines[-1], last)

    def test_unreadable_files_are_named(self):
        expected = self.write("expected.csv", "table,key,column,value\nFitStatistics,7170,Value,0.625\n")
        not_json = self.write("broken.json", '{"steps": [')
        no_columns = self.write("columns.csv", "table,key,value\nFitStatistics,7170,0.625\n")
        missing = self.path("absent.json")
        # (results, expected, the file the message names)
        cases = [
            (missing, expected, missing),
            (self.results, self.path("absent.csv"), self.path("absent.csv")),
            (not_json, expected, not_json),
            (self.results, no_columns, no_columns),
        ]
        for results, expected_file, named in cases:
            with self.subTest(named=named):
                code, lines = self.run_tool(results, expected_file)
                self.assertEqual(code, 2, lines)
                self.assertIn(named, lines[-1])


class CaseFiles(unittest.TestCase):
    """run_case.py fails, naming the file, when a case lacks one."""

    def test_missing_case_files_fail(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Stands in for the program: a case must fail before it is run.
            talvorn = os.path.join(tmp, "talvorn")
            with open(talvorn, "w") as f:
                f.write("#!/bin/sh\nexit 3\n")
            os.chmod(talvorn, 0o755)
            only_program = os.path.join(tmp, "only_program")
            only_expected = os.path.join(tmp, "only_expected")
            for folder, name in ((only_program, "program.qax"), (only_expected, "expected.csv")):
                os.mkdir(folder)
                with open(os.path.join(folder, name), "w") as f:
                    f.write("\n")
            # (case folder, the file the message names)
            cases = [
                (only_program, os.path.join(only_program, "expected.csv")),
                (only_expected, os.path.join(only_expected, "program.qax")),
                (os.path.join(tmp, "absent"), os.path.join(tmp, "absent")),
            ]
            for folder, named in cases:
                with self.subTest(folder=folder):
                    run = subprocess.run([sys.executable, RUNNER, talvorn, folder], capture_output=True, text=True)
                    self.assertEqual(run.returncode, 2, run.stdout)
                    self.assertIn(named, run.stdout)


class OutputCases(unittest.TestCase):
    """run_case.py with expected_output.csv: the OUT= data set the program
    names is found after the run and compared; a program without one, or a
    run that did not write it, fails."""

    def test_the_data_set_the_program_names(self):
        # (program text, file name of its OUT= data set)
        cases = [
            ("proc talvorn data=d;\n model y = x;\n output out=o p=pred;\nrun;\n", "o.csv"),
            ("proc talvorn data=d;\n model y = x;\n OUTPUT stdp=se OUT = Work.Pred;\nrun;\n", "pred.csv"),
            ("/* output out=c; */ proc talvorn data=d;\n model y = x;\n output out=b;\nrun;\n", "b.csv"),
            ("* output out=c;\nproc talvorn data=d;\n model y = x;\n output out=b;\nrun;\n", "b.csv"),
            ("proc talvorn data=d outweights=w;\n model y = x;\nrun;\n", None),
            ("proc talvorn data=d;\n model y = x;\n output p=pred;\nrun;\n", None),
        ]
        for program, name in cases:
            with self.subTest(program=program):
                self.assertEqual(run_case.output_data_set(program), name)

    def run_fake(self, program, written):
        """Runs a case of `program` through a stand-in for the program that
        writes the results file and the files of `written` (name: text)."""
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "written")
            os.mkdir(source)
            with open(os.path.join(source, "out.json"), "w") as f:
                json.dump(TESTS, f)
            for name, text in written.items():
                with open(os.path.join(source, name), "w") as f:
                    f.write(text)
            talvorn = os.path.join(tmp, "talvorn")
            with open(talvorn, "w") as f:
                f.write(f"#!/bin/sh\ncp '{source}'/* .\n")
            os.chmod(talvorn, 0o755)
            case = os.path.join(tmp, "case")
            os.mkdir(case)
            files = {"program.qax": program,
                     "expected.csv": f"table,key,column,value\nParameterEstimates,two df,Probt,{T2!r}\n",
                     "expected_output.csv": "id,domain,pred,se,lo,hi,res\n" + "".join(r + "\n" for r in EXPECTED_ROWS)}
            for name, text in files.items():
                with open(os.path.join(case, name), "w") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, RUNNER, talvorn, case], capture_output=True, text=True)
        return run.returncode, run.stdout

    def test_runs(self):
        program = "proc talvorn data=d;\n model y = x;\n output out=work.pred p=pred;\nrun;\n"
        data = OUTPUT_HEADER + "".join(r + "\n" for r in OUTPUT_ROWS)
        # (program, files written, exit code, last line or text of the output)
        cases = [
            (program, {"Pred.csv": data}, 0, "21 passed, 0 failed"),
            (program, {"Pred.csv": data.replace("0.125", "0.375")}, 1, "20 passed, 1 failed"),
            (program, {}, 1, "wrote no OUT= data set pred.csv"),
            (program.replace("out=work.pred ", ""), {"Pred.csv": data}, 2, "names no OUT= data set"),
        ]
        for text, written, code, shown in cases:
            with self.subTest(written=sorted(written), program=text):
                got, out = self.run_fake(text, written)
                self.assertEqual(got, code, out)
                self.assertIn(shown, out)


if __name__ == "__main__":
    unittest.main()
