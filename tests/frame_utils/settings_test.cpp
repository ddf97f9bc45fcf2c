// The settings, the message saver, the name lists and the kernel waits,
// against the stand-in host with its options, symbols and catalog.
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/host_calls.h"
#include "common/procedure_context.h"
#include "host/utility_files.h"
#include "qax/services/frame/arena_lib.h"
#include "tests/support/hosted_test.h"

namespace {

using std::string;

// Message texts of the catalog double: (624, 1) "Mean", (624, 5) "Standard
// Error"; any other message is absent.
int32_t CatalogDouble(int32_t group, int32_t number, const char** text, int32_t* length) {
  const char* t = group == 624 && number == 1 ? "Mean" : group == 624 && number == 5 ? "Standard Error" : nullptr;
  // Returns before text and length are written, so for an absent message the status is all a
  // caller may go by.
  if (t == nullptr) return HostStatusNotFound;
  *text = t;
  *length = static_cast<int32_t>(std::strlen(t));
  return 0;
}

// Runs zmsgsav against a two-message catalog. The base set-up must come first, because the
// override replaces an entry in the host it creates.
class ZmsgsavTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    Override<HostKernelLibVector>(HostKernelLib)->GetMessageText = &CatalogDouble;
  }
  void TearDown() override {
    // Group -2 destroys the message pool, which has to happen while the host that owns the arena
    // still exists.
    zmsgsav(-2, 0, nullptr, 0);
    HostedTest::TearDown();
  }
  // Takes an explicit length, so that null characters inside a field and the '#' just behind it
  // take part in the comparison.
  static string Field(const char* p, size_t n) { return string(p, n); }
};

// A positive width fills the field with blanks and adds no terminator. A negative width -n means n
// bytes including a terminator, and bytes after the terminator stay untouched.
TEST_F(ZmsgsavTest, IntoTheCallersField) {
  char field[16];
  std::memset(field, '#', sizeof field);
  EXPECT_EQ(zmsgsav(624, 1, field, 10), field);
  EXPECT_EQ(Field(field, 11), "Mean      #");

  std::memset(field, '#', sizeof field);
  // ~10 is -11: room for 10 characters and the terminator. "Mean" uses 5 of these 11 bytes, so the
  // '#' behind them survives.
  EXPECT_EQ(zmsgsav(624, 1, field, ~10), field);
  EXPECT_EQ(Field(field, 6), string("Mean\0#", 6));

  std::memset(field, '#', sizeof field);
  // An absent message yields question marks padded to the width, and no diagnostic is written for
  // it.
  zmsgsav(624, 77, field, 6);  // not in the catalog
  EXPECT_EQ(Field(field, 7), "????  #");
  EXPECT_TRUE(Lines("DIAG").empty());
}

TEST_F(ZmsgsavTest, ALongTextIsCutWithADiagnostic) {
  char field[16];
  std::memset(field, '#', sizeof field);
  // "Standard Error" has 14 characters, which is the length the diagnostic reports; the first 8
  // are kept and the guard character behind them is not overwritten.
  zmsgsav(624, 5, field, 8);
  EXPECT_EQ(Field(field, 9), "Standard#");
  ASSERT_EQ(Lines("DIAG").size(), 1u);
  EXPECT_EQ(Lines("DIAG")[0], "error in message file: group=624 message=5 length=14; error detected by zmsgsav.");
  EXPECT_EQ(Lines("")[0], "message length exceeds maximum allowed length of 8.");

  std::memset(field, '#', sizeof field);
  // ~8 is -9, so 8 characters and the terminator fit: the same cut as above, one byte longer.
  zmsgsav(624, 5, field, ~8);
  EXPECT_EQ(Field(field, 10), string("Standard\0#", 10));
}

