// The MODEL statement's model description: classification variables,
// covariates and model effects in order, the intercept, widths and key
// offsets, the refusals, and the look-ups over the description.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/module_access.h"
#include "model/model_description.h"
#include "tests/model_description/model_host_test.h"

namespace {

// Null names are replaced by a marker because a std::string must not be built from a null pointer;
// a missing name then shows up as an ordinary mismatch.
std::vector<std::string> EffectNames(const ModelDescription& md) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < md.modelEffectCount; ++i) {
    names.emplace_back(md.modelEffects[i].name != nullptr ? md.modelEffects[i].name : "<null>");
  }
  return names;
}

// A null pointer gives an empty list even when n is positive, so a missing array fails the
// comparison instead of being read.
std::vector<int32_t> Codes(const int32_t* codes, uint32_t n) {
  return n == 0 || codes == nullptr ? std::vector<int32_t>{} : std::vector<int32_t>(codes, codes + n);
}

class ModelDescriptionTest : public ModelHostTest {};

// CLASS A B; MODEL y = A B A*B x x*A. List 1 holds x (continuous position
// 0); A and B are classification positions 0 and 1.
TEST_F(ModelDescriptionTest, MainEffectsCrossingsAndCovariatesKeepTheirOrder) {
  SetClassList({"A", "B"});
  SetContinuousList({"x"});
  Effect* a = MakeEffect("A", {}, {0});
  // The lists passed to MakeEffect hold positions, not data set numbers: first the covariates,
  // then the crossed classification variables, then any nesting ones. B is 1 because it stands
  // second in the CLASS list.
  Effect* b = MakeEffect("B", {}, {1});
  Effect* ab = MakeEffect("A*B", {}, {0, 1});
  Effect* x = MakeEffect("x", {0}, {});
  Effect* xa = MakeEffect("x*A", {0}, {0});
  SetModelEffects({a, b, ab, x, xa});
  ModelDescription md{};
  ASSERT_EQ(Build(&md), 0);

  EXPECT_EQ(md.returnCode, 0);
  EXPECT_EQ(md.orderCode, static_cast<uint32_t>('M'));
  EXPECT_EQ(md.nameLengthLimit, 40u);
  EXPECT_EQ(md.modelFlags, 0);
  ASSERT_EQ(md.classVarCount, 2u);
  EXPECT_EQ(md.classVars[0].descriptor->number, Number("A"));
  EXPECT_EQ(md.classVars[1].descriptor->number, Number("B"));
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(md.classVars[i].orderLetter, static_cast<uint32_t>('U'));
    EXPECT_EQ(md.classVars[i].referenceIndex, -2);
    EXPECT_EQ(md.classVars[i].reservedA, -1);
    EXPECT_EQ(md.classVars[i].reservedB, -1);
  }
  // Formats are asked for the classification variables, in list order. The covariate x is not
  // among them.
  EXPECT_EQ(formatRequests, (std::vector<int32_t>{Number("A"), Number("B")}));
  ASSERT_EQ(md.covariateCount, 1u);
  EXPECT_EQ(md.covariates[0].descriptor->number, Number("x"));

  // The intercept is put in front without a term of its own, so the statement's term i, counted
  // from 0, ends up at record i + 1.
  EXPECT_EQ(EffectNames(md), (std::vector<std::string>{"Intercept", "A", "B", "A*B", "x", "x*A"}));
  // This counts the terms as written, without the added intercept, so expansionCounts has five
  // entries for six records.
  EXPECT_EQ(md.parsedEffectCount, 5u);
  EXPECT_EQ(Codes(reinterpret_cast<int32_t*>(md.expansionCounts), 5), (std::vector<int32_t>{1, 1, 1, 1, 1}));
  const ModelEffect* e = md.modelEffects;
  // A null parsedEffect marks the record that no parsed term stands behind.
  EXPECT_EQ(e[0].parsedEffect, nullptr);
  EXPECT_EQ(e[0].classVarTotal + e[0].covariateCount, 0u);
  EXPECT_EQ(e[0].owner, &md);
  EXPECT_EQ(e[3].parsedEffect, ab);
  EXPECT_EQ(Codes(e[3].classVarList, e[3].classVarTotal), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(e[3].crossedCount, 2u);
  EXPECT_EQ(e[3].nestedCount, 0u);
  EXPECT_EQ(Codes(e[5].covariateCodes, e[5].covariateCount), (std::vector<int32_t>{0}));
  EXPECT_EQ(Codes(e[5].classVarList, e[5].classVarTotal), (std::vector<int32_t>{0}));
  // An effect without classification variables has a null list, not a pointer to an empty one.
  EXPECT_EQ(e[4].classVarList, nullptr);
  for (uint32_t i = 0; i < md.modelEffectCount; ++i) {
    // The pointers themselves are compared: the union is the same array as classVarList and not a
    // copy, so a change through one is seen through the other.
    EXPECT_EQ(e[i].unionClassVars, e[i].classVarList) << i;
    EXPECT_EQ(e[i].unionCount, e[i].classVarTotal) << i;
    EXPECT_EQ(e[i].continuation, 0) << i;
  }
  EXPECT_NE(md.effectState, nullptr);
}

