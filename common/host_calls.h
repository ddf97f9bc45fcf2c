// The checked doors into the host: one for each kind of host call whose
// status can fail the step. Each turns a negative status into the host's
// message for it and the module's return code, so that no caller tests a
// status by hand and every failure of a kind reads the same in the log.
//
// Kinds without a door of their own here: the calls of a design's pass
// over the data (bindings and fetches), whose first failure the pass keeps
// for its owner to report (RecordAccessFailure, design/data_access.h); the
// allocators (common/allocation.h); and the output calls of the
// constructed-effect tables, which end the step (RequireEndStatus).
#pragma once

#include <cstdint>

#include "host/dataset_abi.h"
#include "host/host_root.h"
#include "host/output_object_abi.h"

// An output-object call (a method, a release): RcSuccess, or RcOutputFailure
// after the host's message for the status.
int32_t OutputCallCode(int32_t status);

// Method `method` of `object` (its own class) through the door above.
int32_t CallOutputMethod(void* object, int32_t method, int32_t count, ObjectAttribute* items);

// A data-set writer call (create, define, close): RcSuccess, or
// RcOutputFailure after the host's message for the status.
int32_t WriterCallCode(int32_t status);

// Writes the writer's observation from its bound cells: RcSuccess, or
// RcOutputFailure after the host's message for a failed write of `request`.
int32_t PutObservation(void* writer, const HostReaderRequest* request);

// A call on a data set or its binding (a bind, a fetch, a match) whose
// failure ends what the caller reads: RcSuccess, or `code` after the
// host's message for the negative status. The code is the caller's, since
// the same call fails a step differently for different data sets (an
// option's data set that cannot be bound is 1004, the input's copy 1012).
int32_t DataSetCallCode(int32_t status, int32_t code);

// Positions `reader` at the start of the current BY group ('B') or of the
// data ('F'): 0, or the host's negative status after its message for a
// failed rewind.
int32_t PositionReader(void* reader, int32_t where);

// Reads the next observation of the request's reader into the request
// (its observation null at the end of the group), counting it: 0, or the
// negative status of a failed read after the host's message for it. A
// reader that failed is marked so and never read again: its position is
// unknown, and a later read fails at once with HostStatusReadError, without
// a second message.
int32_t ReadNextObservation(HostReaderRequest* request);

// A callback entry for `function` in *entry: 0, or the host's negative
// status (HostStatusFailure for an entry refused without one) with *entry
// null. The caller owns the entry and frees it with HostFreeCallback.
int32_t MakeCallbackEntry(void* function, HostCallback** entry);
