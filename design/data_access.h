// The default data-access callbacks of a design context: rewind and next
// observation on a host reader.
//
// A failed read or rewind is reported through the host and recorded in the
// design context's accessStatus (the first failure of the pass is kept); a
// failed read also marks the reader failed, and every later read of that
// reader fails at once. The next-observation callback then returns 0, like
// the end of the data, and never hands out the previous observation again:
// a pass owner that sees 0 tests accessStatus to tell the two apart.
#pragma once

#include <cstdint>

#include "design/design_context.h"
#include "host/module_access.h"

// Positions the input at the start of the current BY group: 0, or 1 when
// the host refuses (accessStatus then holds its status).
int32_t RewindReader(DesignContext* dc);

// 1 when the next observation is the reader's current one, 0 at the end of
// the group, without an input, or after a failed read.
int32_t ReadNextDesignRecord(DesignContext* dc);

// The access status of a row buffer that could not be had (the shortage
// has been reported).
constexpr int32_t AccessStatusNoMemory = -1016;

// RcNoMemory when the pass failed for want of memory, else RcOutputFailure.
inline int32_t AccessFailureCode(const DesignContext* dc) {
  return dc->accessStatus == AccessStatusNoMemory ? RcNoMemory : RcOutputFailure;
}

// Keeps the first failure of a pass.
inline void RecordAccessFailure(DesignContext* dc, int32_t status) {
  if (dc->accessStatus == 0) dc->accessStatus = status < 0 ? status : HostStatusFailure;
}

// The door of the pass's reads through the reader doors (PositionReader,
// ReadNextObservation), which have given the host's message: true for a
// status that is not negative; else the failure kept as the pass's for its
// owner's code, and false.
inline bool ReadSucceeded(DesignContext* dc, int32_t status) {
  if (status >= 0) return true;
  RecordAccessFailure(dc, status);
  return false;
}

// The door of the pass's host calls (bindings, fetches, format loads):
// true when the call succeeded; else the host's message for the pass's
// first failure, the failure kept as the pass's for its owner's code, and
// false.
inline bool AccessSucceeded(DesignContext* dc, int32_t status) {
  if (status >= 0) return true;
  if (dc->accessStatus == 0) HostPutStatusMessage(0, status);
  RecordAccessFailure(dc, status);
  return false;
}
