// Loading a procedure module and finding its main function through the
// records that vlx_main returns.
#pragma once

#include <string>
#include <vector>

#include "qax/host.h"

namespace qax {

struct ProcedureModule {
  void (*mainFunction)() = nullptr;
  void (*versionFunction)(void*) = nullptr;
  void* handle = nullptr;
};

// The module that holds a procedure, by the procedure's name ("TALVORN" ->
// "qaxtalvn"); empty when no module holds it.
std::string ModuleForProcedure(const std::string& procedure);

// The names of the procedures that a module of this host holds, upper-cased.
std::vector<std::string> KnownProcedures();

// Loads module `name` from the host's module folder, calls vlx_main, checks
// the image record's tag and signature and finds the entry named `name` in
// its procedure list. On failure returns false with a reason in *error.
bool LoadProcedureModule(Host& host, const std::string& name, ProcedureModule* module, std::string* error);

}  // namespace qax