TEST_F(ModelDescriptionTest, NestingVariablesFollowTheCrossedOnes) {
  SetClassList({"A", "B", "C"});
  Effect* nested = MakeEffect("A(B*C)", {}, {0}, {1, 2});
  SetModelEffects({nested});
  ModelDescription md{};
  ASSERT_EQ(Build(&md), 0);
  const ModelEffect& e = md.modelEffects[1];
  // One array serves all three views: the crossed variable 0 comes first and the nesting variables
  // 1 and 2 follow it.
  EXPECT_EQ(Codes(e.classVarList, e.classVarTotal), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(Codes(e.crossedVars, e.crossedCount), (std::vector<int32_t>{0}));
  EXPECT_EQ(Codes(e.nestedVars, e.nestedCount), (std::vector<int32_t>{1, 2}));
  // The multipliers start directly behind the three classification variables, so the offset has to
  // follow classVarTotal.
  EXPECT_EQ(e.multipliers, e.classVarList + 3);
  EXPECT_STREQ(e.name, "A(B*C)");
}

// An explicit INTERCEPT (an effect without variables) is the intercept
// itself unless NOINT is given; then it is an ordinary effect.
TEST_F(ModelDescriptionTest, InterceptAndNoint) {
  struct Row {
    const char* what;
    int32_t noIntercept;
    std::vector<const char*> terms;
    std::vector<std::string> names;
    std::vector<int32_t> expansion;
  };
  // The expansion column gives the records each written term produced. An explicit INTERCEPT gives
  // 0 while the automatic one is there, since it merges into record 0 wherever it was written.
  // Under NOINT it gets a record of its own and counts 1.
  const Row rows[] = {
      {"no effects", 0, {}, {"Intercept"}, {}},
      {"no effects, NOINT", 1, {}, {}, {}},
      {"INTERCEPT x", 0, {"INTERCEPT", "x"}, {"Intercept", "x"}, {0, 1}},
      {"x INTERCEPT", 0, {"x", "INTERCEPT"}, {"Intercept", "x"}, {1, 0}},
      {"INTERCEPT x, NOINT", 1, {"INTERCEPT", "x"}, {"Intercept", "x"}, {1, 1}},
      {"x, NOINT", 1, {"x"}, {"x"}, {1}},
      {"A x", 0, {"A", "x"}, {"Intercept", "A", "x"}, {1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The lists and effects are set again for every row, so that each build starts from fresh
    // input.
    SetClassList({"A"});
    SetContinuousList({"x"});
    std::map<std::string, Effect*> made;
    made["INTERCEPT"] = MakeEffect("Intercept", {}, {});
    made["x"] = MakeEffect("x", {0}, {});
    made["A"] = MakeEffect("A", {}, {0});
    std::vector<Effect*> list;
    for (const char* t : row.terms) list.push_back(made[t]);
    SetModelEffects(list);
    ModelDescription md{};
    ASSERT_EQ(Build(&md, row.noIntercept), 0);
    EXPECT_EQ(EffectNames(md), row.names);
    EXPECT_EQ(Codes(reinterpret_cast<int32_t*>(md.expansionCounts), md.parsedEffectCount), row.expansion);
    EXPECT_EQ((md.modelFlags & ModelNoIntercept) != 0, row.noIntercept != 0);
    if (row.noIntercept) {
      // The slot in front of the first effect stays empty.
      EXPECT_EQ(md.modelEffects[-1].name, nullptr);
    } else {
      EXPECT_EQ(md.modelEffects[0].parsedEffect, nullptr);
      // -2 is neither a position nor the -1 of a failed look-up, so a result that was not written
      // shows.
      int32_t index = -2;
      int32_t count = -2;
      // The look-up works from the effect's empty variable lists. It finds record 0 even in the
      // rows whose MODEL statement names no INTERCEPT.
      EXPECT_TRUE(FindModelEffectByName(made["INTERCEPT"], &md, nullptr, &index, &count));
      EXPECT_EQ(index, 0);
      EXPECT_EQ(count, 1);
    }
  }
}

TEST_F(ModelDescriptionTest, AnEffectLabelledInterceptIsWrittenIntercept) {
  // The label has to match as a whole, in upper or lower case. A longer word and a mere beginning
  // keep their spelling.
  const struct {
    const char* label;
    const char* stored;
  } rows[] = {{"INTERCEPT", "Intercept"}, {"intercept", "Intercept"}, {"INTERCEPTS", "INTERCEPTS"}, {"Inter", "Inter"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    SetModelEffects({MakeEffect(row.label, {}, {})});
    ModelDescription md{};
    // Built with NOINT, since otherwise the effect without variables would merge into the
    // automatic intercept and leave no record with its own label.
    ASSERT_EQ(Build(&md, 1), 0);
    ASSERT_EQ(md.modelEffectCount, 1u);
    EXPECT_STREQ(md.modelEffects[0].name, row.stored);
    EXPECT_STREQ(md.modelEffects[0].parsedName, row.stored);
  }
}

// Variables C (numeric, no format), A (character of length 3), B (numeric
// with a format of width 5) and D (character of length 10).
TEST_F(ModelDescriptionTest, FormattedWidthsAndKeyOffsets) {
  // Without a truncation length a variable's own width counts: 12 for the numeric one without a
  // format, the format's width for B and the length for character variables. A positive length
  // replaces them all and even widens A from 3 to 7; a length of 0 gives 16 each.
  const struct {
    int32_t truncate;
    std::vector<uint32_t> widths;
  } rows[] = {
      {-1, {12, 3, 5, 10}},
      {0, {16, 16, 16, 16}},
      {7, {7, 7, 7, 7}},
      {-5, {12, 3, 5, 10}},  // a negative length other than -1 counts as absent
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.truncate);
    SetClassList({"C", "A", "B", "D"});
    SetModelEffects({});
    ModelDescription md{};
    ASSERT_EQ(Build(&md, 0, row.truncate), 0);
    ASSERT_EQ(md.classVarCount, 4u);
    // Each variable's key part starts where the previous one ends. In the first row the offsets
    // are 0, 12, 15 and 20, the whole key has 30 characters and the widest part has 12.
    uint32_t offset = 0;
    uint32_t widest = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(md.classVars[i].formattedWidth, row.widths[i]) << i;
      EXPECT_EQ(md.classVars[i].keyOffset, offset) << i;
      offset += row.widths[i];
      widest = std::max(widest, row.widths[i]);
    }
    EXPECT_EQ(md.levelKeyLength, offset);
    EXPECT_EQ(md.widestFormattedWidth, widest);
  }
}

// A provider adds z as a covariate after the list's x and D as a
// classification variable after A; special name 0 is then z's position.
struct ProviderCalls {
  std::vector<const char*> filled;
  std::vector<int32_t> states;  // -1 for a call without a state
};
// FillExtra is a plain function without access to the test object, so it records its calls in
// globals. The test has to empty them before it builds.
ProviderCalls providerCalls;
HostVariableDescriptor providedZ{};
HostVariableDescriptor providedD{};

void FillExtra(void* argument, void*, VariableRecord* record, int32_t* state) {
  const char* which = static_cast<const char*>(argument);
  providerCalls.filled.push_back(which);
  // The state is raised after its old value is recorded, so a list with several extra variables
  // would record 0, 1, 2 and so on.
  providerCalls.states.push_back(state != nullptr ? (*state)++ : -1);
  // The record keeps a pointer to a global descriptor, which has to stay valid for as long as the
  // description is used.
  record->descriptor = std::strcmp(which, "cov") == 0 ? &providedZ : &providedD;
}

TEST_F(ModelDescriptionTest, AProviderAddsVariablesAfterTheLists) {
  providerCalls = {};
  providedZ = *DataSetLib()->GetVarInfo(dataSet(), Number("z"));
  providedD = *DataSetLib()->GetVarInfo(dataSet(), Number("D"));
  char covArg[] = "cov";
  char classArg[] = "class";
  // One extra covariate and one extra classification variable, followed by the argument that
  // FillExtra receives for each kind.
  ExtraVariableProvider provider{1, 1, covArg, classArg, &FillExtra};
  SetClassList({"A"});
  SetContinuousList({"x"});
  SetModelEffects({MakeEffect("_s0_*A", {FirstSpecialCode}, {0}), MakeEffect("x", {0}, {})});
  ModelDescription md{};
  md.extraVariableProvider = &provider;
  ASSERT_EQ(Build(&md), 0);
  // The vectors hold pointers, so this compares addresses: the provider's own arguments must
  // arrive unchanged, the covariate's before the classification variable's.
  EXPECT_EQ(providerCalls.filled, (std::vector<const char*>{covArg, classArg}));
  // The covariate call comes without a state, recorded as -1. The classification call gets one
  // that starts at 0.
  EXPECT_EQ(providerCalls.states, (std::vector<int32_t>{-1, 0}));
  ASSERT_EQ(md.covariateCount, 2u);
  EXPECT_EQ(md.covariates[1].descriptor->number, Number("z"));
  ASSERT_EQ(md.classVarCount, 2u);
  EXPECT_EQ(md.classVars[1].descriptor->number, Number("D"));
  // D's key part starts behind A, whose width is 3.
  EXPECT_EQ(md.classVars[1].keyOffset, 3u);
  EXPECT_EQ(md.classVars[1].formattedWidth, 10u);
  EXPECT_EQ(md.classVars[1].orderLetter, static_cast<uint32_t>('U'));
  // The provider's D is missing here: formats are prepared for the listed variables alone.
  EXPECT_EQ(formatRequests, (std::vector<int32_t>{Number("A")}));
  const ModelEffect& e = md.modelEffects[1];
  // Special name 0 is the first covariate behind the list. The list holds one, x at 0, so z is at
  // 1 + 0 = 1.
  EXPECT_EQ(Codes(e.covariateCodes, e.covariateCount), (std::vector<int32_t>{1}));
  // A special name beyond the provider's extra covariates names nothing.
  SetModelEffects({MakeEffect("_s1_", {FirstSpecialCode - 1}, {})});
  ModelDescription md2{};
  md2.extraVariableProvider = &provider;
  EXPECT_EQ(Build(&md2), 1);
  EXPECT_EQ(Messages().back().number, MsgModelEffectBadCode);
}

TEST_F(ModelDescriptionTest, WithoutParserStateTheNameLimitIs20) {
  // A length of 0 stands for the missing parser state. The builds that leave the field alone get a
  // limit of 40.
  parser.maxNameLength = 0;
  SetModelEffects({});
  ModelDescription md{};
  ASSERT_EQ(Build(&md), 0);
  EXPECT_EQ(md.nameLengthLimit, 20u);
}

// Without EFFECT statements in the step a constructed code names nothing.
TEST_F(ModelDescriptionTest, AConstructedCodeWithoutItsStatementIsRefusedByName) {
  SetClassList({"A"});
  Effect* a = MakeEffect("A", {}, {0});
  // A constructed code shares the list with the classification positions, here in front of A's
  // position 0.
  Effect* splA = MakeEffect("spl*A", {}, {ConstructedCode(0), 0});
  Effect* lag = MakeEffect("lg", {}, {ConstructedCode(1)});
  SetModelEffects({a, splA, lag});
  ModelDescription md{};
  EXPECT_EQ(Build(&md), 1);
  EXPECT_EQ(md.returnCode, RcOutputFailure);
  const std::vector<HostMessage> m = Messages();
  // The build goes on after the first refused effect, so that one run names both. The valid effect
  // A causes no message.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].group, 624);
  EXPECT_EQ(m[0].number, MsgModelEffectBadCode);
  EXPECT_EQ(m[0].args, (std::vector<std::string>{"spl*A"}));
  EXPECT_EQ(m[1].args, (std::vector<std::string>{"lg"}));
  // After a refusal there is no partly filled effect array, so a caller must look at the return
  // code before it reads any effects.
  EXPECT_EQ(md.modelEffects, nullptr);
}

TEST_F(ModelDescriptionTest, FailuresAreReportedAndRaiseTheCode) {
  struct Row {
    const char* what;
    int32_t message;
    std::string argument;
    int32_t code;
  };
  // The rows belong to the switch below by their position. A row that is added or moved needs its
  // case changed with it.
  const Row rows[] = {
      {"a listed variable is not in the data set", MsgModelVariableMissing, "99", RcDataError},
      {"the formats cannot be prepared", MsgModelFormatsFailed, "", RcDataError},
      {"a classification code outside list 2", MsgModelEffectBadCode, "A*Q", RcOutputFailure},
      {"a special name without a provider", MsgModelEffectBadCode, "_s_", RcOutputFailure},
      {"an empty entry in the effect list", MsgModelEffectListHole, "", RcOutputFailure},
  };
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.what);
    // Every row starts from a fresh host, so that the single message expected below cannot be one
    // from the row before.
    SetUp();
    SetClassList({"A"});
    SetContinuousList({"x"});
    // Undoes the -1 that the second row sets; otherwise the later rows would fail on their formats
    // before their own fault is reached.
    formatStatus = 0;
    switch (r) {
      case 0:
        SetContinuousNumbers({Number("x"), 99});
        SetModelEffects({});
        break;
      case 1:
        formatStatus = -1;
        SetModelEffects({});
        break;
      // List 2 holds A alone, at position 0, so code 1 has no variable behind it.
      case 2: SetModelEffects({MakeEffect("A*Q", {}, {0, 1})}); break;
      case 3: SetModelEffects({MakeEffect("_s_", {FirstSpecialCode}, {})}); break;
      case 4: SetModelEffects({MakeEffect("A", {}, {0}), nullptr}); break;
    }
    ModelDescription md{};
    EXPECT_EQ(Build(&md), 1);
    EXPECT_EQ(md.returnCode, row.code);
    const std::vector<HostMessage> m = Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].number, row.message);
    // An empty argument in the table means that the message's arguments are not checked.
    if (!row.argument.empty()) {
      EXPECT_EQ(m[0].args, (std::vector<std::string>{row.argument}));
    }
  }
}

