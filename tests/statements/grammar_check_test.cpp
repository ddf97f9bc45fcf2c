// The grammar the module hands over compiles without conflicts, and the
// compiler rejects grammars the parser could not follow.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "frame/grammar.h"
#include "qax/parser/compiled_grammar.h"
#include "tests/statements/statement_harness.h"

namespace {

using qax::parser::CheckGrammar;
using statements_test::Harness;

// Each problem ends with a newline, so a failure message shows one per line; no problems give an
// empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class GrammarCheck : public ::testing::Test {
 protected:
  Harness harness_;
  // The descriptor is copied by value, so a derived fixture can repoint its fields without
  // touching the module's own, but the tables behind the pointers stay shared.
  GrammarDescriptor descriptor_ = *BuildGrammarDescriptor();
};

TEST_F(GrammarCheck, ModuleGrammarHasNoConflicts) {
  std::vector<std::string> problems;
  EXPECT_TRUE(CheckGrammar(descriptor_, &problems));
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// Flags 1 to 23 each belong to one action here, except 9, which has none. Comparing whole maps
// catches a missing action and an extra one as well as a changed flag.
TEST_F(GrammarCheck, FlagActionsKeepTheirFlagInEveryStatement) {
  // action -> flag, as the statement records define them.
  const std::map<int, int> expected = {
      {74, 1},   {75, 2},   {76, 3},   {65, 4},   {92, 5},   {93, 6},   {77, 7},   {66, 8},
      {137, 10}, {139, 11}, {141, 12}, {142, 13}, {144, 14}, {145, 15}, {146, 16}, {162, 17},
      {163, 18}, {166, 19}, {97, 20},  {98, 21},  {105, 22}, {99, 23},
  };
  std::map<int, int> found;
  for (int i = 0; i < descriptor_.actionCount; ++i) {
    const GrammarAction& a = descriptor_.actions[i];
    if (a.kind == ActFlag) found[a.number] = a.a;
  }
  EXPECT_EQ(found, expected);
}

// The pair must match in both parts, because code 10 alone covers eight actions that differ only
// in their argument, 0 to 7.
TEST_F(GrammarCheck, EffectActionsCarryTheEffectParsersCodes) {
  // action -> (code, argument) of the effect-term parser.
  const std::map<int, std::pair<int, int>> expected = {
      {41, {0, 0}},   {43, {1, 0}},   {124, {2, 0}},  {42, {4, 0}},   {48, {5, 0}},   {118, {6, 0}},
      {52, {7, 0}},   {51, {7, 1}},   {125, {7, 2}},  {50, {8, 0}},   {53, {8, 1}},   {119, {10, 0}},
      {123, {10, 1}}, {122, {10, 2}}, {120, {10, 3}}, {121, {10, 4}}, {47, {10, 5}},  {45, {10, 6}},
      {46, {10, 7}},  {355, {11, 0}}, {49, {12, 0}},  {55, {14, 0}},
  };
  std::map<int, std::pair<int, int>> found;
  for (int i = 0; i < descriptor_.actionCount; ++i) {
    const GrammarAction& a = descriptor_.actions[i];
    if (a.kind == ActEffect) found[a.number] = {a.a, a.b};
  }
  EXPECT_EQ(found, expected);
}

TEST_F(GrammarCheck, EveryActionOfTheProductionsIsInTheTableAndEveryTableActionIsUsed) {
  // The text is taken by its stated length and does not rely on a terminating null.
  const std::string text(descriptor_.productions, static_cast<size_t>(descriptor_.productionsLength));
  std::set<int> used;
  const std::regex action("#([0-9]+)");
  // The iterator refers to the text and the pattern instead of copying them, so both are named
  // locals that outlive the loop.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), action); it != std::sregex_iterator(); ++it) {
    used.insert(std::stoi((*it)[1]));
  }
  std::set<int> table;
  for (int i = 0; i < descriptor_.actionCount; ++i) table.insert(descriptor_.actions[i].number);
  for (int n : used) EXPECT_TRUE(table.count(n)) << "#" << n;
  // 125 (effect code 7 with argument 2) belongs to the table without a production.
  for (int n : table) {
    if (n != 125) {
      EXPECT_TRUE(used.count(n)) << "#" << n << " is in no production";
    }
  }
}

// Symbol numbers start at 1 and the keyword array at 0, hence the "- 1": symbol 30 is
// keywords[29]. Inserting a word in the middle would shift the later symbols and break these fixed
// positions.
TEST_F(GrammarCheck, KeywordTableHasTheFixedSymbols) {
  EXPECT_EQ(descriptor_.keywordCount, 372);
  EXPECT_STREQ(descriptor_.keywords[SymEndStatement - 1], "ENDJB");
  EXPECT_STREQ(descriptor_.keywords[SymDataSetName - 1], "QAXDS");
  EXPECT_STREQ(descriptor_.keywords[SymLeftParen - 1], "(");
  EXPECT_STREQ(descriptor_.keywords[SymAt - 1], "@");
  EXPECT_STREQ(descriptor_.keywords[30 - 1], "ABS");
  EXPECT_STREQ(descriptor_.keywords[364 - 1], "XPX");
  EXPECT_STREQ(descriptor_.keywords[SymBar - 1], "|");
  EXPECT_STREQ(descriptor_.keywords[SymEndOfGrammar - 1], "$$$");
}