TEST_F(ZmsgsavTest, IntoTheMessagePool) {
  EXPECT_EQ(MainProcInstance()->messagePool, nullptr);
  // Without a field and with width 0 the block is sized to the text, so nothing is cut or padded.
  const char* whole = zmsgsav(624, 5, nullptr, 0);
  ASSERT_NE(whole, nullptr);
  EXPECT_STREQ(whole, "Standard Error");
  EXPECT_NE(MainProcInstance()->messagePool, nullptr);  // made on first use

  const char* padded = zmsgsav(624, 1, nullptr, 7);
  EXPECT_EQ(Field(padded, 7), "Mean   ");
  // Width -3 leaves room for two characters and the terminator, hence "Me".
  const char* terminated = zmsgsav(624, 1, nullptr, -3);
  EXPECT_EQ(Field(terminated, 3), string("Me\0", 3));
  EXPECT_STREQ(whole, "Standard Error");  // earlier blocks stay
}

// Negative and zero groups are commands and not messages: -1 creates the pool or returns the
// existing one, 0 empties it for further use, and -2 destroys it and clears the instance's
// pointer. The count of live arenas shows that a second create makes no new one.
TEST_F(ZmsgsavTest, PoolLifecycle) {
  const size_t before = qax::arena::LiveArenas();
  char* pool = zmsgsav(-1, -1, nullptr, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(static_cast<void*>(pool), MainProcInstance()->messagePool);
  EXPECT_EQ(zmsgsav(-1, -1, nullptr, 0), pool);  // a second create keeps the pool
  EXPECT_EQ(qax::arena::LiveArenas(), before + 1);
  EXPECT_NE(zmsgsav(624, 1, nullptr, 4), nullptr);
  EXPECT_EQ(zmsgsav(0, 0, nullptr, 0), nullptr);
  EXPECT_EQ(Field(zmsgsav(624, 1, nullptr, 4), 4), "Mean");  // usable after the reset
  EXPECT_EQ(zmsgsav(-2, 0, nullptr, 0), nullptr);
  EXPECT_EQ(MainProcInstance()->messagePool, nullptr);
  EXPECT_EQ(qax::arena::LiveArenas(), before);
  EXPECT_EQ(zmsgsav(0, 0, nullptr, 0), nullptr);  // no pool: nothing to do
}

TEST_F(ZmsgsavTest, WidthZeroWithAFieldIsRefused) {
  char field[8];
  std::memset(field, '#', sizeof field);
  const char* r = zmsgsav(624, 5, field, 0);
  EXPECT_STREQ(r, "????");
  EXPECT_EQ(Field(field, 8), "########");
  EXPECT_EQ(Lines("DIAG").size(), 1u);
}

TEST_F(ZmsgsavTest, AFailedBlockGivesAWholeFieldOfQuestionMarks) {
  // The pool is created first, so that the fault set next strikes the block and not the pool.
  ASSERT_NE(zmsgsav(-1, -1, nullptr, 0), nullptr);
  qax::arena::FailNext(qax::arena::Fault::Alloc);
  const char* r = zmsgsav(624, 1, nullptr, 12);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Field(r, 12), "????        ");
  ASSERT_FALSE(Lines("").empty());
  EXPECT_EQ(Lines("").back(), "Out of memory in zmsgsav for group=624 message=1 msglen=4 len=12.");
  ASSERT_EQ(Lines("ERROR").size(), 1u);
  EXPECT_NE(Lines("ERROR")[0].find("request for 12 bytes"), string::npos);

  qax::arena::FailNext(qax::arena::Fault::Alloc);
  // The fallback obeys the same width rule: three bytes with a terminator leave room for two
  // question marks.
  EXPECT_EQ(Field(zmsgsav(624, 1, nullptr, -3), 3), string("??\0", 3));
  qax::arena::FailNext(qax::arena::Fault::Alloc);
  // The fallback is a static field of limited width, so callers must expect null for a request
  // wider than ZmsgsavMaxWidth.
  EXPECT_EQ(zmsgsav(624, 1, nullptr, ZmsgsavMaxWidth + 1), nullptr);  // no static field that wide
}

