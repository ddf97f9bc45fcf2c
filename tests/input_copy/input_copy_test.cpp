// The input utility data set against the stand-in host: which observations
// reach the copy, the counts and messages, the direct-input paths, the
// re-matched lists and the failures of the host's data-set services.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "frame/input_copy.h"
#include "host/module_access.h"
#include "qax/dataset_services.h"
#include "qax/host.h"

namespace {

// One variable list of the PROC or MODEL record, as the parser makes it.
struct ListSpec {
  // Lists() uses this as an index into procOptions_; a negative value selects slot 2 of
  // modelOptions_ instead.
  int32_t entry;  // -1 the MODEL record's dependents
  std::vector<int32_t> numbers;
};

// Gives each test a host, a work folder and hand-built PROC and MODEL records. The data-set vector
// is copied into lib_, so a test can replace one service and leave the host's own vector
// unchanged.
class InputCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random folder name keeps test processes that run at the same time out of each other's
    // files.
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() / ("talvorn-copy-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    host_.setEcho(false);
    host_.libraries().setWork(folder_.string());
    HostRoot = host_.root();
    HostKernel = HostRoot->kernel;
    // Taken only once, because a test may call SetUp again without a TearDown. HostRoot->libraries
    // then already points at libraries_, and saving that would make realLib_ point at lib_ itself.
    if (realLibraries_ == nullptr) realLibraries_ = HostRoot->libraries;
    realLib_ = static_cast<const HostDataSetLibVector*>(realLibraries_[HostDataSetLib]);
    // A fresh copy on each SetUp drops the doubles that an earlier case put into lib_.
    lib_ = *realLib_;
    for (int32_t i = 0; i < HostLibraryCount; ++i) libraries_[i] = realLibraries_[i];
    libraries_[HostDataSetLib] = &lib_;
    HostRoot->libraries = libraries_;
    std::memset(procOptions_, 0, sizeof procOptions_);
    std::memset(modelOptions_, 0, sizeof modelOptions_);
    // The records are reset before their options are attached; the other way round, the reset
    // would wipe the pointers set below.
    proc_ = StatementRecord{};
    model_ = StatementRecord{};
    proc_.options = procOptions_;
    model_.options = modelOptions_;
    ctx_ = ProcedureContext{};
    ctx_.statementList = &proc_;
    ctx_.modelStatement = &model_;
  }
  void TearDown() override {
    // Tests that loop over cases call TearDown themselves, and gtest calls it once more at the
    // end. The null HostRoot left by the first call makes the second one do nothing.
    if (HostRoot == nullptr) return;
    // The real vector goes back first, so that any cleanup that goes through HostRoot->libraries
    // cannot run into a failing double.
    HostRoot->libraries = realLibraries_;
    qax::ReleaseStepDataSets();
    host_.clearStepLog();
    HostRoot = nullptr;
    // With an error code, remove_all reports a folder it cannot delete instead of throwing out of
    // the cleanup.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  void Input(const std::string& member, const std::string& csv) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened as a data set.
    std::ofstream(folder_ / (member + ".csv")) << csv;
    host_.libraries().forget(member);
    std::string error;
    ctx_.inputDataSet = qax::OpenDataSetHandle(host_, member, &error);
    ASSERT_NE(ctx_.inputDataSet, nullptr) << error;
    inputName_ = "WORK." + member;
    // The context gets a pointer into inputName_ and no copy of its own, so the string must stay
    // unchanged while the context is in use.
    ctx_.inputName.text = inputName_.data();
    ctx_.inputName.length = static_cast<int16_t>(inputName_.size());
  }
  // Points the option entries at copies of the given numbers in storage_, where a rewrite by the
  // tested code lands. Call it once after each SetUp: clearing storage_ frees the numbers of
  // earlier lists, and an entry that is not named again would keep its old pointer.
  void Lists(const std::vector<ListSpec>& lists) {
    storage_.clear();
    storage_.reserve(lists.size());
    for (const ListSpec& l : lists) {
      storage_.push_back(l.numbers);
      OptionEntry& e = l.entry < 0 ? modelOptions_[2] : procOptions_[l.entry];
      e.kind = OptionVariableList;
      e.list.count = static_cast<int32_t>(l.numbers.size());
      e.list.capacity = e.list.count;
      e.data = storage_.back().data();
    }
  }
  // Reads an entry back through its own pointer and count, so after the copy it shows the numbers
  // as the tested code left them.
  std::vector<int32_t> ListNumbers(int32_t entry) {
    const OptionEntry& e = entry < 0 ? modelOptions_[2] : procOptions_[entry];
    const auto* n = static_cast<const int32_t*>(e.data);
    return std::vector<int32_t>(n, n + e.list.count);
  }
  // The data set behind groupReader. On the direct-input path that is the input itself and not a
  // copy.
  std::shared_ptr<qax::DataSet> Copy() { return qax::DataSetOfHandle(ctx_.groupReader); }
  std::vector<double> Column(const std::string& name) {
    auto ds = Copy();
    // Variable numbers start at 1 and 0 means not found, hence the minus one for the column index:
    // a variable with number 1 has its values in numbers[0]. A missing name records a failure and
    // gives an empty column, so the test can go on.
    const int32_t n = ds->find(name);
    EXPECT_GT(n, 0) << name;
    return n > 0 ? ds->numbers[static_cast<size_t>(n - 1)] : std::vector<double>{};
  }
  // Only lines of group 624 count; the same number logged under another group is passed over.
  bool Logged(int32_t number) {
    for (const qax::LogLine& line : host_.stepLog()) {
      if (line.group == 624 && line.number == number) return true;
    }
    return false;
  }
  // Gives the first line with that number, so a message logged twice shows its earlier text.
  std::string LogText(int32_t number) {
    for (const qax::LogLine& line : host_.stepLog()) {
      if (line.group == 624 && line.number == number) return line.text;
    }
    return "";
  }

