// Rewind and next-observation callbacks on a host reader.
#include "design/data_access.h"

#include "common/host_calls.h"

int32_t RewindReader(DesignContext* dc) {
  HostReader* reader = dc->environment != nullptr ? dc->environment->inputData : nullptr;
  if (reader == nullptr) {
    RecordAccessFailure(dc, HostStatusFailure);
    return 1;
  }
  const int32_t status = PositionReader(reader, 'B');
  if (status < 0) {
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
  const int32_t status = ReadNextObservation(&request);
  if (status < 0) {
    RecordAccessFailure(dc, status);
    return 0;
  }
  const void* observation =
      (reader->flags & ReaderUsesReadObs) != 0 ? reader->deliveredObservation : reader->currentObservation;
  return observation != nullptr ? 1 : 0;
}
