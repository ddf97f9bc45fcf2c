// Syntax errors: an ERROR with the line, the column, the offending token
// and the words that would have been accepted; the parser skips to the
// next ";", checks the rest, runs no further action, and the step ends
// with a statement-error code.
#include <gtest/gtest.h>

#include "tests/statements/statement_harness.h"

namespace {

using statements_test::Harness;
using statements_test::Lines;
using statements_test::ParseRun;

class SyntaxErrors : public ::testing::Test {
 protected:
  std::vector<std::string> messages(const ParseRun& run) {
    std::vector<std::string> out;
    for (const auto& e : run.errors) out.push_back(std::to_string(e.group) + "/" + std::to_string(e.number) + " " + e.text);
    return out;
  }
  Harness harness_;
};

TEST_F(SyntaxErrors, NameTheLineColumnTokenAndTheAcceptedWords) {
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {"proc talvorn data=d; model y = a / foo;",
       "129/1 Syntax error in the MODEL statement at line 1, column 36: found \"foo\"; expected ADJRSQ, ANOVA, CLPARM, "
       "COVB, DEFF, DF, INVERSE, NOINT, PARMLABEL, SINGULAR, SOLUTION, STB, VADJUST, XPX, ;."},
      {"proc talvorn data=d; model y = a / df=;",
       "129/1 Syntax error in the MODEL statement at line 1, column 39: found the end of the statement; expected an "
       "integer, a number, a date, a time, a datetime, a missing value."},
      {"proc talvorn data=d foo=1;",
       "129/1 Syntax error in the PROC statement at line 1, column 21: found \"foo\"; expected ALPHA, DATA, DEBUGBRR, "
       "MISSING, NOMCAR, NORATEADJ, ORDER, RATE, TOTAL, TRUNCATE, USECLEANDATA, VARMETHOD, ;."},
      {"proc talvorn data=d;\n  stratum a / collapse;",
       "129/1 Syntax error in the STRATA statement at line 2, column 15: found \"collapse\"; expected LIST, NOCOLLAPSE, "
       ";."},
      {"proc talvorn data=d; weight w x1;",
       "129/1 Syntax error in the WEIGHT statement at line 1, column 31: found \"x1\"; expected ;."},
      {"proc talvorn data=d; frobnicate a;",
       "129/2 Line 1, column 22: frobnicate does not begin a statement of this procedure; expected BY, CLASS, CLUSTER, "
       "CONTRAST, DOMAIN, EFFECT, ESTIMATE, LSMEANS, LSMESTIMATE, MODEL, OUTPUT, REPWEIGHTS, SLICE, STORE, STRATA, "
       "TEST, WEIGHT."},
      {"proc talvorn data=d; model y = (a b)*c;",
       "129/1 Syntax error in the MODEL statement at line 1, column 32: found \"(\"; expected /, INTERCEPT, "
       "_CHARACTER_, _NUMERIC_, a name, ;."},
      {"proc talvorn data=d; model y = a / singular=1e;",
       "129/10 Line 1, column 45: the number 1 is directly followed by the letters e."},
  };
  for (const auto& c : cases) {
    const ParseRun run = harness_.parse(c.program);
    EXPECT_EQ(messages(run), Lines({c.message})) << c.program;
    EXPECT_EQ(run.status, 2000) << c.program;
    EXPECT_EQ(run.stepCode, 2000) << c.program;
  }
}

// A "-" before the number of an option that takes unsigned numbers is no
// syntax error at the "-": the message names the option and says which
// numbers it takes (above 0, or 0 and more), and the number as written.
TEST_F(SyntaxErrors, ANegativeNumberNamesTheOptionAndWhatItTakes) {
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {"proc talvorn data=d rate=-0.5;",
       "129/29 Line 1, column 26: RATE= of the PROC statement needs a non-negative number; found -0.5."},
      {"proc talvorn data=d total=-5;",
       "129/29 Line 1, column 27: TOTAL= of the PROC statement needs a non-negative number; found -5."},
      {"proc talvorn data=d n=-1e3;",
       "129/29 Line 1, column 23: N= of the PROC statement needs a non-negative number; found -1e3."},
      {"proc talvorn data=d alpha=-1;",
       "129/28 Line 1, column 27: ALPHA= of the PROC statement needs a positive number; found -1."},
      {"proc talvorn data=d truncate=-3;",
       "129/28 Line 1, column 30: TRUNCATE= of the PROC statement needs a positive number; found -3."},
      {"proc talvorn data=d varmethod=brr(reps=-4);",
       "129/28 Line 1, column 40: REPS= of the PROC statement needs a positive number; found -4."},
      {"proc talvorn data=d varmethod=brr(fay=-0.2);",
       "129/29 Line 1, column 39: FAY= of the PROC statement needs a non-negative number; found -0.2."},
      {"proc talvorn data=d; model y = a / df=-2;",
       "129/28 Line 1, column 39: DF= of the MODEL statement needs a positive number; found -2."},
      {"proc talvorn data=d; model y = a / singular=-1e-3;",
       "129/29 Line 1, column 45: SINGULAR= of the MODEL statement needs a non-negative number; found -1e-3."},
      {"proc talvorn data=d; repweights a / df=-3;",
       "129/28 Line 1, column 40: DF= of the REPWEIGHTS statement needs a positive number; found -3."},
      {"proc talvorn data=d; output out=o p / alpha=-0.1;",
       "129/28 Line 1, column 45: ALPHA= of the OUTPUT statement needs a positive number; found -0.1."},
      {"proc talvorn data=d; contrast 'c' a 1 / epsilon=-1;",
       "129/29 Line 1, column 49: EPSILON= of the CONTRAST statement needs a non-negative number; found -1."},
  };
  for (const auto& c : cases) {
    const ParseRun run = harness_.parse(c.program);
    EXPECT_EQ(messages(run), Lines({c.message})) << c.program;
    EXPECT_EQ(run.status, 2000) << c.program;
  }
}

