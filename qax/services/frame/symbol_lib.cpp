// Library 40: numeric session symbols by name. The stand-in host has one
// scope, the session's; every task handle maps to it.
#include "qax/services/frame/symbol_lib.h"

#include <string>

#include "qax/host.h"

namespace {

// The session scope needs no state of its own: its address is its identity.
HostSymbolScope* SessionScope() {
  static int anchor;
  return reinterpret_cast<HostSymbolScope*>(&anchor);
}

HostSymbolScope* SymbolScope(HostTask*) { return SessionScope(); }

int32_t GetSymbolNumber(HostSymbolScope* scope, const char* name, int32_t nameLength, int32_t type, double* value) {
  if (scope != SessionScope() || name == nullptr || nameLength < 1 || value == nullptr) return HostStatusRefused;
  if (type != HostSymbolNumeric) return HostStatusRefused;
  double found = 0.0;
  if (!qax::Host::current().symbol(std::string(name, static_cast<size_t>(nameLength)), &found)) {
    return HostStatusNotFound;
  }
  *value = found;
  return 0;
}

const HostSymbolLibVector kSymbolLib = {&SymbolScope, &GetSymbolNumber};

}  // namespace

const HostSymbolLibVector* QaxSymbolLib() { return &kSymbolLib; }