  std::filesystem::path folder_;
  qax::Host host_;
  // The host's own vector, to which the doubles pass on the calls that they do not fail.
  const HostDataSetLibVector* realLib_ = nullptr;
  HostDataSetLibVector lib_{};
  void* const* realLibraries_ = nullptr;
  // A full copy of the library table in which only the HostDataSetLib slot differs, pointing at
  // lib_.
  void* libraries_[HostLibraryCount] = {};
  OptionEntry procOptions_[OptionBlockEntries];
  OptionEntry modelOptions_[OptionBlockEntries];
  StatementRecord proc_{};
  StatementRecord model_{};
  ProcedureContext ctx_{};
  std::string inputName_;
  // Owns the numbers behind the entries that Lists() fills, and must therefore live as long as the
  // option blocks are read.
  std::vector<std::vector<int32_t>> storage_;
};

constexpr int32_t kBy = 0, kEffects = 1, kClass = 2, kStrata = 10, kCluster = 11, kWeight = 12, kDomain = 16,
                  kRepWeights = 22, kDependents = -1;

// Columns: 1 g, 2 y, 3 x, 4 c (character), 5 w, 6 s, 7 r, 8 junk.
const char* const kSample =
    "g,y,x,c,w,s,r,junk\n"
    "1,1,10,a,1,1,.,9\n"   // kept: a missing replicate weight never drops
    "1,.,11,a,1,1,1,9\n"   // missing dependent
    "1,3,12,,1,1,1,9\n"    // blank CLASS value
    "2,4,13,b,0,2,1,9\n"   // weight 0
    "2,5,.,b,2,2,1,9\n"    // missing covariate
    "2,6,15,b,-1,2,1,9\n"  // negative weight
    "3,7,16,c,3,.,1,9\n"   // missing STRATA value
    "3,8,17,c,4,3,1,.\n";  // kept: junk is not used by any statement

