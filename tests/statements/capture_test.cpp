// Statement capture: every statement's text is rebuilt from its tokens
// with the capture's spacing rules; RUN and QUIT are statements of their
// own; a long statement is kept whole.
#include <gtest/gtest.h>

#include "tests/statements/statement_harness.h"

namespace {

using statements_test::Harness;
using statements_test::Lines;
using statements_test::ParseRun;
using statements_test::RunOptions;

class Capture : public ::testing::Test {
 protected:
  // The captured texts of a step; "class a;" first gives the capture its
  // first action.
  std::vector<std::string> captured(const std::string& statements, const RunOptions& options = RunOptions{}) {
    ParseRun run = harness_.parse("proc talvorn data=d; class a; " + statements, options);
    return run.captured;
  }
  Harness harness_;
};

TEST_F(Capture, SpacingRules) {
  const struct {
    const char* statement;
    const char* text;
  } cases[] = {
      // Blanks around "=" go away.
      {"model  y  =  x1   x2 ;", "model y=x1 x2;"},
      {"model y\n  = x1\n  / solution;", "model y=x1 / solution;"},
      // "(" takes the blank before it; the ")" that closes the outermost
      // level keeps the blank before it and has one after it.
      {"lsmeans a / diff = control ( '1' ) cl ;", "lsmeans a / diff=control('1' ) cl;"},
      {"lsmeans a / diff=control('1');", "lsmeans a / diff=control('1' );"},
      // An inner ")" takes the blank before it and has none after it.
      {"effect m = mm(a b / details(delimiter=','));", "effect m=mm(a b / details(delimiter=','));"},
      {"lsmeans a / plots=(diffplot(center) boxplot);", "lsmeans a / plots=(diffplot(center)boxplot );"},
      {"model y = a(b c) x1*x2;", "model y=a(b c ) x1 * x2;"},
      // Tokens keep their text as written.
      {"contrast 'it''s' a 1 -1;", "contrast 'it''s' a 1 - 1;"},
      {"repweights x1 / jkcoefs='01jan2000'd .A 1e3;", "repweights x1 / jkcoefs='01jan2000'd .A 1e3;"},
      {"model y = x1--x3 'a b'n;", "model y=x1 -- x3 'a b'n;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captured(c.statement),
              Lines({"proc talvorn data=d;", "class a;", c.text, "RUN;"}))
        << c.statement;
  }
}

TEST_F(Capture, RunAndQuitAreStatementsOfTheirOwn) {
  RunOptions quit;
  quit.terminator = "quit";
  EXPECT_EQ(captured("model y = a;", quit), Lines({"proc talvorn data=d;", "class a;", "model y=a;", "quit;"}));
  EXPECT_EQ(captured("model y = a;"), Lines({"proc talvorn data=d;", "class a;", "model y=a;", "RUN;"}));
}

TEST_F(Capture, ALongStatementIsKeptWhole) {
  std::string effects;
  std::string expected = "model y=";
  for (int i = 0; i < 100; ++i) {
    const std::string term = i % 2 ? "x1*x2" : "a|b";
    effects += term + "   ";
    expected += (i % 2 ? "x1 * x2" : "a | b") + std::string(i + 1 < 100 ? " " : "");
  }
  expected += ";";
  ASSERT_GT(expected.size(), 256u * 2);
  const auto texts = captured("model y = " + effects + ";");
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], expected);
}

TEST_F(Capture, DroppedAndWrongStatementsAreCapturedToo) {
  RunOptions drop;
  drop.dropStatement = "weight";
  EXPECT_EQ(captured("weight w; model y = a / foo; output out=o;", drop),
            Lines({"proc talvorn data=d;", "class a;", "weight w;", "model y=a / foo;", "output out=o;", "RUN;"}));
}

}  // namespace
