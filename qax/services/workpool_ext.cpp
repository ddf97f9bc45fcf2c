// The work-pool extension: pools of std::thread workers over a queue, events
// built on a mutex and a condition variable, and the registry of live pools.
//
// Locking: a pool's mutex guards its queue, its counters and its armed
// completion event; a completion is signalled with the pool's mutex held, so
// that DestroyEvent, which takes the same mutex to disarm, never frees an
// event that a worker is signalling.
//
// Spinning: a worker that finds the queue empty, and a thread that waits for
// an event, first spin for a short while on an atomic mirror of what they
// wait for before they sleep. A caller that hands out a burst of items for
// each of many small steps (a sweep's pivots) then finds its workers awake,
// and its wait over, without a wake-up through the kernel for each step.
#include "qax/services/workpool_ext.h"

#include "host/wait_services.h"

#include <cfenv>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "host/workpool_services.h"

namespace {

constexpr int64_t kMaxThreads = 4096;

thread_local bool onPoolThread = false;

class FaultPlan {
 public:
  void failNext(qax::workpool::Fault fault, int skip) {
    std::lock_guard lock(mutex_);
    countdown_[Index(fault)] = skip < 0 ? 0 : skip;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    countdown_.fill(-1);
  }
  bool shouldFail(qax::workpool::Fault fault) {
    std::lock_guard lock(mutex_);
    int& left = countdown_[Index(fault)];
    if (left < 0) return false;
    return left-- == 0;
  }

 private:
  static std::size_t Index(qax::workpool::Fault fault) { return static_cast<std::size_t>(fault); }
  std::mutex mutex_;
  std::array<int, 5> countdown_{-1, -1, -1, -1, -1};
};

FaultPlan& Faults() {
  static FaultPlan plan;
  return plan;
}

std::atomic<int> unloadCount{0};

// How long a thread spins before it sleeps: about what a kernel wake-up
// costs a loaded machine, so that a spin that finds nothing wastes little.
constexpr auto kSpinFor = std::chrono::microseconds(50);

// Spins until `ready()` or kSpinFor has passed; whether it became ready.
template <typename Ready>
bool SpinUntil(Ready ready) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() - start >= kSpinFor) return ready();
  }
}

}  // namespace

struct HostEvent {
  std::mutex mutex;
  std::condition_variable signalled;
  bool isSignalled = false;
  bool batchFailed = false;
  // isSignalled, for the spin of a waiter; set under `mutex` after it.
  std::atomic<bool> signalledMirror{false};
  std::atomic<HostWorkPool*> armedOn{nullptr};

  void signal(bool failed) {
    std::lock_guard lock(mutex);
    isSignalled = true;
    batchFailed = failed;
    signalledMirror.store(true, std::memory_order_release);
    signalled.notify_all();
  }
  bool wait() {
    SpinUntil([this] { return signalledMirror.load(std::memory_order_acquire); });
    std::unique_lock lock(mutex);
    signalled.wait(lock, [this] { return isSignalled; });
    return !batchFailed;
  }
};

struct HostWorkPool {
  HostWorkPoolWorker worker = nullptr;
  std::fenv_t environment{};

  std::mutex stopMutex;  // one stop at a time joins the threads
  std::mutex mutex;
  std::condition_variable workReady;
  std::deque<void*> queue;
  // The queue's length and `stopping`, for the spin of an idle worker;
  // written under `mutex` beside them.
  std::atomic<int64_t> queuedMirror{0};
  std::atomic<bool> stoppingMirror{false};
  int64_t running = 0;
  // Workers waiting for an item, and wake-ups sent that no worker has
  // returned from yet. The enqueuing thread wakes a worker only when none is
  // on its way; a worker that takes an item and leaves more in the queue
  // wakes the next one. A burst of items then costs its sender one wake-up,
  // not one per item.
  int64_t sleepers = 0;
  int64_t wakesPending = 0;
  bool stopping = false;
  bool stopped = false;
  bool batchFailed = false;
  std::exception_ptr firstFailure;
  HostEvent* completion = nullptr;
  std::vector<std::thread> threads;

  // Caller holds `mutex`.
  bool idle() const { return queue.empty() && running == 0; }
  // Caller holds `mutex`: whether items wait for a worker that sleeps with
  // no wake-up on its way to it; if so one is counted as sent.
  bool WakeOneMore() {
    if (queue.empty() || sleepers <= wakesPending) return false;
    ++wakesPending;
    return true;
  }
  void signalCompletion() {
    if (completion == nullptr) return;
    HostEvent* event = completion;
    completion = nullptr;
    event->armedOn = nullptr;
    event->signal(batchFailed);
  }