// Every allocation of the build is made to fail in turn: each failure is
// reported and gives 1016; none crashes or claims success.
TEST_F(ModelDescriptionTest, EveryFailedAllocationGives1016) {
  SetClassList({"A", "B"});
  SetContinuousList({"x"});
  SetModelEffects({MakeEffect("A", {}, {0}), MakeEffect("x*A(B)", {0}, {0}, {1})});
  int64_t failures = 0;
  // The round number k is how many allocations succeed before one fails. The loop has no bound of
  // its own: it ends with the first build that needs no more than k allocations.
  for (int64_t k = 0;; ++k) {
    SCOPED_TRACE(k);
    host_.clearStepLog();
    host_.memory().failAfter(k);
    ModelDescription md{};
    const int32_t result = Build(&md);
    if (result == 0) {
      EXPECT_EQ(md.modelEffectCount, 3u);
      EXPECT_EQ(NoMemoryReports(), 0);
      break;
    }
    ++failures;
    EXPECT_EQ(result, 1);
    EXPECT_EQ(md.returnCode, RcNoMemory);
    EXPECT_EQ(NoMemoryReports(), 1);
    // Stops the test if the build keeps failing, which would otherwise loop without end.
    ASSERT_LT(k, 100);
  }
  // Guards against a test that passes without testing: if the injected failures did not reach the
  // build, the first round would succeed and the count would be 0.
  EXPECT_GE(failures, 8);
}