// If the pool itself cannot be made, a message request still returns question marks, while the
// explicit create command returns null. The instance's pool pointer stays null after the failure.
TEST_F(ZmsgsavTest, AFailedPoolGivesTheSameFallback) {
  qax::arena::FailNext(qax::arena::Fault::Create);
  const char* r = zmsgsav(624, 1, nullptr, -7);
  EXPECT_EQ(Field(r, 5), string("????\0", 5));
  EXPECT_EQ(MainProcInstance()->messagePool, nullptr);
  EXPECT_EQ(Lines("ERROR").size(), 1u);
  qax::arena::FailNext(qax::arena::Fault::Create);
  EXPECT_EQ(zmsgsav(-1, -1, nullptr, 0), nullptr);
}

class ThreadOptionsTest : public HostedTest {};

double g_cpuCount = 0;
int32_t g_failOption = 0;  // 1 THREADS, 2 CPUCOUNT
// Any name other than THREADS is answered as CPUCOUNT. A failing option returns before it writes
// the value.
int32_t OptionDouble(const char* name, int32_t length, double* value) {
  const string key(name, static_cast<size_t>(length));
  if (key == "THREADS") {
    if (g_failOption == 1) return HostStatusNotFound;
    *value = 1;
    return 0;
  }
  if (g_failOption == 2) return HostStatusNotFound;
  *value = g_cpuCount;
  return 0;
}

TEST_F(ThreadOptionsTest, ReadsTheHostsOptions) {
  int32_t threads = -1;
  int32_t cpus = -1;
  host_.setOption("cpucount", "3");
  GetThreadOptions(&threads, &cpus);
  EXPECT_EQ(threads, 1);
  // The limit is four times the hardware threads, but at most 1024. A machine that reports 0
  // threads counts as having 1, so the limit is at least 4; with 8 threads it is 32 and the
  // requested 3 passes unchanged.
  const int32_t limit = std::min<int32_t>(1024, 4 * static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(cpus, std::min(3, limit));
  host_.setOption("THREADS", "NOTHREADS");
  GetThreadOptions(&threads, &cpus);
  EXPECT_EQ(threads, 0);
}

TEST_F(ThreadOptionsTest, CpuCountIsKeptToWhatTheMachineRuns) {
  Override<HostProcLibVector>(HostProcLib)->GetOptionNumber = &OptionDouble;
  g_failOption = 0;
  const int32_t limit = std::min<int32_t>(1024, 4 * static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())));
  struct Case {
    double value;
    int32_t expected;
  };
  // Values below 1 and NaN become 1, fractions are cut (2.9 gives 2), and anything above the limit
  // is brought down to it. The bounds have to be applied to the double, because converting NaN or
  // a value like 1e9 x 1e9 to int32_t is undefined in C++.
  const Case cases[] = {{0.0, 1}, {-3.0, 1}, {0.5, 1}, {2.9, std::min(2, limit)}, {1e9, limit},
                        {NAN, 1}, {HUGE_VAL, limit}, {static_cast<double>(limit), limit}};
  for (const auto& c : cases) {
    g_cpuCount = c.value;
    int32_t threads = -1;
    int32_t cpus = -1;
    GetThreadOptions(&threads, &cpus);
    EXPECT_EQ(cpus, c.expected) << c.value;
  }
}

// Within a step the machine's hardware threads are read once, into the
// step's procedure context, and every later call takes them from there.
TEST_F(ThreadOptionsTest, TheMachinesThreadsAreReadOnceAStep) {
  ProcedureContext ctx{};
  HostProcInstance* instance = MainProcInstance();
  void* saved = instance->procedureContext;
  instance->procedureContext = &ctx;
  // Asks for more than the limit derived from 2 threads, so that the thread count and not the
  // option decides the final result.
  host_.setOption("cpucount", "1000");
  int32_t threads = -1;
  int32_t cpus = -1;
  GetThreadOptions(&threads, &cpus);
  const int32_t hardware = static_cast<int32_t>(std::thread::hardware_concurrency());
  EXPECT_EQ(ctx.hardwareThreads, hardware);
  // Alters the remembered count. A second reading of the machine would overwrite it, whereas the
  // expected 8 can come just from this 2.
  ctx.hardwareThreads = 2;
  GetThreadOptions(&threads, &cpus);
  EXPECT_EQ(cpus, 8) << "4 x the step's count of 2";
  // The context is a local object, so the instance must not keep its address after the test.
  instance->procedureContext = saved;
}

