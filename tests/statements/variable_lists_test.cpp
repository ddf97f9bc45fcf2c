// Variable lists in the host's syntax expand against the look-up data set
// in data-set order; their errors name the statement, the name, the line
// and the column.
//
// The data set d holds, in this order: y x1 x2 x3 a b c (numeric), s
// (character), pre_a (numeric), pre_b (character), w (numeric), t
// (character), CL, E (numeric).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/close_names.h"
#include "host/parser_access.h"
#include "tests/statements/statement_harness.h"

namespace {

using statements_test::Harness;
using statements_test::ParseRun;

// Fixture for parsing short programs against data set d. Its two helpers take opposite outcomes:
// classList expects a clean parse and gives back a record, error expects exactly one error and
// gives back its text. Both report a mismatch without stopping, so a table of cases runs to its
// end and names each case that fails.
class VariableLists : public ::testing::Test {
 protected:
  // The CLASS list of "class <items>;".
  std::string classList(const std::string& items) {
    const ParseRun run = harness_.parse("proc talvorn data=d; class " + items + ";");
    EXPECT_EQ(run.status, 0) << items;
    EXPECT_TRUE(run.errors.empty()) << items << ": " << (run.errors.empty() ? "" : run.errors[0].text);
    // The CLASS variables are stored in entry 2 of the procedure's own record, which comes first.
    // The whole record is returned, so callers also notice an entry that should not be set.
    return run.records.empty() ? "" : run.records[0];
  }
  // The one error of a program, and its code.
  std::string error(const std::string& program) {
    const ParseRun run = harness_.parse(program);
    EXPECT_GE(run.status, 2000) << program;
    EXPECT_GE(run.stepCode, 2000) << program;
    EXPECT_EQ(run.errors.size(), 1u) << program;
    // The size check above does not stop the function, since gtest's ASSERT macros cannot be used
    // where a value is returned. This guard keeps errors[0] from being read in an empty vector.
    if (run.errors.empty()) return "";
    EXPECT_EQ(run.errors[0].group, 129);
    return run.errors[0].text;
  }
  // One harness serves all parses of a test, so a host option set between two parses is seen by
  // the second.
  Harness harness_;
};

// A single dash counts through name suffixes, while a double dash takes positions: a--s gives a,
// b, c and s. The NUMERIC and CHARACTER forms filter such a span by type, so x3-character-t passes
// over a, b, c, pre_a and w. Separate items keep the order written, as in "t x1-x2 pre: a", and
// names come back in the data set's spelling, so X1 gives x1.
TEST_F(VariableLists, ExpandInDataSetOrder) {
  const struct {
    const char* items;
    const char* expected;
  } cases[] = {
      {"a s", "vars(a s)"},
      {"X1 PRE_A", "vars(x1 pre_a)"},
      {"'x1'n", "vars(x1)"},
      {"x1-x3", "vars(x1 x2 x3)"},
      {"x3-x3", "vars(x3)"},
      {"x1--a", "vars(x1 x2 x3 a)"},
      {"a--s", "vars(a b c s)"},
      {"y-numeric-s", "vars(y x1 x2 x3 a b c)"},
      {"x3-character-t", "vars(s pre_b t)"},
      {"x3-char-t", "vars(s pre_b t)"},
      {"pre:", "vars(pre_a pre_b)"},
      {"_numeric_", "vars(y x1 x2 x3 a b c pre_a w CL E)"},
      {"_character_", "vars(s pre_b t)"},
      {"_char_", "vars(s pre_b t)"},
      {"_all_", "vars(y x1 x2 x3 a b c s pre_a pre_b w t CL E)"},
      {"t x1-x2 pre: a", "vars(t x1 x2 pre_a pre_b a)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classList(c.items), std::string("TALVORN e2=") + c.expected + " e3=ds:WORK.D") << c.items;
  }
}

// BY, STRATA, CLUSTER, WEIGHT and REPWEIGHTS fill entries 0, 10, 11, 12 and 22 of the procedure's
// record, and MODEL has a record of its own. Entries are printed by number, not in statement
// order. WEIGHT gets a plain name because it takes one variable.
TEST_F(VariableLists, RangesWorkInEveryListStatement) {
  const ParseRun run = harness_.parse(
      "proc talvorn data=d; by x1-x2; strata a--c; cluster pre:; weight w; repweights x1-x3; model x1-x2 = ;");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.records, statements_test::Lines({"TALVORN e0=vars(x1 x2) e3=ds:WORK.D e10=vars(a b c) e11=vars(pre_a pre_b) "
                                                 "e12=vars(w) e22=vars(x1 x2 x3)",
                                                 "MODEL e1=effects e2=vars(x1 x2)"}));
}

// The position is where the item starts, even when the fault lies in its far end: x3--s is
// reported at column 33, where x3 stands, though s is the character variable. A numbered range
// stops at its first missing name, so x1-x9 reports x4 and not x5 to x9 as well; error() would
// fail on a second message.
TEST_F(VariableLists, ErrorsNameStatementVariableLineAndColumn) {
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {"proc talvorn data=d;\nclass a\n  nosuch;",
       "Line 3, column 3: the variable nosuch of the CLASS statement is not in data set WORK.D."},
      {"proc talvorn data=d; stratum nosuch;",
       "Line 1, column 30: the variable nosuch of the STRATA statement is not in data set WORK.D."},
      {"proc talvorn data=d; model s = a;",
       "Line 1, column 28: the variable s of the MODEL statement is character, but the statement needs numeric "
       "variables. Its first value that is not a number is 'u', on line 2 of "},
      {"proc talvorn data=d; weight t;",
       "Line 1, column 29: the variable t of the WEIGHT statement is character, but the statement needs numeric "
       "variables. Its first value that is not a number is 'k', on line 2 of "},
      {"proc talvorn data=d; repweights x3--s;",
       "Line 1, column 33: the variable s of the REPWEIGHTS statement is character, but the statement needs numeric "
       "variables. Its first value that is not a number is 'u', on line 2 of "},
      {"proc talvorn data=d; weight x1-x2;", "Line 1, column 29: the WEIGHT statement takes one variable, but x1-x2 names 2."},
      {"proc talvorn data=d; class x3-x1;",
       "Line 1, column 28: the variable range x3-x1 of the CLASS statement is not valid: its first number is above its "
       "last."},
      {"proc talvorn data=d; class x1-a;",
       "Line 1, column 28: the variable range x1-a of the CLASS statement is not valid: a numbered range joins two names "
       "of one prefix that end in numbers, such as x1-x5."},
      {"proc talvorn data=d; class a--y;",
       "Line 1, column 28: the variable range a--y of the CLASS statement is not valid: y comes before a in the data "
       "set WORK.D."},
      {"proc talvorn data=d; class x1-x9;",
       "Line 1, column 28: the variable x4 of the CLASS statement is not in data set WORK.D. The names of the data "
       "set closest to it: x1, x2, x3."},
      {"proc talvorn data=d; class a-numeric-nosuch;",
       "Line 1, column 28: the variable nosuch of the CLASS statement is not in data set WORK.D."},
      {"proc talvorn data=d; class zz:;", "Line 1, column 28: zz: in the CLASS statement names no variable of data set WORK.D."},
      {"proc talvorn data=d; class s-numeric-s;",
       "Line 1, column 28: s-NUMERIC-s in the CLASS statement names no variable of data set WORK.D."},
      {"proc talvorn data=nosuch;",
       "Line 1, column 19: the data set nosuch of the PROC statement cannot be read: "},
  };
  for (const auto& c : cases) {
    const std::string text = error(c.program);
    // These messages end with a file's path, which the test does not know.
    if (std::string(c.program) == "proc talvorn data=nosuch;" || std::string(c.message).back() == ' ') {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.message) << c.program;
    }
  }
}