// A grammar of our own on the module's keyword table.
class RejectedGrammar : public GrammarCheck {
 protected:
  // The descriptor holds raw pointers into text_ and actions_, so both are filled before the
  // pointers are taken and must not change until the check has returned.
  std::vector<std::string> compile(const std::string& productions, std::vector<GrammarAction> actions) {
    text_ = productions;
    actions_ = std::move(actions);
    GrammarDescriptor d = descriptor_;
    d.productions = text_.c_str();
    d.productionsLength = static_cast<int32_t>(text_.size());
    d.actions = actions_.data();
    d.actionCount = static_cast<int32_t>(actions_.size());
    std::vector<std::string> problems;
    const bool ok = CheckGrammar(d, &problems);
    // The verdict and the list must agree: a rejection without a message fails here, and so does
    // an acceptance with one.
    EXPECT_EQ(ok, problems.empty());
    return problems;
  }
  std::string text_;
  std::vector<GrammarAction> actions_;
  const GrammarAction open_{1, ActOpenRecord, 0, 0, 0, "TALVORN"};
};

// This is the control for the tests below: it shows that the keyword table and the opening action
// do not themselves cause a rejection.
TEST_F(RejectedGrammar, AcceptsASmallSoundGrammar) {
  EXPECT_TRUE(compile("procedure P : #1 \"TALVORN\" { \"NOINT\" | \"COVB\" } ;", {open_}).empty());
}

// Both branches begin with NOINT COVB, so two words of look-ahead cannot choose between them; only
// the third word, STB, would. The message has to name the shared pair.
TEST_F(RejectedGrammar, RejectsTwoBranchesThatGoOnAlike) {
  const auto problems = compile("procedure P : #1 \"TALVORN\" ( \"NOINT\" \"COVB\" | \"NOINT\" \"COVB\" \"STB\" ) ;",
                                {open_});
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("NOINT COVB"), std::string::npos) << problems[0];
}

// The optional word may match nothing, so the repetition could go round without consuming a token.
TEST_F(RejectedGrammar, RejectsARepetitionThatCanBeEmpty) {
  EXPECT_FALSE(compile("procedure P : #1 \"TALVORN\" { [ \"NOINT\" ] } ;", {open_}).empty());
}

// The first branch of r begins with r itself, so a top-down parser would re-enter the rule without
// reading anything.
TEST_F(RejectedGrammar, RejectsLeftRecursion) {
  const auto problems =
      compile("procedure P : #1 \"TALVORN\" r ; rule r : r \"NOINT\" | \"COVB\" ;", {open_});
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(Joined(problems).find("left-recursive"), std::string::npos) << Joined(problems);
}

// Each grammar has one name that cannot be resolved: a word outside the keyword table, an
// undefined rule, and action 2, which is not in the list.
TEST_F(RejectedGrammar, RejectsUnknownWordsRulesAndActions) {
  EXPECT_FALSE(compile("procedure P : #1 \"TALVORN\" \"NOSUCHWORD\" ;", {open_}).empty());
  EXPECT_FALSE(compile("procedure P : #1 \"TALVORN\" nosuchrule ;", {open_}).empty());
  EXPECT_FALSE(compile("procedure P : #1 \"TALVORN\" #2 ;", {open_}).empty());
}

// The same productions are used throughout, so only the action's parameter decides. Flag 24 is
// rejected and 23 accepted, which fixes the upper limit and shows that the grammar itself is
// sound.
TEST_F(RejectedGrammar, RejectsParametersOutOfRange) {
  const char* grammar = "procedure P : #1 \"TALVORN\" #2 ;";
  EXPECT_FALSE(compile(grammar, {open_, {2, ActFlag, 24, 0, 0, nullptr}}).empty());
  EXPECT_FALSE(compile(grammar, {open_, {2, ActStoreNumber, OptionBlockEntries, 0, 0, nullptr}}).empty());
  EXPECT_FALSE(compile(grammar, {open_, {2, ActEffect, 18, 0, 0, nullptr}}).empty());
  EXPECT_FALSE(compile(grammar, {open_, {2, ActVarRange, RangePrefix, 0, 0, nullptr}}).empty());
  EXPECT_TRUE(compile(grammar, {open_, {2, ActFlag, 23, 0, 0, nullptr}}).empty());
}

// Action 1 opens the record, and here it comes after the procedure word instead of before it.
TEST_F(RejectedGrammar, RejectsAStatementThatStoresBeforeItsRecordIsOpen) {
  EXPECT_FALSE(compile("procedure P : \"TALVORN\" #1 ;", {open_}).empty());
}

}  // namespace