// THREADS is asked for first, and its failure ends the step before CPUCOUNT is looked at: each
// case logs exactly one diagnostic. EndCode turns the end of the step into a code the test can
// compare.
TEST_F(ThreadOptionsTest, AnOptionTheHostCannotGiveEndsTheStep) {
  Override<HostProcLibVector>(HostProcLib)->GetOptionNumber = &OptionDouble;
  int32_t threads = 0;
  int32_t cpus = 0;
  g_failOption = 1;
  EXPECT_EQ(EndCode([&] { GetThreadOptions(&threads, &cpus); }), RcOutputFailure);
  EXPECT_EQ(Lines("DIAG"), std::vector<string>{"problem with global threads option"});
  host_.clearStepLog();
  g_failOption = 2;
  EXPECT_EQ(EndCode([&] { GetThreadOptions(&threads, &cpus); }), RcOutputFailure);
  EXPECT_EQ(Lines("DIAG"), std::vector<string>{"problem with global cpucount option"});
  g_failOption = 0;
}

class TestThreadSwitchTest : public HostedTest {};

// Either symbol with a nonzero number switches threading on (1). If none does but at least one is
// 0, the answer is 0. If both are absent or missing, it is -1, meaning no instruction. So {1, 0}
// gives 1, {absent, 0} gives 0 and {missing, 3} gives 1.
TEST_F(TestThreadSwitchTest, TheTwoSymbols) {
  const double absent = -12345.0;  // marks "do not set"
  // The exponent bits are all ones and the fraction is not zero, so this is a NaN. It compares
  // unequal to the absent marker and is therefore really set as a symbol.
  const double missing = std::bit_cast<double>(0xFFFFD10000000000ull);
  struct Case {
    double session;
    double routine;
    int32_t expected;
  };
  const Case cases[] = {
      {absent, absent, -1}, {0, absent, 0},   {1, absent, 1},   {-2, absent, 1},   {missing, absent, -1},
      {NAN, absent, -1},    {0, 1, 1},        {1, 0, 1},        {0, 0, 0},         {absent, 0, 0},
      {absent, 1, 1},       {absent, missing, -1}, {missing, 3, 1},
  };
  for (const auto& c : cases) {
    // The global root follows this local host for one round. It has to be pointed back at the
    // fixture's host after the loop, because the local one is destroyed with each round.
    qax::Host host;  // a fresh symbol table
    host.setEcho(false);
    HostRoot = host.root();
    if (c.session != absent) host.setSymbol("_testthread", c.session);
    if (c.routine != absent) host.setSymbol("_testthreadzlev", c.routine);
    // Both neighbours are set to 1, so a lookup that matched by prefix or ignored the length would
    // turn the rows expecting -1 or 0 into 1.
    host.setSymbol("_testthreadzle", 1);   // a prefix of the name is another symbol
    host.setSymbol("_testthreadzlevx", 1);
    EXPECT_EQ(TestThreadSwitch("zlev", 4), c.expected) << c.session << " " << c.routine;
  }
  HostRoot = host_.root();
}