// Two EFFECT statements that made 2 and 3 constructed effects (records 0-1
// and 2-4), crossed in one MODEL effect: 6 model effects, the second
// statement's component varying fastest.
TEST_F(ModelDescriptionTest, ACrossingOfTwoEffectStatementsExpandsToSixRecords) {
  SetClassList({"A"});
  parser.constructedNameCount = 2;
  // Each span is a first record and a count: {0, 2} covers records 0 and 1, {2, 3} covers 2 to 4.
  EffectStatementSpan spans[] = {{0, 2}, {2, 3}};
  Effect* s1s2 = MakeEffect("s1*s2", {}, {ConstructedCode(0), ConstructedCode(1)});
  Effect* a = MakeEffect("A", {}, {0});
  SetModelEffects({s1s2, a});
  ModelDescription md{};
  // These fields stand for EFFECT statements already processed. They have to be filled before the
  // build, which uses the spans to turn a statement's code into record indexes.
  md.effectStatementsDone = 1;
  md.constructedCount = 5;
  md.effectStatementTable = spans;
  ASSERT_EQ(Build(&md), 0);

  // One intercept, 2 x 3 = 6 records for the crossing and one for A.
  ASSERT_EQ(md.modelEffectCount, 8u);
  EXPECT_EQ(Codes(reinterpret_cast<int32_t*>(md.expansionCounts), 2), (std::vector<int32_t>{6, 1}));
  // Record t combines 0 + t / 3 from the first statement with 2 + t % 3 from the second. For t = 4
  // that is 1 and 3.
  const int32_t expected[6][2] = {{0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}};
  for (int32_t t = 0; t < 6; ++t) {
    const ModelEffect& e = md.modelEffects[1 + t];
    SCOPED_TRACE(t);
    EXPECT_EQ(Codes(e.constructedIndexes, e.constructedCount), (std::vector<int32_t>{expected[t][0], expected[t][1]}));
    // The first record of a term has 0 and the ones that follow have 1, which is how the run
    // belonging to one term can be told from the next term.
    EXPECT_EQ(e.continuation, t == 0 ? 0 : 1);
    // The effects point back to the description itself, so it must not be moved or copied while
    // they are in use.
    EXPECT_EQ(e.constructedTable, &md);
    EXPECT_EQ(e.classVarTotal, 0u);
    EXPECT_STREQ(e.parsedName, "s1*s2");
    EXPECT_EQ(e.parsedEffect, s1s2);
  }
  EXPECT_STREQ(md.modelEffects[7].name, "A");

  int32_t index = 0;
  int32_t count = 0;
  EXPECT_TRUE(FindModelEffectByName(s1s2, &md, nullptr, &index, &count));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(count, 6);
  EXPECT_TRUE(FindModelEffectByName(a, &md, nullptr, &index, &count));
  EXPECT_EQ(index, 7);
  EXPECT_EQ(count, 1);
  // A selected continuation record is a second start: the run ends there.
  std::vector<int32_t> selection(8, 0);
  selection[3] = 1;
  EXPECT_TRUE(FindModelEffectByName(s1s2, &md, selection.data(), &index, &count));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(count, 2);
}