  void run() {
    onPoolThread = true;
    // The creator's rounding mode, never its traps.
    std::fesetenv(&environment);
    std::feclearexcept(FE_ALL_EXCEPT);
    fedisableexcept(FE_ALL_EXCEPT);
    std::unique_lock lock(mutex);
    for (;;) {
      if (!stopping && queue.empty()) {
        lock.unlock();
        SpinUntil([this] {
          return queuedMirror.load(std::memory_order_acquire) > 0 || stoppingMirror.load(std::memory_order_acquire);
        });
        lock.lock();
      }
      while (!stopping && queue.empty()) {
        ++sleepers;
        workReady.wait(lock);
        --sleepers;
        // A spurious return counts too: fewer pending wake-ups only means
        // that the next item sends one more.
        if (wakesPending > 0) --wakesPending;
      }
      if (queue.empty()) return;
      void* item = queue.front();
      queue.pop_front();
      queuedMirror.store(static_cast<int64_t>(queue.size()), std::memory_order_release);
      ++running;
      const bool wakeNext = WakeOneMore();
      lock.unlock();
      if (wakeNext) workReady.notify_one();
      std::exception_ptr failure;
      try {
        worker(this, item);
      } catch (...) {
        // A worker that ends the step unwinds to here; its batch has failed.
        failure = std::current_exception();
      }
      lock.lock();
      --running;
      if (failure) {
        batchFailed = true;
        if (!firstFailure) firstFailure = failure;
      }
      if (idle()) signalCompletion();
    }
  }

  int32_t stop(bool dropQueued) {
    if (onPoolThread) return -1;
    std::lock_guard stopLock(stopMutex);
    {
      std::lock_guard lock(mutex);
      if (stopped) return 0;
      stopping = true;
      stoppingMirror.store(true, std::memory_order_release);
      if (dropQueued && !queue.empty()) {
        queue.clear();
        queuedMirror.store(0, std::memory_order_release);
        batchFailed = true;
      }
    }
    workReady.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    std::lock_guard lock(mutex);
    stopped = true;
    signalCompletion();
    return 0;
  }
};

namespace {

class Registry {
 public:
  void add(HostWorkPool* pool) {
    std::lock_guard lock(mutex_);
    pools_.insert(pool);
  }
  void remove(HostWorkPool* pool) {
    std::lock_guard lock(mutex_);
    pools_.erase(pool);
  }
  std::vector<HostWorkPool*> snapshot() {
    std::lock_guard lock(mutex_);
    return {pools_.begin(), pools_.end()};
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return pools_.size();
  }

