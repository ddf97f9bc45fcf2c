// Library 4: national-language services, and the host's national-language
// state (word 13 of the host root) as the module tests it.
//
// Both the module and the stand-in host include this header; neither may
// change a layout without the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_root.h"

// The record that word 3 of the state points at. A positive `collate`
// asks for collation-aware comparison of names (HostNlsCompare).
struct HostNlsCollation {
  uint8_t reserved[72];
  int8_t collate;
  uint8_t reserved73[55];
};
static_assert(offsetof(HostNlsCollation, collate) == 72, "collation switch at byte 72");

// Word 13 of the host root points at this record, or is null.
struct HostNlsState {
  void* reserved[3];
  const HostNlsCollation* collation;  // word 3
};
static_assert(offsetof(HostNlsState, collation) == 3 * 8, "word 3");

struct HostNlsLibVector {
  // Compares two blank-padded names in the session's collation, letters
  // case-blind: 0 when equal (trailing blanks ignored), otherwise -k or k
  // where k is the 1-based position of the first difference, negative when
  // a sorts first. `option` is passed on unchanged (0).
  int32_t (*NlsCompare)(const char* a, int32_t lengthA, const char* b, int32_t lengthB, int32_t option);
};
