// The stand-in host's kernel events, threads, interrupts and pools, and its
// tree, map and formatter extensions, as the module reaches them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "host/wait_services.h"
#include "qax/formats.h"
#include "qax/services/kernel_threads.h"

namespace {

// Drives the kernel services through their table of function pointers, then the tree, map and
// formatter extensions. The fixture binds a table for each test, and thread routines reach it
// through a struct on the test's stack that also holds the events they share. Events set the
// order: a thread waits for a go, writes its results, and posts or ends before the test reads
// them. A thread must therefore have ended before its struct goes out of scope. Teardown stops
// whatever is left running and disarms faults.
HostKernelServices Kernel() {
  HostKernelServices k{};
  qax::kernel::BindKernelServices(&k);
  return k;
}

class KernelThreadsTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so neither a waiting thread nor an armed fault reaches the
  // next test.
  void TearDown() override {
    qax::kernel::StopAll();
    qax::kernel::ClearFaults();
    EXPECT_EQ(qax::kernel::LiveThreads(), 0);
  }
  HostKernelServices k_ = Kernel();
};

// Shared by the test and its thread. A routine that only waits leaves `back` unused, and it may
// then be null.
struct Handoff {
  const HostKernelServices* k;
  HostKernelEvent* go;
  HostKernelEvent* back;
  int value = 0;  // written before `back` is posted, read after the wait
};

int32_t Answer(void* argument) {
  auto* h = static_cast<Handoff*>(argument);
  int32_t index = -1;
  // A wait that does not succeed, as when the host stops the thread, ends the routine before it
  // writes or posts anything.
  if (h->k->WaitForEvents(1, &h->go, -1, &index) != 0) return -1;
  h->value = 42;
  h->k->PostEvent(h->back, 7);
  // This result becomes the status of the event given to CreateThread, apart from the 7 posted on
  // `back`.
  return 5;
}

TEST_F(KernelThreadsTest, EventsCarryAStatusAndHandDataToAnotherThread) {
  HostKernelEvent* go = k_.CreateEvent();
  HostKernelEvent* back = k_.CreateEvent();
  HostKernelEvent* ended = k_.CreateEvent();
  Handoff h{&k_, go, back};
  HostKernelThreadHandle* thread = k_.CreateThread(&Answer, &h, ended, 0);
  ASSERT_NE(thread, nullptr);
  int32_t status = -1;
  EXPECT_EQ(k_.EventState(back, &status), 0) << "nothing happens before the go";
  k_.PostEvent(go, 0);
  HostKernelEvent* const both[2] = {ended, back};
  int32_t index = -1;
  // Either event may be named, since the thread may or may not have ended by the time the wait
  // looks.
  ASSERT_EQ(k_.WaitForEvents(2, both, -1, &index), 0);
  // The thread posts `back` before it ends; the wait names a set event.
  ASSERT_EQ(k_.EventState(both[index], &status), 1);
  // A wait does not clear an event, so waiting again for one that was already named returns at
  // once.
  ASSERT_EQ(k_.WaitForEvents(1, &ended, -1, &index), 0);
  EXPECT_EQ(k_.EventState(ended, &status), 1);
  EXPECT_EQ(status, 5) << "the routine's result on the ended event";
  EXPECT_EQ(k_.EventState(back, &status), 1);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(h.value, 42);
  // A reset clears the status along with the state: the 7 read above becomes 0.
  k_.ResetEvent(back);
  EXPECT_EQ(k_.EventState(back, &status), 0);
  EXPECT_EQ(status, 0);
  // The join comes before the events are destroyed, as the thread uses them until it ends.
  k_.JoinThread(thread);
  for (HostKernelEvent* e : {go, back, ended}) k_.DestroyEvent(e);
  EXPECT_EQ(qax::kernel::LiveEvents(), 0);
}

TEST_F(KernelThreadsTest, AWaitTimesOutOrIsRefused) {
  HostKernelEvent* e = k_.CreateEvent();
  int32_t index = -1;
  // Result 1 means that the time ran out, and 0 that an event is set and its position is in index.
  EXPECT_EQ(k_.WaitForEvents(1, &e, 5, &index), 1) << "nothing set: the time-out";
  k_.PostEvent(e, 0);
  EXPECT_EQ(k_.WaitForEvents(1, &e, 5, &index), 0);
  EXPECT_EQ(index, 0);
  // A null entry in the list and a count of zero are both refused rather than waited on.
  HostKernelEvent* const none[1] = {nullptr};
  EXPECT_EQ(k_.WaitForEvents(1, none, 5, &index), HostStatusRefused);
  EXPECT_EQ(k_.WaitForEvents(0, &e, 5, &index), HostStatusRefused);
  k_.DestroyEvent(e);
}

