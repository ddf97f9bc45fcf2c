// The kernel's thread services that worker threads wait and recover with,
// as the module reaches them: LoadExtension(HostWaitServicesName) on the
// kernel services object (word 82) gives a HostWaitServices that stays
// valid for the session and needs no release.
//
// Both the module and the stand-in host include this header; neither may
// change a layout without the other.
#pragma once

#include <cstdint>

struct HostKernelThread;

struct HostKernelThreadSlots {
  // Waits until one of `count` event handles is signalled (all of them
  // when waitAll is nonzero), for at most `timeout` milliseconds (negative:
  // no limit). *index receives the index of the signalled handle. 0 when
  // signalled, a positive status on time-out, negative on failure.
  int32_t (*WaitForAny)(HostKernelThread* self, int32_t count, void* const* handles, int32_t* index,
                        int32_t waitAll, int32_t timeout);
};

// A kernel thread object: its first word is its service table.
struct HostKernelThread {
  const HostKernelThreadSlots* slots;
};

struct HostWaitServices {
  // The thread object of the calling thread, or null.
  HostKernelThread* (*CurrentThread)();
  // The session's default thread object, or null.
  HostKernelThread* (*DefaultThread)();
  // Recovery query `code` of the calling thread: writes its answer into
  // *cell (32 bits). 0, or a negative status.
  int32_t (*ThreadRecover)(int32_t code, int32_t* cell, uint32_t flags);
};

constexpr char HostWaitServicesName[] = "zqewait";
constexpr int32_t HostWaitServicesNameLength = 7;

// Status of WaitForEvents when no thread object can be had; the same status
// a stopped worker posts.
constexpr int32_t HostStatusThreadStopped = static_cast<int32_t>(0x803FC009u);