TEST_F(ModelDescriptionTest, FindModelEffectByNameMatchesCodesInAnyWrittenOrder) {
  SetClassList({"A", "B"});
  Effect* ab = MakeEffect("A*B", {}, {0, 1});
  SetModelEffects({MakeEffect("A", {}, {0}), ab});
  ModelDescription md{};
  ASSERT_EQ(Build(&md), 0);
  int32_t index = 0;
  int32_t count = 0;
  // B*A as another statement wrote it: the same sorted codes, another label.
  EXPECT_TRUE(FindModelEffectByName(MakeEffect("B*A", {}, {0, 1}), &md, nullptr, &index, &count));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(count, 1);
  // B occurs inside A*B but is no effect of its own. A part of a crossing does not match, and a
  // failed look-up sets the index to -1 and the count to 0.
  EXPECT_FALSE(FindModelEffectByName(MakeEffect("B", {}, {1}), &md, nullptr, &index, &count));
  EXPECT_EQ(index, -1);
  EXPECT_EQ(count, 0);
}

TEST_F(ModelDescriptionTest, RemoveDuplicateIndicesKeepsFirstOccurrences) {
  const struct {
    std::vector<int32_t> in;
    std::vector<int32_t> out;
  } rows[] = {{{5, 3, 5, 7, 3}, {5, 3, 7}}, {{}, {}}, {{4, 4, 4}, {4}}, {{1, 2, 3}, {1, 2, 3}}};
  for (const auto& row : rows) {
    std::vector<int32_t> v = row.in;
    // The list is compacted in place and the new length is returned. What lies behind that length
    // is no longer part of the result, so the vector is cut before it is compared.
    const int32_t n = RemoveDuplicateIndices(v.data(), static_cast<int32_t>(v.size()));
    v.resize(static_cast<size_t>(n));
    EXPECT_EQ(v, row.out);
  }
}

