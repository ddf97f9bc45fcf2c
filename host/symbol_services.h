// Library 40: the host's session symbols as the module reads them.
//
// A symbol lives in a scope; the module asks for the scope of its task
// and reads numeric symbols from it. Both the module and the stand-in host
// include this header; neither may change a layout without the other.
#pragma once

#include "host/host_root.h"

struct HostSymbolScope;  // the host's

// Type letters of GetSymbolNumber.
constexpr int32_t HostSymbolNumeric = 'N';

struct HostSymbolLibVector {
  // The symbol scope of a task (a task handle, see HostTaskHandle).
  HostSymbolScope* (*SymbolScope)(HostTask* task);
  // The value of the symbol `name` (nameLength bytes, case as given) in
  // `scope`. Only type 'N' is served. 0 and *value set when the symbol
  // exists; HostStatusNotFound when it does not; HostStatusRefused for
  // another type or a bad argument. A value may be a missing value.
  int32_t (*GetSymbolNumber)(HostSymbolScope* scope, const char* name, int32_t nameLength, int32_t type,
                             double* value);
};
