// The sort wrapper over the host sort: records of utility files sorted with
// the module's routines, and every callback entry it made released.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "common/settings.h"
#include "common/text_utils.h"
#include "host/utility_files.h"
#include "tests/support/hosted_test.h"

namespace {

// Two doubles give 16 bytes with no padding, so the struct can be written and read as one record
// with the key at offset 0.
struct Pair {
  double value;
  double sequence;  // input position, to see that equal keys keep their order
};

// The callbacks below are plain function pointers with no context argument, so SetUp publishes the
// fixture's host here before a sort can run them.
qax::Host* g_host = nullptr;
// Overwritten at each comparison, so after the sort it holds the count seen by the last one.
int32_t g_liveInCompare = 0;
int32_t g_liveInOutputExit = 0;
int32_t g_starts = 0;
// What StartRoutine hands back: 0 lets the sort go on, and AFailingStartRoutineEndsTheSort expects
// a nonzero value as the sort's own result.
int32_t g_startResult = 0;
int32_t g_outputRecords = 0;

// Delegates to CompareKeyValues so the order is unaffected. Its own part is to sample the live
// callbacks while the sort is still running, since they are gone once it returns.
int32_t CountingCompare(const void* a, const void* b, int32_t keyLength, int32_t keyOffset) {
  g_liveInCompare = g_host->liveCallbacks();
  return CompareKeyValues(a, b, keyLength, keyOffset);
}
int32_t StartRoutine(HostSortRecord*) {
  ++g_starts;
  return g_startResult;
}
// An input exit: 1 drops the record and 0 keeps it. A missing value is a NaN, for which v < 0 is
// false, so it would be kept. The memcpy avoids assuming that the record is aligned for a double.
int32_t DropNegative(void* record, int64_t) {
  double v;
  std::memcpy(&v, record, 8);
  return v < 0 ? 1 : 0;
}
// An output exit that returns 0 so the record is kept, and samples the live callbacks while the
// exits' entries still exist.
int32_t CountOutput(void*, int64_t) {
  g_liveInOutputExit = g_host->liveCallbacks();
  ++g_outputRecords;
  return 0;
}
int32_t NeverCalled(void*, int64_t) { return -1; }

// MakeCallback that fails at its n-th call from now (0: never).
int32_t g_failCallbackAt = 0;
// The genuine routine, saved by the test before it installs the replacement. FailingMakeCallback
// passes on through it every call that it does not fail.
int32_t (*g_realMakeCallback)(void*, HostCallback**, HostTask*, void*) = nullptr;
int32_t FailingMakeCallback(void* function, HostCallback** entry, HostTask* task, void* module) {
  // The first test stops the count at 0, so exactly one call fails. Set to 2, the first call
  // lowers it to 1 and passes, the second reaches 0 and fails, and later calls pass again.
  if (g_failCallbackAt > 0 && --g_failCallbackAt == 0) return HostStatusFailure;
  return g_realMakeCallback(function, entry, task, module);
}

// Each test gets an open input and output file and a fresh sort record. These two files are the
// ones the LiveFiles checks still expect after a sort.
class SortTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    g_host = &host_;
    // Globals outlive a test, so leftovers from the previous one are cleared here.
    g_liveInCompare = g_liveInOutputExit = g_starts = g_startResult = g_outputRecords = 0;
    ASSERT_EQ(UtilFileLib()->UtilOpen(&input_, "UTILITY", 7, HostUtilRecordFile), 0);
    ASSERT_EQ(UtilFileLib()->UtilOpen(&output_, "UTILITY", 7, HostUtilRecordFile), 0);
    record_ = HostSortRecord{};
    record_.input = input_;
    record_.output = output_;
  }

  // Numbers the values 0, 1, 2 and so on as it writes them, then describes the layout to the sort.
  // It sets only the record length and the key, so a test can choose its routines before or after
  // the call.
  void WritePairs(const std::vector<double>& values) {
    double sequence = 0;
    for (double v : values) {
      const Pair p{v, sequence++};
      ASSERT_EQ(UtilFileLib()->UtilWrite(input_, &p, sizeof p), 0);
    }
    record_.recordLength = sizeof(Pair);
    record_.keyOffset = 0;
    // As in CompareKeyValues, -1 makes the key a double, 0 a 32-bit integer, and a positive number
    // that many bytes.
    record_.keyLength = -1;
  }

  // Stops at the first read that does not return a full 16 bytes, so end of file and a failed read
  // both end the list. The caller's comparison with the expected records shows if it stopped
  // early.
  std::vector<Pair> ReadPairs() {
    std::vector<Pair> out;
    Pair p;
    while (UtilFileLib()->UtilRead(output_, &p, sizeof p) == static_cast<int64_t>(sizeof p)) out.push_back(p);
    return out;
  }
  // The input positions in output order. Comparing them checks the sort order and the order of
  // equal keys in one step.
  std::vector<double> Sequences() {
    std::vector<double> s;
    for (const Pair& p : ReadPairs()) s.push_back(p.sequence);
    return s;
  }

  // Holds after success and failure alike: the words for the sort's entries are null and the host
  // counts no live callback. It can't be used while a test holds a callback of its own, because
  // the count must be 0.
  void ExpectEntriesCleared() {
    EXPECT_EQ(record_.firstCallEntry, nullptr);
    EXPECT_EQ(record_.compareEntry, nullptr);
    for (HostCallback* e : record_.routineEntries) EXPECT_EQ(e, nullptr);
    EXPECT_EQ(record_.pendingStart, nullptr);
    EXPECT_EQ(host_.liveCallbacks(), 0);
  }

  void* input_ = nullptr;
  void* output_ = nullptr;
  HostSortRecord record_{};
};

