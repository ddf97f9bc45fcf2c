/*
 * Turns a procedure name into the entry points of the module that implements it.
 * ModuleForProcedure looks the name up in a fixed table, and the module name it returns is what
 * LoadProcedureModule takes. The loader passes the host's root record to vlx_main and gets back
 * the records from which it picks the main function.
 */
#include "qax/module_loader.h"

#include <dlfcn.h>

#include <cctype>
#include <cstring>

#include "host/module_records.h"

namespace qax {

namespace {
// Each procedure of this host and the module that holds it.
struct ProcedureEntry {
  const char* procedure;
  const char* module;
};
constexpr ProcedureEntry kProcedures[] = {{"TALVORN", "qaxtalvn"}};
}  // namespace

std::string ModuleForProcedure(const std::string& procedure) {
  std::string p = procedure;
  // The cast to unsigned char matters: std::toupper is undefined for the negative values that a
  // signed char gives for bytes above 127.
  for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const ProcedureEntry& e : kProcedures) {
    if (p == e.procedure) return e.module;
  }
  return "";
}

std::vector<std::string> KnownProcedures() {
  std::vector<std::string> names;
  for (const ProcedureEntry& e : kProcedures) names.emplace_back(e.procedure);
  return names;
}

bool LoadProcedureModule(Host& host, const std::string& name, ProcedureModule* module, std::string* error) {
  void* handle = nullptr;
  if (host.loadModule(name, &handle) < 0 || handle == nullptr) {
    *error = "the module " + name + " could not be loaded from " + host.moduleFolder();
    return false;
  }
  using VlxMain = const ImageInformationRecord* (*)(HostRootRecord*, void*);
  auto vlx = reinterpret_cast<VlxMain>(dlsym(handle, "vlx_main"));
  if (vlx == nullptr) {
    *error = "the module " + name + " has no vlx_main entry";
    return false;
  }
  const ImageInformationRecord* image = vlx(host.root(), handle);
  if (image == nullptr || std::memcmp(image->tag, "QAX_Image_Information=", 22) != 0 ||
      image->signature != ImageSignature) {
    *error = "the module " + name + " did not return a valid image information record";
    return false;
  }
  const auto* list = static_cast<const ProcedureEntryRecord* const*>(image->procedureList);
  // A null pointer ends the list, and at most 64 entries are compared. A null list skips the loop
  // and ends in the error below.
  for (int i = 0; list != nullptr && list[i] != nullptr && i < 64; ++i) {
    const ProcedureEntryRecord* entry = list[i];
    // strnlen stays within the fixed-size field when a name fills it without a terminator. Lengths
    // must agree first, so "qaxtal" does not match "qaxtalvn".
    if (strnlen(entry->moduleName, sizeof entry->moduleName) == name.size() &&
        std::memcmp(entry->moduleName, name.data(), name.size()) == 0) {
      module->mainFunction = entry->mainFunction;
      // This one is optional: without the symbol the pointer is null and the load still succeeds.
      module->versionFunction = reinterpret_cast<void (*)(void*)>(dlsym(handle, "zqdovrn1"));
      module->handle = handle;
      return module->mainFunction != nullptr;
    }
  }
  *error = "the module " + name + " does not list a procedure named " + name;
  return false;
}

}  // namespace qax