int32_t WaitForever(void* argument) {
  auto* h = static_cast<Handoff*>(argument);
  int32_t index = -1;
  // Keeps the result of the wait itself, so that the test can see how the wait was ended.
  h->value = h->k->WaitForEvents(1, &h->go, -1, &index);
  return 0;
}

TEST_F(KernelThreadsTest, TheHostStopsAThreadLeftWaitingAtTheEndOfAStep) {
  HostKernelEvent* never = k_.CreateEvent();
  Handoff h{&k_, never, nullptr};
  // The ended event is optional, and null is passed here. Nobody posts `never`, so only the host
  // can end this thread.
  ASSERT_NE(k_.CreateThread(&WaitForever, &h, nullptr, 0), nullptr);
  EXPECT_EQ(qax::kernel::LiveThreads(), 1);
  // The result is the number of threads stopped. They have ended when the call returns, which is
  // why h.value can be read next.
  EXPECT_EQ(qax::kernel::StopAll(), 1);
  EXPECT_EQ(h.value, HostStatusThreadStopped) << "the wait ends with the stop status";
  EXPECT_EQ(qax::kernel::LiveThreads(), 0);
  EXPECT_EQ(qax::kernel::LiveEvents(), 0) << "what the step left is released";
}

// The plain fields are written on the worker and read by the test only after the join.
struct Interrupted {
  const HostKernelServices* k;
  HostKernelEvent* registered;
  HostKernelEvent* go;
  std::atomic<int32_t> poll{-1};
  int32_t code = 0;  // written by the handler on the worker's thread
  bool onWorker = false;
};
// Each thread has its own copy, which starts false. PollOnce sets the worker's copy, so a handler
// that sees true is running on the worker and not on the interrupting thread.
thread_local bool tWorker = false;

int32_t OnInterrupt(HostKernelThreadHandle*, void* argument, int32_t code) {
  auto* s = static_cast<Interrupted*>(argument);
  s->code = code;
  s->onWorker = tWorker;
  // PollInterrupt passes this value back to the routine that polls.
  return 2;
}

int32_t PollOnce(void* argument) {
  auto* s = static_cast<Interrupted*>(argument);
  tWorker = true;
  HostInterruptRegistration* r = s->k->RegisterInterrupt(&OnInterrupt, s);
  // Posted only after the registration, so the test cannot interrupt before there is a handler.
  s->k->PostEvent(s->registered, 0);
  int32_t index = -1;
  s->k->WaitForEvents(1, &s->go, -1, &index);
  s->poll = s->k->PollInterrupt(r);
  // The interrupt was used up by the first poll. This one finds none and gives 0, which becomes
  // the thread's result.
  const int32_t again = s->k->PollInterrupt(r);
  s->k->UnregisterInterrupt(r);
  return again;
}

TEST_F(KernelThreadsTest, AnInterruptRunsItsHandlerOnTheInterruptedThreadWhenItPolls) {
  Interrupted s{&k_, k_.CreateEvent(), k_.CreateEvent()};
  HostKernelEvent* ended = k_.CreateEvent();
  HostKernelThreadHandle* t = k_.CreateThread(&PollOnce, &s, ended, 0);
  int32_t index = -1, status = -1;
  ASSERT_EQ(k_.WaitForEvents(1, &s.registered, -1, &index), 0);
  // The worker is still waiting for `go`, so the interrupt is pending before the first poll. The 9
  // is the code that the handler receives.
  EXPECT_EQ(k_.InterruptThread(t, 9), 0);
  k_.PostEvent(s.go, 0);
  ASSERT_EQ(k_.WaitForEvents(1, &ended, -1, &index), 0);
  k_.JoinThread(t);
  EXPECT_EQ(s.poll.load(), 2) << "the handler's result";
  EXPECT_EQ(s.code, 9);
  EXPECT_TRUE(s.onWorker);
  EXPECT_EQ(k_.EventState(ended, &status), 1);
  EXPECT_EQ(status, 0) << "one interrupt is polled once";
}

TEST_F(KernelThreadsTest, PoolsGiveZeroedBlocksAndFailOnDemand) {
  HostKernelPool* pool = k_.CreatePool("Test pool", 9, 0x10000001u);
  ASSERT_NE(pool, nullptr);
  auto* block = static_cast<uint8_t*>(k_.PoolAllocate(pool, 64));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 64), std::vector<uint8_t>(64, 0));
  // The count is the number of calls let through first: with 1, the next call succeeds, the second
  // fails, and the fault is then spent.
  qax::kernel::FailNext(qax::kernel::Fault::PoolAllocate, 1);
  EXPECT_NE(k_.PoolAllocate(pool, 8), nullptr);
  EXPECT_EQ(k_.PoolAllocate(pool, 8), nullptr) << "the second call from now";
  EXPECT_NE(k_.PoolAllocate(pool, 8), nullptr) << "once";
  EXPECT_EQ(k_.CreatePool("", 0, 0), nullptr);
  // The blocks are not given back one by one before the pool goes.
  k_.DestroyPool(pool);
  EXPECT_EQ(qax::kernel::LivePools(), 0);
}

