// The work pool: row-wise work spread over the host's threads through the
// kernel extension "zqepdl".
//
// The handle is the caller's own record, whose first two words are laid out
// as a WorkPoolHandle, both null until zpudi fills them. Calling order:
// zpudi; then any number of times, enqueue the items of one step and wait
// for them with zpudlwt; finally TerminateWorkPool. The module takes no
// locks: each item covers rows of its own, the caller prepares every shared
// input before enqueueing and reads results only after zpudlwt. An item must
// stay valid until zpudlwt returns.
#pragma once

#include <cstdint>

#include "host/workpool_services.h"

struct WorkPoolHandle {
  const HostWorkPoolExtension* extension;
  HostWorkPool* pool;
};

enum WorkPoolFlags : int32_t {
  WorkPoolFailuresFatal = 1
};

// Loads the extension and creates a pool of `threads` threads running
// `worker`. 0 when ready; 1 when the extension did not load; 2 when the pool
// was not created (the extension word then stays set). With
// WorkPoolFailuresFatal either failure writes a diagnostic and ends the step
// with 1012 instead.
int32_t zpudi(void* handle, int32_t threads, int32_t flags, HostWorkPoolWorker worker);

// Hands `item` to the pool. A refusal writes "puddleEnque failed" and ends
// the step with 1012.
void EnqueuePoolWork(void* handle, void* item);

// Returns once every item enqueued since the pool was made or last waited
// for has finished. A wait that cannot be arranged, or a batch in which a
// worker failed, writes "zpudlwt failed" and ends the step with 1012.
void zpudlwt(void* handle);

// Stops and destroys the pool and releases the extension, each only when its
// word is set; both words are null afterwards.
void TerminateWorkPool(void* handle);
