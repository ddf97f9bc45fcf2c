// Utility files (library 39, HostUtilFileLibVector in host_services.h):
// temporary byte files of the step, addressed by byte offset, that hold
// fixed-length records. The constants of their calls and the statuses the
// utility-file and sort services add to those of host_root.h.
#pragma once

#include <cstdint>

// Flags of UtilOpen for a record file of the step.
constexpr uint32_t HostUtilRecordFile = 0x80000008u;

// Positions of UtilSeek besides a byte offset from the start.
constexpr int64_t HostUtilSeekEnd = -2;  // after the last byte, for appending

constexpr int32_t HostStatusUtilityIo = -60;     // a utility file could not be read or written
constexpr int32_t HostStatusRecordLength = -61;  // a file does not hold whole records of the length given
constexpr int32_t HostStatusSortRoutine = -62;   // a routine of the sort reported a failure