double MissingCode(unsigned char code) {
  // The upper 16 bits are ones and the next byte is the complement of the code: '.' is 0x2E, its
  // complement 0xD1, giving 0xFFFFD10000000000. The operator ~ yields an int, so the inner cast is
  // needed to keep just one byte.
  return std::bit_cast<double>(0xFFFF000000000000ull | (uint64_t{static_cast<unsigned char>(~code)} << 40));
}

// The value 1 stands at positions 1, 4 and 8, one in each run of three records. The expected 1, 4,
// 8 therefore shows that the merge takes ties from the earlier run first.
TEST_F(SortTest, MergesRunsWithTheModulesCompareRoutine) {
  WritePairs({3, 1, MissingCode('.'), 2, 1, MissingCode('-'), 3, 0.5, 1});
  record_.compareRoutine = &CountingCompare;
  record_.recordsInMemory = 3;  // three runs to merge
  EXPECT_EQ(SortUtilityRecords(&record_), 0);
  EXPECT_EQ(record_.recordsSorted, 9);
  // ._ and . first, then the numbers; equal values in input order.
  EXPECT_EQ(Sequences(), (std::vector<double>{5, 2, 7, 1, 4, 8, 3, 0, 6}));
  EXPECT_EQ(g_liveInCompare, 2);  // the first-call entry and the compare entry
  ExpectEntriesCleared();
  EXPECT_EQ(qax::utilfile::LiveFiles(), 2u);  // the work files are gone
}

// No compare routine is set, so the key description alone decides. The two keys of 5 come out as
// tags 0 and 3, in input order, so descending is not simply the ascending result reversed. Key -2
// sorts last, after 0, which shows that the integers are signed.
TEST_F(SortTest, ByTheKeyAloneDescending) {
  struct Row {
    int32_t tag;
    int32_t key;
  };
  const Row rows[] = {{0, 5}, {1, -2}, {2, 7}, {3, 5}, {4, 0}};
  for (const Row& r : rows) ASSERT_EQ(UtilFileLib()->UtilWrite(input_, &r, sizeof r), 0);
  record_.recordLength = sizeof(Row);
  record_.keyOffset = 4;
  record_.keyLength = 0;
  record_.descending = 1;
  EXPECT_EQ(SortUtilityRecords(&record_), 0);
  std::vector<int32_t> tags;
  Row r;
  while (UtilFileLib()->UtilRead(output_, &r, sizeof r) == static_cast<int64_t>(sizeof r)) tags.push_back(r.tag);
  EXPECT_EQ(tags, (std::vector<int32_t>{2, 0, 3, 4, 1}));
  ExpectEntriesCleared();
}

// The input exit drops -1 and -3, leaving 4, 2 and 1 from positions 0, 2 and 4. Ascending order
// gives 4, 2, 0, and recordsSorted counts the three records that are left, not the five read.
TEST_F(SortTest, StartRoutineAndExitsRunThroughTheirEntries) {
  WritePairs({4, -1, 2, -3, 1});
  record_.compareRoutine = &CompareKeyValues;
  record_.startRoutine = &StartRoutine;
  record_.routines[HostSortInputExit] = reinterpret_cast<void*>(&DropNegative);
  record_.routines[HostSortOutputExit] = reinterpret_cast<void*>(&CountOutput);
  record_.routines[2] = reinterpret_cast<void*>(&NeverCalled);  // made callable, not called by this host
  EXPECT_EQ(SortUtilityRecords(&record_), 0);
  EXPECT_EQ(g_starts, 1);
  EXPECT_EQ(g_outputRecords, 3);
  EXPECT_EQ(record_.recordsSorted, 3);
  EXPECT_EQ(Sequences(), (std::vector<double>{4, 2, 0}));
  EXPECT_EQ(g_liveInOutputExit, 5);  // first call, compare and three exits
  ExpectEntriesCleared();
  EXPECT_EQ(record_.startRoutine, &StartRoutine);  // the caller's words stay
  EXPECT_EQ(record_.routines[2], reinterpret_cast<void*>(&NeverCalled));
}

// The start routine's own code must reach the caller unchanged, before any record gets to the
// output exit.
TEST_F(SortTest, AFailingStartRoutineEndsTheSort) {
  WritePairs({2, 1});
  record_.startRoutine = &StartRoutine;
  record_.routines[HostSortOutputExit] = reinterpret_cast<void*>(&CountOutput);
  g_startResult = -5;
  EXPECT_EQ(SortUtilityRecords(&record_), -5);
  EXPECT_EQ(g_outputRecords, 0);
  ExpectEntriesCleared();
}

