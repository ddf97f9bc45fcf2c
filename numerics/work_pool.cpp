// The work pool: the module's four doors into the host's "zqepdl" extension.
//
// Every failure after the pool exists is fatal: the step ends with 1012 from
// the calling thread, and the host stops the pool's threads before it
// releases the step's memory.
#include "numerics/work_pool.h"

#include "host/module_access.h"

namespace {

[[noreturn]] void FailWait() {
  HostDiagPrintf("zpudlwt failed");
  HostEndProcedure(RcOutputFailure, 0);
}

}  // namespace

int32_t zpudi(void* record, int32_t threads, int32_t flags, HostWorkPoolWorker worker) {
  auto* handle = static_cast<WorkPoolHandle*>(record);
  const bool fatal = (flags & WorkPoolFailuresFatal) != 0;
  // Cleared before the load, so that after a return of 1 TerminateWorkPool finds no extension and
  // does nothing.
  handle->extension = nullptr;
  handle->pool = nullptr;
  void* extension = HostKernel ? HostKernel->LoadExtension("zqepdl", 6) : nullptr;
  if (!extension) {
    if (!fatal) return 1;
    HostDiagPrintf("zqExtensionLoad failed in zpudi");
    HostEndProcedure(RcOutputFailure, 0);
  }
  handle->extension = static_cast<const HostWorkPoolExtension*>(extension);

  HostWorkPoolParams params{};
  params.threads = threads;
  params.threadsAgain = threads;
  params.one = 1;
  params.worker = worker;
  params.attributes = HostWorkPoolAttributes;
  handle->pool = handle->extension->Create(&params);
  if (!handle->pool) {
    if (!fatal) return 2;
    HostDiagPrintf("zqpdlCreate failed in zpudi");
    HostEndProcedure(RcOutputFailure, 0);
  }
  return 0;
}

void EnqueuePoolWork(void* record, void* item) {
  auto* handle = static_cast<WorkPoolHandle*>(record);
  // zpudi sets the pool only after the extension, so a set pool implies that the extension pointer
  // can be followed.
  if (!handle->pool || handle->extension->Enqueue(handle->pool, item) != 0) {
    HostDiagPrintf("puddleEnque failed");
    HostEndProcedure(RcOutputFailure, 0);
  }
}

void zpudlwt(void* record) {
  auto* handle = static_cast<WorkPoolHandle*>(record);
  if (!handle->pool) FailWait();
  const HostWorkPoolExtension* ext = handle->extension;
  // The wait block and the event both refer to this signal block; all are locals, so they must
  // stay in scope until the wait is over and the event destroyed.
  HostSignalBlock signal{};
  HostWaitBlock wait{};
  ext->InitWaitBlock(&signal, &wait);
  HostEventAttributes attributes{};
  attributes.signal = &signal;
  HostEvent* event = ext->CreateEvent(&attributes);
  if (!event) FailWait();
  if (ext->ArmCompletion(handle->pool, event) != 0) {
    // FailWait does not return, so the event has to be destroyed first.
    ext->DestroyEvent(event);
    FailWait();
  }
  HostWaitBlock* const list[1] = {&wait};
  int32_t status = ext->WaitBlocks(nullptr, 1, 1, list);
  // Destroyed before the status is tested, so that a failed wait releases it too.
  ext->DestroyEvent(event);
  if (status != 0) FailWait();
  // Reached only after a wait with status 0; the same pool then takes the next batch.
  ext->Reset(handle->pool);
}

// The order matters: Shutdown and Destroy are called through the extension's own table, so Unload
// comes last. After a failed Create the pool is null and only the extension is released. Nulling
// both words makes a second call harmless and sends RunRowRanges down its serial path.
void TerminateWorkPool(void* record) {
  auto* handle = static_cast<WorkPoolHandle*>(record);
  const HostWorkPoolExtension* ext = handle->extension;
  if (!ext) return;
  if (handle->pool) {
    ext->Shutdown(handle->pool, HostWorkPoolFinishQueued);
    ext->Destroy(handle->pool);
    handle->pool = nullptr;
  }
  ext->Unload(ext);
  handle->extension = nullptr;
}