TEST_F(ModelDescriptionTest, BuildModelEffectNameJoinsAndCutsThePieces) {
  SetVariables({{"y", HostNumeric, 8, 0},
                {"x", HostNumeric, 8, 0},
                {"A", HostNumeric, 8, 0},
                {"B", HostNumeric, 8, 0},
                {"C", HostNumeric, 8, 0},
                {"Abcdefghijklmnopqrst", HostNumeric, 8, 0},
                {"Bbcdefghijklmnopqrst", HostNumeric, 8, 0},
                {"Cbc", HostNumeric, 8, 0}});
  SetClassList({"A", "B", "C", "Abcdefghijklmnopqrst", "Bbcdefghijklmnopqrst", "Cbc"});
  SetContinuousList({"x"});
  // The codes 3, 4 and 5 are positions in the CLASS list above and stand for the two names of 20
  // characters and "Cbc".
  SetModelEffects({MakeEffect("x*A(B C)", {0}, {0}, {1, 2}), MakeEffect("long", {}, {3, 4, 5})});
  ModelDescription md{};
  ASSERT_EQ(Build(&md), 0);
  // Up to here the name is the label as parsed. This call rebuilds it from the variables' names,
  // with * between the nesting variables too, and leaves parsedName as it was written.
  ASSERT_EQ(BuildModelEffectName(&md, &md.modelEffects[1]), 0);
  EXPECT_STREQ(md.modelEffects[1].name, "x*A(B*C)");
  EXPECT_STREQ(md.modelEffects[1].parsedName, "x*A(B C)");
  // 20 + 1 + 20 + 1 + 3 = 45 characters, cut to the limit of 40.
  ASSERT_EQ(BuildModelEffectName(&md, &md.modelEffects[2]), 0);
  // The second name keeps 40 - 20 - 1 = 19 of its 20 characters, and nothing of the third is left.
  EXPECT_STREQ(md.modelEffects[2].name, "Abcdefghijklmnopqrst*Bbcdefghijklmnopqrs");
}

