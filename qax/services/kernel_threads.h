// The stand-in host's kernel memory pools, events, threads and interrupts,
// and its tree, associative-array and formatter extensions ("zqeavl",
// "zqeaa", "zqefmt"), as the HostKernelServices of host/kernel_services.h
// hands them out.
//
// Events are guarded by one lock: a post, a reset or a state query takes
// it, and a wait sleeps on a condition of its own until one of its events
// is set (a post wakes only the threads that wait for that event). That
// makes every event change a release
// and every wait an acquire, so a thread may hand a buffer to another by
// posting an event once it has written the buffer.
//
// The host keeps a registry of live kernel threads, pools and events: at the
// end of a step, before the step's memory is released, StopAll stops every
// thread still running (its waits return HostStatusThreadStopped) and joins
// it, then releases what the step left.
#pragma once

#include <cstdint>

#include "host/kernel_services.h"

namespace qax::kernel {

// Fills the kernel part of a services object (every slot but
// LoadExtension and GetConfigValue).
void BindKernelServices(HostKernelServices* services);

const HostTreeExtension* TreeExtension();
const HostMapExtension* MapExtension();
const HostFormatExtension* FormatExtension();

// Operations that can be made to fail on demand. Interrupt makes a poll
// report an interrupt with code 5 that no one asked for.
enum class Fault {
  CreatePool,
  PoolAllocate,
  CreateEvent,
  CreateThread,
  LoadTree,
  LoadMap,
  LoadFormatter,
  ConfigValue,
  CreateVarFormat,
  FormatValue,
  TreeInsert,
  Interrupt,
  Count
};

// The (skip + 1)-th call of the operation from now on fails, once; safe on
// any thread.
void FailNext(Fault fault, int64_t skip = 0);
// True when the fault is planned and its turn has come (counts the call).
bool ShouldFail(Fault fault);
void ClearFaults();

// Stops and joins every kernel thread still running, then releases the
// pools and events left over. Returns the number of threads it had to stop.
int32_t StopAll();

int32_t LiveThreads();
int32_t LivePools();
int32_t LiveEvents();
// Threads started since the process began.
int64_t ThreadsStarted();

}  // namespace qax::kernel
