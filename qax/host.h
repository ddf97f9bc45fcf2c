// The stand-in QAX host: the host root the module sees, its service
// libraries, memory, messages, options, output objects and module loading.
//
// One Host serves one session. Services are plain C function pointers, so
// they reach the session through Host::current(), set while the host runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/host_root.h"
#include "host/host_services.h"
#include "host/kernel_services.h"
#include "qax/catalog.h"
#include "qax/datasets.h"
#include "qax/memory.h"
#include "qax/output.h"
#include "qax/program.h"

namespace qax {

// The host's version, as --version shows it.
inline constexpr const char* kHostVersion = "0.1.0";

// Thrown by HostEndProcedure; caught where the host called the module.
struct EndProcedureSignal {
  int32_t code;
};

struct LogLine {
  std::string level;  // NOTE, WARNING, ERROR or empty for a plain log line
  int32_t group = 0;
  int32_t number = 0;
  std::string text;
};

// One routine of a host library made to fail: the first `successes` calls
// reach the routine, every later one returns `status` (null from a routine
// that returns a pointer, nothing from one that returns nothing) without
// reaching it; with a negative count every call reaches it. `calls` counts
// every call, failed or not.
struct RoutineFailure {
  int64_t successes = 0;
  int32_t status = HostStatusFailure;
  int64_t calls = 0;
};

// Which services should fail on demand, for tests of the module's error paths.
struct FailurePlan {
  bool failLoadModule = false;
  // (library, routine slot) -> failure, for any host library, data sets
  // included; set through Host::failRoutine.
  std::map<std::pair<int32_t, size_t>, RoutineFailure> failRoutine;
};

template <int32_t Library, auto Member>
struct RoutineGate;

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host& current();
  HostRootRecord* root() { return &root_; }

  // Settings.
  void setOption(const std::string& name, const std::string& value);
  std::string option(const std::string& name) const;
  void setSymbol(const std::string& name, double value);
  bool symbol(const std::string& name, double* value) const;
  void setModuleFolder(const std::string& folder) { moduleFolder_ = folder; }
  const std::string& moduleFolder() const { return moduleFolder_; }

  Catalog& catalog() { return catalog_; }
  Output& output() { return output_; }
  FailurePlan& failures() { return failures_; }
  Allocators& memory() { return *memory_; }
  // The blocks of the step-scoped allocators (the pools' apart) that the
  // last step left for the host to free.
  int64_t blocksLeftByLastStep() const { return blocksLeftByLastStep_; }
  // The pools of the last step that it did not destroy.
  int32_t poolsLeftByLastStep() const { return poolsLeftByLastStep_; }
  Libraries& libraries() { return dataSetLibraries_; }
  // The BY statement of the current step.
  void setBy(ByRequest by) { by_ = std::move(by); }
  const ByRequest& by() const { return by_; }

  // Messages and log.
  void putMessage(int32_t group, int32_t number, const std::vector<HostArg>& args);
  // A message of the catalog whose arguments are all texts.
  void putTextMessage(int32_t group, int32_t number, const std::vector<std::string>& texts);
  void log(const std::string& level, int32_t group, int32_t number, const std::string& text);
  const std::vector<LogLine>& stepLog() const { return stepLog_; }
  void clearStepLog() { stepLog_.clear(); }
  void setEcho(bool echo) { echo_ = echo; }

  // Step lifecycle: begin, run the module's main function, end. Returns the
  // step's return code. Every step memory block is released at the end.
  int32_t runStep(void (*mainFunction)());
  void setTermHandler(HostCallback* handler) { termHandler_ = handler; }
  [[noreturn]] void endProcedure(int32_t code);
  int32_t liveCallbacks() const { return liveCallbacks_; }
  // Memory ran out in a host service while the host was doing `what`
  // (qax/no_memory.h): on the step's thread the step ends now with an ERROR
  // and return code 1016; on another thread the failure is kept until the
  // module is done, and the call returns. Outside a step it throws
  // std::bad_alloc again.
  void outOfMemory(const std::string& what);
  void countCallback(int32_t delta) { liveCallbacks_ += delta; }

  // The vector of library `library` the module sees, and a replacement for
  // it (a test's double; the caller keeps it alive).
  const void* library(int32_t library) const { return libraries_[static_cast<size_t>(library)]; }
  void replaceLibrary(int32_t library, void* vector) { libraries_[static_cast<size_t>(library)] = vector; }
  // Makes routine `Member` of library `Library` fail as `failure` says; the
  // root's entry of that library becomes a copy of its vector with a gate
  // in the routine's slot. Returns the plan's record, whose `calls` the
  // test may read. Not for routines that several threads call at once.
  template <int32_t Library, auto Member>
  RoutineFailure& failRoutine(RoutineFailure failure);
  // Every gated library's vector as it was before its first gate.
  void clearRoutineFailures();
  // The vector a gate of `library` passes the calls that succeed on to.
  const void* ungatedLibrary(int32_t library) const { return ungated_.at(library); }

