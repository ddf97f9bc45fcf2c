// Data-set records exchanged with the host: the variable descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

enum HostVariableType : int32_t { HostNumeric = 1, HostCharacter = 2 };

// The host's description of one variable of a data set, 192 bytes. The
// module copies it whole and may write the variable number into its copy.
struct HostVariableDescriptor {
  char name[32];          // blank-padded
  int32_t nameLength;
  int32_t type;           // HostVariableType
  int32_t length;         // 8 for numeric variables, the width of a character one
  int32_t formatWidth;    // 0 when the variable has no format
  int32_t number;         // 1-based position in the data set
  int32_t formatDecimals;
  char formatName[32];    // blank-padded, empty when none
  char label[96];         // blank-padded
  int32_t labelLength;
  int32_t reserved;
};
static_assert(sizeof(HostVariableDescriptor) == 192, "descriptors are 192 bytes");
static_assert(offsetof(HostVariableDescriptor, nameLength) == 32, "name length at 32");
static_assert(offsetof(HostVariableDescriptor, type) == 36, "type at 36");
static_assert(offsetof(HostVariableDescriptor, number) == 48, "number at 48");
static_assert(offsetof(HostVariableDescriptor, label) == 88, "label at 88");

// A data-set reader as the module sees it. The module reads these fields
// directly; everything after them is the host's.
struct HostReaderRequest;
struct HostReaderRoutines {
  // Serves a request: code 11 the next observation of the current BY group,
  // code 1 back to the start of the group. Returns 0 or a negative status;
  // at the end of the group the request's observation is null.
  int32_t (*read)(HostReaderRequest* request);
};

enum HostReaderFlags : uint32_t {
  ReaderUsesReadObs = 1u,  // read through HostDsReadObs, not the routine
  ReaderFailed = 2u
};

struct HostReader {
  uint32_t flags;
  uint32_t magic;
  const HostReaderRoutines* routines;
  const void* currentObservation;
  int32_t lastStatus;
  int32_t reserved;
  const void* deliveredObservation;  // set by HostDsReadObs
  int64_t observationsRead;
};

enum HostRequestCode : int32_t { RequestRewind = 1, RequestNext = 11 };
constexpr uint32_t RequestCountObservation = 64u;

// A read request: 80 bytes for a data set.
struct HostReaderRequest {
  HostReader* reader;        // 0
  int64_t reserved8[2];
  const void* observation;   // 24
  int32_t reserved32[3];
  uint32_t flags;            // 44
  int32_t code;              // 48
  int32_t reserved52;
  int64_t reserved56[3];
};
static_assert(sizeof(HostReaderRequest) == 80, "data-set requests are 80 bytes");
static_assert(offsetof(HostReaderRequest, observation) == 24, "observation at 24");
static_assert(offsetof(HostReaderRequest, flags) == 44, "flags at 44");
static_assert(offsetof(HostReaderRequest, code) == 48, "code at 48");

// Binding modes of HostDsBindVar.
enum HostBindMode : int32_t {
  BindInternal = 0,   // a numeric value as a double, a character value's bytes
  BindFormatted = 4,  // the formatted value, blank-padded to the slot's length
  BindRaw = 8         // the stored value: 8 bytes of a number, a character value's bytes
};

// The name record of a temporary data set (856 bytes, zero-filled).
struct HostDataSetNameRecord {
  char library[8];       // blank-padded
  int16_t memberLength;
  char member[32];
  char reserved42[2];
  int32_t kind;          // 2
  int64_t version;       // -1
  char reserved[856 - 56];
};
static_assert(sizeof(HostDataSetNameRecord) == 856, "name records are 856 bytes");
