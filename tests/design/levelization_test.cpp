// The levelization of a small data set read through the host's data-set
// services, the observations' usability masks and design rows, and the
// failures of the data access during the passes.
#include <cstring>
#include <string>
#include <vector>

#include "design/design_row.h"
#include "design/level_tables.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "tests/support/design_fixture.h"
#include "model/model_description.h"
#include "qax/services/kernel_threads.h"
#include "tests/support/model_fixture.h"

namespace {

// y, w, class a (character) and b (numeric), covariate x.
constexpr const char* kData =
    "y,w,a,b,x\n"
    "1,1,p,1,0.5\n"
    "2,2,q,2,1.5\n"
    "3,1,p,2,2\n"
    "4,1,q,1,.\n"   // covariate missing
    "5,0,r,1,1\n"   // weight 0: its level r counts, the observation does not
    "6,1,,2,3\n"    // blank class value
    "7,1,q,2,1\n";

// The model y = a b a*b x x*a over kData, built as the statement
// processing would build it, by hand.
const test_support::ModelSpec kModel = {
    .responses = {"y"},
    .weights = {"w"},
    .classes = {"a", "b"},
    .covariates = {"x"},
    .effects = {{"", {}, {"a"}}, {"", {}, {"b"}}, {"", {}, {"a", "b"}}, {"", {"x"}}, {"", {"x"}, {"a"}}}};

class LevelizationTest : public DesignHostTest {
 protected:
  void SetUp() override {
    DesignHostTest::SetUp();
    reader_ = Open("fixture", kData);
    model_.Build(reader_, kModel, Pool());
  }
  void TearDown() override {
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                DestroyPassPool);
    EXPECT_EQ(host_.liveCallbacks(), 0) << "every callback entry is released";
    EXPECT_EQ(environment_.passAllocator, nullptr);
    DesignHostTest::TearDown();
  }
  // The usability masks of one pass over the input.
  std::vector<int32_t> Masks() {
    std::vector<int32_t> masks;
    if (CallbackFunction<DesignRewindFn>(dc_.rewindCallback)(&dc_) != 0) return masks;
    double y = 0, w = 0;
    while (CallbackFunction<DesignNextFn>(dc_.nextCallback)(&dc_) == 1) {
      masks.push_back(FetchDesignObservation(&dc_, &y, &w, nullptr));
    }
    return masks;
  }
  std::vector<std::string> LevelTexts(int k) {
    std::vector<std::string> out;
    const auto* t = static_cast<const LevelTables*>(classVars_[k].levels);
    for (uint32_t i = 0; t != nullptr && i < t->levelCount; ++i) {
      std::string s(t->texts[i], t->width);
      out.push_back(s.erase(s.find_last_not_of(' ') + 1));
    }
    return out;
  }

  HostReader* reader_ = nullptr;
  test_support::ModelFixture model_;
  const HostVariableDescriptor* const descriptors_ = model_.descriptors;
  VariableRecord& response_ = model_.responses[0];
  VariableRecord& weight_ = model_.weights[0];
  VariableRecord& covariate_ = model_.covariates[0];
  VariableRecord* const classVars_ = model_.classVars;
  ModelEffect* const effects_ = model_.effects;
  ModelDescription& md_ = model_.md;
  DesignEnvironment& environment_ = model_.environment;
  DesignContext& dc_ = model_.dc;
};

