// Rewind and next-observation callbacks on a host reader.
#include "design/data_access.h"

#include "host/module_access.h"

int32_t RewindReader(DesignContext* dc) {
  HostReader* reader = dc->environment != nullptr ? dc->environment->inputData : nullptr;
  if (reader == nullptr) {
    RecordAccessFailure(dc, HostStatusFailure);
    return 1;
  }
  const int32_t status = DataSetLib()->DsPosition(reader, 'B');
  if (status < 0) {
    HostReaderRequest request{};
    request.reader = reader;
    request.code = RequestRewind;
    DataSetLib()->DsReadError(&request, status, 1);
    RecordAccessFailure(dc, status);
    return 1;
  }
  return 0;
}

int32_t ReadNextDesignRecord(DesignContext* dc) {
  HostReader* reader = dc->environment != nullptr ? dc->environment->inputData : nullptr;
  if (reader == nullptr) return 0;
  HostReaderRequest request{};
  request.reader = reader;
  request.flags = RequestCountObservation;
  request.code = RequestNext;
  if ((reader->flags & ReaderFailed) != 0) {
    // A reader that failed once is not read again: its position is unknown.
    RecordAccessFailure(dc, HostStatusReadError);
    return 0;
  }
  if ((reader->flags & ReaderUsesReadObs) != 0) {
    const int32_t status = DataSetLib()->DsReadObs(&request);
    if (status < 0) {
      DataSetLib()->DsReadError(&request, status, 1);
      reader->flags |= ReaderFailed;
      RecordAccessFailure(dc, status);
      return 0;
    }
    return reader->deliveredObservation != nullptr ? 1 : 0;
  }
  const int32_t status = reader->routines->read(&request);
  reader->lastStatus = status;
  if (status == 0 && (reader->flags & ReaderFailed) == 0) {
    if (request.observation != nullptr) ++reader->observationsRead;
    reader->currentObservation = request.observation;
    return reader->currentObservation != nullptr ? 1 : 0;
  }
  DataSetLib()->DsReadError(&request, status, 1);
  reader->flags |= ReaderFailed;
  RecordAccessFailure(dc, status < 0 ? status : HostStatusReadError);
  return 0;
}
