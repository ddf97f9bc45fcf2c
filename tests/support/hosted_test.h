// The shared test host: a fixture that runs module code against the
// stand-in host itself, with a service swapped where a test needs to see or
// steer it.
//
// - Failures: host_.failRoutine<Library, &Vector::Routine>(...) makes any
//   routine of any host library fail (data sets included); the host's own
//   plans cover allocations (host_.memory().failAfter), output methods
//   (host_.output().failMethod), module loads, arenas, utility files and
//   the work pool (the qax fault switches).
// - Swaps: Override copies a library's vector for the test to change,
//   Restore puts the vector back, Real is the host's own; OverrideKernel
//   copies the kernel services.
// - Recorders: RecordMessages keeps each message with its arguments,
//   ThrowOnFpError turns the floating-point report into FpErrorRaised.
//   Both pass on to the host, whose log (host_.stepLog()) keeps the
//   rendered lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "host/module_access.h"
#include "qax/dataset_services.h"
#include "qax/host.h"
#include "qax/services/frame/arena_lib.h"
#include "qax/services/frame/util_file_lib.h"
#include "qax/services/workpool_ext.h"

// A message as the module passed it: texts as given, integers in decimal.
struct HostMessage {
  int32_t group;
  int32_t number;
  std::vector<std::string> args;
};

// Thrown in place of the host's floating-point report (which ends the step)
// after ThrowOnFpError.
struct FpErrorRaised {
  int32_t kind;
};

