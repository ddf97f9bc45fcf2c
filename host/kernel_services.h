// The kernel services object, word 82 of the host root: extensions loaded
// by name, memory pools, events, threads and keyed configuration values.
//
// Both the module and the stand-in host include this header; neither may
// change a layout without the other.
#pragma once

#include "host/host_root.h"

struct HostKernelPool;             // the host's
struct HostKernelEvent;            // the host's
struct HostKernelThreadHandle;     // the host's
struct HostInterruptRegistration;  // the host's

// The main routine of a kernel thread; its result is posted on the thread's
// ended event.
using HostThreadRoutine = int32_t (*)(void* argument);
// Called on the interrupted thread itself, from PollInterrupt, with the
// host's interrupt code; its result is PollInterrupt's.
using HostInterruptHandler = int32_t (*)(HostKernelThreadHandle* thread, void* argument, int32_t code);

struct HostKernelServices {
  // A kernel extension ("zqepdl", "zqefmt", "zqeavl", "zqeaa") or null.
  void* (*LoadExtension)(const char* name, int32_t nameLength);
  // A keyed configuration value such as "ZQNLS.WOB_SESSION_CEI".
  int32_t (*GetConfigValue)(const char* key, int32_t keyLength, char* buffer, int32_t capacity, int32_t* length);

  // Memory pools of the calling task. A pool is used by one thread at a
  // time; the thread that owns it may change from one hand-over to the next.
  // Blocks are zero-filled; null when memory is short or the name is empty.
  HostKernelPool* (*CreatePool)(const char* name, int32_t nameLength, uint32_t options);
  void* (*PoolAllocate)(HostKernelPool* pool, int64_t size);
  void (*DestroyPool)(HostKernelPool* pool);

  // Manual-reset events that carry a status. Every event operation and
  // every wait is ordered by one lock of the host: what a thread wrote
  // before it posted or reset an event is visible to a thread whose wait or
  // EventState saw that change.
  HostKernelEvent* (*CreateEvent)();
  // Sets the event and records the status.
  void (*PostEvent)(HostKernelEvent* event, int32_t status);
  // Clears the event; its status becomes 0.
  void (*ResetEvent)(HostKernelEvent* event);
  // 1 when set (its status in *status), 0 when clear.
  int32_t (*EventState)(HostKernelEvent* event, int32_t* status);
  void (*DestroyEvent)(HostKernelEvent* event);
  // Blocks until one of the `count` events is set, for at most `timeout`
  // milliseconds (negative: no limit), without spinning. 0 with *index the
  // first set event; 1 on time-out; HostStatusThreadStopped when the host
  // stops the calling kernel thread; HostStatusRefused for bad arguments.
  int32_t (*WaitForEvents)(int32_t count, HostKernelEvent* const* events, int32_t timeout, int32_t* index);

  // A thread that runs routine(argument) and then posts its result on
  // `ended` (which may be null). Null when it cannot be started.
  HostKernelThreadHandle* (*CreateThread)(HostThreadRoutine routine, void* argument, HostKernelEvent* ended,
                                          uint32_t flags);
  // Waits until the thread's routine has returned and releases the handle.
  void (*JoinThread)(HostKernelThreadHandle* thread);

  // Interrupts of the calling thread. They are cooperative: the thread
  // polls between units of work, and the handler runs on that thread.
  HostInterruptRegistration* (*RegisterInterrupt)(HostInterruptHandler handler, void* argument);
  // 0 when no interrupt is pending, else the handler's result.
  int32_t (*PollInterrupt)(HostInterruptRegistration* registration);
  void (*UnregisterInterrupt)(HostInterruptRegistration* registration);
  // Marks an interrupt with `code` pending on the thread. 0, or
  // HostStatusRefused when the thread has no registration.
  int32_t (*InterruptThread)(HostKernelThreadHandle* thread, int32_t code);
};

// The tree extension "zqeavl": ordered sets of caller nodes. The key lies
// at keyOffset in each node, keyLength bytes, compared as unsigned bytes
// (HostTreeBytes) or as signed 32-bit integers in order (HostTreeInts).
// A tree is used by one thread at a time.
struct HostTree;
enum HostTreeKeyKind : int32_t { HostTreeBytes = 0, HostTreeInts = 1 };
// A nonzero result ends the walk.
using HostNodeVisitor = int32_t (*)(void* node, void* argument);
struct HostTreeExtension {
  HostTree* (*Create)(int32_t keyOffset, int32_t keyLength, int32_t kind);
  // Links `node` and returns it, or returns the node of equal key already
  // in the tree (`node` then stays the caller's). Null when memory is short.
  void* (*Insert)(HostTree* tree, void* node);
  // Every node in ascending key order; the visitor's nonzero result, or 0.
  int32_t (*Walk)(HostTree* tree, HostNodeVisitor visitor, void* argument);
  int64_t (*Count)(const HostTree* tree);
  void (*Destroy)(HostTree* tree);
  void (*Unload)();
};

// The associative-array extension "zqeaa": caller nodes found by the bytes
// of their key (keyLength bytes at keyOffset). Used by one thread at a time;
// Find may run on several threads at once while nothing is inserted.
struct HostMap;
struct HostMapExtension {
  HostMap* (*Create)(int32_t keyOffset, int32_t keyLength);
  // The node whose key equals the keyLength bytes at `key`, or null.
  void* (*Find)(const HostMap* map, const void* key);
  // As HostTreeExtension::Insert.
  void* (*Insert)(HostMap* map, void* node);
  // Every node, in no particular order.
  int32_t (*Walk)(HostMap* map, HostNodeVisitor visitor, void* argument);
  void (*Destroy)(HostMap* map);
  void (*Unload)();
};

// The formatter extension "zqefmt": the formatted value of a raw value of a
// data-set variable, the same text that a formatted binding of the data-set
// services gives. Formatting is re-entrant: several threads may format at
// once, each with its own variable formats.
struct HostFormatter;
struct HostVarFormat;
struct HostFormatExtension {
  // A formatter for the session encoding (as the configuration value gives
  // it); null when the encoding is not served.
  HostFormatter* (*CreateFormatter)(const char* encoding, int32_t length);
  // The format of variable `number` (1-based) of `dataSet`; null when the
  // variable is unknown.
  HostVarFormat* (*CreateVarFormat)(HostFormatter* formatter, void* dataSet, int32_t number);
  // Writes the formatted value into `out`, `width` bytes, blank-padded,
  // and its length without the padding into *length. A numeric raw value is
  // 8 bytes (a double), a character one its bytes. 0, or a negative status.
  int32_t (*FormatValue)(HostVarFormat* format, const void* raw, int32_t rawLength, char* out, int32_t width,
                         int32_t* length);
  void (*ReleaseVarFormat)(HostVarFormat* format);
  void (*DestroyFormatter)(HostFormatter* formatter);
  void (*Unload)();
};
