// Kernel pools, events, threads and interrupts, and the tree, map and
// formatter extensions of the stand-in host; see kernel_threads.h.
#include "qax/services/kernel_threads.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "host/dataset_abi.h"
#include "host/host_services.h"
#include "host/wait_services.h"
#include "qax/dataset_services.h"
#include "qax/formats.h"

namespace {

using qax::kernel::Fault;

// One-shot failures, one countdown per fault. The countdown, guarded by the mutex, decides; the
// atomic flag merely lets unarmed calls skip the lock.
class FaultPlan {
 public:
  void failNext(Fault fault, int64_t skip) {
    std::lock_guard lock(mutex_);
    // A negative skip becomes 0, since -1 in the countdown means that nothing is armed.
    countdown_[Index(fault)] = skip < 0 ? 0 : skip;
    armed_[Index(fault)].store(true);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    countdown_.fill(-1);
    for (auto& a : armed_) a.store(false);
  }
  bool shouldFail(Fault fault) {
    // The unarmed case takes no lock: polls run once per row.
    if (!armed_[Index(fault)].load()) return false;
    std::lock_guard lock(mutex_);
    int64_t& left = countdown_[Index(fault)];
    // The flag was read without the lock, so another thread may have used up or cleared the fault
    // since.
    if (left < 0) return false;
    // A skip of 2 lets two calls pass (2 to 1, 1 to 0); the third finds 0, fails and leaves -1.
    if (left-- != 0) return false;
    armed_[Index(fault)].store(false);
    return true;
  }

 private:
  static size_t Index(Fault fault) { return static_cast<size_t>(fault); }
  std::mutex mutex_;
  std::array<int64_t, static_cast<size_t>(Fault::Count)> countdown_ = MakeCleared();
  std::array<std::atomic<bool>, static_cast<size_t>(Fault::Count)> armed_{};
  // A zero-filled array would not do as the idle state, since 0 means "fail the next call".
  static std::array<int64_t, static_cast<size_t>(Fault::Count)> MakeCleared() {
    std::array<int64_t, static_cast<size_t>(Fault::Count)> a{};
    a.fill(-1);
    return a;
  }
};

FaultPlan& Faults() {
  static FaultPlan plan;
  return plan;
}

// The one lock of every event and wait. A waiting thread sleeps on a
// condition of its own, hooked to each event it waits for, so that a post
// wakes only the threads that wait for that event.
struct EventDomain {
  std::mutex mutex;
};
struct Waiter {
  std::condition_variable wake;
};
EventDomain& Events() {
  static EventDomain domain;
  return domain;
}

}  // namespace

// Owns its blocks, which are freed together with the pool. No lock guards the list, so a pool must
// not be allocated from by two threads at once.
struct HostKernelPool {
  std::string name;
  std::vector<void*> blocks;
};

// Stays set until ResetEvent; a wait that finds it set does not clear it. The waiters are borrowed
// pointers to objects on the stacks of waiting threads.
struct HostKernelEvent {
  bool set = false;
  int32_t status = 0;
  std::vector<Waiter*> waiters;  // guarded by the event lock
};

struct HostInterruptRegistration {
  HostInterruptHandler handler = nullptr;
  void* argument = nullptr;
  HostKernelThreadHandle* thread = nullptr;
  // 0 means that no interrupt is pending, which is why InterruptThread refuses that code.
  std::atomic<int32_t> pending{0};
};

// Shared by the running thread and its creator. JoinThread deletes it only after the thread has
// ended, so the thread can use it to its last step.
struct HostKernelThreadHandle {
  std::thread thread;
  HostKernelEvent* ended = nullptr;
  bool stopRequested = false;  // guarded by the event lock
  Waiter* waiting = nullptr;   // guarded by the event lock
  std::atomic<HostInterruptRegistration*> registration{nullptr};
};

