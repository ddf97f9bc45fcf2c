// The threaded levelization against the serial one: the same levels (texts,
// order, raw values, frequencies through ORDER=FREQ), combinations and
// columns, whatever fails on the way; and the stress run of many small
// chunks over more workers than the machine has cores.
#include <atomic>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <set>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "design/level_tables.h"
#include "design/levelization.h"
#include "design/levelize_pool.h"
#include "design/observation_record.h"
#include "model/model_description.h"
#include "qax/services/kernel_threads.h"
#include "tests/support/design_fixture.h"
#include "tests/support/model_fixture.h"

namespace {

using qax::kernel::Fault;

// y, w; a character class variable with leading blanks and blanks, b a
// numeric one with a long tail and values that format alike, c a numeric
// one with missing values; covariate x, sometimes missing.
std::string MakeData(int rows, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string csv = "y,w,a,b,c,x\n";
  const char* near[] = {"1.100000000000001", "1.1000000000000023", "-0", "0", "123456789012", "123456789013"};
  for (int i = 0; i < rows; ++i) {
    const int k = static_cast<int>(rng() % 97) * static_cast<int>(rng() % 3) % 150;
    std::string a = (rng() % 10 == 0 ? "  " : "") + std::string(k % 2 ? "v" : "V") + std::to_string(k);
    if (rng() % 40 == 0) a.clear();
    const std::string b = rng() % 6 == 0 ? near[rng() % 6] : std::to_string(static_cast<int>(rng() % 120) - 20);
    const char* cs[] = {"1", "2", "", ".A", "3"};
    const std::string x = rng() % 50 == 0 ? "" : std::to_string(static_cast<double>(rng() % 1000) / 7.0);
    csv += std::to_string(i % 17) + "," + std::to_string(1 + rng() % 5) + ",\"" + a + "\"," + b + "," +
           cs[rng() % 5] + "," + x + "\n";
  }
  return csv;
}

const test_support::ModelSpec kModel = {
    .responses = {"y"},
    .weights = {"w"},
    .classes = {"a", "b", "c"},
    .covariates = {"x"},
    .effects = {{"", {}, {"a"}},
                {"", {}, {"b"}},
                {"", {}, {"c"}},
                {"", {}, {"a", "b"}},
                {"", {}, {"c"}, {"a"}},
                {"", {"x"}},
                {"", {"x"}, {"c"}}}};

// What a levelization leaves for the rest of the step.
struct Result {
  std::vector<std::vector<std::string>> texts, raws;
  std::vector<std::vector<int32_t>> combinations;
  std::vector<std::string> columns;
  // Per covariate: its range (0, 1 or 2), then the bytes of center and scale.
  std::vector<std::string> covariateRanges;
  int32_t zlevResult = -1;
  // Whether the collection left no row out for its response or weight (so
  // a levelization without them may be skipped).
  int32_t combinationsBufferFree = -1;
  bool operator==(const Result&) const = default;
};

// Where two results part, for the failure message.
std::string Difference(const Result& a, const Result& b) {
  if (a.zlevResult != b.zlevResult) return "zlev " + std::to_string(a.zlevResult) + " vs " + std::to_string(b.zlevResult);
  for (size_t k = 0; k < a.texts.size() && k < b.texts.size(); ++k) {
    if (a.texts[k].size() != b.texts[k].size()) {
      return "variable " + std::to_string(k) + ": " + std::to_string(a.texts[k].size()) + " vs " +
             std::to_string(b.texts[k].size()) + " levels";
    }
    for (size_t i = 0; i < a.texts[k].size(); ++i) {
      if (a.texts[k][i] != b.texts[k][i]) return "variable " + std::to_string(k) + " level " + std::to_string(i) +
                                                 ": '" + a.texts[k][i] + "' vs '" + b.texts[k][i] + "'";
      if (a.raws[k][i] != b.raws[k][i]) return "variable " + std::to_string(k) + " raw value of level " + std::to_string(i);
    }
  }
  for (size_t e = 0; e < a.combinations.size() && e < b.combinations.size(); ++e) {
    if (a.combinations[e] != b.combinations[e]) {
      return "effect " + std::to_string(e) + ": " + std::to_string(a.combinations[e].back()) + " vs " +
             std::to_string(b.combinations[e].back()) + " rows";
    }
  }
  if (a.covariateRanges != b.covariateRanges) return "covariate ranges";
  if (a.combinationsBufferFree != b.combinationsBufferFree) {
    return "left out for a response or weight: " + std::to_string(a.combinationsBufferFree) + " vs " +
           std::to_string(b.combinationsBufferFree);
  }
  return a.columns == b.columns ? "" : "column texts";
}

class ThreadedLevelizationTest : public DesignHostTest {
 protected:
  void SetUp() override {
    DesignHostTest::SetUp();
    qax::kernel::ClearFaults();
    host_.setOption("THREADS", "1");
    host_.setOption("CPUCOUNT", "3");
    host_.setOption("MEMBUDGET", "1");  // 20-row chunks: many hand-overs
    RecordMessages();
  }
  void TearDown() override {
    qax::kernel::ClearFaults();
    EXPECT_EQ(qax::kernel::LiveThreads(), 0) << "no worker outlives zlev";
    EXPECT_EQ(qax::kernel::LivePools(), 0);
    EXPECT_EQ(qax::kernel::LiveEvents(), 0);
    DesignHostTest::TearDown();
  }