// Two failures follow each other on the same record, so the second also shows that a failed sort
// leaves the record usable for another call.
TEST_F(SortTest, ARefusedSortReleasesOnlyWhatWasMade) {
  WritePairs({2, 1});
  record_.startRoutine = &StartRoutine;
  record_.compareRoutine = &CompareKeyValues;
  record_.routines[HostSortInputExit] = reinterpret_cast<void*>(&DropNegative);
  record_.keyOffset = 12;  // the 8-byte key would pass the record's end
  EXPECT_EQ(SortUtilityRecords(&record_), HostStatusRefused);
  EXPECT_EQ(g_starts, 0);  // the host never made its first call
  ExpectEntriesCleared();

  record_.keyOffset = 0;
  // Two 16-byte records and 3 more bytes make 35, which is not a multiple of the record length.
  ASSERT_EQ(UtilFileLib()->UtilWrite(input_, "xyz", 3), 0);  // no longer whole records
  EXPECT_EQ(SortUtilityRecords(&record_), HostStatusRecordLength);
  ExpectEntriesCleared();
}

TEST_F(SortTest, ACallbackThatCannotBeMadeFailsTheSort) {
  auto* kernel = Override<HostKernelLibVector>(HostKernelLib);
  // Read before the next line replaces it; afterwards the vector would only yield
  // FailingMakeCallback itself.
  g_realMakeCallback = kernel->MakeCallback;
  kernel->MakeCallback = &FailingMakeCallback;
  WritePairs({2, 1});
  record_.compareRoutine = &CompareKeyValues;
  record_.routines[HostSortOutputExit] = reinterpret_cast<void*>(&CountOutput);

  // Entries are made in a fixed order: first call, compare, then exits. A change to that order in
  // the wrapper means new counts here.
  g_failCallbackAt = 2;  // the compare entry
  EXPECT_EQ(SortUtilityRecords(&record_), HostStatusFailure);
  EXPECT_EQ(UtilFileLib()->UtilSize(output_), 0);
  ExpectEntriesCleared();

  g_failCallbackAt = 3;  // the exit's entry, made at the host's first call
  EXPECT_EQ(SortUtilityRecords(&record_), HostStatusFailure);
  EXPECT_EQ(g_outputRecords, 0);
  ExpectEntriesCleared();
  // Disarms the counter even if the sort made fewer than three calls and left it above 0.
  g_failCallbackAt = 0;
}

// Six records with two in memory force work files.
TEST_F(SortTest, AWorkFileThatCannotBeWrittenFailsTheSort) {
  WritePairs({5, 4, 3, 2, 1, 0});
  record_.compareRoutine = &CompareKeyValues;
  record_.recordsInMemory = 2;
  // Armed after WritePairs, so the fault can't hit the writes that prepare the input.
  qax::utilfile::FailNext(qax::utilfile::Fault::Write, 3);
  EXPECT_EQ(SortUtilityRecords(&record_), HostStatusUtilityIo);
  ExpectEntriesCleared();
  // The failure path must close the work files too, leaving just the fixture's two.
  EXPECT_EQ(qax::utilfile::LiveFiles(), 2u);
}

// The entry words belong to the wrapper: whatever it finds there is overwritten, never released.
// Releasing it would free a callback that someone else still uses.
TEST_F(SortTest, EntriesLeftInTheWrappersWordsAreNotReleased) {
  HostCallback* foreign = nullptr;
  ASSERT_EQ(HostMakeCallback(reinterpret_cast<void*>(&NeverCalled), &foreign), 0);
  WritePairs({1});
  record_.routineEntries[5] = foreign;  // not made by this sort
  record_.firstCallEntry = foreign;
  EXPECT_EQ(SortUtilityRecords(&record_), 0);
  EXPECT_EQ(record_.routineEntries[5], nullptr);
  EXPECT_EQ(record_.firstCallEntry, nullptr);
  EXPECT_EQ(foreign->magic, HostCallbackMagic);  // still alive
  // ExpectEntriesCleared would fail here, as the foreign callback still counts. One live callback
  // means that the sort's own are gone.
  EXPECT_EQ(host_.liveCallbacks(), 1);
  HostFreeCallback(foreign);
  EXPECT_EQ(host_.liveCallbacks(), 0);
}

// No records is a success with a count of 0, not an error, and the entries are still released.
TEST_F(SortTest, AnEmptyFileSortsToAnEmptyFile) {
  WritePairs({});
  record_.compareRoutine = &CompareKeyValues;
  EXPECT_EQ(SortUtilityRecords(&record_), 0);
  EXPECT_EQ(record_.recordsSorted, 0);
  EXPECT_EQ(UtilFileLib()->UtilSize(output_), 0);
  ExpectEntriesCleared();
}

}  // namespace
