#!/usr/bin/env python3
"""The rules of compare_results.py (which object, row and cell an expected
value is compared with, and the tolerances), its exit codes and last line,
and run_case.py's failure on a case that lacks a file, on a hand-made
results file."""
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare_results  # noqa: E402

TOOL = os.path.join(HERE, "compare_results.py")
RUNNER = os.path.join(HERE, "run_case.py")


def table(name, groups, rows, by=None, columns=("Parameter", "Estimate", "StdErr", "Probt", "DenDF", "LowerCL")):
    return {"kind": "table", "path": "Quor.Talvorn." + name, "name": name, "label": name, "by": by,
            "groups": groups, "titles": [], "columns": [{"name": c, "label": c, "labelRef": None, "type": "double"}
                                                       for c in columns],
            "rows": rows, "note": None}


def factoid(name, groups, rows, by=None):
    return {"kind": "factoid", "path": "Quor.Talvorn." + name, "name": name, "label": name, "by": by,
            "groups": groups, "rows": [{"label": label, "labelRef": ref, "value": value} for label, ref, value in rows]}


# Every value of a table is distinct, so that a value matching tells which
# object and row it was taken from.
RESULTS = {"steps": [
    {"procedure": "TALVORN", "returnCode": 0, "log": [], "output": [
        table("ParameterEstimates", ["Dependent Variable api00"], [
            ["Intercept", 820.5, 10.25, 0.5, 197, 800.0],
            ["stype E", -12.5, ".", 1e-5, 197, -30.0],
            ["stype E", 999.0, 999.0, 0.9, 999, 999.0],
            ["  Model  ", 3.0, 1.0, 0.25, 197, 1.0]]),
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
         "groups": [], "rowLabels": ["Model"], "columnLabels": ["FValue"], "values": [[31.0]]},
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
            # Probabilities are held absolutely to 1e-9, however small.
            ("ParameterEstimates", "Intercept", "Probt", "0.5000000005", True),
            ("ParameterEstimates", "stype E", "Probt", "1.0000001e-5", True),
            ("ParameterEstimates", "stype E", "Probt", "1.001e-5", False),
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


if __name__ == "__main__":
    unittest.main()