  // One levelization of `csv` with the thread symbol set to `threads`.
  Result Run(const std::string& csv, int threads, char order = 'M', bool missing = false, bool keepUnusable = false,
             const std::function<void()>& arm = nullptr) {
    test_support::ModelFixture model;
    HostReader* reader = Open("data" + std::to_string(++runs_), csv);
    model.Build(reader, *spec_, Pool());
    model.md.orderCode = static_cast<uint32_t>(order);
    model.md.modelFlags = modelFlags_;
    if (keepUnusable) model.md.dataFlags |= DataKeepUnusable;
    for (uint32_t k = 0; k < model.md.classVarCount; ++k) model.classVars[k].missingIsLevel = missing ? 1 : 0;
    if (widthOfA_ > 0) model.classVars[0].formattedWidth = widthOfA_;
    // A callback of its own in front of the record's unpack: the serial
    // pass then formats every observation's values, as without its
    // raw-value memory.
    if (forwardedUnpack_) {
      EXPECT_GE(HostMakeCallback(reinterpret_cast<void*>(&ForwardUnpack), &model.dc.unpackCallback), 0);
    }
    host_.setSymbol("_testthread", threads);
    if (arm) arm();
    Result r;
    r.zlevResult = zlev(&model.dc);
    r.combinationsBufferFree = model.dc.combinationsBufferFree;
    md_returnCode_ = model.md.returnCode;
    threadedAfter_ = model.dc.threadedLevelization;
    for (uint32_t k = 0; k < model.md.classVarCount; ++k) {
      const auto* t = static_cast<const LevelTables*>(model.classVars[k].levels);
      std::vector<std::string> texts, raws;
      for (uint32_t i = 0; t != nullptr && i < t->levelCount; ++i) {
        texts.emplace_back(t->texts[i], t->width);
        raws.push_back(model.classVars[k].descriptor->type == HostNumeric
                           ? std::string(reinterpret_cast<const char*>(&t->raw[i].number), 8)
                           : std::string(reinterpret_cast<const char*>(t->raw[i].bytes), t->raw[i].length));
      }
      r.texts.push_back(texts);
      r.raws.push_back(raws);
    }
    for (uint32_t e = 0; e < model.md.modelEffectCount; ++e) {
      const ModelEffect& m = model.effects[e];
      const int32_t* rows = m.observedCombinations;
      r.combinations.emplace_back(rows, rows == nullptr ? rows : rows + m.combinationRows * m.classVarTotal);
      r.combinations.back().push_back(static_cast<int32_t>(m.combinationRows));
    }
    for (uint32_t k = 0; k < model.md.covariateCount; ++k) {
      const VariableRecord& x = model.md.covariates[k];
      r.covariateRanges.push_back(std::to_string(x.levelCount) + ":" +
                                  std::string(reinterpret_cast<const char*>(&x.center), 8) +
                                  std::string(reinterpret_cast<const char*>(&x.scale), 8));
    }
    for (uint32_t c = 0; model.md.columnTexts != nullptr && c < model.md.designColumnCount; ++c) {
      r.columns.emplace_back(model.md.columnTexts[c]);
    }
    FreeDesignContext(&model.dc, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                     DestroyPassPool | StopCombinationThreads);
    EXPECT_EQ(model.dc.levelizePool, nullptr);
    return r;
  }
  std::vector<int32_t> ThreadNotes() {
    std::vector<int32_t> notes;
    for (const auto& m : messages()) {
      if (m.group == 174 && ((m.number >= 43 && m.number <= 56) || m.number == 66)) notes.push_back(m.number);
    }
    return notes;
  }