namespace {

// Null on threads that CreateThread did not start. Those cannot be stopped by StopAll or reached
// by InterruptThread.
thread_local HostKernelThreadHandle* currentThread = nullptr;

// Records what is alive, so that destroy calls can recognise their handles and StopAll can find
// leftovers. This lock and the event lock are never held together here; keep it so, or fix an
// order for them.
class Registry {
 public:
  std::mutex mutex;
  std::set<HostKernelPool*> pools;
  std::set<HostKernelEvent*> events;
  std::set<HostKernelThreadHandle*> threads;
  std::atomic<int64_t> started{0};
};
Registry& Live() {
  static Registry registry;
  return registry;
}

HostKernelPool* CreatePool(const char* name, int32_t nameLength, uint32_t) {
  if (name == nullptr || nameLength <= 0) return nullptr;
  if (Faults().shouldFail(Fault::CreatePool)) return nullptr;
  auto* pool = new (std::nothrow) HostKernelPool;
  if (pool == nullptr) return nullptr;
  pool->name.assign(name, static_cast<size_t>(nameLength));
  std::lock_guard lock(Live().mutex);
  Live().pools.insert(pool);
  return pool;
}

void* PoolAllocate(HostKernelPool* pool, int64_t size) {
  if (pool == nullptr || size < 0 || size > (int64_t{1} << 40)) return nullptr;
  if (Faults().shouldFail(Fault::PoolAllocate)) return nullptr;
  // The memory is zeroed. A size of 0 still gets one byte, so that null can only mean failure.
  void* block = std::calloc(1, size == 0 ? 1 : static_cast<size_t>(size));
  if (block == nullptr) return nullptr;
  try {
    // A block missing from the list would not be freed with the pool, so it is given back if the
    // list cannot grow.
    pool->blocks.push_back(block);
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  return block;
}

// Leaves the registry alone: DestroyPool and StopAll take the pool out of it first.
void FreePool(HostKernelPool* pool) {
  for (void* block : pool->blocks) std::free(block);
  delete pool;
}

void DestroyPool(HostKernelPool* pool) {
  if (pool == nullptr) return;
  {
    std::lock_guard lock(Live().mutex);
    // Whoever erases the entry does the freeing, so a second call for the same pool ends here.
    if (Live().pools.erase(pool) == 0) return;  // not a live pool
  }
  FreePool(pool);
}

HostKernelEvent* CreateEvent() {
  if (Faults().shouldFail(Fault::CreateEvent)) return nullptr;
  auto* event = new (std::nothrow) HostKernelEvent;
  if (event == nullptr) return nullptr;
  std::lock_guard lock(Live().mutex);
  Live().events.insert(event);
  return event;
}

void PostEvent(HostKernelEvent* event, int32_t status) {
  if (event == nullptr) return;
  std::lock_guard lock(Events().mutex);
  event->set = true;
  event->status = status;
  // One notification per waiter is enough, as each condition has a single sleeping thread. It must
  // happen under the lock: a waiter needs the lock to unhook itself, so the pointers stay valid
  // during the loop.
  for (Waiter* w : event->waiters) w->wake.notify_one();
}

void ResetEvent(HostKernelEvent* event) {
  if (event == nullptr) return;
  std::lock_guard lock(Events().mutex);
  event->set = false;
  event->status = 0;
}

int32_t EventState(HostKernelEvent* event, int32_t* status) {
  if (event == nullptr) return 0;
  std::lock_guard lock(Events().mutex);
  if (status != nullptr) *status = event->status;
  return event->set ? 1 : 0;
}

// Takes the registry lock, not the event lock, so the caller must see to it that no thread still
// waits for the event or is about to post it.
void DestroyEvent(HostKernelEvent* event) {
  if (event == nullptr) return;
  std::lock_guard lock(Live().mutex);
  if (Live().events.erase(event) != 0) delete event;
}

// Returns 0 with the index of a set event, 1 on timeout, or a status. A negative timeout waits
// without limit, and 0 merely polls. If several events are set, the lowest index wins. The index
// is left unwritten unless an event was found.
int32_t WaitForEvents(int32_t count, HostKernelEvent* const* events, int32_t timeout, int32_t* index) {
  if (count < 1 || events == nullptr || index == nullptr) return HostStatusRefused;
  for (int32_t i = 0; i < count; ++i) {
    if (events[i] == nullptr) return HostStatusRefused;
  }
  // Fixed once at the start, so wake-ups without a set event do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  std::unique_lock lock(Events().mutex);
  auto firstSet = [&] {
    for (int32_t i = 0; i < count; ++i) {
      if (events[i]->set) return i;
    }
    return -1;
  };
  int32_t found = firstSet();
  if (found >= 0) {
    *index = found;
    return 0;
  }
  Waiter self;
  try {
    for (int32_t i = 0; i < count; ++i) events[i]->waiters.push_back(&self);
  } catch (...) {
    // Erasing from every list is harmless for those not reached, and needed for the others: they
    // would keep a pointer to a dead stack object.
    for (int32_t i = 0; i < count; ++i) std::erase(events[i]->waiters, &self);
    return HostStatusFailure;
  }
  // Lets StopAll wake this thread, whichever events it waits for.
  if (currentThread != nullptr) currentThread->waiting = &self;
  int32_t result = 1;
  for (;;) {
    // Tested before the stop request, so a set event is still reported to a thread that is being
    // stopped. The loop also absorbs spurious wake-ups.
    found = firstSet();
    if (found >= 0) {
      *index = found;
      result = 0;
      break;
    }
    if (currentThread != nullptr && currentThread->stopRequested) {
      result = HostStatusThreadStopped;
      break;
    }
    if (timeout < 0) {
      self.wake.wait(lock);
    } else if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The event may have been posted between the timeout and the return of the lock; such a post
      // still counts as found.
      found = firstSet();
      if (found >= 0) {
        *index = found;
        result = 0;
      }
      break;
    }
  }
  // Still under the lock, and before self goes out of scope. An event listed twice holds two
  // entries, and std::erase removes both.
  for (int32_t i = 0; i < count; ++i) std::erase(events[i]->waiters, &self);
  if (currentThread != nullptr) currentThread->waiting = nullptr;
  return result;
}

HostKernelThreadHandle* CreateThread(HostThreadRoutine routine, void* argument, HostKernelEvent* ended, uint32_t) {
  if (routine == nullptr) return nullptr;
  if (Faults().shouldFail(Fault::CreateThread)) return nullptr;
  auto* handle = new (std::nothrow) HostKernelThreadHandle;
  if (handle == nullptr) return nullptr;
  handle->ended = ended;
  {
    std::lock_guard lock(Live().mutex);
    // Registered before the thread starts, so a routine that runs at once is already known to the
    // registry.
    Live().threads.insert(handle);
  }
  try {
    handle->thread = std::thread([handle, routine, argument] {
      currentThread = handle;
      const int32_t result = routine(argument);
      // The routine's result becomes the status of the ended event. That event must outlive the
      // thread; a null one is simply not posted.
      PostEvent(handle->ended, result);
    });
  } catch (...) {
    std::lock_guard lock(Live().mutex);
    Live().threads.erase(handle);
    delete handle;
    return nullptr;
  }
  ++Live().started;
  return handle;
}

void JoinThread(HostKernelThreadHandle* thread) {
  if (thread == nullptr) return;
  {
    std::lock_guard lock(Live().mutex);
    // Of several callers for one handle, only the first joins; the others return without waiting.
    if (Live().threads.erase(thread) == 0) return;
  }
  // Joined without the registry lock, because the thread may itself need that lock, for example to
  // create an event, before it can end.
  if (thread->thread.joinable()) thread->thread.join();
  delete thread;
}

HostInterruptRegistration* RegisterInterrupt(HostInterruptHandler handler, void* argument) {
  if (handler == nullptr) return nullptr;
  auto* registration = new (std::nothrow) HostInterruptRegistration;
  if (registration == nullptr) return nullptr;
  registration->handler = handler;
  registration->argument = argument;
  registration->thread = currentThread;
  // A thread has one current registration, so a later one replaces it as the target of
  // InterruptThread.
  if (currentThread != nullptr) currentThread->registration.store(registration);
  return registration;
}

int32_t PollInterrupt(HostInterruptRegistration* registration) {
  if (registration == nullptr) return 0;
  // The common case reads, never writes: it runs once per row.
  int32_t code = registration->pending.load() != 0 ? registration->pending.exchange(0) : 0;
  // An armed fault plays an interrupt with code 5. It is consulted only when none is pending, so a
  // real interrupt does not use up the countdown.
  if (code == 0 && Faults().shouldFail(Fault::Interrupt)) code = 5;
  if (code == 0) return 0;
  // The handler runs on the polling thread, and its answer becomes the poll's result. The code was
  // already cleared, so one interrupt is delivered once.
  return registration->handler(registration->thread, registration->argument, code);
}

void UnregisterInterrupt(HostInterruptRegistration* registration) {
  if (registration == nullptr) return;
  // Writes into the thread's handle, so this must happen before JoinThread deletes it.
  if (registration->thread != nullptr) registration->thread->registration.store(nullptr);
  delete registration;
}

int32_t InterruptThread(HostKernelThreadHandle* thread, int32_t code) {
  if (thread == nullptr || code == 0) return HostStatusRefused;
  HostInterruptRegistration* registration = thread->registration.load();
  if (registration == nullptr) return HostStatusRefused;
  // There is room for one code: a second interrupt before the next poll replaces the first.
  registration->pending.store(code);
  return 0;
}

// The tree extension.
struct KeyOrder {
  int32_t offset = 0;
  int32_t length = 0;
  int32_t kind = HostTreeBytes;
  bool operator()(const void* a, const void* b) const {
    const auto* x = static_cast<const uint8_t*>(a) + offset;
    const auto* y = static_cast<const uint8_t*>(b) + offset;
    if (kind == HostTreeBytes) return std::memcmp(x, y, static_cast<size_t>(length)) < 0;
    // Compares integer by integer, signed, and the first difference decides: (1, 9) comes before
    // (2, 0). A tail of fewer than four bytes takes no part, so with a length of 10 the last two
    // bytes are ignored.
    for (int32_t i = 0; i + 4 <= length; i += 4) {
      int32_t p, q;
      std::memcpy(&p, x + i, 4);
      std::memcpy(&q, y + i, 4);
      if (p != q) return p < q;
    }
    return false;
  }
};

}  // namespace