// The routine's symbol is set throughout, yet an empty or null name must not reach it: the answer
// stays -1 until the session symbol exists.
TEST_F(TestThreadSwitchTest, WithoutARoutineNameOnlyTheSessionSymbolCounts) {
  host_.setSymbol("_testthreadzlev", 1);
  EXPECT_EQ(TestThreadSwitch("zlev", 0), -1);
  EXPECT_EQ(TestThreadSwitch(nullptr, 4), -1);
  host_.setSymbol("_testthread", 0);
  EXPECT_EQ(TestThreadSwitch("zlev", 0), 0);
  const string longName(200, 'z');  // longer than any routine name
  // If the overlong name were looked up, this 1 would win. The expected 0 shows that it is passed
  // over and the session symbol decides.
  host_.setSymbol("_testthread" + longName, 1);
  EXPECT_EQ(TestThreadSwitch(longName.c_str(), 200), 0);
}

class DebugFlagsTest : public HostedTest {};

// Three letters in either case are enough, so "semantics" sets the second flag, while "SYMBOLS"
// lacks "syn" and sets none. Both flags start at 9 to prove that each is written even when it is
// 0.
TEST_F(DebugFlagsTest, SynAndSemCaseBlind) {
  struct Case {
    string value;
    uint8_t syntax;
    uint8_t semantics;
  };
  const Case cases[] = {
      {"", 0, 0},          {"     ", 0, 0},        {"syn", 1, 0},         {"Sem", 0, 1},
      {"sem,SyN", 1, 1},   {"SYMBOLS", 0, 0},       {"semantics", 0, 1},
      {string(300, ' ') + "sem", 0, 1},  // longer than the reading buffer
  };
  for (const auto& c : cases) {
    host_.setOption("DEBUG", c.value);
    uint8_t syntax = 9;
    uint8_t semantics = 9;
    const int64_t blocks = host_.memory().liveBlocks();
    ReadDebugFlags(&syntax, &semantics);
    EXPECT_EQ(syntax, c.syntax) << c.value;
    EXPECT_EQ(semantics, c.semantics) << c.value;
    // The 303-character value needs a block of its own for reading; the unchanged count shows that
    // it was released again.
    EXPECT_EQ(host_.memory().liveBlocks(), blocks);
  }
}

// A value too long for the reading buffer whose block cannot be had is not
// read as no DEBUG at all: the shortage is reported and the step ends with
// 1016, as every other allocation of the step's start does.
TEST_F(DebugFlagsTest, NoBlockForALongValueEndsTheStep) {
  host_.setOption("DEBUG", string(300, ' ') + "syn");
  host_.memory().failAfter(0);
  uint8_t syntax = 9;
  uint8_t semantics = 9;
  EXPECT_EQ(EndCode([&] { ReadDebugFlags(&syntax, &semantics); }), RcNoMemory);
  host_.memory().failAfter(-1);
  // 300 blanks and 3 letters: the block is asked for at the exact length of the value.
  EXPECT_EQ(NoMemoryBytes(), std::vector<int64_t>{303});
  // A short value needs no block.
  host_.clearStepLog();
  host_.setOption("DEBUG", "sem");
  host_.memory().failAfter(0);
  ReadDebugFlags(&syntax, &semantics);
  host_.memory().failAfter(-1);
  EXPECT_EQ(semantics, 1);
  EXPECT_EQ(NoMemoryReports(), 0);
}

class RequireEndStatusTest : public HostedTest {};

TEST_F(RequireEndStatusTest, TheEndStatusPassesSilently) {
  RequireEndStatus(EndTableStatus);
  // The status is compared field by field, so an additional high bit does not turn an end status
  // into an error.
  RequireEndStatus(0x1F835 | 0x400000);  // bits outside the two fields do not matter
  EXPECT_TRUE(host_.stepLog().empty());
}

TEST_F(RequireEndStatusTest, AnyOtherStatusEndsTheStepWith120) {
  // The first value differs from the accepted status in its lowest digit and the second in a
  // higher one, so each of the two fields is checked on its own. The third is an ordinary host
  // failure.
  for (int32_t status : {0x1F836, 0x1F035, HostStatusUtilityIo}) {
    host_.clearStepLog();
    EXPECT_EQ(EndCode([&] { RequireEndStatus(status); }), RcConstructedTable) << status;
    EXPECT_FALSE(host_.stepLog().empty()) << status;
  }
  // The log was cleared at the start of each round, so this looks at the last status alone.
  EXPECT_TRUE(Logged(1, 60));  // the status's own message
}

