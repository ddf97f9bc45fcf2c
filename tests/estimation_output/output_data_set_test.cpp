// The OUTPUT data set of whole steps over a small stratified cluster
// sample (data/survey.csv): predicted values, standard errors, limits and
// residuals against R's survey package (expected.csv, made by
// make_expected.R), and the rows that carry missing statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/estimation_output/output_harness.h"

namespace {

using output_test::Outcome;
using output_test::RunOutputStep;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& SurveyData() {
  static const std::string text = ReadFile(std::string(OUTPUT_TEST_DIR) + "/data/survey.csv");
  return text;
}

// One expected row: predicted, standard error, lower, upper, residual.
struct Expected {
  std::string values[5];
};

// expected.csv by case and id.
const std::map<std::string, std::map<std::string, Expected>>& ExpectedRows() {
  static const auto rows = [] {
    std::map<std::string, std::map<std::string, Expected>> all;
    std::istringstream in(ReadFile(std::string(OUTPUT_TEST_DIR) + "/expected.csv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream cells(line);
      std::string c, id;
      std::getline(cells, c, ',');
      std::getline(cells, id, ',');
      Expected e;
      for (std::string& v : e.values) std::getline(cells, v, ',');
      all[c][id] = e;
    }
    return all;
  }();
  return rows;
}

// A missing expected value (".") must be an empty field of the data set; a
// number must agree to a relative 1e-9.
void ExpectCell(const std::string& actual, const std::string& expected, const std::string& what) {
  if (expected == ".") {
    EXPECT_EQ(actual, "") << what;
    return;
  }
  ASSERT_NE(actual, "") << what;
  const double a = std::stod(actual);
  const double e = std::stod(expected);
  EXPECT_NEAR(a, e, 1e-9 * std::max(1.0, std::fabs(e))) << what;
}

const char kDesign[] =
    "  strata st;\n  cluster psu;\n  weight w;\n  class g;\n  model y = x g;\n";

// Compares the statistics of every row with the expected case; `names`
// are the data set's variables for predicted, standard error, lower,
// upper and residual (empty: not in the data set).
void ExpectStatistics(const Outcome& o, const std::string& expectedCase, const std::vector<std::string>& names,
                      const std::string& what) {
  const auto& expected = ExpectedRows().at(expectedCase);
  const std::vector<std::string> ids = o.column("id");
  ASSERT_FALSE(ids.empty()) << what;
  for (size_t k = 0; k < 5; ++k) {
    if (names[k].empty()) continue;
    const std::vector<std::string> values = o.column(names[k]);
    ASSERT_EQ(values.size(), ids.size()) << what << ": " << names[k];
    for (size_t r = 0; r < ids.size(); ++r) {
      ExpectCell(values[r], expected.at(ids[r]).values[k], what + ": " + names[k] + " of id " + ids[r]);
    }
  }
}

const std::vector<std::string> kInputVariables = {"id", "grp", "st", "psu", "w", "x", "g", "y", "note"};

std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> ids;
  for (int i = first; i <= last; ++i) ids.push_back(std::to_string(i));
  return ids;
}

void ExpectCleanStep(const Outcome& o, const std::string& what) {
  EXPECT_EQ(o.stepCode, 0) << what;
  EXPECT_FALSE(o.has(624, 9900)) << what;
  for (int32_t code : o.writeCodes) EXPECT_EQ(code, 0) << what;
  ASSERT_TRUE(o.written) << what;
}

// The default names in the fixed order, whatever the order of the options;
// every observation of the input gets its row, in input order, with its
// own input values, read from the input itself or from DATA= when the
// analysis reads the cleaned copy.
TEST(OutputDataSet, DefaultNamesMatchTheDesignBasedFit) {
  const struct {
    const char* what;
    const char* procOptions;
  } cases[] = {{"input read directly", ""}, {"cleaned copy", " usecleandata"}};
  for (const auto& c : cases) {
    const std::string program = std::string("proc talvorn data=survey") + c.procOptions + ";\n" + kDesign +
                                "  output out=o residual uclm stdp lclm predicted;\nrun;\n";
    const Outcome o = RunOutputStep(program, {{"survey.csv", SurveyData()}}, "o");
    ExpectCleanStep(o, c.what);
    std::vector<std::string> header = kInputVariables;
    for (const char* name : {"_PREDICTED_", "_STD_", "_LCLM_", "_UCLM_", "_RESIDUAL_"}) header.push_back(name);
    EXPECT_EQ(o.header, header) << c.what;
    EXPECT_EQ(o.column("id"), Ids(1, 48)) << c.what;
    const std::vector<std::string> notes = o.column("note");
    ASSERT_EQ(notes.size(), 48u) << c.what;
    EXPECT_EQ(notes[20], "blank class") << c.what;
    EXPECT_EQ(notes[47], "zero weight") << c.what;
    ExpectStatistics(o, "all", {"_PREDICTED_", "_STD_", "_LCLM_", "_UCLM_", "_RESIDUAL_"}, c.what);
  }
}

// Rows whose statistics are missing, and why: a missing class value and a
// class level that occurs only where the response is missing give no
// statistic at all; a missing response gives every statistic but the
// residual; a zero weight (not used in the fit) gives all of them.
TEST(OutputDataSet, ObservationsOutsideTheFit) {
  const std::string program =
      std::string("proc talvorn data=survey;\n") + kDesign + "  output out=o p stdp l u r;\nrun;\n";
  const Outcome o = RunOutputStep(program, {{"survey.csv", SurveyData()}}, "o");
  ExpectCleanStep(o, "short keywords");
  const struct {
    int row;  // 0-based row of the data set
    bool statistics;
    bool residual;
    const char* x;
  } rows[] = {{20, false, false, "4"}, {21, true, false, "3"}, {22, false, false, "6"}, {23, true, true, "5"}};
  const std::vector<std::string> p = o.column("_PREDICTED_"), s = o.column("_STD_"), l = o.column("_LCLM_"),
                                 u = o.column("_UCLM_"), r = o.column("_RESIDUAL_"), x = o.column("x");
  ASSERT_EQ(p.size(), 48u);
  for (const auto& row : rows) {
    const size_t k = static_cast<size_t>(row.row);
    const std::string what = "row " + std::to_string(row.row);
    EXPECT_EQ(x[k], row.x) << what;
    for (const std::vector<std::string>* column : {&p, &s, &l, &u}) {
      EXPECT_EQ((*column)[k] != "", row.statistics) << what;
    }
    EXPECT_EQ(r[k] != "", row.residual) << what;
  }
}

// Names given after the keywords; ALPHA= of OUTPUT sets the limits, and
// an ALPHA= of 0 or 1 there falls back to the procedure's ALPHA=.
TEST(OutputDataSet, GivenNamesAndConfidenceLevel) {
  const struct {
    const char* what;
    const char* procAlpha;
    const char* outputAlpha;
  } cases[] = {
      {"OUTPUT ALPHA=0.1", "", " / alpha=0.1"},
      {"OUTPUT ALPHA=0 falls back", " alpha=0.1", " / alpha=0"},
      {"OUTPUT ALPHA=1 falls back", " alpha=0.1", " / alpha=1"},
      {"procedure ALPHA only", " alpha=0.1", ""},
  };
  for (const auto& c : cases) {
    const std::string program = std::string("proc talvorn data=survey") + c.procAlpha + ";\n" + kDesign +
                                "  output out=o residual=res uclm=hi stdp=se lclm=lo predicted=yhat" +
                                c.outputAlpha + ";\nrun;\n";
    const Outcome o = RunOutputStep(program, {{"survey.csv", SurveyData()}}, "o");
    ExpectCleanStep(o, c.what);
    std::vector<std::string> header = kInputVariables;
    for (const char* name : {"yhat", "se", "lo", "hi", "res"}) header.push_back(name);
    EXPECT_EQ(o.header, header) << c.what;
    ExpectStatistics(o, "all90", {"yhat", "se", "lo", "hi", "res"}, c.what);
  }
}

// Each BY group gets the rows of its own observations from its own fit.
TEST(OutputDataSet, RowsOfEveryByGroup) {
  const std::string program = std::string("proc talvorn data=survey;\n  by grp;\n") + kDesign +
                              "  output out=o p stdp lclm uclm residual;\nrun;\n";
  const Outcome o = RunOutputStep(program, {{"survey.csv", SurveyData()}}, "o");
  ExpectCleanStep(o, "BY groups");
  EXPECT_EQ(o.writeCodes.size(), 2u);
  ASSERT_EQ(o.column("id"), Ids(1, 48));
  Outcome first = o, second = o;
  first.rows.assign(o.rows.begin(), o.rows.begin() + 24);
  second.rows.assign(o.rows.begin() + 24, o.rows.end());
  const std::vector<std::string> names = {"_PREDICTED_", "_STD_", "_LCLM_", "_UCLM_", "_RESIDUAL_"};
  ExpectStatistics(first, "by1", names, "first group");
  ExpectStatistics(second, "by2", names, "second group");
}

// An exact fit: every residual and so every variance is 0. The standard
// error and the limits are missing, the predicted value 1 + 2x is there.
TEST(OutputDataSet, ZeroVarianceGivesMissingStandardErrors) {
  std::string data = "st,psu,x,y\n";
  for (int i = 0; i < 8; ++i) {
    data += std::to_string(1 + (i >= 4)) + "," + std::to_string(i / 2 + 1) + "," + std::to_string(i) + "," +
            std::to_string(1 + 2 * i) + "\n";
  }
  const Outcome o = RunOutputStep(
      "proc talvorn data=exact;\n  strata st;\n  cluster psu;\n  model y = x;\n"
      "  output out=o p stdp lclm uclm residual;\nrun;\n",
      {{"exact.csv", data}}, "o");
  ExpectCleanStep(o, "exact fit");
  const std::vector<std::string> p = o.column("_PREDICTED_"), s = o.column("_STD_"), l = o.column("_LCLM_"),
                                 u = o.column("_UCLM_"), r = o.column("_RESIDUAL_");
  ASSERT_EQ(p.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(std::stod(p[i]), 1.0 + 2.0 * static_cast<double>(i), 1e-9) << i;
    EXPECT_NEAR(std::stod(r[i]), 0.0, 1e-9) << i;
    EXPECT_EQ(s[i], "") << i;
    EXPECT_EQ(l[i], "") << i;
    EXPECT_EQ(u[i], "") << i;
  }
}

}  // namespace
