// The checked doors into the host; see host_calls.h.
#include "common/host_calls.h"

#include <cstring>

#include "common/missing_value_codes.h"
#include "common/output_objects.h"
#include "common/service_access.h"
#include "host/host_services.h"
#include "host/parser_access.h"
#include "host/module_access.h"

// Turns the host's status numbers into the module's return codes, or into plain answers for the
// queries near the end. A failing status passes through a wrapper to HostCallCode, which issues
// the host's message first, then the caller's, and returns the caller's code. The observation
// calls have DsReadError report instead, so their failures are not also reported by status.
// Reading keeps its state in the host's reader: a failure sets ReaderFailed there, and later reads
// stop at that flag. The queries issue no message and mostly fall back to zero, empty text or
// false.
int32_t HostCallCode(int32_t status, const CallFailure& failure) {
  if (status >= 0) return RcSuccess;
  if (failure.report == ReportStatus) HostPutStatusMessage(0, status);
  if (failure.message != 0 && failure.args == nullptr) HostPutMessage(failure.group, failure.message);
  if (failure.message != 0 && failure.args != nullptr) {
    ProcLib()->PutMessage(failure.group, failure.message, failure.argCount, failure.args);
  }
  return failure.code;
}

void RequireEndStatus(int32_t status) {
  // Bits 11 to 21 must hold 63 (0x1F800 >> 11) and the low 11 bits 53, so a status whose low 22
  // bits are 0x1F835 returns quietly. The sign and the other high bits are not compared.
  if ((status & 0x3FF800) == 0x1F800 && (status & 0x7FF) == 53) return;
  HostPutStatusMessage(0, status);
  HostEndProcedure(RcConstructedTable, 0);
}

void RequireTableCall(int32_t status) {
  if (status < 0) RequireEndStatus(status);
}

int32_t OutputCallCode(int32_t status) { return HostCallCode(status, {RcOutputFailure}); }

int32_t CallOutputMethod(void* object, int32_t method, int32_t count, ObjectAttribute* items) {
  return OutputCallCode(InvokeMethod(object, nullptr, method, count, items));
}

int32_t WriterCallCode(int32_t status) { return OutputCallCode(status); }

int32_t DataSetCallCode(int32_t status, int32_t code) { return HostCallCode(status, {code}); }

int32_t ObservationCallCode(int32_t status, const HostReaderRequest* request, const CallFailure& failure) {
  if (status >= 0) return RcSuccess;
  DataSetLib()->DsReadError(request, status, 4);
  CallFailure quiet = failure;
  // DsReadError has just reported this status, so only the caller's own message, if it has one,
  // may still follow; code and arguments stay as given.
  quiet.report = ReportQuiet;
  return HostCallCode(status, quiet);
}

int32_t PutObservation(void* writer, const HostReaderRequest* request) {
  return ObservationCallCode(DataSetLib()->DsPutObs(writer), request, {RcOutputFailure});
}

int32_t PositionReader(void* reader, int32_t where) {
  const int32_t status = DataSetLib()->DsPosition(reader, where);
  if (status >= 0) return 0;
  // A rewind has no request of its own, so one is built here only to tell DsReadError which reader
  // and operation failed.
  HostReaderRequest failed{};
  failed.reader = static_cast<HostReader*>(reader);
  failed.code = RequestRewind;
  DataSetLib()->DsReadError(&failed, status, 1);
  return status;
}

int32_t ReadNextObservation(HostReaderRequest* request) {
  HostReader* reader = request->reader;
  request->code = RequestNext;
  request->flags = RequestCountObservation;
  // Cleared before the ReaderFailed test, so that an early return cannot leave the previous
  // observation in the request.
  request->observation = nullptr;
  if ((reader->flags & ReaderFailed) != 0) return HostStatusReadError;
  int32_t status;
  if ((reader->flags & ReaderUsesReadObs) != 0) {
    status = DataSetLib()->DsReadObs(request);
  } else {
    status = reader->routines->read(request);
    reader->lastStatus = status;
    if (status == 0) {
      // Status 0 with a null observation is the end of the group: it is not counted, but
      // currentObservation still becomes null below.
      if (request->observation != nullptr) ++reader->observationsRead;
      reader->currentObservation = request->observation;
    }
  }
  if (status >= 0) return 0;
  DataSetLib()->DsReadError(request, status, 1);
  reader->flags |= ReaderFailed;
  request->observation = nullptr;
  return status;
}