  // PoolAllocate of the kernel, failing once on a worker thread after
  // workerBlocksLeft_ blocks of the workers.
  static void* WorkerBlock(HostKernelPool* pool, int64_t size) {
    if (std::this_thread::get_id() != mainThread_ && workerBlocksLeft_.load() >= 0 &&
        workerBlocksLeft_.fetch_sub(1) == 0) {
      return nullptr;
    }
    return RealKernel()->PoolAllocate(pool, size);
  }
  static const HostKernelServices* RealKernel() {
    static HostKernelServices real = [] {
      HostKernelServices k{};
      qax::kernel::BindKernelServices(&k);
      return k;
    }();
    return &real;
  }
  static inline std::atomic<int64_t> workerBlocksLeft_{-1};
  static inline std::thread::id mainThread_{};

  // The record's unpack by another name: the same fields, read the same way.
  static int32_t ForwardUnpack(DesignContext* dc, const char* codes, ...) {
    va_list args;
    va_start(args, codes);
    const int32_t status = UnpackObservationRecordList(dc, codes, args);
    va_end(args);
    return status;
  }

  int runs_ = 0;
  const test_support::ModelSpec* spec_ = &kModel;
  bool forwardedUnpack_ = false;  // the serial pass without its raw-value memory
  uint32_t widthOfA_ = 0;  // a's formatted width when nonzero
  uint32_t modelFlags_ = 0;
  int32_t md_returnCode_ = 0;
  uint32_t threadedAfter_ = 0;
};

TEST_F(ThreadedLevelizationTest, EveryOrderAndMissingModeGivesTheSerialResult) {
  const std::string csv = MakeData(1500, 7);
  struct Case {
    char order;
    bool missing, keepUnusable;
  };
  const Case cases[] = {{'M', false, false}, {'D', true, false}, {'F', false, false}, {'I', true, false},
                        {'X', false, true},  {'D', false, true}, {'F', true, true}};
  for (const Case& c : cases) {
    const int64_t started = qax::kernel::ThreadsStarted();
    const Result serial = Run(csv, 0, c.order, c.missing, c.keepUnusable);
    EXPECT_EQ(qax::kernel::ThreadsStarted(), started) << "the serial run starts no thread";
    const Result threaded = Run(csv, 1, c.order, c.missing, c.keepUnusable);
    EXPECT_EQ(qax::kernel::ThreadsStarted(), started + 6) << "2 x CPUCOUNT workers";
    EXPECT_EQ(threadedAfter_, 1u) << "the threaded stages ran to the end";
    ASSERT_EQ(serial.zlevResult, ZlevDone) << c.order;
    EXPECT_GT(serial.texts[0].size(), 50u) << "many levels";
    EXPECT_EQ(Difference(serial, threaded), "") << c.order << " missing " << c.missing << " keep " << c.keepUnusable;
  }
  EXPECT_TRUE(ThreadNotes().empty());
}

// The serial pass remembers the level node of each raw value and formats
// only values it has not met: the same levels, raw values and frequencies
// as formatting every observation's values, with more distinct values of b
// than the memory has slots (values that share a slot take turns), values
// that format alike and missing values of c.
TEST_F(ThreadedLevelizationTest, TheSerialRawValueMemoryGivesWhatFormattingEveryObservationGives) {
  std::string csv = MakeData(3000, 11);
  std::mt19937 rng(5);
  const char* near[] = {"1.100000000000001", "1.1000000000000023", "-0", "0"};
  for (int i = 0; i < 30000; ++i) {
    const std::string b = rng() % 5 == 0 ? near[rng() % 4] : std::to_string(static_cast<int>(rng() % 20000));
    const char* cs[] = {"1", "", ".A", "3"};
    csv += std::to_string(i % 13) + "," + std::to_string(1 + rng() % 4) + ",\"V" + std::to_string(rng() % 300) +
           "\"," + b + "," + cs[rng() % 4] + "," + std::to_string(rng() % 100) + "\n";
  }
  modelFlags_ = ModelKeyDesign;  // far more columns than a cross-product matrix may have
  for (const char order : {'M', 'F', 'I'}) {
    for (const bool missing : {false, true}) {
      forwardedUnpack_ = false;
      const Result remembered = Run(csv, 0, order, missing);
      forwardedUnpack_ = true;
      const Result formatted = Run(csv, 0, order, missing);
      ASSERT_EQ(remembered.zlevResult, ZlevDone);
      EXPECT_GT(remembered.texts[1].size(), 8192u) << "more values of b than the memory's slots";
      EXPECT_EQ(Difference(remembered, formatted), "") << order << " missing " << missing;
    }
  }
  forwardedUnpack_ = false;
  modelFlags_ = 0;
}

// Rows that go through the levels in turn, as strata and clusters often
// do (row i in stratum i mod H, cluster i mod 2H): values whose memory
// slots meet come one after the other. The levels in the order of the data
// are those of the rows, and the memory gives what formatting every
// observation gives, from a few levels to more than the memory can hold.
TEST_F(ThreadedLevelizationTest, LevelsMetInTurnComeOutAsTheRowsGiveThem) {
  modelFlags_ = ModelKeyDesign;
  for (const int h : {7, 100, 200, 3000, 6000}) {
    std::string csv = "y,w,a,b,c,x\n";
    for (int i = 0; i < 6 * h; ++i) {
      csv += std::to_string(i % 5) + ",1,\"S" + std::to_string(i % h) + "\"," + std::to_string(i % (2 * h)) + "," +
             std::to_string(1 + i % 3) + "," + std::to_string(i % 11) + "\n";
    }
    for (const char order : {'D', 'F'}) {
      forwardedUnpack_ = false;
      const Result remembered = Run(csv, 0, order);
      forwardedUnpack_ = true;
      const Result formatted = Run(csv, 0, order);
      ASSERT_EQ(remembered.zlevResult, ZlevDone) << h;
      EXPECT_EQ(Difference(remembered, formatted), "") << h << " order " << order;
      if (order != 'D') continue;
      ASSERT_EQ(remembered.texts[0].size(), static_cast<size_t>(h));
      ASSERT_EQ(remembered.texts[1].size(), static_cast<size_t>(2 * h));
      bool inTurn = true;
      for (int j = 0; j < 2 * h && inTurn; ++j) {
        const std::string& b = remembered.texts[1][j];
        inTurn = b.substr(b.find_first_not_of(' '), b.find_last_not_of(' ') + 1 - b.find_first_not_of(' ')) ==
                 std::to_string(j);
        if (j < h) inTurn = inTurn && remembered.texts[0][j].substr(0, remembered.texts[0][j].find(' ')) ==
                                          "S" + std::to_string(j);
      }
      EXPECT_TRUE(inTurn) << h << ": the levels in the order the rows first show them";
    }
  }
  forwardedUnpack_ = false;
  modelFlags_ = 0;
}

// A design that keeps every row in its pass, of effects of one variable,
// of several crossed ones and of none (the replication readers' shape):
// the serial pass's own combinations against those the threaded
// collection reads from the data, with and without MISSING (without it
// blank values of a and missing ones of c are passed over, and the
// collection reads the data in both runs).
TEST_F(ThreadedLevelizationTest, CombinationsThePassMetAreThoseTheCollectionReads) {
  const test_support::ModelSpec keys = {
      .responses = {},
      .weights = {"w"},
      .classes = {"a", "b", "c"},
      .covariates = {"x"},
      .intercept = false,
      .effects = {{"", {}, {"c", "a", "b"}}, {"", {}, {"a"}}, {"", {}, {"b"}}, {"", {"x"}}, {"", {}, {"c"}}}};
  spec_ = &keys;
  modelFlags_ = ModelKeyDesign;
  const std::string csv = MakeData(2500, 17);
  for (const char order : {'M', 'D', 'F'}) {
    for (const bool missing : {true, false}) {
      const Result serial = Run(csv, 0, order, missing, true);
      const Result threaded = Run(csv, 1, order, missing, true);
      EXPECT_EQ(threadedAfter_, 1u) << "the threaded collection read the data";
      ASSERT_EQ(serial.zlevResult, ZlevDone) << order;
      EXPECT_GT(serial.combinations[0].back(), 100) << "many combinations of c a b";
      EXPECT_EQ(Difference(serial, threaded), "") << order << " missing " << missing;
    }
  }
  spec_ = &kModel;
  modelFlags_ = 0;
}

TEST_F(ThreadedLevelizationTest, TheFixtureOfTheSerialTestsComesOutAlike) {
  // The small data set of the serial tests: levels p q r (r only in an
  // unusable observation) and 1 2; a*b has the rows (p,1) (p,2) (q,2).
  const std::string csv = "y,w,a,b,c,x\n1,1,p,1,1,0.5\n2,2,q,2,1,1.5\n3,1,p,2,1,2\n4,1,q,1,1,.\n"
                          "5,0,r,1,1,1\n6,1,,2,1,3\n7,1,q,2,1,1\n";
  const Result r = Run(csv, 1);
  ASSERT_EQ(r.zlevResult, ZlevDone);
  ASSERT_EQ(r.texts[0].size(), 3u);
  EXPECT_EQ(r.texts[0][0].substr(0, 1) + r.texts[0][1].substr(0, 1) + r.texts[0][2].substr(0, 1), "pqr");
  EXPECT_EQ(r.combinations[4], (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 3})) << "(p,1) (p,2) (q,2): 3 rows";
}

