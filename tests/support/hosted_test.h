// The shared test host: a fixture that runs module code against the
// stand-in host, with a copy of the host's library table so that a test can
// put a double in place of one service vector. That swap is the failure
// switch of every host library (data sets included): Override copies the
// host's vector, the test points the routines it wants to fail at its
// doubles, Restore puts the host's own vector back. The host's own fault
// plans (allocations, arenas, utility files, the work pool) stay available
// through host_.failures() and the qax fault switches.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/module_access.h"
#include "qax/host.h"
#include "qax/services/frame/arena_lib.h"
#include "qax/services/frame/util_file_lib.h"

class HostedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.setEcho(false);
    root_ = *host_.root();
    libraries_.assign(root_.libraries, root_.libraries + HostLibraryCount);
    root_.libraries = libraries_.data();
    HostRoot = &root_;
    HostKernel = root_.kernel;
    ModuleHandle = nullptr;
  }
  void TearDown() override {
    qax::arena::ClearFaults();
    qax::arena::ReleaseAll();
    qax::utilfile::ClearFaults();
    qax::utilfile::ReleaseAll();
    HostRoot = nullptr;
    HostKernel = nullptr;
  }

  // Library `library` becomes a copy of the host's vector that the test may
  // change; the copy lives as long as the fixture.
  template <typename Vector>
  Vector* Override(int32_t library) {
    auto* copy = new Vector(*static_cast<const Vector*>(libraries_[static_cast<size_t>(library)]));
    owned_.push_back(std::shared_ptr<void>(copy, [](void* p) { delete static_cast<Vector*>(p); }));
    libraries_[static_cast<size_t>(library)] = copy;
    return copy;
  }

  // The host's own vector of library `library`.
  template <typename Vector>
  const Vector* Real(int32_t library) {
    return static_cast<const Vector*>(host_.root()->libraries[static_cast<size_t>(library)]);
  }
  // Library `library` becomes the host's own vector again.
  void Restore(int32_t library) {
    libraries_[static_cast<size_t>(library)] = host_.root()->libraries[static_cast<size_t>(library)];
  }

  // Lines the step wrote at a level ("DIAG", "ERROR", "" for the log).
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
  HostRootRecord root_{};
  std::vector<void*> libraries_;
  std::vector<std::shared_ptr<void>> owned_;
};