// Each of the six middle rows has exactly one reason to be dropped, so a check that stops working
// shows up as one extra value in the y column.
TEST_F(InputCopy, UnusableObservationsAreLeftOutAndCounted) {
  Input("sample", kSample);
  host_.setBy({{{"g", false}}, false});
  // Variable 8, junk, is in none of these lists. That keeps it out of the copy and lets the last
  // row stay although its junk value is missing.
  Lists({{kBy, {1}}, {kEffects, {3}}, {kClass, {4}}, {kStrata, {6}}, {kWeight, {5}}, {kRepWeights, {7}},
         {kDependents, {2}}});
  ASSERT_EQ(CopyInputToUtilityFile(&ctx_), 0);
  ASSERT_NE(ctx_.groupReader, nullptr);
  EXPECT_NE(ctx_.groupReader, ctx_.inputDataSet);
  EXPECT_EQ(Column("y"), (std::vector<double>{1, 8}));
  // All three observations with g = 2 are dropped, so that BY group is absent from the copy
  // altogether.
  EXPECT_EQ(Column("g"), (std::vector<double>{1, 3}));
  // A missing value is a NaN, which compares unequal even to itself, so the column cannot be
  // checked with an expected vector.
  EXPECT_TRUE(std::isnan(Column("r")[0]));
  EXPECT_EQ(Copy()->find("junk"), 0) << "only the variables of the statements are copied";
  EXPECT_EQ(Copy()->variables.size(), 7u);
  ASSERT_TRUE(Logged(1150)) << "with WEIGHT";
  EXPECT_NE(LogText(1150).find("Of the 8 observations read from WORK.sample, 6 were"), std::string::npos)
      << LogText(1150);
}

// Here w is in no list. The input numbers g 1, x 3, c 4, s 6, r 7 and y 2 become 1 to 6 in the
// copy, in that order.
TEST_F(InputCopy, ListsAreRematchedToTheCopy) {
  Input("sample", kSample);
  host_.setBy({{{"g", false}}, false});
  // The copy holds g, x, c, s, r, y in order of first appearance: BY g,
  // the model's continuous variable x, CLASS c, CLUSTER s, DOMAIN with its
  // term markers.
  Lists({{kBy, {1}}, {kEffects, {3}}, {kClass, {4}}, {kCluster, {6}}, {kDomain, {-1, 4, -1, 6}},
         {kRepWeights, {7}}, {kDependents, {2}}});
  ASSERT_EQ(CopyInputToUtilityFile(&ctx_), 0);
  auto ds = Copy();
  auto numberIn = [&](const char* name) { return ds->find(name); };
  EXPECT_EQ(ListNumbers(kBy), (std::vector<int32_t>{numberIn("g")}));
  EXPECT_EQ(ListNumbers(kEffects), (std::vector<int32_t>{numberIn("x")}));
  EXPECT_EQ(ListNumbers(kClass), (std::vector<int32_t>{numberIn("c")}));
  EXPECT_EQ(ListNumbers(kCluster), (std::vector<int32_t>{numberIn("s")}));
  // The -1 markers stay where they are and only the numbers between them change: {-1, 4, -1, 6}
  // becomes {-1, 3, -1, 4}.
  EXPECT_EQ(ListNumbers(kDomain), (std::vector<int32_t>{-1, numberIn("c"), -1, numberIn("s")}));
  EXPECT_EQ(ListNumbers(kRepWeights), (std::vector<int32_t>{numberIn("r")}));
  EXPECT_EQ(ListNumbers(kDependents), (std::vector<int32_t>{numberIn("y")}));
  // The checks above follow whatever order the copy has; these literal numbers also fix the order
  // itself.
  EXPECT_EQ(ListNumbers(kBy), (std::vector<int32_t>{1})) << "g is the first variable of the copy";
  EXPECT_EQ(ListNumbers(kEffects), (std::vector<int32_t>{2}));
  EXPECT_EQ(ListNumbers(kDependents), (std::vector<int32_t>{6}));
  // The context keeps the input's numbers.
  EXPECT_EQ(ctx_.responseNumbers[0], 2);
  // x is variable 3 of the input but 2 of the copy, so this would fail if the context's array were
  // rewritten along with the list.
  EXPECT_EQ(ctx_.effectVariableNumbers[0], 3);
  EXPECT_EQ(ctx_.classNumbers[0], 4);
  EXPECT_TRUE(Logged(1151)) << "without WEIGHT";
}

