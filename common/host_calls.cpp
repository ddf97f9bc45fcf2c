// The checked doors into the host; see host_calls.h.
#include "common/host_calls.h"

#include "common/output_objects.h"
#include "host/host_services.h"
#include "host/module_access.h"

int32_t OutputCallCode(int32_t status) {
  if (status >= 0) return RcSuccess;
  HostPutStatusMessage(0, status);
  return RcOutputFailure;
}

int32_t CallOutputMethod(void* object, int32_t method, int32_t count, ObjectAttribute* items) {
  return OutputCallCode(InvokeMethod(object, nullptr, method, count, items));
}

int32_t WriterCallCode(int32_t status) { return OutputCallCode(status); }

int32_t DataSetCallCode(int32_t status, int32_t code) {
  if (status >= 0) return RcSuccess;
  HostPutStatusMessage(0, status);
  return code;
}

int32_t PutObservation(void* writer, const HostReaderRequest* request) {
  const int32_t status = DataSetLib()->DsPutObs(writer);
  if (status >= 0) return RcSuccess;
  DataSetLib()->DsReadError(request, status, 4);
  return RcOutputFailure;
}

int32_t PositionReader(void* reader, int32_t where) {
  const int32_t status = DataSetLib()->DsPosition(reader, where);
  if (status >= 0) return 0;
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
  request->observation = nullptr;
  if ((reader->flags & ReaderFailed) != 0) return HostStatusReadError;
  int32_t status;
  if ((reader->flags & ReaderUsesReadObs) != 0) {
    status = DataSetLib()->DsReadObs(request);
  } else {
    status = reader->routines->read(request);
    reader->lastStatus = status;
    if (status == 0) {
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
  if (status < 0 || *entry == nullptr) {
    *entry = nullptr;
    return status < 0 ? status : HostStatusFailure;
  }
  return 0;
}