 private:
  std::mutex mutex_;
  std::set<HostWorkPool*> pools_;
};

Registry& LivePoolRegistry() {
  static Registry registry;
  return registry;
}

void DestroyPool(HostWorkPool* pool) {
  if (pool == nullptr) return;
  pool->stop(false);
  LivePoolRegistry().remove(pool);
  {
    std::lock_guard lock(pool->mutex);
    if (pool->completion != nullptr) pool->completion->armedOn = nullptr;
  }
  delete pool;
}

HostWorkPool* Create(const HostWorkPoolParams* params) {
  if (params == nullptr || params->worker == nullptr || params->threads < 1 || params->threads > kMaxThreads)
    return nullptr;
  if (Faults().shouldFail(qax::workpool::Fault::Create)) return nullptr;
  auto* pool = new (std::nothrow) HostWorkPool;
  if (pool == nullptr) return nullptr;
  pool->worker = params->worker;
  std::fegetenv(&pool->environment);
  try {
    for (int64_t i = 0; i < params->threads; ++i) pool->threads.emplace_back([pool] { pool->run(); });
  } catch (...) {  // a thread that cannot start, or no memory for it
    pool->stop(true);
    delete pool;
    return nullptr;
  }
  LivePoolRegistry().add(pool);
  return pool;
}

int32_t Enqueue(HostWorkPool* pool, void* item) {
  if (pool == nullptr) return -1;
  if (Faults().shouldFail(qax::workpool::Fault::Enqueue)) return -2;
  bool wake = false;
  {
    std::lock_guard lock(pool->mutex);
    if (pool->stopping) return -3;
    pool->queue.push_back(item);
    pool->queuedMirror.store(static_cast<int64_t>(pool->queue.size()), std::memory_order_release);
    wake = pool->wakesPending == 0 && pool->WakeOneMore();
  }
  if (wake) pool->workReady.notify_one();
  return 0;
}

int32_t ArmCompletion(HostWorkPool* pool, HostEvent* event) {
  if (pool == nullptr || event == nullptr) return -1;
  if (Faults().shouldFail(qax::workpool::Fault::ArmCompletion)) return -2;
  std::lock_guard lock(pool->mutex);
  if (pool->completion != nullptr) return -3;
  if (pool->stopped && !pool->idle()) return -4;
  pool->completion = event;
  event->armedOn = pool;
  if (pool->idle()) pool->signalCompletion();
  return 0;
}

void Reset(HostWorkPool* pool) {
  if (pool == nullptr) return;
  std::lock_guard lock(pool->mutex);
  pool->batchFailed = false;
  pool->firstFailure = nullptr;
}

int32_t Shutdown(HostWorkPool* pool, int32_t flags) {
  if (pool == nullptr) return -1;
  return pool->stop(flags == HostWorkPoolDropQueued);
}

void Destroy(HostWorkPool* pool) { DestroyPool(pool); }

void Unload(const HostWorkPoolExtension*) { ++unloadCount; }

// A wait block holds its signal block in word 0, a signal block its event.
void InitWaitBlock(HostSignalBlock* signal, HostWaitBlock* wait) {
  if (signal == nullptr || wait == nullptr) return;
  wait->words[0] = signal;
}

HostEvent* CreateEvent(const HostEventAttributes* attributes) {
  if (attributes == nullptr || attributes->signal == nullptr) return nullptr;
  if (Faults().shouldFail(qax::workpool::Fault::CreateEvent)) return nullptr;
  auto* event = new (std::nothrow) HostEvent;
  if (event != nullptr) attributes->signal->words[0] = event;
  return event;
}

void DestroyEvent(HostEvent* event) {
  if (event == nullptr) return;
  if (HostWorkPool* pool = event->armedOn) {
    std::lock_guard lock(pool->mutex);
    if (pool->completion == event) pool->completion = nullptr;
  }
  delete event;
}

HostEvent* EventOf(const HostWaitBlock* wait) {
  if (wait == nullptr) return nullptr;
  auto* signal = static_cast<const HostSignalBlock*>(wait->words[0]);
  return signal == nullptr ? nullptr : static_cast<HostEvent*>(signal->words[0]);
}

int32_t WaitBlocks(void*, int32_t count, int32_t waitAll, HostWaitBlock* const* list) {
  if (list == nullptr || count < 1) return -1;
  // Waiting for any one of several events is not offered.
  if (waitAll == 0 && count > 1) return -2;
  for (int32_t i = 0; i < count; ++i) {
    if (EventOf(list[i]) == nullptr) return -1;
  }
  bool allSucceeded = true;
  for (int32_t i = 0; i < count; ++i) allSucceeded = EventOf(list[i])->wait() && allSucceeded;
  if (Faults().shouldFail(qax::workpool::Fault::Wait)) return -3;
  return allSucceeded ? 0 : -4;
}

constexpr HostWorkPoolExtension kExtension = {
    &Create, &Enqueue, &ArmCompletion, &Reset, &Shutdown, &Destroy, &Unload,
    &InitWaitBlock, &CreateEvent, &DestroyEvent, &WaitBlocks,
};

}  // namespace

const void* QaxWorkPoolExtension() { return &kExtension; }

// The kernel's wait services over the same events: a thread waits for one
// (or all) of several events, polling them, for at most the timeout.
namespace {

bool EventSignalled(HostEvent* event) {
  std::lock_guard lock(event->mutex);
  return event->isSignalled;
}

int32_t WaitForAny(HostKernelThread*, int32_t count, void* const* handles, int32_t* index, int32_t waitAll,
                   int32_t timeout) {
  if (count < 1 || handles == nullptr || index == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i) {
    if (handles[i] == nullptr) return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int32_t ready = 0;
    int32_t first = -1;
    for (int32_t i = 0; i < count; ++i) {
      if (EventSignalled(static_cast<HostEvent*>(handles[i]))) {
        ++ready;
        if (first < 0) first = i;
      }
    }
    if (waitAll ? ready == count : ready > 0) {
      *index = first;
      return 0;
    }
    if (timeout >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout)) return 1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

const HostKernelThreadSlots kThreadSlots = {&WaitForAny};
HostKernelThread kThread = {&kThreadSlots};

HostKernelThread* CurrentThread() { return &kThread; }
HostKernelThread* DefaultThread() { return &kThread; }
int32_t ThreadRecover(int32_t, int32_t* cell, uint32_t) {
  if (cell == nullptr) return -1;
  *cell = 0;  // nothing to recover: no thread of this host is ever lost
  return 0;
}

const HostWaitServices kWaitServices = {&CurrentThread, &DefaultThread, &ThreadRecover};

}  // namespace

const void* QaxWaitServices() { return &kWaitServices; }

namespace qax::workpool {

void FailNext(Fault fault, int skip) { Faults().failNext(fault, skip); }
void ClearFaults() { Faults().clear(); }

bool ShutdownAll() {
  if (onPoolThread) return false;
  for (HostWorkPool* pool : LivePoolRegistry().snapshot()) pool->stop(true);
  return true;
}

void ReleaseAll() {
  if (onPoolThread) return;
  for (HostWorkPool* pool : LivePoolRegistry().snapshot()) DestroyPool(pool);
}

std::size_t LivePools() { return LivePoolRegistry().size(); }
int UnloadCount() { return unloadCount.load(); }

}  // namespace qax::workpool