// Texts cut to a narrower formatted width: the same levels, and the same
// width warning at the same place of the log.
TEST_F(ThreadedLevelizationTest, CutTextsAndTheirWarningComeOutAlike) {
  widthOfA_ = 2;
  const std::string csv = MakeData(800, 13);
  auto log = [&](int threads, Result* r) {
    const size_t before = messages().size();
    *r = Run(csv, threads);
    std::vector<std::string> lines;
    const auto all = messages();
    for (size_t i = before; i < all.size(); ++i) {
      std::string line = std::to_string(all[i].group) + "/" + std::to_string(all[i].number);
      for (const std::string& a : all[i].args) line += " " + a;
      lines.push_back(line);
    }
    return lines;
  };
  Result serial, threaded;
  const std::vector<std::string> serialLog = log(0, &serial);
  EXPECT_EQ(log(1, &threaded), serialLog);
  EXPECT_EQ(Difference(serial, threaded), "");
  ASSERT_FALSE(serialLog.empty());
  EXPECT_EQ(serialLog[0].substr(0, 6), "172/14") << "a's values are cut to 2 characters";
  // The host's catalog has the words for it: a warning naming the variable
  // and the width, not the placeholder of an unknown message.
  bool worded = false;
  for (const qax::LogLine& line : host_.stepLog()) {
    if (line.group != 172 || line.number != 14) continue;
    EXPECT_EQ(line.level, "WARNING");
    EXPECT_EQ(line.text, "The values of variable a are cut to 2 characters.");
    worded = true;
  }
  EXPECT_TRUE(worded);
  // Two characters leave v or V and a digit, or blanks from "  v5".
  EXPECT_LE(serial.texts[0].size(), 21u) << "cut texts merge levels: v1 and v12 are one";
}