// A name list of two blocks: "A" "BC" | "DEF" "".
struct ListBlocks {
  // Raw bytes, because a block's texts are stored behind its header in the same storage; the
  // alignment lets the start be used as a HostNameListBlock.
  alignas(8) unsigned char first[40];
  alignas(8) unsigned char second[40];
};
// Writes each text as a length byte followed by its characters, without a terminator. "A" and "BC"
// take 2 + 3 = 5 bytes, and an empty text still takes its length byte. lastIndex counts through
// the whole list and not within the block, so the two blocks end at 1 and 3.
void Build(HostNameListBlock* block, HostNameListBlock* next, int32_t lastIndex, const std::vector<string>& texts) {
  block->next = next;
  block->lastIndex = lastIndex;
  uint8_t* p = NameListTexts(block);
  int32_t used = 0;
  for (const auto& t : texts) {
    p[used] = static_cast<uint8_t>(t.size());
    std::memcpy(p + used + 1, t.data(), t.size());
    used += 1 + static_cast<int32_t>(t.size());
  }
  block->textBytes = used;
  block->textCapacity = 16;
}

// Positions count from 0. Position 2 lies beyond the first block's lastIndex of 1, so it is the
// first text of the second block. A position outside the list, or no list, returns 1.
TEST(GetNthListString, WalksBlocksAndTexts) {
  ListBlocks mem{};
  auto* first = reinterpret_cast<HostNameListBlock*>(mem.first);
  auto* second = reinterpret_cast<HostNameListBlock*>(mem.second);
  Build(first, second, 1, {"A", "BC"});
  Build(second, nullptr, 3, {"DEF", ""});
  const std::vector<string> expected = {"A", "BC", "DEF", ""};
  for (int32_t n = 0; n < 4; ++n) {
    const char* text = nullptr;
    int32_t length = -1;
    ASSERT_EQ(GetNthListString(first, n, &text, &length), 0) << n;
    EXPECT_EQ(string(text, static_cast<size_t>(length)), expected[static_cast<size_t>(n)]);
  }
  const char* text = nullptr;
  int32_t length = 0;
  EXPECT_EQ(GetNthListString(first, 4, &text, &length), 1);
  EXPECT_EQ(GetNthListString(first, -1, &text, &length), 1);
  EXPECT_EQ(GetNthListString(nullptr, 0, &text, &length), 1);
  // "DEF" needs 4 bytes with its length byte, so with 3 it counts as not found even though
  // lastIndex still includes it.
  second->textBytes = 3;  // "DEF" no longer fits: never read past the block's texts
  EXPECT_EQ(GetNthListString(first, 2, &text, &length), 1);
}

// Kernel doubles for the waits.
struct WaitCall {
  HostKernelThread* thread = nullptr;
  int32_t count = 0;
  void* const* handles = nullptr;
  int32_t* index = nullptr;
  int32_t waitAll = 0;
  int32_t timeout = 0;
};
WaitCall g_wait;
int32_t WaitDouble(HostKernelThread* self, int32_t count, void* const* handles, int32_t* index, int32_t waitAll,
                   int32_t timeout) {
  // Keeps the arguments as received, so the tests can check that they are passed on unchanged; 17
  // is an arbitrary result that must come back the same way.
  g_wait = {self, count, handles, index, waitAll, timeout};
  return 17;
}
const HostKernelThreadSlots kThreadSlots = {&WaitDouble};
HostKernelThread g_current{&kThreadSlots};
HostKernelThread g_default{&kThreadSlots};
HostKernelThread g_other{&kThreadSlots};
// These switches remove one source of a thread at a time, which lets a test walk through the order
// in which WaitForEvents looks for one.
bool g_haveCurrent = true;
bool g_haveDefault = true;
HostKernelThread* CurrentDouble() { return g_haveCurrent ? &g_current : nullptr; }
HostKernelThread* DefaultDouble() { return g_haveDefault ? &g_default : nullptr; }
int32_t g_recoverCode = 0;
uint32_t g_recoverFlags = 0;
int32_t RecoverDouble(int32_t code, int32_t* cell, uint32_t flags) {
  g_recoverCode = code;
  g_recoverFlags = flags;
  *cell += 4711;  // the cell arrives zeroed
  return 0;
}
const HostWaitServices kWaits = {&CurrentDouble, &DefaultDouble, &RecoverDouble};
bool g_haveWaits = true;
void* LoadDouble(const char* name, int32_t length) {
  // Answers for one name alone, so the waits work just when the exact service name and length are
  // asked for.
  if (!g_haveWaits || string(name, static_cast<size_t>(length)) != HostWaitServicesName) return nullptr;
  return const_cast<HostWaitServices*>(&kWaits);
}

