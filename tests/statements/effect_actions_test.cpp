// Effect-term actions reach the action routine of the procedure state at
// the positions and in the orders the effect parser needs. A recording
// routine stands in for the effect parser: "c" is action code c, "c/a" with
// argument a, "@text" the current token of codes 1, 2, 10 and 12.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/statements/statement_harness.h"

namespace {

using statements_test::Harness;
using statements_test::Lines;
using statements_test::ParseRun;

// Splitting on runs of white space keeps the expected traces readable as one string. An empty
// string gives an empty list, and a single trace entry may not contain a blank.
std::vector<std::string> Split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class EffectActions : public ::testing::Test {
 protected:
  // The trace of "proc talvorn data=d; <statements>".
  std::vector<std::string> trace(const std::string& statements, ParseRun* out = nullptr) {
    // The trace covers the whole step, so actions of several statements follow one another in one
    // flat list.
    ParseRun run = harness_.parse("proc talvorn data=d; " + statements);
    // A failed parse is reported without stopping, so the trace comparison still shows how far the
    // actions got. The first error is read only when there is one.
    EXPECT_EQ(run.status, 0) << statements << (run.errors.empty() ? "" : ": " + run.errors[0].text);
    if (out != nullptr) *out = run;
    return run.actions;
  }
  Harness harness_;
};

// A '*' adds another code 1 inside the open term, while a '|' ends the term with code 5 and opens
// the next with code 0. So "a*b c|x1 intercept" gives 0 1@a 1@b 5 6, then 0 1@c 5 10/0@| 0 1@x1 5
// 6, and the intercept ends as 0 4 without codes 5 and 6.
TEST_F(EffectActions, ModelEffectLists) {
  const struct {
    const char* effects;
    const char* expected;  // after "8/0 7/0"
  } cases[] = {
      {"a|b|c", "0 1@a 5 10/0@| 0 1@b 5 10/0@| 0 1@c 5 6"},
      {"a|b|c@2", "0 1@a 5 10/0@| 0 1@b 5 10/0@| 0 1@c 5 12@2 6"},
      {"x1-x3", "0 1@x1 5 10/1@- 0 1@x3 5 6"},
      {"x1--x3", "0 1@x1 5 10/2@-- 0 1@x3 5 6"},
      {"x1-numeric-x3", "0 1@x1 5 10/3@- 0 1@x3 5 6"},
      {"x1-character-t", "0 1@x1 5 10/4@- 0 1@t 5 6"},
      {"x1-char-t", "0 1@x1 5 10/4@- 0 1@t 5 6"},
      {"pre:", "0 1@pre 5 10/5@: 6"},
      {"a(b c)", "0 1@a 2@b 2@c 5 6"},
      {"a(b*c)", "0 1@a 2@b 2@c 5 6"},
      {"x1*a(b)", "0 1@x1 1@a 2@b 5 6"},
      {"x1*x1", "0 1@x1 1@x1 5 6"},
      {"intercept", "0 4"},
      {"_numeric_", "10/6@_numeric_ 6"},
      {"_character_", "10/7@_character_ 6"},
      {"_char_", "10/7@_char_ 6"},
      {"a b", "0 1@a 5 6 0 1@b 5 6"},
      {"a*b c|x1 intercept", "0 1@a 1@b 5 6 0 1@c 5 10/0@| 0 1@x1 5 6 0 4"},
      // The effect parser itself rejects a prefix after a bar or a '*'.
      {"a|pre:", "0 1@a 5 10/0@| 0 1@pre 5 10/5@: 6"},
      {"a*pre:", "0 1@a 1@pre 5 6"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // An empty effect list adds nothing here, so "model y = ;" must still produce 8/0 and 7/0.
    std::vector<std::string> expected = {"8/0", "7/0"};
    for (const auto& w : Split(c.expected)) expected.push_back(w);
    EXPECT_EQ(trace(std::string("model y = ") + c.effects + ";"), expected) << c.effects;
  }
}

// Effects followed by coefficients end with code 4 instead of 5 6, and SLICE ends that way too.
// CONTRAST and ESTIMATE repeat 8/0 7/1 before each effect. LSMESTIMATE goes from 7/1 in its first
// row to 7/0 after the comma.
TEST_F(EffectActions, ListModesOfEveryStatement) {
  const struct {
    const char* statement;
    const char* expected;
  } cases[] = {
      {"test a b;", "8/0 7/1 0 1@a 5 6 0 1@b 5 6"},
      {"lsmeans a*b;", "8/1 7/1 0 1@a 1@b 5 6"},
      {"slice a*b;", "8/1 7/1 0 1@a 1@b 4"},
      {"lsmestimate a 1 -1, b 1;", "8/1 7/1 0 1@a 4 8/1 7/0 0 1@b 4"},
      {"contrast 'c' a 1 -1 b 1, intercept 1;", "8/0 7/1 0 1@a 4 8/0 7/1 0 1@b 4 8/0 7/1 0 4"},
      {"estimate 'e' intercept 1 a(b) 1;", "8/0 7/1 0 4 8/0 7/1 0 1@a 2@b 4"},
      {"lsmeans a / sliceby=b;", "8/1 7/1 0 1@a 5 6 8/1 7/0 0 1@b 5 6"},
      {"lsmeans a / plots=meanplot(plotby=b*c);", "8/1 7/1 0 1@a 5 6 8/1 7/0 0 1@b 1@c 5 6"},
      {"class a;", "11"},
      {"effect e1 = collection(a);", "14"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace(c.statement), Split(c.expected)) << c.statement;
}

// An option with its own effect list must switch the target: the LSMEANS list goes to entry 2,
// SLICEBY to 7 and PLOTBY to 8. The second LSMESTIMATE row likewise moves from entry 2 to 10.
TEST_F(EffectActions, ActionsSeeTheStatementsRecordAndEffectList) {
  ParseRun run;
  trace("class a; model y = a; contrast 'c' a 1; estimate 'e' a 1; lsmeans a / sliceby=b plots=mean(plotby=c); "
        "lsmestimate a 1, b 1; effect e2 = mm(a b);",
        &run);
  EXPECT_EQ(run.where, Lines({"TALVORN/0", "MODEL/1", "CONTRAST/1", "ESTIMATE/2", "LSMEANS/2", "LSMEANS/7", "LSMEANS/8",
                              "LSMESTIMATE/2", "LSMESTIMATE/10", "EFFECT/0"}));
}

TEST_F(EffectActions, TheTokenAfterAStarIsTheRecordThatBecomesCurrent) {
  ParseRun run;
  EXPECT_EQ(trace("model y = a*b*c x1*x2;", &run), Split("8/0 7/0 0 1@a 1@b 1@c 5 6 0 1@x1 1@x2 5 6"));
  EXPECT_TRUE(run.lookAheadIdentity);
}

}  // namespace