TEST_F(ModelDescriptionTest, MapEffectVariablesAddsNewCovariatesInOrder) {
  SetContinuousList({"x"});
  SetModelEffects({});
  ModelDescription md{};
  ASSERT_EQ(Build(&md), 0);
  std::vector<int32_t> numbers = {Number("x"), Number("z"), Number("E"), 0, Number("z")};
  // -7 is no position, so an entry that is passed over shows: the number 0 at index 3 is skipped
  // and keeps it.
  std::vector<int32_t> positions(numbers.size(), -7);
  EXPECT_EQ(MapEffectVariables(dataSet(), &md, 5, numbers.data(), positions.data()), 1);
  // x is found at 0, z and E are appended at 1 and 2, and the second z gets the position of the
  // first, so no covariate is entered twice.
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 1, 2, -7, 1}));
  // The caller's numbers are changed too: the entries for x and both z are set to 0, while E keeps
  // its number although it has a position.
  EXPECT_EQ(numbers, (std::vector<int32_t>{0, 0, Number("E"), 0, 0}));
  ASSERT_EQ(md.covariateCount, 3u);
  EXPECT_EQ(md.covariates[0].descriptor->number, Number("x"));
  EXPECT_EQ(md.covariates[1].descriptor->number, Number("z"));
  EXPECT_EQ(md.covariates[2].descriptor->number, Number("E"));
}