// Holds pointers to the caller's nodes and does not own them. Nodes must outlive their use in the
// tree, and their key bytes must not change while they are in it, or the order breaks.
struct HostTree {
  explicit HostTree(KeyOrder order) : nodes(order) {}
  std::set<void*, KeyOrder> nodes;
};

namespace {

HostTree* TreeCreate(int32_t keyOffset, int32_t keyLength, int32_t kind) {
  if (keyOffset < 0 || keyLength < 0 || (kind != HostTreeBytes && kind != HostTreeInts)) return nullptr;
  return new (std::nothrow) HostTree(KeyOrder{keyOffset, keyLength, kind});
}

void* TreeInsert(HostTree* tree, void* node) {
  if (tree == nullptr || node == nullptr) return nullptr;
  if (Faults().shouldFail(Fault::TreeInsert)) return nullptr;
  try {
    // For a key already present, insert leaves the tree as it is and yields the older node. The
    // caller detects a duplicate by comparing the result with the node it passed.
    return *tree->nodes.insert(node).first;
  } catch (...) {
    return nullptr;
  }
}

int32_t TreeWalk(HostTree* tree, HostNodeVisitor visitor, void* argument) {
  if (tree == nullptr || visitor == nullptr) return 0;
  for (void* node : tree->nodes) {
    // Nodes come in ascending key order. The first non-zero answer ends the walk and is returned,
    // so 0 means that all nodes were visited, or that tree or visitor was null.
    if (const int32_t stop = visitor(node, argument)) return stop;
  }
  return 0;
}

int64_t TreeCount(const HostTree* tree) { return tree == nullptr ? 0 : static_cast<int64_t>(tree->nodes.size()); }
void TreeDestroy(HostTree* tree) { delete tree; }
void Unload() {}

const HostTreeExtension kTrees = {&TreeCreate, &TreeInsert, &TreeWalk, &TreeCount, &TreeDestroy, &Unload};

// The associative-array extension.
struct KeyBytes {
  int32_t offset = 0;
  int32_t length = 0;
  std::string_view of(const void* node) const {
    return {static_cast<const char*>(node) + offset, static_cast<size_t>(length)};
  }
};
// Hash and equality must look at the same bytes, or equal keys could land in different buckets and
// be missed.
struct KeyHash {
  KeyBytes key;
  size_t operator()(const void* node) const { return std::hash<std::string_view>{}(key.of(node)); }
};
struct KeyEqual {
  KeyBytes key;
  bool operator()(const void* a, const void* b) const { return key.of(a) == key.of(b); }
};

}  // namespace