// The variables of an EFFECT statement reach the copy and are re-pointed at
// it, so that a constructed effect built on the copy finds them; they never
// drop an observation themselves.
TEST_F(InputCopy, EffectStatementVariablesAreCopiedAndRematched) {
  Input("sample", kSample);
  OptionEntry effectOptions[OptionBlockEntries];
  std::memset(effectOptions, 0, sizeof effectOptions);
  StatementRecord effect{};
  // The name field takes 32 characters, padded with blanks.
  std::memcpy(effect.name, "EFFECT                          ", 32);
  effect.options = effectOptions;
  // The tested code reaches the EFFECT record by following next from the PROC record.
  proc_.next = &effect;
  // EFFECT variables: junk and x; its MM WEIGHT= list: r.
  std::vector<int32_t> variables = {8, 3};
  std::vector<int32_t> weights = {7};
  effectOptions[2] = OptionEntry{};
  effectOptions[2].kind = OptionVariableList;
  effectOptions[2].list.count = effectOptions[2].list.capacity = 2;
  effectOptions[2].data = variables.data();
  effectOptions[3].kind = OptionVariableList;
  effectOptions[3].list.count = effectOptions[3].list.capacity = 1;
  effectOptions[3].data = weights.data();
  Lists({{kEffects, {3}}, {kDependents, {2}}});
  ASSERT_EQ(CopyInputToUtilityFile(&ctx_), 0);
  // The record is a local of this test while proc_ belongs to the fixture, so the link is cut
  // before the record goes out of scope.
  proc_.next = nullptr;
  auto ds = Copy();
  ASSERT_GT(ds->find("junk"), 0);
  // The entry points straight at this vector, so the new numbers are written into it in place and
  // in the old order, junk before x.
  EXPECT_EQ(variables, (std::vector<int32_t>{ds->find("junk"), ds->find("x")}));
  EXPECT_EQ(weights, (std::vector<int32_t>{ds->find("r")}));
  EXPECT_EQ(ListNumbers(kEffects), (std::vector<int32_t>{ds->find("x")}));
  // Dropped: the missing dependent and the missing covariate only; the
  // missing junk and r values do not count.
  EXPECT_EQ(Column("y"), (std::vector<double>{1, 3, 4, 6, 7, 8}));
}

// Without a copy the analysis reads the input and the lists keep their numbers.
TEST_F(InputCopy, DirectInputReadsTheInputItself) {
  // Either flag alone, or both together, must lead to the direct path.
  struct Case {
    const char* name;
    uint8_t directInput;
    uint8_t noMcar;
  };
  const Case cases[] = {{"MISSING or no USECLEANDATA", 1, 0}, {"NOMCAR", 0, 1}, {"both", 1, 1}};
  for (const Case& c : cases) {
    // gtest has already run SetUp once; running it again gives each case cleared records, flags
    // and options.
    SetUp();
    Input("sample", kSample);
    Lists({{kEffects, {3}}, {kWeight, {5}}, {kDependents, {2}}});
    ctx_.directInput = c.directInput;
    ctx_.noMcar = c.noMcar;
    EXPECT_EQ(CopyInputToUtilityFile(&ctx_), 0) << c.name;
    EXPECT_EQ(ctx_.groupReader, ctx_.inputDataSet) << c.name;
    // In the NOMCAR case the flag goes in as 0, so the call itself has to raise it to 1.
    EXPECT_EQ(ctx_.directInput, 1) << c.name << ": the passes must not take the input for cleaned data";
    EXPECT_EQ(ListNumbers(kDependents), (std::vector<int32_t>{2})) << c.name;
    EXPECT_EQ(ctx_.responseNumbers[0], 2) << c.name;
    // Nothing is copied and nothing dropped, so the message with the counts must not appear.
    EXPECT_FALSE(Logged(1150)) << c.name;
    TearDown();
  }
}

