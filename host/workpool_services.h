// The work-pool kernel extension "zqepdl" as the module sees it.
//
// The kernel's LoadExtension("zqepdl", 6) returns the address of a
// HostWorkPoolExtension: the pool operations, then the kernel's event and
// wait services that a wait for a pool's completion needs. The pool runs
// every enqueued item once, on one of its own threads, as
// worker(pool value, item); items stay the caller's. Both the module and the
// host include this header; neither may change a layout without the other.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostWorkPool;  // the host's
struct HostEvent;     // the host's

// The result of a worker is not used.
using HostWorkPoolWorker = int32_t (*)(void* poolValue, void* item);

// The record handed to the create operation. The module sends the values in
// the comments; the host reads the thread count and the worker and ignores
// the rest.
struct HostWorkPoolParams {
  int64_t threads;         // worker threads to start
  int64_t threadsAgain;    // the same count
  uint64_t one;            // 1
  HostWorkPoolWorker worker;
  uint64_t zero32;
  uint64_t zero40;
  uint32_t attributes;     // 0xA0000000
  uint8_t zero52[52];
};
static_assert(sizeof(HostWorkPoolParams) == 104, "creation record is 104 bytes");
static_assert(offsetof(HostWorkPoolParams, threadsAgain) == 8, "second count at 8");
static_assert(offsetof(HostWorkPoolParams, one) == 16, "word at 16");
static_assert(offsetof(HostWorkPoolParams, worker) == 24, "worker at 24");
static_assert(offsetof(HostWorkPoolParams, attributes) == 48, "attributes at 48");

constexpr uint32_t HostWorkPoolAttributes = 0xA0000000u;

// Blocks of the caller's memory, zero-filled by the caller, that the host
// fills: a wait block is tied to a signal block, an event to the signal block
// that its attributes name.
struct HostSignalBlock {
  void* words[4];
};
struct HostWaitBlock {
  void* words[4];
};
struct HostEventAttributes {
  HostSignalBlock* signal;
  void* reserved[3];
};

// Shut-down flags.
enum HostWorkPoolShutdownFlags : int32_t {
  HostWorkPoolFinishQueued = 0,  // run what is queued, then stop the threads
  HostWorkPoolDropQueued = 1     // forget what has not started, then stop
};

struct HostWorkPoolExtension {
  // A pool with its threads started, or null.
  HostWorkPool* (*Create)(const HostWorkPoolParams* params);
  // 0 when the item is queued; nonzero when the pool refuses it.
  int32_t (*Enqueue)(HostWorkPool* pool, void* item);
  // Signals `event` once every item queued so far has finished (at once when
  // none is pending). 0 when armed.
  int32_t (*ArmCompletion)(HostWorkPool* pool, HostEvent* event);
  // Forgets the completion of the last batch, before the next one.
  void (*Reset)(HostWorkPool* pool);
  // Stops the pool's threads (HostWorkPoolShutdownFlags); 0 when stopped.
  int32_t (*Shutdown)(HostWorkPool* pool, int32_t flags);
  // Releases a pool, stopping it first when it still runs.
  void (*Destroy)(HostWorkPool* pool);
  // Releases the extension.
  void (*Unload)(const HostWorkPoolExtension* extension);

  // The kernel's event and wait services.
  void (*InitWaitBlock)(HostSignalBlock* signal, HostWaitBlock* wait);
  // An event tied to the signal block of its attributes, or null.
  HostEvent* (*CreateEvent)(const HostEventAttributes* attributes);
  void (*DestroyEvent)(HostEvent* event);
  // Blocks until the events of the `count` wait blocks are signalled (one
  // of them when waitAll is 0). `thread` null is the calling thread. 0 when
  // they were signalled; negative when the arguments are wrong or a signalled
  // batch had a worker that failed.
  int32_t (*WaitBlocks)(void* thread, int32_t count, int32_t waitAll, HostWaitBlock* const* list);
};