// Each failure of a threaded stage gives the serial result, says so in a
// note, and does not raise the step's return code; a failure of the set-up
// falls back without a word.
TEST_F(ThreadedLevelizationTest, AFailureOnTheWayGivesTheSerialResult) {
  const std::string csv = MakeData(1200, 11);
  const Result serial = Run(csv, 0);
  // The set-up allocates from kernel pools too: the node blocks that fail
  // are the ones of the worker threads.
  mainThread_ = std::this_thread::get_id();
  OverrideKernel()->PoolAllocate = &WorkerBlock;
  struct Case {
    const char* what;
    Fault fault;
    int64_t skip;
    std::vector<int32_t> notes;
  };
  const Case cases[] = {
      {"a worker's node block", Fault::Count, 10, {66, 56}},
      {"a worker's format call", Fault::FormatValue, 30, {66, 56}},
      {"a worker's tree insert", Fault::TreeInsert, 25, {66, 56}},
      {"an interrupt of a worker", Fault::Interrupt, 100, {66, 48}},
      {"a thread that cannot start", Fault::CreateThread, 2, {}},
      {"the session encoding", Fault::ConfigValue, 0, {}},
      {"the tree extension", Fault::LoadTree, 0, {}},
      {"the formatter", Fault::LoadFormatter, 0, {}},
      {"a format instance", Fault::CreateVarFormat, 3, {}},
  };
  for (const Case& c : cases) {
    const size_t before = messages().size();
    const Result threaded = Run(csv, 1, 'M', false, false, [&] {
      if (c.fault == Fault::Count) {
        workerBlocksLeft_ = c.skip;
      } else {
        qax::kernel::FailNext(c.fault, c.skip);
      }
    });
    workerBlocksLeft_ = -1;
    std::vector<int32_t> notes;
    const auto all = messages();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].group == 174 && ((all[i].number >= 43 && all[i].number <= 56) || all[i].number == 66)) {
        notes.push_back(all[i].number);
      }
    }
    EXPECT_EQ(Difference(serial, threaded), "") << c.what;
    EXPECT_EQ(notes, c.notes) << c.what;
    EXPECT_EQ(threadedAfter_, 0u) << c.what << ": the rest of the design context is serial";
    if (!c.notes.empty()) {
      EXPECT_GE(md_returnCode_, RcOutputFailure) << c.what;
    }
    qax::kernel::ClearFaults();
  }
}

