// The checked doors into the host: one for each kind of host call whose
// status can fail the step. Each turns a negative status into the host's
// message for it and the module's return code, so that no caller tests a
// status by hand and every failure of a kind reads the same in the log. A
// caller whose failure reads otherwise (its own message, none from the host)
// says so in a CallFailure for HostCallCode, which every door goes through.
// The queries at the end give the host's answer or the caller's none.
//
// Kinds without a door of their own here: the calls of a design's pass
// over the data (bindings and fetches), whose first failure the pass keeps
// for its owner to report (AccessSucceeded and ReadSucceeded,
// design/data_access.h); and the allocators (common/allocation.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/messages.h"
#include "host/dataset_abi.h"
#include "host/host_root.h"
#include "host/module_access.h"
#include "host/output_object_abi.h"
#include "host/symbol_services.h"

// How a door reports a host call that failed, before it gives `code`: the
// host's message for the status (ReportStatus), or none of the door's own
// (ReportQuiet: the host has logged the failure, or the caller's message
// names it); then the caller's message (`group`, `message`, with its
// `argCount` arguments) unless `message` is 0.
enum CallReport : int32_t { ReportStatus, ReportQuiet };
struct CallFailure {
  int32_t code;
  int32_t report = ReportStatus;
  int32_t message = 0;
  int32_t group = MsgGroupProcedure;
  const HostArg* args = nullptr;
  int32_t argCount = 0;
};

// The one place where a host call's negative status becomes the messages
// and the return code of `failure`: RcSuccess for a status that is not
// negative. The doors below are its reports for each kind of call.
int32_t HostCallCode(int32_t status, const CallFailure& failure);

// The status of a call that makes an object in `made`: a null object fails
// the call (HostStatusFailure) whatever the host's status said. Given the
// status of a call made before, never the call itself: the order in which
// the arguments are evaluated is not fixed.
inline int32_t MadeStatus(int32_t status, const void* made) {
  return status >= 0 && made == nullptr ? HostStatusFailure : status;
}

// Returns when `status` is EndTableStatus; otherwise issues the status's
// message and ends the step with 120.
void RequireEndStatus(int32_t status);

// An output call of the constructed-effect tables: a negative status ends
// the step (120) after its message, unless it is the end of a table's data
// (RequireEndStatus).
void RequireTableCall(int32_t status);

// A load of variables' formats that failed: 1008, with no message of the
// door's.
constexpr CallFailure kFormatsNotLoaded = {RcDataError, ReportQuiet};

// An output call whose failure has no message of the door's: 1012.
constexpr CallFailure kQuietOutputFailure = {RcOutputFailure, ReportQuiet};

// The status of a call whose success is 0 alone (a data set's information,
// a load of formats, a writer's definition): any other status fails it, a
// positive one as HostStatusFailure.
inline int32_t ZeroStatus(int32_t status) { return status == 0 ? 0 : status < 0 ? status : HostStatusFailure; }

// An output-object call (a method, a release): RcSuccess, or RcOutputFailure
// after the host's message for the status.
int32_t OutputCallCode(int32_t status);

// Method `method` of `object` (its own class) through the door above.
int32_t CallOutputMethod(void* object, int32_t method, int32_t count, ObjectAttribute* items);

// A data-set writer call (create, define, close): RcSuccess, or
// RcOutputFailure after the host's message for the status.
int32_t WriterCallCode(int32_t status);

// A read or a write of an observation of the request's data set:
// RcSuccess, or `failure.code` after the host's error for a failed read of
// `request` (whatever `failure.report` says) and the caller's message.
int32_t ObservationCallCode(int32_t status, const HostReaderRequest* request, const CallFailure& failure);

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

// The code of a positioning or a read through the two doors above, which
// have given the host's message: 1012.
constexpr CallFailure kReaderFailure = {RcOutputFailure, ReportQuiet};

// A callback entry for `function` in *entry: 0, or the host's negative
// status (HostStatusFailure for an entry refused without one) with *entry
// null. The caller owns the entry and frees it with HostFreeCallback.
int32_t MakeCallbackEntry(void* function, HostCallback** entry);

// ---- queries --------------------------------------------------------------
// The host's answers to questions whose failure fails nothing: each door
// gives the answer, or the value that stands for "the host has none".

// The unformatted catalog text of message (`group`, `number`): true, or
// false with a null text of length 0 when the catalog lacks it.
bool CatalogText(int32_t group, int32_t number, const char** text, int32_t* length);

// The text of a host string object in *text and its length; "" and 0 for a
// null object or one the host cannot read.
int32_t StringText(void* string, const char** text);

// The length of the text of host setting `name` (which may exceed
// `capacity`: then only `capacity` bytes are in `buffer`), 0 when the host
// has no such setting.
int32_t SettingText(const char* name, int32_t nameLength, char* buffer, int32_t capacity);

// The value of numeric system option `name`, `fallback` when the host has
// none.
double OptionNumberOr(const char* name, int32_t nameLength, double fallback);

// A numeric system option the step cannot run without: its value, or the
// step ends with 1012 after the diagnostic `problem`.
template <size_t N>
double RequireOptionNumber(const char* name, int32_t nameLength, const char (&problem)[N]) {
  double value = 0.0;
  if (ProcLib()->GetOptionNumber(name, nameLength, &value) < 0) {
    HostDiagPrintf(problem);
    HostEndProcedure(RcOutputFailure, 0);
  }
  return value;
}

// Numeric session symbol `name` of `scope`: true with *value when it exists
// and is not missing.
bool SymbolNumber(HostSymbolScope* scope, const char* name, int32_t length, double* value);

// A data set's (or a writer's data set's) number `item` of eight bytes (2
// its observations, 3 its rows, 22 the number of the observation read
// last): 0 when the host does not say.
int64_t DataSetCount(void* dataSet, int32_t item);

// A data set's number `item` of four bytes (35 and 40 its notes, 97 its
// columns): 0 when the host does not say.
int32_t DataSetFlag(void* dataSet, int32_t item);

// Positions data set `other` at the BY group of `reader`'s current one: true,
// or false when `other` lacks the group (or the host cannot say).
bool DataSetHasGroup(void* reader, void* other);

// The number of a data set's variables, 0 when the host does not say.
int32_t DataSetVariableCount(void* dataSet);

// A data set's (or a writer's data set's) name in `name` (64 bytes, ended by
// a zero): 0, or the host's negative status with the name empty.
int32_t LookUpDataSetName(void* dataSet, char* name);

// The variables of `dataSet` that a range names (ParserLib's
// ExpandVariableRange: `first` alone for a single name or a prefix), in the
// host's block *numbers (ReleaseExpansion frees it, when not null) and
// *count: 0, or the host's negative status after its own report, with
// *count 0.
int32_t ExpandVariables(void* dataSet, const char* first, int32_t firstLength, const char* second,
                        int32_t secondLength, int32_t kind, int32_t** numbers, int32_t* count);