TEST_F(LevelizationTest, DesignMatrixOfTheFixture) {
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(LevelTexts(0), (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(LevelTexts(1), (std::vector<std::string>{"1", "2"}));
  // Intercept 1, a 2 (r occurs only in an unusable observation), b 2,
  // a*b 3 ((p,1), (p,2), (q,2)), x 1, x*a 2.
  ASSERT_EQ(md_.designColumnCount, 11u);
  const uint32_t firsts[] = {0, 1, 3, 5, 8, 9};
  for (int e = 0; e < 6; ++e) EXPECT_EQ(effects_[e].firstColumn, firsts[e]) << e;
  EXPECT_EQ(covariate_.center, 1.25) << "the range of x over the observations the pass can use";
  EXPECT_EQ(covariate_.scale, 0.75);

  const std::vector<std::vector<double>> expected = {
      {1, 1, 0, 1, 0, 1, 0, 0, 0.5, 0.5, 0},
      {1, 0, 1, 0, 1, 0, 0, 1, 1.5, 0, 1.5},
      {1, 1, 0, 0, 1, 0, 1, 0, 2, 2, 0},
      {1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 1},
  };
  const int32_t masks[] = {0, 0, 0, 2 | 16 | 32, 1 | 2 | 32, 2 | 8 | 32, 0};
  std::vector<std::vector<double>> rows;
  ASSERT_EQ(CallbackFunction<DesignRewindFn>(dc_.rewindCallback)(&dc_), 0);
  int i = 0;
  double y = 0, w = 0;
  while (CallbackFunction<DesignNextFn>(dc_.nextCallback)(&dc_) == 1) {
    const int32_t mask = FetchDesignObservation(&dc_, &y, &w, nullptr);
    ASSERT_LT(i, 7);
    EXPECT_EQ(mask, masks[i]) << "observation " << i + 1;
    EXPECT_EQ(y, i + 1);
    if (mask == 0) {
      std::vector<double> row(11, -1);
      BuildDesignRow(&dc_, nullptr, nullptr, row.data());
      rows.push_back(row);
    }
    ++i;
  }
  EXPECT_EQ(i, 7);
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(dc_.accessStatus, 0);
}

TEST_F(LevelizationTest, RowOfAStoredObservation) {
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  const double x[] = {2};
  const int32_t levels[] = {0, 1};  // (p, 2)
  std::vector<double> row(11, -1);
  BuildDesignRow(&dc_, x, levels, row.data());
  EXPECT_EQ(row, (std::vector<double>{1, 1, 0, 0, 1, 0, 1, 0, 2, 2, 0}));
}

TEST_F(LevelizationTest, OrderOfTheLevelsFollowsTheOrderCode) {
  md_.orderCode = 'D';
  classVars_[1].orderLetter = 'F';
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(LevelTexts(0), (std::vector<std::string>{"p", "q", "r"}));
  // The pass counts b over observations 1, 2, 3, 5 and 7 (weights are not
  // its business): 1 twice, 2 three times.
  EXPECT_EQ(LevelTexts(1), (std::vector<std::string>{"2", "1"}));
}

TEST_F(LevelizationTest, MissingMakesBlankALevel) {
  classVars_[0].missingIsLevel = 1;
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(LevelTexts(0), (std::vector<std::string>{"", "p", "q", "r"}));
}

// The reader's routine serves `good` requests and then fails.
const HostReaderRoutines* g_realRoutines;
int g_reads = 0;
int g_goodReads = 0;
int32_t ReadThenFail(HostReaderRequest* q) {
  return ++g_reads > g_goodReads ? HostStatusReadError : g_realRoutines->read(q);
}
const HostReaderRoutines kReadThenFail = {&ReadThenFail};

void FailReadsAfter(HostReader* reader, int good) {
  g_realRoutines = reader->routines;
  g_reads = 0;
  g_goodReads = good;
  reader->routines = &kReadThenFail;
}

TEST_F(LevelizationTest, AFailedReadEndsTheLevelizationWithItsCode) {
  FailReadsAfter(reader_, 3);
  EXPECT_EQ(zlev(&dc_), ZlevAccessFailed);
  reader_->routines = g_realRoutines;
  EXPECT_EQ(dc_.accessStatus, HostStatusReadError);
  EXPECT_EQ(g_reads, 4) << "no read after the failure";
  EXPECT_EQ(classVars_[0].levelCount, 0u) << "no level tables from a partial pass";
  EXPECT_EQ(ZlevReturnCode(ZlevAccessFailed, false), RcOutputFailure);
  EXPECT_EQ(ZlevReturnCode(ZlevAccessFailed, true), RcAbandonGroup);
}

TEST_F(LevelizationTest, ARefusedRewindOrBindEndsThePass) {
  for (int which = 0; which < 3; ++which) {
    if (which == 0) host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsPosition>({0, HostStatusFailure});
    if (which == 1) host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsBindVar>({0, HostStatusFailure});
    if (which == 2) host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsFetchBound>({0, HostStatusReadError});
    dc_.environment->classBinding = dc_.environment->plainBinding = nullptr;
    EXPECT_EQ(zlev(&dc_), ZlevAccessFailed) << which;
    host_.clearRoutineFailures();
    EXPECT_LT(dc_.accessStatus, 0) << which;
    EXPECT_EQ(classVars_[0].levelCount, 0u) << which;
  }
}

TEST_F(LevelizationTest, AFailedReadDuringTheCombinationsIsNotTheEndOfTheData) {
  // The levelize pass reads 7 observations and the end; the next pass fails
  // at its third read.
  FailReadsAfter(reader_, 10);
  EXPECT_EQ(zlev(&dc_), ZlevAccessFailed);
  reader_->routines = g_realRoutines;
  EXPECT_EQ(g_reads, 11);
  EXPECT_EQ(effects_[3].observedCombinations, nullptr);
  EXPECT_EQ(effects_[3].combinationRows, 0u);
}

TEST_F(LevelizationTest, EveryShortageIsReported) {
  const int32_t result =
      LevelizeUnderEveryShortage(&dc_, FreeEffectTables | FreePassArrays | FreeCallbacks | FreeBindings);
  EXPECT_EQ(result, ZlevDone);
  EXPECT_EQ(md_.designColumnCount, 11u);
}

TEST_F(LevelizationTest, ZeroWeightsAllowed) {
  md_.dataFlags = DataZeroWeightsAllowed;
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  // Observation 5 (r, 1, weight 0) now counts: a 3, b 2, a*b 4, x 1, x*a 3.
  EXPECT_EQ(md_.designColumnCount, 14u);
  std::vector<int32_t> masks = Masks();
  ASSERT_EQ(masks.size(), 7u);
  EXPECT_EQ(masks[4], 0) << "a weight of 0 is accepted";
  EXPECT_EQ(masks[3], 2 | 16 | 32);
}

TEST_F(LevelizationTest, UnusableObservationsKeptInThePass) {
  md_.dataFlags = DataKeepUnusable;
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(LevelTexts(0), (std::vector<std::string>{"p", "q", "r"})) << "a blank adds no level";
  // x ranges over every observation with a value: 0.5 to 3.
  EXPECT_EQ(covariate_.center, 1.75);
  EXPECT_EQ(covariate_.scale, 1.25);
  // a 3, b 2, a*b (p,1) (p,2) (q,1) (q,2) (r,1), x 1, x*a 3; observation 6
  // (blank a) adds only to b.
  EXPECT_EQ(effects_[3].combinationRows, 5u);
  EXPECT_EQ(md_.designColumnCount, 15u);
}

TEST_F(LevelizationTest, AClassValueOfAResponseWithoutLevelMarksTheResponse) {
  // b = 3 occurs only where x is missing, so 3 is no level of b.
  reader_ = Open("response", "y,w,a,b,x\n1,1,p,1,0.5\n2,1,q,2,1\n4,1,q,3,.\n");
  environment_.inputData = reader_;
  for (bool linked : {false, true}) {
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | FreeBindings);
    dc_.analysisVars = linked ? &classVars_[1] : &response_;
    ASSERT_EQ(zlev(&dc_), ZlevDone);
    ASSERT_EQ(CallbackFunction<DesignRewindFn>(dc_.rewindCallback)(&dc_), 0);
    double y = 0, w = 0;
    int32_t mask = -1;
    while (CallbackFunction<DesignNextFn>(dc_.nextCallback)(&dc_) == 1) {
      mask = FetchDesignObservation(&dc_, &y, &w, nullptr);
    }
    // The missing x gives 2|16 and 32; a*b has no row for a level -1 (2|32).
    EXPECT_EQ(mask, linked ? (4 | 2 | 16 | 32) : (2 | 8 | 16 | 32)) << linked;
  }
}

TEST_F(LevelizationTest, ThreadSymbolsDecideTheThreadWord) {
  host_.setSymbol("_testthread", 1);
  host_.setOption("CPUCOUNT", "2");  // the default is the machine's processors
  const int64_t started = qax::kernel::ThreadsStarted();
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(dc_.threadedLevelization, 1u);
  EXPECT_EQ(qax::kernel::ThreadsStarted(), started + 4) << "2 x CPUCOUNT workers";
  EXPECT_EQ(qax::kernel::LiveThreads(), 0) << "stopped by the end of zlev";
  EXPECT_EQ(md_.designColumnCount, 11u);
  FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | StopCombinationThreads);
  host_.setSymbol("_testthread", 0);
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(dc_.threadedLevelization, 0u);
  EXPECT_EQ(qax::kernel::ThreadsStarted(), started + 4) << "serial";
  EXPECT_EQ(md_.designColumnCount, 11u);
}

