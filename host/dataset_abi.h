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