// Variable 4, c, is the character column. Each case puts it into a different list that needs
// numbers, and the weight has a message of its own.
TEST_F(InputCopy, CharacterWhereANumberIsNeededEndsTheStep) {
  struct Case {
    const char* name;
    std::vector<ListSpec> lists;
    int32_t message;
  };
  const std::vector<Case> cases = {
      {"dependent", {{kEffects, {3}}, {kDependents, {4}}}, 1130},
      {"model variable", {{kEffects, {4}}, {kDependents, {2}}}, 1130},
      {"weight", {{kEffects, {3}}, {kWeight, {4}}, {kDependents, {2}}}, 31},
  };
  for (const Case& c : cases) {
    SetUp();
    Input("sample", kSample);
    Lists(c.lists);
    EXPECT_EQ(CopyInputToUtilityFile(&ctx_), 2001) << c.name;
    EXPECT_EQ(ctx_.returnCode, 2001) << c.name;
    EXPECT_EQ(ctx_.groupReader, nullptr) << c.name;
    EXPECT_TRUE(Logged(c.message)) << c.name;
    // The message has to name the variable. The blanks around the name keep a letter c inside some
    // other word from matching.
    EXPECT_NE(LogText(c.message).find(" c "), std::string::npos) << LogText(c.message);
    TearDown();
  }
}

// The three cases return the same code, 1008, and are told apart only by the message. In the
// first, one row lacks y and the other lacks x; in the second, the complete row has weight 0.
TEST_F(InputCopy, NoUsableObservationEndsTheStep) {
  struct Case {
    const char* name;
    const char* csv;
    bool weighted;
    int32_t message;
  };
  const Case cases[] = {
      {"all missing, no WEIGHT", "y,x,w\n.,1,1\n2,.,1\n", false, 2041},
      {"all missing or nonpositive weight", "y,x,w\n.,1,1\n2,1,0\n", true, 2040},
      {"no observations", "y,x,w\n", false, 1140},
  };
  for (const Case& c : cases) {
    SetUp();
    Input("few", c.csv);
    // Without the list, w is only an unused column of the file and its values play no part.
    if (c.weighted) {
      Lists({{kEffects, {2}}, {kWeight, {3}}, {kDependents, {1}}});
    } else {
      Lists({{kEffects, {2}}, {kDependents, {1}}});
    }
    EXPECT_EQ(CopyInputToUtilityFile(&ctx_), 1008) << c.name;
    EXPECT_EQ(ctx_.groupReader, nullptr) << c.name;
    EXPECT_TRUE(Logged(c.message)) << c.name;
    TearDown();
  }
}

TEST_F(InputCopy, StatementErrorsBeforeTheCopy) {
  Input("sample", kSample);
  Lists({{kDependents, {2}}});
  // The Lists call above has filled the options, but with no MODEL record in the context the call
  // must end with 3000.
  ctx_.modelStatement = nullptr;
  EXPECT_EQ(CopyInputToUtilityFile(&ctx_), 3000);
  EXPECT_TRUE(Logged(150));

  // Starts the second half with the MODEL statement back in the context. No TearDown comes before
  // it, which is the case that the check on realLibraries_ in SetUp provides for.
  SetUp();
  Input("sample", kSample);
  // The sample has 8 variables, so 99 cannot be matched.
  Lists({{kEffects, {3}}, {kClass, {99}}, {kDependents, {2}}});
  EXPECT_EQ(CopyInputToUtilityFile(&ctx_), 1008) << "a CLASS number that the input lacks";
  EXPECT_TRUE(Logged(41));
}

