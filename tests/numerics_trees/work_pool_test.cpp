// The work pool over the stand-in host's "zqepdl": threaded results equal to
// serial ones, every item run once per batch, masked traps on the pool's
// threads, and each failure path of the four routines.
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/workpool_services.h"
#include "numerics/work_pool.h"
#include "qax/services/workpool_ext.h"
#include "tests/numerics_trees/trees_host_test.h"

namespace {

using qax::workpool::Fault;

// A caller's record: the pool handle in its first two words, then its own.
struct Caller {
  // Must stay the first member: the pool routines receive the address of the whole record and find
  // the handle at its start.
  WorkPoolHandle handle;
  int32_t rows;
};

// One item: rows [begin, end) of y = A x for the dense n x n matrix A with
// A[i][j] = 1 / (i + 2j + 1), summed in column order.
struct RowRange {
  const double* a;
  const double* x;
  double* y;
  int32_t n;
  int32_t begin;
  int32_t end;
  // A plain integer is enough, since one thread at a time runs the item and the test reads the
  // count after the wait.
  int32_t runs;  // times this item ran
};

// Each row is written only by the item that owns it, and its sum runs over j in a fixed order.
// Splitting the rows over threads therefore cannot change the rounding, which is what allows a
// comparison of bits.
void MultiplyRows(RowRange* r) {
  for (int32_t i = r->begin; i < r->end; ++i) {
    double sum = 0.0;
    for (int32_t j = 0; j < r->n; ++j) sum += r->a[i * r->n + j] * r->x[j];
    r->y[i] = std::sqrt(std::fabs(sum)) + std::sin(sum);
  }
  ++r->runs;
}

int32_t MultiplyWorker(void*, void* item) {
  MultiplyRows(static_cast<RowRange*>(item));
  return 0;
}

class WorkPoolTest : public TreesHostTest {
 protected:
  Caller caller{};
};

TEST_F(WorkPoolTest, ThreadedRowsEqualTheSerialRowsBitForBit) {
  constexpr int32_t n = 301;
  // The -1.0 marks rows not yet written. It cannot be a result, because sqrt(|s|) + sin(s) is not
  // negative for a finite s.
  std::vector<double> a(n * n), x(n), serial(n), threaded(n, -1.0);
  for (int32_t i = 0; i < n; ++i) {
    x[i] = 1.0 / (i + 3.0) - 0.01 * i;
    for (int32_t j = 0; j < n; ++j) a[i * n + j] = 1.0 / (i + 2.0 * j + 1.0);
  }
  RowRange whole{a.data(), x.data(), serial.data(), n, 0, n, 0};
  MultiplyRows(&whole);

  ASSERT_EQ(zpudi(&caller, 4, 0, &MultiplyWorker), 0);
  std::vector<RowRange> items;
  // 301 rows in steps of 19 make 16 items: fifteen full ones up to row 285 and a last one of 16
  // rows, cut off by the min.
  for (int32_t begin = 0; begin < n; begin += 19)
    items.push_back({a.data(), x.data(), threaded.data(), n, begin, std::min(n, begin + 19), 0});
  for (int batch = 1; batch <= 3; ++batch) {
    // Without this refill, the results of the first batch would hide rows that a later batch
    // failed to write.
    std::fill(threaded.begin(), threaded.end(), -1.0);
    for (RowRange& item : items) EnqueuePoolWork(&caller, &item);
    zpudlwt(&caller);
    // The count equals the batch number only if the item ran exactly once in this batch and in
    // those before it.
    for (const RowRange& item : items) ASSERT_EQ(item.runs, batch);
    EXPECT_EQ(std::memcmp(threaded.data(), serial.data(), sizeof(double) * n), 0) << "batch " << batch;
  }
  TerminateWorkPool(&caller);
  EXPECT_EQ(caller.handle.extension, nullptr);
  EXPECT_EQ(caller.handle.pool, nullptr);
  EXPECT_EQ(qax::workpool::LivePools(), 0u);
}

// Items that each wait until four of them run at once: the batch can finish
// only on four threads.
struct Rendezvous {
  std::latch* together;
  std::mutex* mutex;
  std::set<std::thread::id>* threads;
};

int32_t MeetWorker(void*, void* item) {
  auto* r = static_cast<Rendezvous*>(item);
  // Blocks its thread until the fourth arrival, so a pool with fewer running threads would hang
  // here instead of failing an assertion.
  r->together->arrive_and_wait();
  std::lock_guard lock(*r->mutex);
  r->threads->insert(std::this_thread::get_id());
  return 0;
}

TEST_F(WorkPoolTest, ItemsRunOnThePoolsThreadsAtOnce) {
  std::latch together(4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<Rendezvous> items(4, Rendezvous{&together, &mutex, &threads});
  ASSERT_EQ(zpudi(&caller, 4, WorkPoolFailuresFatal, &MeetWorker), 0);
  for (Rendezvous& item : items) EnqueuePoolWork(&caller, &item);
  zpudlwt(&caller);
  EXPECT_EQ(threads.size(), 4u);
  // The thread that waits in zpudlwt must not run items itself; otherwise its id would be in the
  // set.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  TerminateWorkPool(&caller);
}

// Bursts of every size, sent while the workers sleep, run or are being
// woken: the pool wakes one worker per burst and the workers wake each
// other, and no item may wait for a wake-up that never comes (the wait
// below would hang).
std::atomic<int64_t> itemsRun{0};
int32_t CountWorker(void*, void* item) {
  const auto spin = *static_cast<const int32_t*>(item);
  // The volatile sink keeps the loop from being optimized away, so the items really differ in run
  // time.
  volatile int32_t sink = 0;
  for (int32_t i = 0; i < spin; ++i) sink = sink + 1;
  // Relaxed order will do, because only the total matters and it is read after the last wait.
  itemsRun.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

TEST_F(WorkPoolTest, EveryItemOfEveryBurstRuns) {
  ASSERT_EQ(zpudi(&caller, 6, WorkPoolFailuresFatal, &CountWorker), 0);
  std::vector<int32_t> spins(40);
  // Spreads the run times unevenly below 5000 steps: item 0 spins 0 times, item 1 2919 times and
  // item 2 838 times.
  for (size_t i = 0; i < spins.size(); ++i) spins[i] = static_cast<int32_t>((i * 7919) % 5000);
  itemsRun = 0;
  int64_t sent = 0;
  for (int round = 0; round < 3000; ++round) {
    // Since 13 and 23 share no factor, 23 successive rounds produce each size from 1 to 23 once:
    // round 0 sends 1 item, round 1 sends 14, round 2 sends 5.
    const int burst = 1 + (round * 13) % 23;
    // One spin count can be queued twice at the same time when a round does not wait. That is
    // harmless, as the worker only reads it.
    for (int k = 0; k < burst; ++k) EnqueuePoolWork(&caller, &spins[(round + k) % spins.size()]);
    sent += burst;
    // Now and then the workers fall asleep before the next burst.
    if (round % 97 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Every third round skips the wait, so the next burst can arrive while items of this one are
    // still queued or running.
    if (round % 3 != 0) zpudlwt(&caller);
  }
  zpudlwt(&caller);
  EXPECT_EQ(itemsRun.load(), sent);
  TerminateWorkPool(&caller);
}

struct FpProbe {
  int traps;
  int flags;
  int rounding;
  double quotient;
};

int32_t FpWorker(void*, void* item) {
  auto* probe = static_cast<FpProbe*>(item);
  // The three readings come before the division, which raises the divide-by-zero flag itself.
  probe->traps = fegetexcept();
  probe->flags = std::fetestexcept(FE_ALL_EXCEPT);
  probe->rounding = std::fegetround();
  // Volatile forces the division to happen at run time, on the pool's thread.
  volatile double zero = 0.0;
  probe->quotient = 1.0 / zero;  // would kill the process with traps unmasked
  return 0;
}

TEST_F(WorkPoolTest, PoolThreadsKeepTheCreatorsRoundingButNeverItsTraps) {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetround(FE_UPWARD);
  feenableexcept(FE_DIVBYZERO | FE_OVERFLOW);
  volatile double big = 1e308;
  (void)(big * 0.5);
  int32_t status = zpudi(&caller, 2, 0, &FpWorker);
  // Traps and rounding are restored before the status is asserted: a failed ASSERT leaves the test
  // at once and would carry the changed environment into later tests.
  fedisableexcept(FE_ALL_EXCEPT);
  std::fesetround(FE_TONEAREST);
  ASSERT_EQ(status, 0);

  // Six items on two threads mean that at least one thread runs several, so the settings must also
  // hold from one item to the next.
  std::vector<FpProbe> probes(6);
  for (FpProbe& p : probes) EnqueuePoolWork(&caller, &p);
  zpudlwt(&caller);
  for (const FpProbe& p : probes) {
    EXPECT_EQ(p.traps, 0);
    // Divide-by-zero is left out because an earlier item on the same thread may have raised it; no
    // other flag may be set.
    EXPECT_EQ(p.flags & ~FE_DIVBYZERO, 0);
    EXPECT_EQ(p.rounding, FE_UPWARD);
    EXPECT_TRUE(std::isinf(p.quotient));
  }
  TerminateWorkPool(&caller);
}

// Records what the create operation receives, then creates the pool.
HostWorkPoolParams sentParams;
HostWorkPool* RecordingCreate(const HostWorkPoolParams* params) {
  // Kept as a copy, so the test can inspect the record after zpudi has returned.
  sentParams = *params;
  return static_cast<const HostWorkPoolExtension*>(QaxWorkPoolExtension())->Create(params);
}

TEST_F(WorkPoolTest, TheCreationRecordCarriesTheThreadsAndTheWorker) {
  // A copy of the real table with one entry replaced. The handle points at this local, so the pool
  // has to be terminated before the test returns.
  HostWorkPoolExtension recording = *static_cast<const HostWorkPoolExtension*>(QaxWorkPoolExtension());
  recording.Create = &RecordingCreate;
  extension = &recording;
  // The fill is neither zero nor an expected value, so the checks below fail if RecordingCreate
  // was not reached.
  std::memset(&sentParams, 0xAB, sizeof sentParams);
  ASSERT_EQ(zpudi(&caller, 3, 0, &MultiplyWorker), 0);
  EXPECT_EQ(caller.handle.extension, &recording);

  // The record is checked as raw bytes at fixed offsets, which also catches a field that has moved
  // within the struct; comparing members by name would not.
  unsigned char bytes[104];
  std::memcpy(bytes, &sentParams, sizeof bytes);
  auto word = [&](size_t offset) {
    uint64_t w;
    std::memcpy(&w, bytes + offset, sizeof w);
    return w;
  };
  EXPECT_EQ(word(0), 3u);
  EXPECT_EQ(word(8), 3u);
  EXPECT_EQ(word(16), 1u);
  EXPECT_EQ(word(24), reinterpret_cast<uint64_t>(&MultiplyWorker));
  EXPECT_EQ(word(32), 0u);
  EXPECT_EQ(word(40), 0u);
  uint32_t attributes;
  std::memcpy(&attributes, bytes + 48, sizeof attributes);
  EXPECT_EQ(attributes, 0xA0000000u);
  // The attribute word ends at 48 + 4 = 52, and everything after it must have been zeroed.
  for (size_t i = 52; i < 104; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  TerminateWorkPool(&caller);
}

TEST_F(WorkPoolTest, NonFatalStartFailuresReturnTheirStatus) {
  extension = nullptr;
  EXPECT_EQ(zpudi(&caller, 2, 0, &MultiplyWorker), 1);
  EXPECT_EQ(caller.handle.extension, nullptr);
  EXPECT_EQ(caller.handle.pool, nullptr);
  // Taken as a baseline, so the checks below count only the unloads made in this test.
  int unloads = qax::workpool::UnloadCount();
  TerminateWorkPool(&caller);  // nothing to release
  EXPECT_EQ(qax::workpool::UnloadCount(), unloads);

  extension = QaxWorkPoolExtension();
  // Here the extension loads and only the pool fails. Status 2 tells this from the 1 above, and
  // the handle keeps the extension so that TerminateWorkPool can unload it.
  qax::workpool::FailNext(Fault::Create);
  EXPECT_EQ(zpudi(&caller, 2, 0, &MultiplyWorker), 2);
  EXPECT_EQ(caller.handle.extension, QaxWorkPoolExtension());
  EXPECT_EQ(caller.handle.pool, nullptr);
  TerminateWorkPool(&caller);  // the extension alone
  EXPECT_EQ(qax::workpool::UnloadCount(), unloads + 1);
  EXPECT_EQ(caller.handle.extension, nullptr);
  EXPECT_TRUE(Diagnostics().empty());
}

TEST_F(WorkPoolTest, FatalStartFailuresEndTheStep) {
  extension = nullptr;
  EXPECT_EQ(EndCode([&] { zpudi(&caller, 2, WorkPoolFailuresFatal, &MultiplyWorker); }), 1012);
  EXPECT_EQ(Diagnostics(), std::vector<std::string>{"zqExtensionLoad failed in zpudi"});

  extension = QaxWorkPoolExtension();
  qax::workpool::FailNext(Fault::Create);
  EXPECT_EQ(EndCode([&] { zpudi(&caller, 2, WorkPoolFailuresFatal, &MultiplyWorker); }), 1012);
  // Only the last message is compared, since the one from the first failure is still in the list.
  EXPECT_EQ(Diagnostics().back(), "zqpdlCreate failed in zpudi");
}

TEST_F(WorkPoolTest, APoolThatWasNotMadeTakesNoWork) {
  qax::workpool::FailNext(Fault::Create);
  ASSERT_EQ(zpudi(&caller, 2, 0, &MultiplyWorker), 2);
  RowRange item{};
  // The flags of 0 soften failures of zpudi alone; queueing to the missing pool, or waiting on it,
  // still ends the step.
  EXPECT_EQ(EndCode([&] { EnqueuePoolWork(&caller, &item); }), 1012);
  EXPECT_EQ(EndCode([&] { zpudlwt(&caller); }), 1012);
  EXPECT_EQ(Diagnostics(), (std::vector<std::string>{"puddleEnque failed", "zpudlwt failed"}));
  TerminateWorkPool(&caller);
}

TEST_F(WorkPoolTest, WaitFailuresEndTheStepOnlyAfterTheBatchRan) {
  const Fault faults[] = {Fault::CreateEvent, Fault::ArmCompletion, Fault::Wait};
  for (Fault fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    qax::workpool::ClearFaults();
    Caller record{};
    ASSERT_EQ(zpudi(&record, 3, 0, &MultiplyWorker), 0);
    constexpr int32_t n = 40;
    std::vector<double> a(n * n, 0.5), x(n, 1.0), y(n);
    std::vector<RowRange> items;
    for (int32_t begin = 0; begin < n; begin += 5) items.push_back({a.data(), x.data(), y.data(), n, begin, begin + 5, 0});
    for (RowRange& item : items) EnqueuePoolWork(&record, &item);
    // Armed after the pool is made and the items are queued, so the fault can only strike inside
    // zpudlwt.
    qax::workpool::FailNext(fault);
    // Messages pile up over the three passes, so each pass checks that exactly one was added.
    size_t diagnostics = Diagnostics().size();
    EXPECT_EQ(EndCode([&] { zpudlwt(&record); }), 1012);
    ASSERT_EQ(Diagnostics().size(), diagnostics + 1);
    EXPECT_EQ(Diagnostics().back(), "zpudlwt failed");
    // Run counts are asserted only when the wait itself fails; for the two earlier steps the test
    // demands nothing of them.
    if (fault == Fault::Wait) {
      for (const RowRange& item : items) EXPECT_EQ(item.runs, 1);
    }
    TerminateWorkPool(&record);
  }
}

// Atomic because the test's thread sets it while pool threads may be reading it.
std::atomic<bool> stepHasEnded;
std::atomic<int32_t> runsAfterTheEnd;

int32_t CountingWorker(void*, void* item) {
  if (stepHasEnded.load()) ++runsAfterTheEnd;
  ++static_cast<RowRange*>(item)->runs;
  return 0;
}

TEST_F(WorkPoolTest, RefusedEnqueueEndsTheStepAndNoItemRunsAfterwards) {
  stepHasEnded = false;
  runsAfterTheEnd = 0;
  ASSERT_EQ(zpudi(&caller, 2, 0, &CountingWorker), 0);
  std::vector<RowRange> items(200, RowRange{});
  // Lets 150 enqueues through: items 0 to 149 are accepted and item 150 is refused. The end of
  // step then unwinds the loop, so items 151 to 199 are not sent at all.
  qax::workpool::FailNext(Fault::Enqueue, 150);
  int32_t code = EndCode([&] {
    for (RowRange& item : items) EnqueuePoolWork(&caller, &item);
  });
  stepHasEnded = true;
  EXPECT_EQ(code, 1012);
  EXPECT_EQ(Diagnostics(), std::vector<std::string>{"puddleEnque failed"});
  for (size_t i = 150; i < items.size(); ++i) EXPECT_EQ(items[i].runs, 0);
  // The host stopped the pool when the step ended: it takes no more work.
  const auto* ext = static_cast<const HostWorkPoolExtension*>(QaxWorkPoolExtension());
  // Calls the extension directly, as EnqueuePoolWork would end the step again. The handle still
  // holds the stopped pool, which stays allocated until TerminateWorkPool.
  EXPECT_NE(ext->Enqueue(caller.handle.pool, &items[199]), 0);
  TerminateWorkPool(&caller);
  EXPECT_EQ(runsAfterTheEnd.load(), 0);
  // At most one, not exactly one: an accepted item may have been dropped when the pool stopped.
  for (const RowRange& item : items) EXPECT_LE(item.runs, 1);
}

// A worker that ends the step on a pool thread, as a host service called
// from a worker would.
int32_t FailingWorker(void*, void* item) {
  auto* r = static_cast<RowRange*>(item);
  // Counted before the throw, so the failing item also shows one run.
  ++r->runs;
  if (r->begin == 3) throw qax::EndProcedureSignal{1012};
  return 0;
}

TEST_F(WorkPoolTest, AWorkerThatFailsReachesTheCaller) {
  ASSERT_EQ(zpudi(&caller, 3, 0, &FailingWorker), 0);
  std::vector<RowRange> items(8, RowRange{});
  for (int32_t i = 0; i < 8; ++i) items[i].begin = i;
  for (RowRange& item : items) EnqueuePoolWork(&caller, &item);
  // The exception is thrown on a pool thread and cannot unwind into this one. The caller learns of
  // it through the failed wait, which ends the step here.
  EXPECT_EQ(EndCode([&] { zpudlwt(&caller); }), 1012);
  EXPECT_EQ(Diagnostics(), std::vector<std::string>{"zpudlwt failed"});
  // One failing item does not cancel the other seven.
  for (const RowRange& item : items) EXPECT_EQ(item.runs, 1);
  TerminateWorkPool(&caller);
}

TEST_F(WorkPoolTest, AWaitWithNothingQueuedReturnsAtOnce) {
  ASSERT_EQ(zpudi(&caller, 1, 0, &MultiplyWorker), 0);
  // The second wait shows that the first one left the pool ready for use.
  zpudlwt(&caller);
  zpudlwt(&caller);
  EXPECT_TRUE(Diagnostics().empty());
  TerminateWorkPool(&caller);
}

// The extension's own refusals, without the module in front of it.
TEST(WorkPoolExtension, RefusesWhatItCannotDo) {
  const auto* ext = static_cast<const HostWorkPoolExtension*>(QaxWorkPoolExtension());
  HostWorkPoolParams params{};
  params.worker = &MultiplyWorker;
  EXPECT_EQ(ext->Create(&params), nullptr);  // no threads
  params.threads = 1;
  params.worker = nullptr;
  EXPECT_EQ(ext->Create(&params), nullptr);
  EXPECT_EQ(ext->Create(nullptr), nullptr);

  HostWaitBlock blank{};
  // This block has not been through InitWaitBlock, so the wait must return an error instead of
  // blocking.
  HostWaitBlock* const unbound[1] = {&blank};
  EXPECT_LT(ext->WaitBlocks(nullptr, 1, 1, unbound), 0);  // no event behind it
  EXPECT_LT(ext->WaitBlocks(nullptr, 0, 1, unbound), 0);
  EXPECT_EQ(ext->CreateEvent(nullptr), nullptr);

  // With both fields set, the same record is accepted, which shows that the refusals above came
  // from the missing field.
  params.worker = &MultiplyWorker;
  HostWorkPool* pool = ext->Create(&params);
  ASSERT_NE(pool, nullptr);
  ext->Destroy(pool);
}

// The first item holds the pool's only thread until the pool refuses work,
// that is until the host has begun to stop it; the other items wait behind
// it in the queue.
int gateToken;
int32_t GateWorker(void* pool, void* item) {
  // Only the address identifies the gate item. The others, including the fillers queued below,
  // return at once.
  if (item != &gateToken) return 0;
  const auto* ext = static_cast<const HostWorkPoolExtension*>(QaxWorkPoolExtension());
  // Static, because queued pointers to it can outlast this call.
  static int filler;
  // The bound lets the worker finish even if the pool is not stopped, so the test fails instead of
  // hanging.
  for (int spins = 0; spins < 1000000; ++spins) {
    if (ext->Enqueue(static_cast<HostWorkPool*>(pool), &filler) != 0) break;
    std::this_thread::yield();
  }
  return 0;
}

TEST(WorkPoolExtension, StoppingAllPoolsFailsTheBatchItDropped) {
  const auto* ext = static_cast<const HostWorkPoolExtension*>(QaxWorkPoolExtension());
  HostWorkPoolParams params{};
  params.threads = 1;
  params.worker = &GateWorker;
  HostWorkPool* pool = ext->Create(&params);
  ASSERT_NE(pool, nullptr);
  int queued[3];
  // Goes in first, so the single thread is held by it while the three items behind it stay queued.
  ASSERT_EQ(ext->Enqueue(pool, &gateToken), 0);
  for (int& q : queued) ASSERT_EQ(ext->Enqueue(pool, &q), 0);
  std::thread host([] { EXPECT_TRUE(qax::workpool::ShutdownAll()); });
  // Joined first, so the pool has already been stopped when the completion is armed.
  host.join();

  HostSignalBlock signal{};
  HostWaitBlock wait{};
  // The order matters: the wait block is tied to the signal, the event is created on that signal,
  // and only then can the pool be armed with the event.
  ext->InitWaitBlock(&signal, &wait);
  HostEventAttributes attributes{};
  attributes.signal = &signal;
  HostEvent* event = ext->CreateEvent(&attributes);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(ext->ArmCompletion(pool, event), 0);
  HostWaitBlock* const list[1] = {&wait};
  // Arming still succeeds on the stopped pool. The loss of the queued items shows up here, as a
  // negative result instead of a completed batch.
  EXPECT_LT(ext->WaitBlocks(nullptr, 1, 1, list), 0);
  ext->DestroyEvent(event);
  EXPECT_NE(ext->Enqueue(pool, &gateToken), 0);
  // Stopping a pool does not free it, so it still has to be destroyed, after the event it was
  // armed with.
  ext->Destroy(pool);
}

}  // namespace