TEST_F(ModelDescriptionTest, AddClassVariablesAppendsAtTheEndOfTheKey) {
  SetClassList({"A", "B"});
  SetModelEffects({});
  ModelDescription md{};
  ASSERT_EQ(Build(&md), 0);
  // A takes 3 characters of the key and B takes 5.
  ASSERT_EQ(md.levelKeyLength, 8u);

  const int32_t d = Number("D");
  EXPECT_EQ(AddClassVariables(dataSet(), &md, nullptr, &d), 0);
  ASSERT_EQ(md.classVarCount, 3u);
  EXPECT_EQ(md.classVars[2].descriptor->number, d);
  EXPECT_EQ(md.classVars[2].formattedWidth, 10u);
  // The new part goes behind the existing key, at 8, and the key grows to 8 + 10 = 18. The offsets
  // already given out to A and B stay valid.
  EXPECT_EQ(md.classVars[2].keyOffset, 8u);
  EXPECT_EQ(md.levelKeyLength, 18u);
  EXPECT_EQ(md.widestFormattedWidth, 10u);
  EXPECT_EQ(md.classVars[0].descriptor->number, Number("A"));

  const int32_t again = Number("A");
  const int32_t none = 0;
  // A variable that is already listed and a number of 0 are both accepted without adding anything,
  // so a caller need not filter its list first.
  EXPECT_EQ(AddClassVariables(dataSet(), &md, nullptr, &again), 0);
  EXPECT_EQ(AddClassVariables(dataSet(), &md, nullptr, &none), 0);
  EXPECT_EQ(md.classVarCount, 3u);
  const int32_t missing = 99;
  // A number that the data set does not have is an error, and the description keeps the three
  // variables it had.
  EXPECT_EQ(AddClassVariables(dataSet(), &md, nullptr, &missing), RcDataError);
  EXPECT_EQ(md.classVarCount, 3u);

  EXPECT_EQ(FindClassVarByNumber(&md, d), 2);
  EXPECT_EQ(FindClassVarByNumber(&md, Number("x")), -1);
  // One classification variable anywhere in the list is enough for the answer 1; x in front of it
  // is not one.
  const int32_t withD[] = {Number("x"), d};
  const int32_t without[] = {Number("x"), Number("z")};
  EXPECT_EQ(HasClassVarInList(&md, 2, withD), 1);
  EXPECT_EQ(HasClassVarInList(&md, 2, without), 0);
}

}  // namespace