class HostedTest : public ::testing::Test {
 protected:
  // A test may run SetUp again to start afresh on the same host: the
  // libraries and the kernel are the host's own again, the log, the kept
  // messages and the plans are empty.
  void SetUp() override {
    host_.setEcho(false);
    host_.clearRoutineFailures();
    if (own_.empty()) {
      own_.assign(host_.root()->libraries, host_.root()->libraries + HostLibraryCount);
    } else {
      for (int32_t library = 0; library < HostLibraryCount; ++library) Restore(library);
    }
    host_.memory().failAfter(-1);
    host_.clearStepLog();
    messages_.clear();
    raisedFpKinds_.clear();
    HostRoot = host_.root();
    HostKernel = HostRoot->kernel;
    ModuleHandle = nullptr;
    qax::workpool::ClearFaults();
    current_ = this;
  }
  void TearDown() override {
    qax::ReleaseStepDataSets();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
      folder_.clear();
    }
    qax::arena::ClearFaults();
    qax::arena::ReleaseAll();
    qax::utilfile::ClearFaults();
    qax::utilfile::ReleaseAll();
    qax::workpool::ClearFaults();
    qax::workpool::ReleaseAll();
    host_.clearRoutineFailures();
    HostRoot = nullptr;
    HostKernel = nullptr;
    current_ = nullptr;
  }

  // Library `library` becomes a copy of its present vector that the test may
  // change; the copy lives as long as the fixture.
  template <typename Vector>
  Vector* Override(int32_t library) {
    auto* copy = new Vector(*static_cast<const Vector*>(host_.library(library)));
    owned_.push_back(std::shared_ptr<void>(copy, [](void* p) { delete static_cast<Vector*>(p); }));
    host_.replaceLibrary(library, copy);
    return copy;
  }
  // The host's own vector of library `library`.
  template <typename Vector>
  const Vector* Real(int32_t library) const {
    return static_cast<const Vector*>(own_[static_cast<size_t>(library)]);
  }
  // Library `library` becomes the host's own vector again.
  void Restore(int32_t library) { host_.replaceLibrary(library, own_[static_cast<size_t>(library)]); }

  // The kernel services become a copy that the test may change.
  HostKernelServices* OverrideKernel() {
    kernel_ = *host_.root()->kernel;
    HostKernel = &kernel_;
    return &kernel_;
  }

  // From now on every message is kept in messages() as well as logged.
  void RecordMessages() { Override<HostProcLibVector>(HostProcLib)->PutMessage = &KeepMessage; }
  std::vector<HostMessage> messages() {
    std::lock_guard lock(recordMutex_);
    return messages_;
  }
  // From now on a floating-point report throws FpErrorRaised and is kept
  // in raisedFpKinds_.
  void ThrowOnFpError() { Override<HostProcLibVector>(HostProcLib)->RaiseFpError = &ThrowFpError; }

  // Writes `csv` as data set `name` of the test's WORK library (a folder
  // made on first use, removed at the end) and opens a reader on it. The
  // data set is read afresh even where a data set of that name was read
  // before.
  HostReader* OpenDataSet(const std::string& name, const std::string& csv) {
    std::ofstream(WorkFolder() / (name + ".csv")) << csv;
    host_.libraries().forget(name);
    std::string error;
    void* handle = qax::OpenDataSetHandle(host_, name, &error);
    EXPECT_NE(handle, nullptr) << error;
    return static_cast<HostReader*>(handle);
  }
  // The test's WORK folder, made on first use.
  const std::filesystem::path& WorkFolder() {
    if (folder_.empty()) {
      std::random_device random;
      folder_ = std::filesystem::temp_directory_path() / ("talvorn-hosted-" + std::to_string(random()));
      std::filesystem::create_directories(folder_);
      host_.libraries().setWork(folder_.string());
    }
    return folder_;
  }

  // Lines the step wrote at a level ("DIAG", "ERROR", "TRACE", "" for the log).
  std::vector<std::string> Lines(const std::string& level) const {
    std::vector<std::string> lines;
    for (const auto& l : host_.stepLog()) {
      if (l.level == level) lines.push_back(l.text);
    }
    return lines;
  }
  bool Logged(int32_t group, int32_t number) const {
    for (const auto& l : host_.stepLog()) {
      if (l.group == group && l.number == number) return true;
    }
    return false;
  }
  // The byte counts of the host's reports of a refused allocation, and how
  // many there were.
  std::vector<int64_t> NoMemoryBytes() const {
    static const std::string kReport = "Out of memory: a request for ";
    std::vector<int64_t> bytes;
    for (const auto& l : host_.stepLog()) {
      if (l.text.rfind(kReport, 0) == 0) bytes.push_back(std::stoll(l.text.substr(kReport.size())));
    }
    return bytes;
  }
  int NoMemoryReports() const { return static_cast<int>(NoMemoryBytes().size()); }
  // Log lines in which the host says the module broke the catalog: a
  // message that is not there, or arguments of the wrong kinds.
  std::vector<std::string> CatalogFaults() const {
    std::vector<std::string> lines;
    for (const auto& l : host_.stepLog()) {
      if (l.text.find("Internal: message") != std::string::npos ||
          l.text.find("[internal: the arguments") != std::string::npos) {
        lines.push_back(l.text);
      }
    }
    return lines;
  }

  // Runs `body`, which must end the step; the code it ended with, or -1.
  template <typename Body>
  int32_t EndCode(Body body) {
    try {
      body();
    } catch (const qax::EndProcedureSignal& end) {
      return end.code;
    }
    return -1;
  }

  qax::Host host_;
  std::vector<int32_t> raisedFpKinds_;

 private:
  static std::string ArgumentText(const HostArg& a) {
    switch (a.kind) {
      case HostArgInt: return std::to_string(a.integer);
      case HostArgDouble: {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", a.number);
        return text;
      }
      case HostArgText:
        return a.text != nullptr && a.length > 0 ? std::string(a.text, static_cast<size_t>(a.length)) : "";
      default: return "?";
    }
  }
  static int32_t KeepMessage(int32_t group, int32_t number, int32_t count, const HostArg* args) {
    HostMessage m{group, number, {}};
    for (int32_t i = 0; i < count; ++i) m.args.push_back(ArgumentText(args[i]));
    {
      std::lock_guard lock(current_->recordMutex_);
      current_->messages_.push_back(m);
    }
    return current_->Real<HostProcLibVector>(HostProcLib)->PutMessage(group, number, count, args);
  }
  static void ThrowFpError(int32_t kind) {
    current_->raisedFpKinds_.push_back(kind);
    throw FpErrorRaised{kind};
  }

  static inline HostedTest* current_ = nullptr;
  std::vector<void*> own_;
  std::vector<std::shared_ptr<void>> owned_;
  std::filesystem::path folder_;
  HostKernelServices kernel_{};
  std::mutex recordMutex_;
  std::vector<HostMessage> messages_;
};
