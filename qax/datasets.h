// Data sets and BY-group readers of the stand-in host.
#pragma once

#include <cstdint>
#include <vector>

namespace qax {

constexpr uint32_t GroupReaderMagic = 0x47525031u;

// A reader over the BY groups of a data set. Without BY the whole data set
// is one group. `failAtGroup` makes the reader fail with `failStatus`
// instead of delivering that group (for tests of the error paths).
struct GroupReader {
  uint32_t magic = GroupReaderMagic;
  int32_t groupCount = 1;
  int32_t current = -1;
  int32_t failAtGroup = -1;
  int32_t failStatus = -1;
  std::vector<bool> hasGroup;  // for a secondary data set: which groups it holds
};

GroupReader* AsGroupReader(void* object);

}  // namespace qax
