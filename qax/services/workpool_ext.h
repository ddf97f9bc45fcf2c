// The stand-in host's work-pool extension "zqepdl".
//
// The kernel's LoadExtension("zqepdl", 6) hands out QaxWorkPoolExtension():
// a fixed set of threads per pool, a queue of items, completion events, and
// the wait services on them. Every pool thread runs with the creating
// thread's floating-point environment (rounding mode and all) but with every
// floating-point trap masked and the flags clear.
//
// The host keeps a registry of live pools: at the end of a step, before the
// step's memory is released, ShutdownAll stops every pool so that no item
// still runs over that memory.
#pragma once

#include <cstddef>

// The extension's vector (a HostWorkPoolExtension of host/workpool_services.h).
const void* QaxWorkPoolExtension();
// The kernel's wait services "zqewait" (a HostWaitServices of
// host/wait_services.h) over the extension's events.
const void* QaxWaitServices();

namespace qax::workpool {

// Operations that can be made to fail on demand.
enum class Fault { Create, Enqueue, CreateEvent, ArmCompletion, Wait };

// The (skip + 1)-th call of the operation from now on fails, once. A failed
// wait still returns only after the batch has finished.
void FailNext(Fault fault, int skip = 0);
void ClearFaults();

// Stops every live pool: items not started are dropped, running ones finish,
// the threads are joined; a pending completion is signalled as failed. The
// pools stay allocated until Destroy or ReleaseAll. Does nothing and returns
// false on a pool thread, which cannot join itself.
bool ShutdownAll();

// Stops and frees every pool still alive, for when no module code can reach
// them any more.
void ReleaseAll();

std::size_t LivePools();
// How often the extension has been released since the process started.
int UnloadCount();

}  // namespace qax::workpool
