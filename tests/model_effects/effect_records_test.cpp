// The effect record's operations called directly: sorted insertion into
// the code lists, the effect order, freeing, growth and its failures, the
// bar expansion's internal error and its trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/effect_names.h"
#include "model/effects.h"
#include "tests/model_effects/effect_test_host.h"

namespace {

class EffectRecordsTest : public EffectHostTest {
 protected:
  // The base set-up must run first: StartDirect needs its variables and first statement. Each test
  // then starts with x and z as continuous codes 0 and 1, and A, B and C as classification codes
  // 0, 1 and 2.
  void SetUp() override {
    EffectHostTest::SetUp();
    parse = StartDirect({"x", "z"}, {"A", "B", "C"});
  }
  static std::vector<int32_t> Codes(const CodeList& list) { return {list.codes, list.codes + list.count}; }
  static std::string Value(const ValueEntry& e) { return std::string(e.value, EffectValueLength); }
  static std::string Padded(const char* text) {
    std::string s(text);
    s.resize(EffectValueLength, ' ');
    return s;
  }
  EffectParseState* parse = nullptr;
};

struct InsertCase {
  int32_t role;
  std::vector<int32_t> added;
  std::vector<int32_t> expected;
};

// The order is not numeric: special names come first, from -2 downwards, then constructed codes
// from -10000000 downwards, then -1, then positions from 0 upwards. So -10000000, -2, -1, 9
// becomes -2, -10000000, -1, 9. Codes past the fixture's variables can be used here because no
// label is built.
TEST_F(EffectRecordsTest, CodesKeepTheCodeOrder) {
  const InsertCase cases[] = {
      {RoleCrossed, {5, 2}, {2, 5}},
      {RoleConstructed, {-10000001, -10000000}, {-10000000, -10000001}},
      {RoleCrossed, {3, -1, 0}, {-1, 0, 3}},
      {RoleContinuous, {0, 4, -2}, {-2, 0, 4}},
      {RoleSpecialName, {-3, -2, 7}, {-2, -3, 7}},
      // Special names sort before constructed effects, both before -1.
      {RoleCrossed, {4, -1}, {-1, 4}},
      {RoleContinuous, {-10000000, -2, -1, 9}, {-2, -10000000, -1, 9}},
      // Repeats: kept in the continuous list, dropped for classification
      // positions, kept for constructed effects.
      {RoleContinuous, {1, 1, 0}, {0, 1, 1}},
      {RoleCrossed, {2, 2, 1, 2}, {1, 2}},
      {RoleNesting, {0, 0}, {0}},
      {RoleConstructed, {-10000000, -10000000}, {-10000000, -10000000}},
  };
  for (const InsertCase& c : cases) {
    Effect* e = NewEffect();
    for (int32_t code : c.added) AddVarToEffect(code, e, c.role, nullptr);
    // Roles share lists: special names go with the continuous codes and constructed effects with
    // the crossed ones.
    const CodeList& list = c.role == RoleNesting ? e->nesting
                           : (c.role == RoleContinuous || c.role == RoleSpecialName) ? e->continuous
                                                                                     : e->crossed;
    EXPECT_EQ(Codes(list), c.expected) << "role " << c.role << ", first code " << c.added[0];
    FreeEffect(nullptr, e);
  }
}

TEST_F(EffectRecordsTest, ConstructedCodesAddedAfterPositionsSortFirst) {
  Effect* e = NewEffect();
  AddVarToEffect(-10000001, e, RoleConstructed, nullptr);
  AddVarToEffect(-10000000, e, RoleConstructed, nullptr);
  AddVarToEffect(3, e, RoleCrossed, nullptr);
  EXPECT_EQ(Codes(e->crossed), (std::vector<int32_t>{-10000000, -10000001, 3}));
}

// Values travel with their codes through every exchange, also past the
// first growth of the arrays.
TEST_F(EffectRecordsTest, NestedValuesStayWithTheirCodesAsTheListsGrow) {
  Effect* e = NewEffect();
  // Adding downwards puts each new code at the front, so the codes already there, and their
  // values, have to move one place. Twenty-five entries exceed the first capacity of 10.
  for (int32_t code = 24; code >= 0; --code) {
    const std::string value = Padded(std::string("v").append(std::to_string(code)).c_str());
    AddVarToEffect(code, e, RoleValueNesting, value.c_str());
  }
  ASSERT_EQ(e->valueNesting.count, 25);
  ASSERT_EQ(e->values.count, 25);
  EXPECT_GE(e->values.capacity, e->valueNesting.capacity);
  for (int32_t i = 0; i < 25; ++i) {
    EXPECT_EQ(e->valueNesting.codes[i], i);
    EXPECT_EQ(Value(e->values.entries[i]), Padded(("v" + std::to_string(i)).c_str()));
  }
}

// Repeating the same value changes nothing. A different one marks the effect invalid and leaves
// the status alone, unless the last argument is true, when it raises the statement error and
// leaves the mark alone.
TEST_F(EffectRecordsTest, SecondValueForANestingVariable) {
  const std::string one = Padded("1");
  const std::string two = Padded("2");
  Effect* crossing = NewEffect();
  AddVarToEffect(1, crossing, RoleValueNesting, one.c_str());
  AddVarToEffect(1, crossing, RoleValueNesting, one.c_str());
  EXPECT_EQ(crossing->mark, 0);
  EXPECT_EQ(crossing->values.count, 1);
  AddVarToEffect(1, crossing, RoleValueNesting, two.c_str());
  EXPECT_EQ(crossing->mark, EffectMarkInvalid);
  EXPECT_EQ(crossing->values.count, 1);
  EXPECT_EQ(Value(crossing->values.entries[0]), one);
  EXPECT_EQ(State().status, 0);

  // Under the nested-value action the same conflict is a statement error.
  Effect* term = NewEffect();
  AddVarToEffect(1, term, RoleValueNesting, one.c_str(), true);
  AddVarToEffect(1, term, RoleValueNesting, two.c_str(), true);
  EXPECT_TRUE(HasMessage(MsgGroupEffects, MsgTwoNestedValues));
  EXPECT_EQ(State().status, RcStatementError);
  EXPECT_EQ(term->mark, 0);
}

TEST_F(EffectRecordsTest, FailedGrowthIsReportedAndEndsTheStep) {
  Effect* e = NewEffect();
  // Set after NewEffect, so that the allocation that fails is the code list's growth and not the
  // effect record's.
  FailAllocationsAfter(0);
  try {
    AddVarToEffect(0, e, RoleCrossed, nullptr);
    FAIL() << "the step did not end";
  } catch (const qax::EndProcedureSignal& ended) {
    EXPECT_EQ(ended.code, RcNoMemory);
  }
  // The first growth asks for room for 10 codes, 40 bytes.
  EXPECT_EQ(NoMemoryBytes(), (std::vector<int64_t>{10 * sizeof(int32_t)}));
}

TEST_F(EffectRecordsTest, FailedStatementListGrowthEndsTheStep) {
  Effect* e = NewEffect();
  FailAllocationsAfter(0);
  EXPECT_THROW(AttachEffectToStatement(CurrentRecord(), 1, e), qax::EndProcedureSignal);
  EXPECT_EQ(NoMemoryBytes(), (std::vector<int64_t>{10 * sizeof(Effect*)}));
}

TEST_F(EffectRecordsTest, StatementListGrowsPastItsFirstCapacity) {
  std::vector<Effect*> made;
  for (int32_t i = 0; i < 25; ++i) {
    made.push_back(NewEffect());
    AttachEffectToStatement(CurrentRecord(), 1, made.back());
  }
  // The 25 effects are empty and so alike in content, yet all are listed: a repeat is recognised
  // by its pointer. Attaching made[3] again or a null effect leaves the count at 25.
  AttachEffectToStatement(CurrentRecord(), 1, made[3]);  // listed already
  AttachEffectToStatement(CurrentRecord(), 1, nullptr);
  const OptionEntry& list = CurrentRecord()->options[1];
  ASSERT_EQ(list.kind, OptionEffectList);
  ASSERT_EQ(list.list.count, 25);
  for (int32_t i = 0; i < 25; ++i) EXPECT_EQ(static_cast<Effect**>(list.data)[i], made[static_cast<size_t>(i)]);
}

// The third argument switches on the CONTRAST rule. Between otherwise equal effects a mark on b
// alone gives a negative result, marks on both a positive one, and a mark on a alone zero, so
// swapping the arguments does not just flip the sign.
TEST_F(EffectRecordsTest, ContrastMarksDecideBetweenEqualEffects) {
  Effect* a = NewEffect();
  Effect* b = NewEffect();
  AddVarToEffect(0, a, RoleCrossed, nullptr);
  AddVarToEffect(0, b, RoleCrossed, nullptr);
  b->mark = EffectMarkClassDefault;
  // Starting at 99 shows that the call writes its result here; the other calls pass null, as the
  // output is optional.
  int32_t r = 99;
  EXPECT_EQ(CompareEffects(a, b, 0, &r), 0);
  EXPECT_EQ(r, 0);
  EXPECT_LT(CompareEffects(a, b, 1, nullptr), 0);
  a->mark = EffectMarkClassDefault;
  EXPECT_GT(CompareEffects(a, b, 1, nullptr), 0);
  b->mark = 0;
  EXPECT_EQ(CompareEffects(a, b, 1, nullptr), 0);
  // Kinds decide outside CONTRAST; a response effect in the chain lets the
  // marks decide inside it.
  b->kind = EffectResponse;
  EXPECT_LT(CompareEffects(a, b, 0, nullptr), 0);
  EXPECT_EQ(CompareEffects(a, b, 1, nullptr), 0);
}

TEST_F(EffectRecordsTest, EffectsOrderByCountsThenCodes) {
  Effect* x = NewEffect();
  Effect* xz = NewEffect();
  Effect* a = NewEffect();
  AddVarToEffect(0, x, RoleContinuous, nullptr);
  AddVarToEffect(0, xz, RoleContinuous, nullptr);
  AddVarToEffect(1, xz, RoleContinuous, nullptr);
  AddVarToEffect(0, a, RoleCrossed, nullptr);
  EXPECT_LT(CompareEffects(x, xz, 0, nullptr), 0);
  // The continuous count decides before the crossed count: x has 1 and 0, a has 0 and 1, and x
  // comes later.
  EXPECT_GT(CompareEffects(x, a, 0, nullptr), 0);  // one continuous code against none
}

// The chain is linked by hand. Freeing victim 0 must move the head, victim 1 must join its
// neighbours, and victim 2 must end the chain at chain[1]. Unlinking takes the address of the
// head; the effects left over are freed with null instead.
TEST_F(EffectRecordsTest, FreeEffectUnlinksFromAnyPlace) {
  const int64_t before = LiveBlocks();
  for (int32_t victim = 0; victim < 3; ++victim) {
    Effect* chain[3];
    for (Effect*& e : chain) {
      e = NewEffect();
      AddVarToEffect(1, e, RoleCrossed, nullptr);
    }
    chain[0]->next = chain[1];
    chain[1]->next = chain[2];
    Effect* head = chain[0];
    FreeEffect(&head, chain[victim]);
    std::vector<Effect*> left;
    for (Effect* e = head; e != nullptr; e = e->next) left.push_back(e);
    std::vector<Effect*> expected;
    for (int32_t i = 0; i < 3; ++i) {
      if (i != victim) expected.push_back(chain[i]);
    }
    EXPECT_EQ(left, expected) << "victim " << victim;
    for (Effect* e : left) FreeEffect(nullptr, e);
  }
  // Freeing a null effect is allowed and does nothing.
  FreeEffect(nullptr, nullptr);
  EXPECT_EQ(LiveBlocks(), before);
}

TEST_F(EffectRecordsTest, EmptyBarListIsAnInternalDiagnostic) {
  // With no terms collected, the call returns 0 and writes a diagnostic instead of making an
  // effect.
  EXPECT_EQ(AddBarEffects(), 0);
  EXPECT_EQ(Diagnostics(), (std::vector<std::string>{"AddBarEffects: barhead is null"}));
  EXPECT_EQ(parse->effectHead, nullptr);
}

TEST_F(EffectRecordsTest, AtLimitBelowOneIsRefused) {
  Action(ActionStartTerm);
  Action(ActionCrossedName, 0, "A");
  Action(ActionEndTerm);
  Action(ActionOperator, SlotBar);
  Action(ActionAtLimit, 0, "-1", -1);
  EXPECT_TRUE(HasMessage(MsgGroupEffects, MsgBadAtLimit));
  EXPECT_EQ(State().status, RcStatementError);
}

TEST_F(EffectRecordsTest, HugeAtLimitIsNoLimit) {
  for (const char* name : {"A", "B"}) {
    // The bar goes between the terms, so it is sent before B only.
    if (name[0] == 'B') Action(ActionOperator, SlotBar);
    Action(ActionStartTerm);
    Action(ActionCrossedName, 0, name);
    Action(ActionEndTerm);
  }
  // The limit has to arrive before ActionEndGroup, as in the token-driven reader. 1e300 does not
  // fit an int32_t; A*B in the result shows that nothing was dropped.
  Action(ActionAtLimit, 0, "1e300", 1e300);
  Action(ActionEndGroup);
  EXPECT_EQ(State().status, 0);
  EXPECT_EQ(StatementLabels("MODEL"), (std::vector<std::string>{"A", "B", "A*B"}));
}

TEST_F(EffectRecordsTest, SemanticTraceShowsTheSearchAndTheDiscardedCrossing) {
  SetDebugSem(true);
  Action(ActionStartTerm);
  Action(ActionCrossedName, 0, "A");
  Action(ActionNestingName, 0, "B");
  Action(ActionEndTerm);
  Action(ActionOperator, SlotBar);
  Action(ActionStartTerm);
  Action(ActionCrossedName, 0, "B");
  Action(ActionEndTerm);
  Action(ActionEndGroup);
  // The bar would also give A*B(B), with B both crossed and nested; that crossing is thrown away,
  // so two effects remain.
  EXPECT_EQ(StatementLabels("MODEL"), (std::vector<std::string>{"A(B)", "B"}));
  const std::vector<std::string> trace = Trace();
  auto has = [&](const std::string& line) {
    for (const std::string& t : trace) {
      if (t == line) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("ADDEFF: Search the effect chain:"));
  EXPECT_TRUE(has("CrossEffects: discarded effect"));
  EXPECT_TRUE(has("    New effect -- add it to the effect chain"));
  EXPECT_TRUE(has(" Cross vars:    0    1"));  // the discarded A*B(B): positions 0 and 1
  // The label is written in a column 50 wide, 4 characters and 46 blanks, which shows only because
  // the trace is kept untrimmed.
  EXPECT_TRUE(has("A(B)" + std::string(46, ' ')));
}

}  // namespace