// A merge that runs out of memory, and a combination stage whose worker
// fails: both rerun serially (never the levels merged so far, never an
// effect without combinations).
class FailingInsertTest : public ThreadedLevelizationTest {
 protected:
  void SetUp() override {
    ThreadedLevelizationTest::SetUp();
    current_ = this;
    mainThread_ = std::this_thread::get_id();
    real_ = host_.root()->kernel->LoadExtension;
    HostKernelServices* kernel = OverrideKernel();
    kernel->LoadExtension = &LoadExtension;
    kernel->PoolAllocate = &MergeBlock;
    trees_ = *qax::kernel::TreeExtension();
    trees_.Create = &CreateTree;
    trees_.Insert = &InsertTree;
  }
  static void* LoadExtension(const char* name, int32_t length) {
    if (length == 6 && std::memcmp(name, "zqeavl", 6) == 0) return &current_->trees_;
    return current_->real_(name, length);
  }
  // Once a worker has taken a block, the procedure's thread takes kernel
  // blocks only in the merge (the reading loop takes none): the first of
  // them fails.
  static void* MergeBlock(HostKernelPool* pool, int64_t size) {
    if (std::this_thread::get_id() != mainThread_) {
      current_->workerTookBlock_ = true;
    } else if (current_->failMerge_ && current_->workerTookBlock_.load()) {
      current_->failMerge_ = false;
      return nullptr;
    }
    return RealKernel()->PoolAllocate(pool, size);
  }
  // Combination trees are the ones with integer keys; every worker's fail.
  static HostTree* CreateTree(int32_t offset, int32_t length, int32_t kind) {
    HostTree* tree = qax::kernel::TreeExtension()->Create(offset, length, kind);
    std::lock_guard lock(current_->treesMutex_);
    if (kind == HostTreeInts) current_->integerTrees_.insert(tree);
    return tree;
  }
  static void* InsertTree(HostTree* tree, void* node) {
    if (current_->failCombinations_) {
      std::lock_guard lock(current_->treesMutex_);
      if (current_->integerTrees_.count(tree) != 0) return nullptr;
    }
    return qax::kernel::TreeExtension()->Insert(tree, node);
  }

  static inline FailingInsertTest* current_ = nullptr;
  void* (*real_)(const char*, int32_t) = nullptr;
  HostTreeExtension trees_{};
  std::atomic<bool> workerTookBlock_{false};
  std::mutex treesMutex_;
  std::set<HostTree*> integerTrees_;
  bool failCombinations_ = false, failMerge_ = false;
};

TEST_F(FailingInsertTest, AMergeOrACombinationWorkerThatFailsRerunsSerially) {
  const std::string csv = MakeData(900, 5);
  const Result serial = Run(csv, 0);
  failMerge_ = true;
  EXPECT_EQ(Difference(serial, Run(csv, 1)), "") << "the levels merged so far are never kept";
  EXPECT_FALSE(failMerge_) << "the merge was made to fail";
  EXPECT_EQ(ThreadNotes(), (std::vector<int32_t>{56}));
  failCombinations_ = true;
  const Result threaded = Run(csv, 1);
  EXPECT_EQ(Difference(serial, threaded), "") << "the effects get the serial combinations";
  EXPECT_GT(threaded.combinations[4].back(), 10) << "a*b has its rows";
  EXPECT_EQ(ThreadNotes(), (std::vector<int32_t>{56, 66, 56}));
}