// Like the tree, it borrows its nodes and needs their keys unchanged. The key layout is kept a
// second time because MapFind needs the offset.
struct HostMap {
  explicit HostMap(KeyBytes bytes) : key(bytes), nodes(64, KeyHash{bytes}, KeyEqual{bytes}) {}
  KeyBytes key;
  std::unordered_set<const void*, KeyHash, KeyEqual> nodes;
};

namespace {

HostMap* MapCreate(int32_t keyOffset, int32_t keyLength) {
  if (keyOffset < 0 || keyLength < 0) return nullptr;
  // Building the set can throw, because its buckets are allocated at once.
  try {
    return new HostMap(KeyBytes{keyOffset, keyLength});
  } catch (...) {
    return nullptr;
  }
}

void* MapFind(const HostMap* map, const void* key) {
  if (map == nullptr || key == nullptr) return nullptr;
  // A probe node whose key lies at the map's offset.
  const auto* probe = static_cast<const char*>(key) - map->key.offset;
  // Takes the bare key, not a node. With an offset of 16 and a key at address 1000 the probe is
  // 984, and KeyBytes::of adds the 16 again, so only the key itself is read.
  auto found = map->nodes.find(probe);
  return found == map->nodes.end() ? nullptr : const_cast<void*>(*found);
}

void* MapInsert(HostMap* map, void* node) {
  if (map == nullptr || node == nullptr) return nullptr;
  // Shares its fault with the tree, so an armed one hits whichever insertion comes first.
  if (Faults().shouldFail(Fault::TreeInsert)) return nullptr;
  try {
    return const_cast<void*>(*map->nodes.insert(node).first);
  } catch (...) {
    return nullptr;
  }
}

int32_t MapWalk(HostMap* map, HostNodeVisitor visitor, void* argument) {
  if (map == nullptr || visitor == nullptr) return 0;
  // The order is unspecified, unlike the tree's. The visitor must not insert into the map, as a
  // rehash would invalidate the running iterator.
  for (const void* node : map->nodes) {
    if (const int32_t stop = visitor(const_cast<void*>(node), argument)) return stop;
  }
  return 0;
}

void MapDestroy(HostMap* map) { delete map; }

const HostMapExtension kMaps = {&MapCreate, &MapFind, &MapInsert, &MapWalk, &MapDestroy, &Unload};

}  // namespace