// The copy's fixed name must never reach a user's data set of that name.
TEST_F(InputCopy, AUsersDataSetOfTheCopysNameIsLeftAlone) {
  // The input itself takes the name that the copy uses, so a copy written under that name in the
  // work folder would overwrite it.
  Input("kovlatt", kSample);
  Lists({{kEffects, {3}}, {kDependents, {2}}});
  ASSERT_EQ(CopyInputToUtilityFile(&ctx_), 0);
  // Two rows are left out, the second for its missing y and the fifth for its missing x.
  EXPECT_EQ(Column("y"), (std::vector<double>{1, 3, 4, 6, 7, 8}));
  std::ifstream file(folder_ / "kovlatt.csv");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kSample);
  // The open input must still show all 8 rows while the copy holds 6, which proves that the two
  // handles do not share one data set.
  EXPECT_EQ(qax::DataSetOfHandle(ctx_.inputDataSet)->rows, 8);
}

// Failing doubles of the host's services; `calls` counts every call and the
// call numbered `failAt` fails.
struct FailPlan {
  // Raised only by the doubles that ask FailNow. The counting doubles leave it alone, so with one
  // failing double installed it numbers the calls of that single service.
  int32_t calls = 0;
  // Counted from 1. A value that the counter cannot reach, such as -1, turns a failing double into
  // one that only passes calls on.
  int32_t failAt = 1;
  int32_t begins = 0;
  int32_t ends = 0;
  int32_t closes = 0;
  int32_t discards = 0;
  // Must be set after each reset of the plan, because the doubles forward through it without a
  // check.
  const HostDataSetLibVector* real = nullptr;
} plan;
// Exactly one call fails and later ones succeed again, so code that ignored the failure would
// carry on and return a different result.
bool FailNow() { return ++plan.calls == plan.failAt; }
// This service returns a handle and not a status, so its failure is a null pointer.
void* FailMakeHandle(const HostDataSetNameRecord* r) { return FailNow() ? nullptr : plan.real->DsMakeHandle(r); }
int32_t FailCreateOut(void* h, int32_t n, int32_t f, void** w) {
  return FailNow() ? HostStatusFailure : plan.real->DsCreateOut(h, n, f, w);
}
int32_t FailCopyVars(void* w, void* s, const int32_t* n, int32_t c, int32_t f) {
  return FailNow() ? HostStatusRefused : plan.real->DsCopyVars(w, s, n, c, f);
}
int32_t FailEndDefine(void* w) { return FailNow() ? HostStatusRefused : plan.real->DsEndDefine(w); }
int32_t FailPutObs(void* w) { return FailNow() ? HostStatusFailure : plan.real->DsPutObs(w); }
// Counts the close before deciding whether to fail it, so closes includes a failed attempt.
int32_t FailCloseOut(void* w, uint32_t f) {
  ++plan.closes;
  return FailNow() ? HostStatusFailure : plan.real->DsCloseOut(w, f);
}
int32_t FailBindVar(void* b, int32_t v, int32_t o, int32_t l, int32_t m) {
  return FailNow() ? HostStatusFailure : plan.real->DsBindVar(b, v, o, l, m);
}
int32_t FailNextGroup(void* r) { return FailNow() ? HostStatusReadError : plan.real->DsNextGroup(r); }
int32_t FailReadObs(HostReaderRequest* q) { return FailNow() ? HostStatusReadError : plan.real->DsReadObs(q); }
int32_t FailOpenRead(void* d) { return FailNow() ? HostStatusFailure : plan.real->DsOpenRead(d); }
int32_t FailMatchSetup(void* a, void* b) { return FailNow() ? HostStatusNotFound : plan.real->DsMatchSetup(a, b); }
int32_t CountDiscard(void* w) {
  ++plan.discards;
  return plan.real->DsDiscardOut(w);
}
int32_t CountBegin(void** c, int32_t f) {
  ++plan.begins;
  return plan.real->UtilDsBegin(c, f);
}
int32_t CountEnd(void** c, int32_t f) {
  ++plan.ends;
  return plan.real->UtilDsEnd(c, f);
}
// Stands in for the host's report of a read error, since the errors here come from the doubles and
// not from a real read.
void DsReadErrorQuiet(const HostReaderRequest*, int32_t, int32_t) {}