TEST_F(SyntaxErrors, SkipToTheNextStatementCheckTheRestAndRunNoMoreActions) {
  const ParseRun run = harness_.parse(
      "proc talvorn data=d; model y = a / foo; class nosuch; output out=o / bar; contrast 'c' a 1; strata zz;");
  // Both syntax errors are reported; the unknown variables are not looked
  // up, and nothing after the first error reaches a record or the effects.
  ASSERT_EQ(run.errors.size(), 2u) << messages(run)[0];
  EXPECT_EQ(run.errors[0].number, 1);
  EXPECT_NE(run.errors[0].text.find("MODEL"), std::string::npos);
  EXPECT_EQ(run.errors[1].number, 1);
  EXPECT_NE(run.errors[1].text.find("OUTPUT statement at line 1, column 70: found \"bar\"; expected ALPHA."), std::string::npos) << run.errors[1].text;
  EXPECT_EQ(run.records, Lines({"TALVORN e3=ds:WORK.D", "MODEL e1=effects e2=vars(y)"}));
  EXPECT_EQ(run.actions, Lines({"8/0", "7/0", "0", "1@a", "5", "6"}));
  EXPECT_EQ(run.status, 2000);
  EXPECT_EQ(run.stepCode, 2000);
}

TEST_F(SyntaxErrors, ASemanticErrorAlsoStopsTheActions) {
  const ParseRun run = harness_.parse("proc talvorn data=d; class t; weight s; model y = a;");
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].number, 4);
  EXPECT_EQ(run.records, Lines({"TALVORN e2=vars(t) e3=ds:WORK.D e12=vars()"}));
  EXPECT_EQ(run.actions, Lines({"11"}));
  EXPECT_EQ(run.status, 2000);
}

// A name that is not a variable stops nothing: the parse goes on, so that
// one run reports every unknown variable of the step (with the names
// closest to it), and the step's error is raised when the statements are
// read; the unknown names reach no list.
TEST_F(SyntaxErrors, UnknownVariablesAreEachReportedAndTheParseGoesOn) {
  const ParseRun run = harness_.parse("proc talvorn data=d; class nosuch a; weight ww; model y = a; strata x11 b;");
  ASSERT_EQ(run.errors.size(), 3u) << messages(run)[0];
  for (const auto& e : run.errors) EXPECT_TRUE(e.number == 3 || e.number == 22) << e.text;
  EXPECT_NE(run.errors[0].text.find("the variable nosuch of the CLASS statement is not in data set WORK.D."),
            std::string::npos) << run.errors[0].text;
  EXPECT_NE(run.errors[1].text.find("the variable ww of the WEIGHT statement is not in data set WORK.D. The names of "
                                    "the data set closest to it: w."),
            std::string::npos) << run.errors[1].text;
  EXPECT_NE(run.errors[2].text.find("the variable x11 of the STRATA statement is not in data set WORK.D. The names "
                                    "of the data set closest to it: x1."),
            std::string::npos) << run.errors[2].text;
  EXPECT_EQ(run.records, Lines({"TALVORN e2=vars(a) e3=ds:WORK.D e10=vars(b) e12=vars()", "MODEL e1=effects e2=vars(y)"}));
  EXPECT_EQ(run.status, 2000);
  EXPECT_EQ(run.stepCode, 2000);
}

TEST_F(SyntaxErrors, TheBridgeIsNotLoadedAfterAnError) {
  const ParseRun run = harness_.parse("proc talvorn data=d; model y = a / foo; store st;");
  EXPECT_FALSE(run.bridgeLoaded);
  const ParseRun good = harness_.parse("proc talvorn data=d; model y = a; store st;");
  EXPECT_TRUE(good.bridgeLoaded);
}

}  // namespace