// The formatter extension.
struct HostFormatter {
  std::string encoding;
};
struct HostVarFormat {
  bool numeric = true;
};

namespace {

HostFormatter* CreateFormatter(const char* encoding, int32_t length) {
  if (encoding == nullptr || length <= 0) return nullptr;
  // The name must match exactly, with case and length; "LATIN1" is refused.
  const std::string_view name(encoding, static_cast<size_t>(length));
  // The stand-in's texts are bytes: a single-byte session encoding is served.
  if (name != "latin1" && name != "ascii") return nullptr;
  return new (std::nothrow) HostFormatter{std::string(name)};
}

HostVarFormat* CreateVarFormat(HostFormatter* formatter, void* dataSet, int32_t number) {
  if (formatter == nullptr) return nullptr;
  if (Faults().shouldFail(Fault::CreateVarFormat)) return nullptr;
  const HostVariableDescriptor* d = qax::QaxDataSetLibVector()->GetVarInfo(dataSet, number);
  if (d == nullptr) return nullptr;
  // Only the numeric flag is taken over, so the format depends on neither the descriptor nor the
  // formatter afterwards.
  return new (std::nothrow) HostVarFormat{d->type == HostNumeric};
}

int32_t FormatValue(HostVarFormat* format, const void* raw, int32_t rawLength, char* out, int32_t width,
                    int32_t* length) {
  if (format == nullptr || raw == nullptr || out == nullptr || width < 0 || rawLength < 0) return HostStatusRefused;
  if (Faults().shouldFail(Fault::FormatValue)) return HostStatusFailure;
  double number = 0;
  if (format->numeric) {
    // A numeric value is a double of 8 bytes, copied out because raw need not be aligned. For text
    // the number stays 0.
    if (rawLength < 8) return HostStatusRefused;
    std::memcpy(&number, raw, 8);
  }
  const size_t n = qax::RenderForField(format->numeric, number, static_cast<const char*>(raw),
                                       static_cast<size_t>(rawLength), out, static_cast<size_t>(width));
  if (length != nullptr) *length = static_cast<int32_t>(n);
  return 0;
}

void ReleaseVarFormat(HostVarFormat* format) { delete format; }
void DestroyFormatter(HostFormatter* formatter) { delete formatter; }

const HostFormatExtension kFormats = {&CreateFormatter, &CreateVarFormat, &FormatValue,
                                      &ReleaseVarFormat, &DestroyFormatter, &Unload};

}  // namespace