TEST_F(LevelizationTest, ASecondCallKeepsTheLevels) {
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  const void* tables = classVars_[0].levels;
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  EXPECT_EQ(classVars_[0].levels, tables) << "levelized once until the owner resets the level count";
  EXPECT_EQ(md_.designColumnCount, 11u);
}

TEST_F(LevelizationTest, OrderByTypeAndMissing) {
  // a: "b", "a", " a", blank, "c", "b"; b: 3, ., 1, 3, 1, .A. Without
  // MISSING only observations 1, 3 and 5 are usable.
  reader_ = Open("orders", "y,w,a,b,x\n1,1,b,3,1\n2,1,a,.,1\n3,1,\" a\",1,1\n4,1,,3,1\n5,1,c,1,1\n6,1,b,.A,1\n");
  model_.Build(reader_, kModel, environment_.passAllocator);
  ASSERT_EQ(descriptors_[2].length, 2);
  ASSERT_EQ(classVars_[0].formattedWidth, 2u);
  using L = std::vector<std::string>;
  const struct {
    char order;
    uint32_t missing;
    L a, b;
  } cases[] = {
      {'M', 0, {"a", "b", "c"}, {"1", "3"}},
      {'D', 0, {"b", "a", "c"}, {"3", "1"}},
      {'F', 0, {"a", "b", "c"}, {"1", "3"}},
      {'I', 0, {"a", "b", "c"}, {"1", "3"}},
      {'M', 1, {"", "a", "b", "c"}, {".", ".A", "1", "3"}},
      {'D', 1, {"b", "a", "", "c"}, {"3", ".", "1", ".A"}},
      // Frequencies a: blank 1, a 2, b 2, c 1; b: . 1, 1 2, 3 2, .A 1; the
      // Shell sort's first exchange (gap 2) decides the ties.
      {'F', 1, {"b", "a", "", "c"}, {"3", "1", ".", ".A"}},
      // Raw bytes "  " < " a" < "b " < "c ".
      {'I', 1, {"", "a", "b", "c"}, {".", ".A", "1", "3"}},
  };
  for (const auto& c : cases) {
    FreeDesignContext(&dc_, FreeEffectTables | FreePassArrays | FreeBindings);
    md_.orderCode = c.order;
    for (uint32_t k = 0; k < md_.classVarCount; ++k) {
      classVars_[k].orderLetter = 'U';
      classVars_[k].missingIsLevel = c.missing;
    }
    ASSERT_EQ(zlev(&dc_), ZlevDone) << c.order << c.missing;
    EXPECT_EQ(LevelTexts(0), c.a) << c.order << " MISSING " << c.missing;
    EXPECT_EQ(LevelTexts(1), c.b) << c.order << " MISSING " << c.missing;
  }
}