// Needs no full host: a zeroed kernel table with one entry, LoadExtension, is enough for the
// waits. The global pointer refers to a member of the fixture, so TearDown must clear it before
// the fixture is gone.
class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_.LoadExtension = &LoadDouble;
    HostKernel = &kernel_;
    g_haveCurrent = g_haveDefault = g_haveWaits = true;
    g_wait = {};
  }
  void TearDown() override { HostKernel = nullptr; }
  HostKernelServices kernel_{};
};

TEST_F(WaitTest, TheThreadThatWaits) {
  // Any addresses will do as handles, since the double records the array and does not look into
  // it.
  void* handles[2] = {&handles, &handles[1]};
  int32_t index = -1;
  EXPECT_EQ(WaitForEvents(nullptr, 2, handles, &index, 0, 250), 17);
  EXPECT_EQ(g_wait.thread, &g_current);
  EXPECT_EQ(g_wait.count, 2);
  EXPECT_EQ(g_wait.handles, handles);
  EXPECT_EQ(g_wait.index, &index);
  EXPECT_EQ(g_wait.waitAll, 0);
  EXPECT_EQ(g_wait.timeout, 250);

  // The kernel's own pointer given as the thread is treated like null and leads to the current
  // thread; any other pointer is taken as the thread itself.
  EXPECT_EQ(WaitForEvents(reinterpret_cast<HostKernelThread*>(HostKernel), 1, handles, &index, 1, -1), 17);
  EXPECT_EQ(g_wait.thread, &g_current);
  EXPECT_EQ(WaitForEvents(&g_other, 1, handles, &index, 1, -1), 17);
  EXPECT_EQ(g_wait.thread, &g_other);

  g_haveCurrent = false;
  EXPECT_EQ(WaitForEvents(nullptr, 1, handles, &index, 0, 0), 17);
  EXPECT_EQ(g_wait.thread, &g_default);

  g_haveDefault = false;
  // Emptied so that the null thread checked below proves the wait was not called at all.
  g_wait = {};
  // With neither a current nor a default thread this fixed status is returned. If the wait
  // services cannot be loaded, the result is HostStatusThreadStopped, so the two failures can be
  // told apart.
  EXPECT_EQ(WaitForEvents(nullptr, 1, handles, &index, 0, 0), static_cast<int32_t>(0x803FC009u));
  EXPECT_EQ(g_wait.thread, nullptr);
  g_haveWaits = false;
  EXPECT_EQ(WaitForEvents(nullptr, 1, handles, &index, 0, 0), HostStatusThreadStopped);
}

// The double adds 4711 to the cell, so the exact value comes back just when the caller has zeroed
// the cell first. Without the wait services the query gives 0 and no error.
TEST_F(WaitTest, RecoveryValue33) {
  EXPECT_EQ(QueryKernelValue33(), 4711);
  EXPECT_EQ(g_recoverCode, 33);
  EXPECT_EQ(g_recoverFlags, 0x11000000u);
  g_haveWaits = false;
  EXPECT_EQ(QueryKernelValue33(), 0);
}

}  // namespace