TEST_F(InputCopy, AFailedHostCallDiscardsTheCopyAndEndsTheUtilityContext) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer; each one replaces a
    // single slot of lib_.
    void (*install)(HostDataSetLibVector*);
    // Which call of the service fails: 2 for the reopen lets the first DsOpenRead through.
    int32_t failAt;
    int32_t code;
    int32_t discards;
  };
  // `discards`: whether the half-made copy is handed back to the host.
  const Case cases[] = {
      {"make handle", [](HostDataSetLibVector* v) { v->DsMakeHandle = FailMakeHandle; }, 1, 1012, 0},
      {"create", [](HostDataSetLibVector* v) { v->DsCreateOut = FailCreateOut; }, 1, 1012, 0},
      {"copy variables", [](HostDataSetLibVector* v) { v->DsCopyVars = FailCopyVars; }, 1, 1012, 1},
      {"end define", [](HostDataSetLibVector* v) { v->DsEndDefine = FailEndDefine; }, 1, 1012, 1},
      {"bind", [](HostDataSetLibVector* v) { v->DsBindVar = FailBindVar; }, 2, 1008, 1},
      {"first write", [](HostDataSetLibVector* v) { v->DsPutObs = FailPutObs; }, 1, 1012, 1},
      {"a later write", [](HostDataSetLibVector* v) { v->DsPutObs = FailPutObs; }, 4, 1012, 1},
      {"close", [](HostDataSetLibVector* v) { v->DsCloseOut = FailCloseOut; }, 1, 1012, 1},
      {"group", [](HostDataSetLibVector* v) { v->DsNextGroup = FailNextGroup; }, 2, 1008, 1},
      {"read", [](HostDataSetLibVector* v) { v->DsReadObs = FailReadObs; }, 3, 1008, 1},
      {"reopen", [](HostDataSetLibVector* v) { v->DsOpenRead = FailOpenRead; }, 2, 1008, 0},
      {"BY matching", [](HostDataSetLibVector* v) { v->DsMatchSetup = FailMatchSetup; }, 1, 108, 0},
  };
  // With g, x and y in use, six rows are kept, so failing write 4 happens at y = 6, when three
  // observations are already in the copy. No discard is expected when the handle or the output
  // cannot be made, nor at the reopen or the BY matching.
  for (const Case& c : cases) {
    SetUp();
    Input("sample", kSample);
    host_.setBy({{{"g", false}}, false});
    Lists({{kBy, {1}}, {kEffects, {3}}, {kDependents, {2}}});
    // The plan is a global, so counts from the previous case would shift failAt and spoil the
    // checks if it were not reset.
    plan = FailPlan{};
    plan.real = realLib_;
    plan.failAt = c.failAt;
    lib_.UtilDsBegin = CountBegin;
    lib_.UtilDsEnd = CountEnd;
    lib_.DsReadError = DsReadErrorQuiet;
    lib_.DsDiscardOut = CountDiscard;
    // Must follow SetUp, which overwrites lib_ with the real services.
    c.install(&lib_);
    EXPECT_EQ(CopyInputToUtilityFile(&ctx_), c.code) << c.name;
    EXPECT_EQ(ctx_.returnCode, c.code) << c.name;
    EXPECT_EQ(plan.begins, 1) << c.name;
    EXPECT_EQ(plan.ends, 1) << c.name << ": the utility context is ended on every path";
    EXPECT_EQ(plan.discards, c.discards) << c.name;
    // For the failed BY matching, code 108, the test checks neither the reader nor message 9150.
    if (c.code != 108) {
      EXPECT_EQ(ctx_.groupReader, nullptr) << c.name << ": no partial copy reaches the analysis";
      EXPECT_TRUE(Logged(9150)) << c.name;
    }
    TearDown();
  }
}