struct Collected {
  std::vector<std::string> keys;
};
int32_t Collect(void* node, void* argument) {
  // The key starts after the caller's 8 bytes. Its length is given because the bytes of an integer
  // key may include zeros.
  static_cast<Collected*>(argument)->keys.emplace_back(static_cast<const char*>(node) + 8, 4);
  return 0;
}

TEST_F(KernelThreadsTest, TreesOrderTheirKeysAndMapsFindThem) {
  const HostTreeExtension* trees = qax::kernel::TreeExtension();
  // Nodes of 8 bytes of the caller and a 4-byte key.
  char nodes[4][12] = {};
  const int32_t ints[] = {3, -1, 2, 3};
  // Copied as bytes, since the key lies in a char array with no promise of int alignment.
  for (int i = 0; i < 4; ++i) std::memcpy(nodes[i] + 8, &ints[i], 4);
  HostTree* byInts = trees->Create(8, 4, HostTreeInts);
  HostTree* byBytes = trees->Create(8, 4, HostTreeBytes);
  for (auto& node : nodes) {
    trees->Insert(byInts, node);
    trees->Insert(byBytes, node);
  }
  EXPECT_EQ(trees->Count(byInts), 3) << "the second 3 is not linked";
  // An insert with a key already present links nothing and returns the node that holds the key.
  EXPECT_EQ(trees->Insert(byInts, nodes[3]), nodes[0]) << "the node of equal key";
  Collected a, b;
  trees->Walk(byInts, &Collect, &a);
  trees->Walk(byBytes, &Collect, &b);
  auto key = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  EXPECT_EQ(a.keys, (std::vector<std::string>{key(-1), key(2), key(3)})) << "signed integers";
  // The bytes of -1 are all 0xFF, so it sorts last here but first as a signed integer. The values
  // 2 and 3 differ in their first byte.
  EXPECT_EQ(b.keys, (std::vector<std::string>{key(2), key(3), key(-1)})) << "unsigned bytes, little-endian";
  trees->Destroy(byInts);
  trees->Destroy(byBytes);

  const HostMapExtension* maps = qax::kernel::MapExtension();
  HostMap* map = maps->Create(8, 4);
  EXPECT_EQ(maps->Insert(map, nodes[0]), nodes[0]);
  // Maps treat a second equal key as trees do: nodes[3] also has key 3, so the first node comes
  // back.
  EXPECT_EQ(maps->Insert(map, nodes[3]), nodes[0]);
  // Find takes a pointer to the key alone, not to a node.
  EXPECT_EQ(maps->Find(map, &ints[0]), nodes[0]);
  EXPECT_EQ(maps->Find(map, &ints[1]), nullptr);
  maps->Destroy(map);
}

TEST_F(KernelThreadsTest, TheFormatterGivesTheTextOfAFormattedBinding) {
  const HostFormatExtension* f = qax::kernel::FormatExtension();
  EXPECT_EQ(f->CreateFormatter("utf-16", 6), nullptr) << "a wide session encoding is not served";
  // Numbers: the default format's text at its width of 12 (the most
  // digits that fit, trailing zeros dropped), right-aligned in the slot,
  // cut to a narrower slot.
  char out[16];
  for (const auto& [value, width, text] : std::vector<std::tuple<double, int32_t, std::string>>{
           {2.5, 6, "   2.5"}, {1.100000000000001, 14, "           1.1"}, {123456.5, 4, "1234"}}) {
    // The result counts the text without its leading blanks: 2.5 in a slot of 6 gives 3, and
    // 123456.5 in a slot of 4 gives 4.
    ASSERT_EQ(qax::RenderForField(true, value, nullptr, 0, out, static_cast<size_t>(width)),
              std::min<size_t>(text.size() - text.find_first_not_of(' '), static_cast<size_t>(width)));
    EXPECT_EQ(std::string(out, static_cast<size_t>(width)), text) << value;
  }
  // Character values: cut or blank-padded, the length without the blanks.
  EXPECT_EQ(qax::RenderForField(false, 0, " ab ", 4, out, 6), 3u);
  // The leading blank belongs to the value and counts towards the length of 3; the trailing one
  // does not.
  EXPECT_EQ(std::string(out, 6), " ab   ");
  EXPECT_EQ(qax::RenderForField(false, 0, "abcdef", 6, out, 3), 3u);
  EXPECT_EQ(std::string(out, 3), "abc");
}

}  // namespace
