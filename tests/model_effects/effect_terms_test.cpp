// Effect terms of the step's statements, read through the parser double,
// and the effects they give: labels, code lists, chain order, statement
// lists and the messages of bad terms.
//
// An effect is written "label{c:... x:... n:...}": its continuous, crossed
// and nesting variables by name, in code order (continuous variables by
// their first appearance, classification variables in CLASS order).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/model_effects/effect_test_host.h"

namespace {

using Effects = std::vector<std::string>;

struct TermCase {
  const char* terms;  // MODEL y = terms; after CLASS A B C D;
  Effects expected;   // the MODEL statement's effect list
};

const TermCase kTermCases[] = {
    {"A|B|C", {"A{x:A}", "B{x:B}", "A*B{x:A,B}", "C{x:C}", "A*C{x:A,C}", "B*C{x:B,C}", "A*B*C{x:A,B,C}"}},
    {"A|B|C @2", {"A{x:A}", "B{x:B}", "A*B{x:A,B}", "C{x:C}", "A*C{x:A,C}", "B*C{x:B,C}"}},
    {"A|B|C @1", {"A{x:A}", "B{x:B}", "C{x:C}"}},
    {"A|B|C|D @2",
     {"A{x:A}", "B{x:B}", "A*B{x:A,B}", "C{x:C}", "A*C{x:A,C}", "B*C{x:B,C}", "D{x:D}", "A*D{x:A,D}", "B*D{x:B,D}",
      "C*D{x:C,D}"}},
    {"A*B|C", {"A*B{x:A,B}", "C{x:C}", "A*B*C{x:A,B,C}"}},
    {"A|B*C", {"A{x:A}", "B*C{x:B,C}", "A*B*C{x:A,B,C}"}},
    {"A|B|A*B", {"A{x:A}", "B{x:B}", "A*B{x:A,B}"}},
    {"A|A", {"A{x:A}"}},
    {"x|x", {"x{c:x}", "x*x{c:x,x}"}},
    {"x*x|x", {"x*x{c:x,x}", "x{c:x}", "x*x*x{c:x,x,x}"}},
    {"A|x", {"A{x:A}", "x{c:x}", "x*A{c:x x:A}"}},
    {"A(B)|B", {"A(B){x:A n:B}", "B{x:B}"}},
    {"B|A(B)", {"B{x:B}", "A(B){x:A n:B}"}},
    {"A(B)|C(B)", {"A(B){x:A n:B}", "C(B){x:C n:B}", "A*C(B){x:A,C n:B}"}},
    {"A(B)|C(D)", {"A(B){x:A n:B}", "C(D){x:C n:D}", "A*C(B*D){x:A,C n:B,D}"}},
    // A*C(B) has three variables, one over the limit.
    {"A(B)|C @2", {"A(B){x:A n:B}", "C{x:C}"}},
    {"A(B C)", {"A(B*C){x:A n:B,C}"}},
    {"x*A(B)", {"x*A(B){c:x x:A n:B}"}},
    {"A*B B*A", {"A*B{x:A,B}"}},
    {"A B A", {"A{x:A}", "B{x:B}"}},
    {"A*A", {"A{x:A}"}},
    {"z x x*z", {"z{c:z}", "x{c:x}", "z*x{c:z,x}"}},
    {"x1-x3", {"x1{c:x1}", "x2{c:x2}", "x3{c:x3}"}},
    {"x1--x3", {"x1{c:x1}", "x2{c:x2}", "x3{c:x3}"}},
    {"xa-NUMERIC-s", {"xa{c:xa}", "w{c:w}"}},
    {"C-CHARACTER-D", {"C{x:C}", "D{x:D}"}},
    // A range with a limit makes main effects, which the limit never drops.
    {"x1-x3 @1", {"x1{c:x1}", "x2{c:x2}", "x3{c:x3}"}},
    {"x2 x1-x3", {"x2{c:x2}", "x1{c:x1}", "x3{c:x3}"}},
    {"x:", {"x{c:x}", "x1{c:x1}", "x2{c:x2}", "x3{c:x3}", "xa{c:xa}"}},
    {"A x:", {"A{x:A}", "x{c:x}", "x1{c:x1}", "x2{c:x2}", "x3{c:x3}", "xa{c:xa}"}},
    // The dependent variable y is not one of its own effects.
    {"_NUMERIC_", {"x{c:x}", "z{c:z}", "x1{c:x1}", "x2{c:x2}", "x3{c:x3}", "xa{c:xa}", "w{c:w}"}},
    {"INTERCEPT", {"Intercept{}"}},
    {"INTERCEPT A INTERCEPT", {"Intercept{}", "A{x:A}"}},
};

class EffectTermsTest : public EffectHostTest, public ::testing::WithParamInterface<TermCase> {};

TEST_P(EffectTermsTest, ModelTermsGiveTheirEffects) {
  const TermCase& c = GetParam();
  const std::string program = std::string("CLASS A B C D; MODEL y = ") + c.terms + ";";
  EXPECT_EQ(Run(program), 0) << c.terms;
  EXPECT_EQ(StatementEffects("MODEL"), c.expected) << c.terms;
  EXPECT_EQ(ChainEffects(), c.expected) << c.terms;
  for (const HostMessage& m : Messages()) ADD_FAILURE() << c.terms << ": message " << m.group << "/" << m.number;
}

INSTANTIATE_TEST_SUITE_P(Table, EffectTermsTest, ::testing::ValuesIn(kTermCases));

class EffectStatementsTest : public EffectHostTest {};

TEST_F(EffectStatementsTest, ClassificationCodesFollowTheClassStatement) {
  ASSERT_EQ(Run("CLASS B A; MODEL y = A*B;"), 0);
  EXPECT_EQ(StatementEffects("MODEL"), (Effects{"B*A{x:B,A}"}));
}

TEST_F(EffectStatementsTest, ContinuousCodesFollowFirstAppearance) {
  ASSERT_EQ(Run("MODEL y = z x x*z;"), 0);
  EXPECT_EQ(StepList(ContinuousList), (std::vector<std::string>{"z", "x"}));
}

TEST_F(EffectStatementsTest, RangeEndpointsLeaveTheListAndComeBackInDataSetOrder) {
  ASSERT_EQ(Run("MODEL y = x3-NUMERIC-w x1-x2;"), 0);
  // x3 and w were appended as endpoints, dropped, and the expansion put x3,
  // xa, w back in data-set order.
  EXPECT_EQ(StepList(ContinuousList), (std::vector<std::string>{"x3", "xa", "w", "x1", "x2"}));
}

// An endpoint that an earlier group listed stays where it is: cutting the
// list there would also drop z, whose position the effect z keeps as its
// code.
TEST_F(EffectStatementsTest, RangeKeepsVariablesListedBeforeTheGroup) {
  ASSERT_EQ(Run("MODEL y = x1*x2*x3|z @1 x2-x3;"), 0);
  EXPECT_EQ(StatementEffects("MODEL"), (Effects{"z{c:z}", "x2{c:x2}", "x3{c:x3}"}));
  EXPECT_EQ(StepList(ContinuousList), (std::vector<std::string>{"x1", "x2", "x3", "z"}));
}

TEST_F(EffectStatementsTest, ModelListsAnEffectOnceTestAndContrastListEveryMention) {
  ASSERT_EQ(Run("CLASS A B; MODEL y = A B A; TEST A B A; CONTRAST 'k' A 1 -1, A 1 1;"), 0);
  EXPECT_EQ(StatementLabels("MODEL"), (Effects{"A", "B"}));
  EXPECT_EQ(StatementLabels("TEST"), (Effects{"A", "B", "A"}));
  EXPECT_EQ(StatementLabels("CONTRAST"), (Effects{"A", "A"}));
  EXPECT_EQ(ChainLabels(), (Effects{"A", "B"}));
}

TEST_F(EffectStatementsTest, StatementsShareTheChainsEffects) {
  ASSERT_EQ(Run("CLASS A B; MODEL y = A|B; TEST B*A;"), 0);
  EXPECT_EQ(StatementLabels("TEST"), (Effects{"A*B"}));
  EXPECT_EQ(ChainLabels().size(), 3u);
}

TEST_F(EffectStatementsTest, CharacterVariablesListedInClassExpandFromTheCharacterList) {
  ASSERT_EQ(Run("CLASS s A B C D; MODEL y = _CHARACTER_;"), 0);
  EXPECT_EQ(StatementLabels("MODEL"), (Effects{"s", "A", "B", "C", "D"}));
}

TEST_F(EffectStatementsTest, NumericListLeavesOutEveryDependentVariable) {
  ASSERT_EQ(Run("MODEL y x = _NUMERIC_;"), 0);
  EXPECT_EQ(StatementLabels("MODEL"), (Effects{"z", "x1", "x2", "x3", "xa", "w"}));
}

TEST_F(EffectStatementsTest, ClassAndEffectStatementsBeforeTheFirstEffectAreAccepted) {
  EXPECT_EQ(Run("EFFECT spl = SPLINE(x); CLASS A; MODEL y = ; CLASS B; MODEL y = A;"), 0);
  EXPECT_TRUE(Messages().empty());
}

// Two EFFECT names are the same name only when they agree in full (case
// ignored); neither a shorter nor a longer name that begins like an earlier
// one is a repeat.
TEST_F(EffectStatementsTest, EffectNamesThatShareABeginningAreDistinct) {
  EXPECT_EQ(Run("EFFECT spline1 = SPLINE(x); EFFECT spl = POLY(z); EFFECT splines = POLY(x); CLASS A; MODEL y = A;"), 0);
  EXPECT_TRUE(Messages().empty());
  ASSERT_EQ(State().effectParse->constructedNameCount, 3);
  EXPECT_STREQ(State().effectParse->constructedNames[0], "spline1");
  EXPECT_STREQ(State().effectParse->constructedNames[1], "spl");
  EXPECT_STREQ(State().effectParse->constructedNames[2], "splines");
}

// A later EFFECT statement is known to the statements after it even when
// no statement hook asks for the names again.
TEST_F(EffectStatementsTest, EffectNamesAreCollectedAgainAtEachNewStatement) {
  statementHook = false;
  EXPECT_EQ(Run("EFFECT ea = POLY(x); CLASS A; EFFECT eb = POLY(z); MODEL y = A*eb;"), 0);
  EXPECT_FALSE(HasMessage(MsgGroupEffects, MsgUnknownEffectName));
}

// The names are collected statement by statement, each set-up walking on
// from where the one before stopped: every EFFECT statement's name is held
// once, in statement order, and the constructed codes of the statements
// after them point at their own names (a constructed code is a crossed
// code, ahead of the classification positions).
TEST_F(EffectStatementsTest, EachEffectNameIsCollectedOnceAcrossTheStatements) {
  ASSERT_EQ(Run("EFFECT ea = POLY(x); CLASS A; EFFECT eb = POLY(z); CLASS B; EFFECT ec = POLY(x); "
                "MODEL y = A A*eb ec ea; CONTRAST 'k' A 1 -1; CONTRAST 'l' A 1 1; TEST ea;"),
            0);
  EXPECT_TRUE(Messages().empty());
  ASSERT_EQ(State().effectParse->constructedNameCount, 3);
  EXPECT_STREQ(State().effectParse->constructedNames[0], "ea");
  EXPECT_STREQ(State().effectParse->constructedNames[1], "eb");
  EXPECT_STREQ(State().effectParse->constructedNames[2], "ec");
  EXPECT_EQ(StatementEffects("MODEL"), (Effects{"A{x:A}", "eb*A{x:eb,A}", "ec{x:ec}", "ea{x:ea}"}));
  EXPECT_EQ(StatementEffects("TEST"), (Effects{"ea{x:ea}"}));
}

struct BadTermCase {
  const char* program;
  int32_t number;                  // message of group 174
  std::vector<std::string> args;
  int32_t code;                    // the statement status, or the step's end code
  bool ends;                       // the step ends at once
};

const BadTermCase kBadTerms[] = {
    {"CLASS A B C D; MODEL y = q;", 6, {"q"}, 2000, false},
    {"CLASS A B C D; MODEL y = A*q;", 6, {"q"}, 2000, false},
    {"CLASS A B C D; MODEL y = x1-x3|A;", 4, {}, 2000, false},
    {"CLASS A B C D; MODEL y = x1-x3--xa;", 4, {}, 2000, false},
    {"CLASS A B C D; MODEL y = A*B-C;", 7, {}, 2000, false},
    {"CLASS A B C D; MODEL y = A(x);", 1, {"x"}, 2000, false},
    {"CLASS A B C D; MODEL y = s;", 8, {"s"}, 2000, false},
    {"CLASS A B C D; MODEL y = _CHARACTER_;", 8, {"s"}, 2000, false},
    {"CLASS A B C D; MODEL y = A|B:;", 93, {"B"}, 2000, false},
    {"CLASS A B C D; MODEL y = x1-x3 xa-x:;", 93, {"x"}, 2000, false},
    {"CLASS A B C D; MODEL y = A*x:;", 93, {"x"}, 2000, false},
    {"CLASS A B C D; MODEL y = A|B @0;", 95, {"0"}, 2000, false},
    {"CLASS A B C D; MODEL y = A; CLASS B;", 5, {"CLASS"}, 2000, false},
    {"CLASS A B C D; MODEL y = A; EFFECT e = POLY(x);", 5, {"EFFECT"}, 2000, false},
    {"CLASS A B C D; MODEL y = A B; CONTRAST 'k' A 1 -1, C 1 -1;", 2, {"CONTRAST"}, 2000, false},
    {"CLASS A B C D; MODEL y = A; TEST x;", 2, {"TEST"}, 2000, false},
    {"CLASS A B C D; MODEL y = A x; LSMEANS x;", 3, {}, 2000, false},
    {"EFFECT x = POLY(z); CLASS A; MODEL y = A;", 30, {"x"}, 2000, false},
    {"EFFECT spl = POLY(z); EFFECT SPL = POLY(x); CLASS A; MODEL y = A;", 22, {"SPL"}, 2000, false},
    // The repeat is met by a later set-up than the name it repeats.
    {"EFFECT spl = POLY(z); CLASS A; EFFECT SPL = POLY(x); CLASS B; MODEL y = A;", 22, {"SPL"}, 2000, false},
    {"EFFECT spl = SPLINE(x); CLASS A; MODEL y = A(spl);", 31, {"spl"}, 2000, false},
};

class BadEffectTermsTest : public EffectHostTest, public ::testing::WithParamInterface<BadTermCase> {};

TEST_P(BadEffectTermsTest, BadTermsGiveTheirErrorAndCode) {
  const BadTermCase& c = GetParam();
  EXPECT_EQ(Run(c.program), c.code) << c.program;
  EXPECT_EQ(Ended(), c.ends) << c.program;
  bool seen = false;
  for (const HostMessage& m : Messages()) {
    if (m.group == MsgGroupEffects && m.number == c.number) {
      seen = true;
      EXPECT_EQ(m.args, c.args) << c.program;
    }
  }
  EXPECT_TRUE(seen) << c.program << ": no message 174/" << c.number;
}

INSTANTIATE_TEST_SUITE_P(Table, BadEffectTermsTest, ::testing::ValuesIn(kBadTerms));

TEST_F(EffectStatementsTest, CharacterVariableCutsTheContinuousListBack) {
  EXPECT_EQ(Run("MODEL y = x s;"), 2000);
  EXPECT_TRUE(StepList(ContinuousList).empty());
}

TEST_F(EffectStatementsTest, NewEffectInATestLeavesTheContinuousListAsTheModelLeftIt) {
  EXPECT_EQ(Run("MODEL y = z; TEST x;"), 2000);
  EXPECT_EQ(StepList(ContinuousList), (std::vector<std::string>{"z"}));
}

TEST_F(EffectStatementsTest, AtLimitWithoutOperatorIsAWarningAndNoLimit) {
  EXPECT_EQ(Run("CLASS A B; MODEL y = A*B @1;"), 0);
  EXPECT_TRUE(HasMessage(MsgGroupEffects, MsgAtWithoutOperator));
  EXPECT_EQ(StatementLabels("MODEL"), (Effects{"A*B"}));
}

TEST_F(EffectStatementsTest, FailedRangeExpansionStopsTheStatement) {
  // x1 and xa are no numbered range; the host reports it.
  EXPECT_EQ(Run("MODEL y = x1-xa;"), 2000);
  EXPECT_TRUE(HasMessage(1, 22));
  EXPECT_TRUE(StatementLabels("MODEL").empty());
}

TEST_F(EffectStatementsTest, NoLookupDataSetForAListIsAnOutputFailure) {
  State().lookupDataSet = nullptr;
  EXPECT_EQ(Run("MODEL y = _NUMERIC_;"), 1012);
  EXPECT_TRUE(HasMessage(MsgGroupEffects, MsgNoLookupDataSet));
}

TEST_F(EffectStatementsTest, ActionsAfterAnErrorChangeNothing) {
  EXPECT_EQ(Run("CLASS A B; MODEL y = A(x) A B;"), 2000);
  EXPECT_TRUE(ChainLabels().empty());
  EXPECT_EQ(Messages().size(), 1u);
}

// An unknown name leaves the parse going, so that one run reports every
// unknown name of the step, each once, with the names closest to it; its
// term is dropped, and the step ends with 2000 when the statements are read.
TEST_F(EffectStatementsTest, EveryUnknownNameOfTheStepIsReportedInOneRun) {
  // A range or a bar with an unknown end is not expanded, so that it adds
  // no error of its own about the missing term.
  EXPECT_EQ(Run("CLASS A B; MODEL y = q A x11*B qq(A) A*zz x1-x9 xx-x2 zq|B; CONTRAST 'k' x22 1;"), 2000);
  std::vector<std::vector<std::string>> reported;
  for (const HostMessage& m : Messages()) {
    if (m.group == MsgGroupEffects && (m.number == MsgUnknownEffectName || m.number == MsgUnknownEffectNameClose)) {
      reported.push_back(m.args);
    }
  }
  const std::vector<std::vector<std::string>> expected = {
      {"q"}, {"x11", "x1"}, {"qq"}, {"zz", "z"}, {"x9", "x, x1, x2"}, {"xx", "x, x1, x2"}, {"zq", "z"},
      {"x22", "x2"}};
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(Messages().size(), expected.size());
  EXPECT_EQ(StatementLabels("MODEL"), (Effects{"A"}));
}

}  // namespace