TEST_F(LevelizationTest, CarriedValuesAreChecked) {
  // x is also carried as the second (effect) value, y as the first: the
  // missing x of observation 4 adds bit 2, which it has already.
  VariableRecord carried = covariate_;
  HostVariableDescriptor copy = descriptors_[4];
  carried.descriptor = &copy;
  dc_.carriedVarB = &carried;
  ASSERT_EQ(zlev(&dc_), ZlevDone);
  std::vector<int32_t> masks = Masks();
  ASSERT_EQ(masks.size(), 7u);
  EXPECT_EQ(dc_.carriedValues[1], 1.0) << "the last observation's x";
  EXPECT_EQ(masks[3], 2 | 16 | 32);
  EXPECT_EQ(masks[0], 0);
  dc_.carriedVarB = nullptr;
  FreeDesignContext(&dc_, FreeBindings);
  dc_.carriedVarC = &carried;
  masks = Masks();
  ASSERT_EQ(masks.size(), 7u);
  EXPECT_EQ(masks[3], 4 | 2 | 16 | 32) << "a missing third value marks the responses";
  dc_.carriedVarC = nullptr;
}

// A key of one classification variable kept whole in the pass (the
// replication readers' STRATA and DOMAIN keys) has its levels as its
// combinations, and a key of several the pairs its pass met, without a
// second pass; a key of several whose pass passed over a missing value, a
// key whose pass leaves out unusable observations and a second call over
// levels already made read the data for their combinations. The combinations are
// those of the rows below, worked out by hand: a missing response, a
// missing and a zero weight, a blank a, a missing b.
TEST_F(LevelizationTest, AKeyKeptWholeInItsPassTakesItsCombinationsFromThatPass) {
  constexpr const char* kKeyData =
      "y,w,a,b\n"
      "1,1,p,1\n"
      ".,2,q,2\n"
      "3,.,p,2\n"
      "4,0,r,1\n"
      "5,1,,2\n"
      "6,1,s,.\n"
      "7,1,q,2\n";
  constexpr int kPass = 8;  // the 7 observations and the end
  struct Case {
    const char* name;
    std::vector<std::string> key;
    bool keepUnusable, missing, secondCall;
    char order;
    std::vector<int32_t> rows;  // the combination table, row after row
    int reads;                  // of this call
  };
  const Case cases[] = {
      {"a", {"a"}, true, false, false, 'M', {0, 1, 2, 3}, kPass},
      {"a, MISSING", {"a"}, true, true, false, 'M', {0, 1, 2, 3, 4}, kPass},
      {"a in data order", {"a"}, true, false, false, 'D', {0, 1, 2, 3}, kPass},
      {"b", {"b"}, true, false, false, 'M', {0, 1}, kPass},
      {"b, MISSING", {"b"}, true, true, false, 'M', {0, 1, 2}, kPass},
      // (p,1) (p,2) (q,2) (r,1): the blank a and the missing b pass over
      // their rows.
      {"a b", {"a", "b"}, true, false, false, 'M', {0, 0, 0, 1, 1, 1, 2, 0}, 2 * kPass},
      // With MISSING no value is passed over and the pass's own pairs are the
      // combinations: levels "" p q r s of a and . 1 2 of b, pairs (p,1)
      // (q,2) (p,2) (r,1) ("",2) (s,.).
      {"a b, MISSING", {"a", "b"}, true, true, false, 'M', {0, 2, 1, 1, 1, 2, 2, 2, 3, 1, 4, 0}, kPass},
      {"b a, MISSING", {"b", "a"}, true, true, false, 'M', {0, 4, 1, 1, 1, 3, 2, 0, 2, 1, 2, 2}, kPass},
      // Levels p q r s from every row with an a; combinations only where the
      // weight is usable: p (row 1), q (rows 2 and 7), s (row 6).
      {"a, unusable rows left out", {"a"}, false, false, false, 'M', {0, 1, 3}, 2 * kPass},
      {"a, second call", {"a"}, true, false, true, 'M', {0, 1, 2, 3}, kPass},
  };
  int run = 0;
  for (const Case& c : cases) {
    test_support::ModelSpec keyModel;
    keyModel.responses = {};
    keyModel.weights = {"w"};
    keyModel.classes = c.key;
    keyModel.intercept = false;
    keyModel.effects = {{"", {}, c.key}};
    test_support::ModelFixture key;
    HostReader* reader = Open("key" + std::to_string(++run), kKeyData);
    key.Build(reader, keyModel, Pool());
    key.md.orderCode = static_cast<uint32_t>(c.order);
    for (uint32_t k = 0; k < key.md.classVarCount; ++k) {
      key.classVars[k].orderLetter = static_cast<uint32_t>(c.order);
      key.classVars[k].missingIsLevel = c.missing ? 1 : 0;
    }
    if (c.keepUnusable) key.md.dataFlags |= DataKeepUnusable;
    if (c.secondCall) {
      ASSERT_EQ(zlev(&key.dc), ZlevDone) << c.name;
    }
    FailReadsAfter(reader, 1000);
    const int32_t result = zlev(&key.dc);
    reader->routines = g_realRoutines;
    ASSERT_EQ(result, ZlevDone) << c.name;
    EXPECT_EQ(g_reads, c.reads) << c.name;
    const ModelEffect& e = key.effects[0];
    const size_t width = c.key.size();
    ASSERT_EQ(e.stride, width) << c.name;
    ASSERT_EQ(e.combinationRows * width, c.rows.size()) << c.name;
    EXPECT_EQ(std::vector<int32_t>(e.observedCombinations, e.observedCombinations + c.rows.size()), c.rows)
        << c.name;
    if (width == 1 && c.keepUnusable) {
      EXPECT_EQ(e.combinationRows, key.classVars[0].levelCount) << c.name << ": every level is a combination";
    }
    // Left out for a bad weight (rows 3 and 4) only where unusable rows are.
    EXPECT_EQ(key.dc.combinationsBufferFree, c.keepUnusable ? 1 : 0) << c.name;
    FreeDesignContext(&key.dc, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                   DestroyPassPool);
  }
}

TEST_F(LevelizationTest, NoUsableClassLevel) {
  // Blank a in the first observation, missing x in the second.
  reader_ = Open("empty", "y,w,a,b,x\n1,1,,1,1\n2,1,p,1,.\n");
  environment_.inputData = reader_;
  EXPECT_EQ(zlev(&dc_), ZlevNoUsableData);
}

}  // namespace