// 0 and -0 format alike ("0") and compare equal: the serial pass keeps the
// raw value it saw first, and so must the merge, whichever worker saw which
// first. The first chunk holds neither; later chunks hold one sign each.
TEST_F(ThreadedLevelizationTest, EqualRawValuesKeepTheFirstSeenWhicheverWorkerSawIt) {
  host_.setOption("CPUCOUNT", "4");
  std::string csv = "y,w,a,b,c,x\n";
  for (int r = 0; r < 1600; ++r) {
    const char* b = r < 20 ? "7" : (r / 20) % 2 == 1 ? "0" : "-0";
    csv += std::to_string(r % 9) + ",1,v" + std::to_string(r % 5) + "," + b + ",1,1\n";
  }
  const Result serial = Run(csv, 0);
  ASSERT_EQ(serial.raws[1].size(), 2u);
  const double zero = 0.0;
  EXPECT_EQ(std::memcmp(serial.raws[1][0].data(), &zero, 8), 0) << "0 came first (row 21)";
  for (int round = 0; round < 6; ++round) EXPECT_EQ(Difference(serial, Run(csv, 1)), "") << "round " << round;
}

// The covariate's range from rows in chunks that any worker may have had:
// the extremes lie in late chunks, a row whose class value is missing
// counts only when unusable observations are kept, and extremes of equal
// value and either sign (0 and -0) are the first one seen, as the serial
// pass's running comparison keeps it. Expected: center (max + min) / 2 and
// scale (max - min) / 2 of the extremes by hand.
TEST_F(ThreadedLevelizationTest, CovariateExtremesInAnyChunkComeOutAsTheSerialOnes) {
  host_.setOption("CPUCOUNT", "4");
  auto data = [](const std::function<std::string(int)>& x) {
    std::string csv = "y,w,a,b,c,x\n";
    for (int r = 0; r < 1600; ++r) {
      csv += std::to_string(r % 7) + ",1," + (r == 1234 ? std::string() : std::string("v").append(std::to_string(r % 5))) + "," +
             std::to_string(r % 3) + ",1," + x(r) + "\n";
    }
    return csv;
  };
  auto range = [](int32_t kind, double center, double scale) {
    return std::to_string(kind) + ":" + std::string(reinterpret_cast<const char*>(&center), 8) +
           std::string(reinterpret_cast<const char*>(&scale), 8);
  };
  const std::string spread = data([](int r) {
    return r == 1234 ? std::string("-50") : r == 1590 ? std::string("-5") : r == 40 ? std::string("500")
                                                                                    : std::to_string(r * 37 % 400);
  });
  // The first 20 rows have no covariate value; then blocks of 20 rows of
  // one sign each.
  auto zeros = [&](const char* first, const char* second) {
    return data([=](int r) { return std::string(r < 20 ? "" : (r / 20) % 2 == 1 ? first : second); });
  };
  struct Case {
    const char* what;
    std::string csv;
    bool keepUnusable;
    std::string expected;
  };
  const Case cases[] = {
      {"min -5 in row 1590, max 500 in row 40", spread, false, range(2, 247.5, 252.5)},
      {"kept: min -50 in the row without a", spread, true, range(2, 225, 275)},
      {"0 seen first", zeros("0", "-0"), false, range(1, 0.0, 0.0)},
      {"-0 seen first", zeros("-0", "0"), false, range(1, -0.0, 0.0)},
  };
  for (const Case& c : cases) {
    const Result serial = Run(c.csv, 0, 'M', false, c.keepUnusable);
    ASSERT_EQ(serial.zlevResult, ZlevDone) << c.what;
    EXPECT_EQ(serial.covariateRanges, std::vector<std::string>{c.expected}) << c.what;
    for (int round = 0; round < 4; ++round) {
      EXPECT_EQ(Difference(serial, Run(c.csv, 1, 'M', false, c.keepUnusable)), "") << c.what << ", round " << round;
    }
  }
}