TEST_F(VariableLists, WithoutDataTheLastDataSetIsUsedOrTheStepFails) {
  const std::string text = error("proc talvorn; class a; model y = a;");
  EXPECT_EQ(text, "Line 1, column 1: the PROC statement names no DATA= data set and no data set was made earlier in "
                  "the session, so the variables of the statements cannot be looked up.");
  harness_.host().setOption("_LAST_", "d");
  const ParseRun run = harness_.parse("proc talvorn; class a;");
  EXPECT_EQ(run.status, 0);
  // The record is the same as with DATA=d written out: the fallback also fills entry 3.
  EXPECT_EQ(run.records, statements_test::Lines({"TALVORN e2=vars(a) e3=ds:WORK.D"}));
}

TEST_F(VariableLists, TheModulesRangeServiceExpandsAndReportsLikeTheParser) {
  statements_test::RunOptions options;
  std::vector<int32_t> numbered, prefix;
  // Starts at 0 so that the final check for a negative code fails if the callback never runs.
  int32_t missing = 0;
  // The service needs the look-up data set of a live parse, so the calls are made in this callback
  // and their results are checked after the parse. A failed ASSERT leaves just the callback, and
  // the checks below still run.
  options.afterParse = [&](ProcedureState* state) {
    int32_t* numbers = nullptr;
    int32_t count = 0;
    ASSERT_EQ(ParserLib()->ExpandVariableRange(state->lookupDataSet, "x1", 2, "x3", 2, RangeNumbered, &numbers, &count), 0);
    // Copied out before the expansion is released, because the array must not be read after that.
    numbered.assign(numbers, numbers + count);
    ParserLib()->ReleaseExpansion(numbers);
    // A prefix has no second name, hence the null pointer with length 0. PRE in capitals must
    // still find pre_a and pre_b.
    ASSERT_EQ(ParserLib()->ExpandVariableRange(state->lookupDataSet, "PRE", 3, nullptr, 0, RangePrefix, &numbers, &count), 0);
    prefix.assign(numbers, numbers + count);
    ParserLib()->ReleaseExpansion(numbers);
    missing = ParserLib()->ExpandVariableRange(state->lookupDataSet, "zz", 2, nullptr, 0, RangePrefix, &numbers, &count);
  };
  harness_.parse("proc talvorn data=d;", options);
  // Variable numbers count from 1: y is 1, so x1 to x3 are 2 to 4, and pre_a and pre_b are 9 and
  // 10.
  EXPECT_EQ(numbered, (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(prefix, (std::vector<int32_t>{9, 10}));
  EXPECT_LT(missing, 0);
}

TEST_F(VariableLists, TheListServiceAppendsToThirtyTwoBitListsOnly) {
  statements_test::RunOptions options;
  std::vector<int32_t> results;
  options.afterParse = [&](ProcedureState* state) {
    // The first statement is the PROC record, where CLASS a b has filled entry 2 and DATA= entry
    // 3.
    StatementRecord* proc = state->firstStatement;
    // A successful append returns the zero-based position of the new value: 0 in an empty list, 2
    // after the two CLASS variables.
    results.push_back(ParserLib()->ListAppend(proc, 1, 7));   // a new list
    results.push_back(ParserLib()->ListAppend(proc, 2, 5));   // after the CLASS variables
    results.push_back(ParserLib()->ListAppend(proc, 3, 1));   // DATA= is a data set
    results.push_back(ParserLib()->ListAppend(proc, OptionBlockEntries, 1));
    results.push_back(ParserLib()->ListAppend(nullptr, 1, 1));
    for (int32_t i = 0; i < 20; ++i) ParserLib()->ListAppend(proc, 1, i);  // grows past its first capacity
    results.push_back(proc->options[1].list.count);
    // Position 0 holds the 7 appended first, so loop value i sits at position i + 1. The list then
    // has 21 values, and position 20 holds 19, which shows that growing kept the contents in
    // place.
    results.push_back(static_cast<int32_t*>(proc->options[1].data)[20]);
  };
  harness_.parse("proc talvorn data=d; class a b;", options);
  EXPECT_EQ(results, (std::vector<int32_t>{0, 2, ListAppendRefused, ListAppendRefused, ListAppendRefused, 21, 19}));
}

// The names offered for an unknown one, from candidates in the order met:
// the nearest first, among equals the first met, at most three; the edits
// counted by hand (a swap of neighbours is one edit: ael to ale).
TEST(CloseNames, TheNearestNamesWithinTheLimitFirst) {
  // For xx, the names x, x1, x2 and x3 are each one edit away; the limit of three drops x3, the
  // last met. The eight-letter name allows two edits, so abcdxfgx is offered and abxxxfgh, three
  // edits away, is not.
  const struct {
    const char* written;
    std::vector<const char*> candidates;
    std::vector<const char*> offered;
  } cases[] = {
      {"stypo", {"snum", "stype", "pw"}, {"stype"}},                // a letter changed
      {"mobilty", {"meals", "mobility"}, {"mobility"}},             // a letter dropped
      {"elll", {"ell", "meals"}, {"ell"}},                          // a letter added
      {"ael", {"ale", "al", "x"}, {"ale", "al"}},                   // a swap; 2 edits would be too many for 3 letters
      {"wegiht", {"height", "weight"}, {"weight", "height"}},       // a swap; height 2 edits away, after it
      {"STYPE", {"Stypes", "type"}, {"Stypes", "type"}},            // case is not compared
      {"api", {"x", "api00", "apistrat"}, {"api00", "apistrat"}},  // names that begin with it
      {"q", {"x", "y", "qq"}, {}},                                  // one letter: nothing offered
      {"xx", {"y", "x", "z", "x1", "x2", "x3"}, {"x", "x1", "x2"}},
      {"abcdefgh", {"abxxxfgh", "abcdefgx", "abcdxfgx"}, {"abcdefgx", "abcdxfgx"}},
      {"abcdefghij", {"abcdefghij_long_tail"}, {"abcdefghij_long_tail"}},
  };
  for (const auto& c : cases) {
    // The offers build up over the calls, so each case starts from an empty set.
    CloseNames offers{};
    for (size_t k = 0; k < c.candidates.size(); ++k) {
      // The last argument is the candidate's number, which comes back in offers.numbers and serves
      // below as the index into the candidates.
      OfferCloseName(&offers, c.written, static_cast<int32_t>(std::strlen(c.written)), c.candidates[k],
                     static_cast<int32_t>(std::strlen(c.candidates[k])), static_cast<int32_t>(k));
    }
    std::vector<std::string> offered;
    for (int32_t k = 0; k < offers.count; ++k) offered.push_back(c.candidates[static_cast<size_t>(offers.numbers[k])]);
    // Both sides are compared as strings, in rank order; comparing the char pointers would test
    // addresses instead of text.
    EXPECT_EQ(offered, std::vector<std::string>(c.offered.begin(), c.offered.end())) << c.written;
  }
}

}  // namespace