int32_t MakeCallbackEntry(void* function, HostCallback** entry) {
  *entry = nullptr;
  const int32_t status = HostMakeCallback(function, entry);
  // A status of 0 or more with a null entry is still a failure and becomes HostStatusFailure, so a
  // return of 0 guarantees a usable entry.
  if (status < 0 || *entry == nullptr) {
    *entry = nullptr;
    return status < 0 ? status : HostStatusFailure;
  }
  return 0;
}

bool CatalogText(int32_t group, int32_t number, const char** text, int32_t* length) {
  if (ZeroStatus(HostGetMessageText(group, number, text, length)) == 0 && *text != nullptr) return true;
  *text = nullptr;
  *length = 0;
  return false;
}

int32_t StringText(void* string, const char** text) {
  int32_t length = 0;
  if (string != nullptr && ZeroStatus(StringLib()->StrText(string, text, &length)) == 0 && *text != nullptr) {
    return length;
  }
  *text = "";
  return 0;
}

int32_t SettingText(const char* name, int32_t nameLength, char* buffer, int32_t capacity) {
  int32_t length = 0;
  if (ProcLib()->GetSettingText(name, nameLength, buffer, capacity, &length) < 0 || length < 0) return 0;
  return length;
}

double OptionNumberOr(const char* name, int32_t nameLength, double fallback) {
  double value = 0.0;
  return HostGetOptionNumber(name, nameLength, &value) >= 0 ? value : fallback;
}

bool SymbolNumber(HostSymbolScope* scope, const char* name, int32_t length, double* value) {
  return SymbolLib()->GetSymbolNumber(scope, name, length, HostSymbolNumeric, value) >= 0 && !IsMissingValue(*value);
}

int64_t DataSetCount(void* dataSet, int32_t item) {
  int64_t count = 0;
  if (dataSet == nullptr || ZeroStatus(DataSetLib()->DsInfo(dataSet, item, &count)) != 0) return 0;
  return count;
}

int32_t LookUpDataSetName(void* dataSet, char* name) {
  std::memset(name, 0, 64);
  // ZeroStatus makes a positive status negative, so the test below catches every result but 0 and
  // wipes whatever the call may have written.
  const int32_t status = ZeroStatus(DataSetLib()->DsInfo(dataSet, 12, name));
  if (status < 0) std::memset(name, 0, 64);
  // Ends the text even if the host filled all 64 bytes, which leaves at most 63 characters of
  // name.
  name[63] = '\0';
  return status;
}

int32_t DataSetFlag(void* dataSet, int32_t item) {
  int32_t value = 0;
  if (dataSet == nullptr || ZeroStatus(DataSetLib()->DsInfo(dataSet, item, &value)) != 0) return 0;
  return value;
}

bool DataSetHasGroup(void* reader, void* other) { return DataSetLib()->DsMatchGroup(reader, other) >= 0; }

int32_t DataSetVariableCount(void* dataSet) {
  int32_t count = 0;
  if (dataSet == nullptr || ZeroStatus(DataSetLib()->DsVarCount(dataSet, &count)) != 0) return 0;
  return count;
}

int32_t ExpandVariables(void* dataSet, const char* first, int32_t firstLength, const char* second,
                        int32_t secondLength, int32_t kind, int32_t** numbers, int32_t* count) {
  *numbers = nullptr;
  *count = 0;
  const int32_t status =
      ParserLib()->ExpandVariableRange(dataSet, first, firstLength, second, secondLength, kind, numbers, count);
  // Only the count is reset: *numbers keeps what the host stored, so a block that is not null must
  // still be released after a failure.
  if (status < 0) *count = 0;
  return status;
}