// ORDER=DATA over levels that first appear at the last row of one chunk:
// the k-th level is first seen in row 20k - 1, so a worker that has a later
// chunk sees it too, earlier in its rows. The levels are named so that
// their text order is the reverse of their order of appearance.
TEST_F(ThreadedLevelizationTest, FirstAppearanceAtTheChunkBoundariesGivesTheDataOrder) {
  host_.setOption("CPUCOUNT", "4");
  std::string csv = "y,w,a,b,c,x\n";
  for (int r = 0; r < 800; ++r) {
    const int introduced = 1 + (r + 1) / 20;
    const int level = (r + 1) % 20 == 0 ? introduced - 1 : r * 7 % introduced;
    csv += std::to_string(r % 7) + ",1,z" + std::to_string(999 - level) + "," + std::to_string(r % 4) + ",1,1\n";
  }
  const Result serial = Run(csv, 0, 'D');
  ASSERT_EQ(serial.texts[0].size(), 41u);
  for (int k = 0; k < 41; ++k) {
    EXPECT_EQ(serial.texts[0][k].substr(0, 4), std::string("z").append(std::to_string(999 - k))) << "level " << k;
  }
  for (int round = 0; round < 4; ++round) EXPECT_EQ(Difference(serial, Run(csv, 1, 'D')), "") << "round " << round;
}

// A row whose response is missing or whose weight is zero has its levels
// but no combination; without the fetch buffers (ModelNoBuffers) the
// serial collection reads neither and keeps its combinations, and so must
// the workers, who now read the responses and the weight.
TEST_F(ThreadedLevelizationTest, ResponsesAndWeightsRuleRowsOutOfTheCombinationsAsSerially) {
  std::string csv = MakeData(600, 21);
  csv += ",1,only,999,1,1\n";
  csv += "5,0,weightless,998,1,1\n";
  csv += MakeData(600, 22).substr(std::string("y,w,a,b,c,x\n").size());
  auto trimmed = [](std::string text) {
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  // Whether a*b (effect 4 after the intercept: a's level, then b's) has the
  // row of the texts.
  auto hasCombination = [&](const Result& r, const std::string& a, const std::string& b) {
    int32_t ia = -1, ib = -1;
    for (size_t i = 0; i < r.texts[0].size(); ++i) ia = trimmed(r.texts[0][i]) == a ? static_cast<int32_t>(i) : ia;
    for (size_t i = 0; i < r.texts[1].size(); ++i) ib = trimmed(r.texts[1][i]) == b ? static_cast<int32_t>(i) : ib;
    EXPECT_GE(ia, 0) << a << " is a level all the same";
    EXPECT_GE(ib, 0) << b << " is a level all the same";
    const std::vector<int32_t>& rows = r.combinations[4];
    for (size_t i = 0; i + 1 < rows.size(); i += 2) {
      if (rows[i] == ia && rows[i + 1] == ib) return true;
    }
    return false;
  };
  for (const uint32_t flags : {0u, static_cast<uint32_t>(ModelNoBuffers)}) {
    modelFlags_ = flags;
    const Result serial = Run(csv, 0);
    ASSERT_EQ(serial.zlevResult, ZlevDone);
    const bool buffers = flags == 0;
    EXPECT_EQ(hasCombination(serial, "only", "999"), !buffers) << "the missing response";
    EXPECT_EQ(hasCombination(serial, "weightless", "998"), !buffers) << "the zero weight";
    EXPECT_EQ(serial.combinationsBufferFree, buffers ? 0 : 1);
    EXPECT_EQ(Difference(serial, Run(csv, 1)), "") << "buffers " << buffers;
    EXPECT_EQ(threadedAfter_, 1u);
  }
  // Nothing left out: the designs levelized again without the responses
  // would give these combinations, whichever collection said so.
  modelFlags_ = 0;
  const std::string clean = MakeData(600, 21);
  const Result serial = Run(clean, 0);
  EXPECT_EQ(serial.combinationsBufferFree, 1);
  EXPECT_EQ(Difference(serial, Run(clean, 1)), "");
  EXPECT_EQ(threadedAfter_, 1u);
}

// Many chunks of 20 rows over 24 workers, more than the machine's cores:
// a chunk handed over while its worker still wrote it would lose rows and
// levels. Run under ThreadSanitizer by the sanitizer job.
TEST_F(ThreadedLevelizationTest, StressManySmallChunksOverManyWorkers) {
  host_.setOption("CPUCOUNT", "12");
  const std::string csv = MakeData(6000, 3);
  const Result serial = Run(csv, 0, 'F');
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(Difference(serial, Run(csv, 1, 'F')), "") << "round " << round;
  }
  EXPECT_TRUE(ThreadNotes().empty());
}

}  // namespace