TEST_F(InputCopy, TheDirectInputPathEndsTheUtilityContext) {
  Input("sample", kSample);
  Lists({{kEffects, {3}}, {kDependents, {2}}});
  ctx_.directInput = 1;
  // failAt is 1 here, but no failing double is installed, so nothing fails and only begins and
  // ends are counted.
  plan = FailPlan{};
  plan.real = realLib_;
  lib_.UtilDsBegin = CountBegin;
  lib_.UtilDsEnd = CountEnd;
  EXPECT_EQ(CopyInputToUtilityFile(&ctx_), 0);
  EXPECT_EQ(plan.begins, 1);
  EXPECT_EQ(plan.ends, 1);
}

TEST_F(InputCopy, ACharacterErrorEndsTheUtilityContextWithoutACopy) {
  Input("sample", kSample);
  Lists({{kEffects, {3}}, {kDependents, {4}}});
  plan = FailPlan{};
  plan.real = realLib_;
  // The counter climbs from 0 and never meets -1, so FailCloseOut serves here purely to count the
  // closes.
  plan.failAt = -1;
  lib_.UtilDsBegin = CountBegin;
  lib_.UtilDsEnd = CountEnd;
  lib_.DsCloseOut = FailCloseOut;
  lib_.DsDiscardOut = CountDiscard;
  EXPECT_EQ(CopyInputToUtilityFile(&ctx_), 2001);
  EXPECT_EQ(plan.ends, 1);
  EXPECT_EQ(plan.closes, 0) << "the half-made copy is never closed into a readable data set";
  EXPECT_EQ(plan.discards, 1) << "it is handed back to the host";
}

TEST(HasUnusableValue, DropsMissingBlankAndNonpositive) {
  HostVariableDescriptor numeric{};
  numeric.type = HostNumeric;
  numeric.length = 8;
  HostVariableDescriptor text{};
  text.type = HostCharacter;
  text.length = 3;
  // The third value is the offset of the variable in the row: the number takes bytes 0 to 7 and
  // the text bytes 8 to 10.
  VariableListEntry table[2] = {{1, &numeric, 0, 0}, {2, &text, 8, 0}};
  struct Case {
    double number;
    const char* text;
    // When set, zero and negative numbers are unusable too, as for a weight.
    int32_t positive;
    int32_t expected;
  };
  const double missing = std::nan("");
  // Another NaN bit pattern than the one from std::nan, so the test covers a special missing value
  // as well. It is moved with memcpy to keep the bits exact.
  uint64_t specialBits = 0xFFFFD20000000000ull;  // ._
  double special;
  std::memcpy(&special, &specialBits, sizeof special);
  // 0.0 is usable as an ordinary value and unusable where a positive one is required, whereas
  // 1e-300 still counts as positive.
  const Case cases[] = {
      {1.5, "ab ", 0, 0}, {missing, "ab ", 0, 1}, {special, "ab ", 0, 1}, {1.5, "   ", 0, 1},
      {0.0, "ab ", 0, 0}, {0.0, "ab ", 1, 1},     {-2.0, "ab ", 1, 1},    {1e-300, "ab ", 1, 0},
  };
  for (const Case& c : cases) {
    char row[16];
    std::memcpy(row, &c.number, 8);
    std::memcpy(row + 8, c.text, 3);
    // The -1 stands for a list entry without a variable and must be skipped; the cases that expect
    // 0 would fail if it were looked up in the table.
    const int32_t indexes[] = {0, -1};
    const int32_t textIndexes[] = {1};
    int32_t rc = 0;
    int32_t dropped = HasUnusableValue(2, indexes, table, row, 0, 0, c.positive, &rc);
    // The two results are combined, so a blank text drops the row even when the number is fine.
    // The cases that need a positive number leave the text out.
    if (!c.positive) dropped |= HasUnusableValue(1, textIndexes, table, row, 0, 0, 0, &rc);
    EXPECT_EQ(dropped, c.expected) << c.number << " '" << c.text << "'";
    // An unusable value is an ordinary outcome and must not be reported as an error.
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
