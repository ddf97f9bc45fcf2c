// Rewind and next-observation callbacks on a host reader.
#include "design/data_access.h"

#include "common/host_calls.h"

// Moves a pass over its host reader: one callback positions it at the group's start, the other
// steps to the next observation and reports whether there is one.
int32_t RewindReader(DesignContext* dc) {
  HostReader* reader = dc->environment != nullptr ? dc->environment->inputData : nullptr;
  if (reader == nullptr) {
    RecordAccessFailure(dc, HostStatusFailure);
    return 1;
  }
  return ReadSucceeded(dc, PositionReader(reader, 'B')) ? 0 : 1;
}

int32_t ReadNextDesignRecord(DesignContext* dc) {
  HostReader* reader = dc->environment != nullptr ? dc->environment->inputData : nullptr;
  // Unlike the rewind, a missing reader here leaves accessStatus unchanged.
  if (reader == nullptr) return 0;
  HostReaderRequest request{};
  request.reader = reader;
  if (!ReadSucceeded(dc, ReadNextObservation(&request))) return 0;
  const void* observation =
      (reader->flags & ReaderUsesReadObs) != 0 ? reader->deliveredObservation : reader->currentObservation;
  return observation != nullptr ? 1 : 0;
}