namespace qax::kernel {

// Sets just these entries and leaves other members of the table as they were. The table must not
// be null.
void BindKernelServices(HostKernelServices* s) {
  s->CreatePool = &CreatePool;
  s->PoolAllocate = &PoolAllocate;
  s->DestroyPool = &DestroyPool;
  s->CreateEvent = &CreateEvent;
  s->PostEvent = &PostEvent;
  s->ResetEvent = &ResetEvent;
  s->EventState = &EventState;
  s->DestroyEvent = &DestroyEvent;
  s->WaitForEvents = &WaitForEvents;
  s->CreateThread = &CreateThread;
  s->JoinThread = &JoinThread;
  s->RegisterInterrupt = &RegisterInterrupt;
  s->PollInterrupt = &PollInterrupt;
  s->UnregisterInterrupt = &UnregisterInterrupt;
  s->InterruptThread = &InterruptThread;
}

const HostTreeExtension* TreeExtension() { return &kTrees; }
const HostMapExtension* MapExtension() { return &kMaps; }
const HostFormatExtension* FormatExtension() { return &kFormats; }

void FailNext(Fault fault, int64_t skip) { Faults().failNext(fault, skip); }
bool ShouldFail(Fault fault) { return Faults().shouldFail(fault); }
void ClearFaults() { Faults().clear(); }

// Ends the threads and frees the pools and events still registered, and returns how many threads
// it found. Trees, maps and formatters are not registered, so they remain the business of their
// own destroy calls.
int32_t StopAll() {
  std::vector<HostKernelThreadHandle*> threads;
  {
    std::lock_guard lock(Live().mutex);
    threads.assign(Live().threads.begin(), Live().threads.end());
  }
  {
    std::lock_guard lock(Events().mutex);
    for (HostKernelThreadHandle* t : threads) {
      // Seen only inside WaitForEvents. A routine that never waits is not cut short, and the join
      // below lasts until it returns. The flag stays set, so later waits give up as well.
      t->stopRequested = true;
      if (t->waiting != nullptr) t->waiting->wake.notify_one();
    }
  }
  // Must precede the freeing below: a thread may use its pools and events to the end, and it posts
  // its ended event last.
  for (HostKernelThreadHandle* t : threads) JoinThread(t);
  std::set<HostKernelPool*> pools;
  std::set<HostKernelEvent*> events;
  {
    std::lock_guard lock(Live().mutex);
    // Swapping the sets out keeps the lock short and leaves the registry empty before anything is
    // freed.
    pools.swap(Live().pools);
    events.swap(Live().events);
  }
  for (HostKernelPool* p : pools) FreePool(p);
  for (HostKernelEvent* e : events) delete e;
  return static_cast<int32_t>(threads.size());
}

int32_t LiveThreads() {
  std::lock_guard lock(Live().mutex);
  return static_cast<int32_t>(Live().threads.size());
}
int32_t LivePools() {
  std::lock_guard lock(Live().mutex);
  return static_cast<int32_t>(Live().pools.size());
}
int32_t LiveEvents() {
  std::lock_guard lock(Live().mutex);
  return static_cast<int32_t>(Live().events.size());
}
// A running total: joining threads does not lower it, and failed starts are not in it.
int64_t ThreadsStarted() { return Live().started.load(); }

}  // namespace qax::kernel