  // Modules loaded by name from the module folder, kept for the session.
  int32_t loadModule(const std::string& name, void** handle);
  // The statements that the statement parser reads in the current step:
  // the PROC statement first; a last RUN or QUIT statement ends the run
  // group. Each call makes the parser start afresh.
  void setParserStatements(std::vector<Statement> statements) {
    static int64_t serials = 0;  // unique over every host of the process
    parserStatements_ = std::move(statements);
    parserStatementsSerial_ = ++serials;
  }
  const std::vector<Statement>& parserStatements() const { return parserStatements_; }
  int64_t parserStatementsSerial() const { return parserStatementsSerial_; }
  // The statements of the current step, for the stand-in bridge.
  void setStepStatementNames(std::vector<std::string> names) { stepStatements_ = std::move(names); }
  const std::vector<std::string>& stepStatementNames() const { return stepStatements_; }

 private:
  void buildRoot();
  void runTermHandler();
  // The gated copy of a library's vector (`bytes` long), made on first use.
  void** gatedSlots(int32_t library, size_t bytes);

  HostRootRecord root_{};
  std::vector<void*> libraries_;
  std::vector<uint8_t> used_;
  uint8_t upcase_[256];
  HostTask mainTask_{};
  HostProcInstance procInstance_{};
  intptr_t currentTaskCell_ = 1;
  std::unique_ptr<Allocators> memory_;
  Catalog catalog_;
  Libraries dataSetLibraries_;
  ByRequest by_;
  Output output_;
  FailurePlan failures_;
  std::map<std::string, std::string> options_;
  std::map<std::string, double> symbols_;
  std::string moduleFolder_;
  std::vector<LogLine> stepLog_;
  bool echo_ = true;
  HostCallback* termHandler_ = nullptr;
  // The thread that runs the current step's main function, and what a
  // worker thread was doing when memory ran out there (empty: it did not).
  bool inStep_ = false;
  std::thread::id stepThread_;
  std::mutex workerNoMemoryLock_;
  std::string workerNoMemory_;
  int32_t liveCallbacks_ = 0;
  std::map<std::string, void*> modules_;
  std::vector<std::string> stepStatements_;
  std::vector<Statement> parserStatements_;
  int64_t parserStatementsSerial_ = 0;
  int64_t blocksLeftByLastStep_ = 0;
  int32_t poolsLeftByLastStep_ = 0;
  Host* previous_ = nullptr;
  std::map<int32_t, std::vector<void*>> gated_;
  std::map<int32_t, void*> ungated_;
};

// The gate in front of one routine: a plain function, as the module calls
// it, that consults the current host's plan.
template <int32_t Library, typename Vector, typename R, typename... Args, R (*Vector::*Member)(Args...)>
struct RoutineGate<Library, Member> {
  using LibraryVector = Vector;
  static size_t slot() {
    static const Vector probe{};
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*Member)) -
                               reinterpret_cast<const char*>(&probe)) /
           sizeof(void*);
  }
  static R call(Args... args) {
    Host& host = Host::current();
    auto found = host.failures().failRoutine.find({Library, slot()});
    if (found != host.failures().failRoutine.end()) {
      RoutineFailure& f = found->second;
      ++f.calls;
      if (f.successes == 0) {
        if constexpr (std::is_pointer_v<R>) {
          return nullptr;
        } else if constexpr (!std::is_void_v<R>) {
          return static_cast<R>(f.status);
        } else {
          return;
        }
      }
      if (f.successes > 0) --f.successes;
    }
    return (static_cast<const Vector*>(host.ungatedLibrary(Library))->*Member)(args...);
  }
};

template <int32_t Library, auto Member>
RoutineFailure& Host::failRoutine(RoutineFailure failure) {
  using Gate = RoutineGate<Library, Member>;
  void** slots = gatedSlots(Library, sizeof(typename Gate::LibraryVector));
  slots[Gate::slot()] = reinterpret_cast<void*>(&Gate::call);
  RoutineFailure& planned = failures_.failRoutine[{Library, Gate::slot()}];
  planned = failure;
  return planned;
}

}  // namespace qax
