// A minimal host for the tree and work-pool tests: a diagnostic library and
// a message service that keep what they get, an end of step that stops the
// work pools and throws, a counting main allocator that can be made to fail,
// and a kernel whose "zqepdl" is the stand-in host's work-pool extension (or
// nothing, or a vector of the test's own).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/host_root.h"
#include "host/host_services.h"
#include "host/kernel_services.h"

// Thrown by the double of EndProcedure, which in the real host ends the step.
struct StepEnded {
  int32_t code;
};

class TreesHostTest : public ::testing::Test {
 public:
  static std::vector<std::string> Diagnostics();
  static std::vector<std::pair<int32_t, int32_t>> Messages();

  // What the kernel's LoadExtension("zqepdl") answers.
  static const void* extension;
  static int32_t extensionLoads;
  // Allocations that succeed before the main allocator refuses one; -1 never.
  static int64_t allocationsBeforeFailure;
  static int64_t liveBlocks;
  static std::vector<int64_t> noMemoryReports;

 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::vector<void*> libraries_;
  std::vector<uint8_t> used_;
  HostRootRecord root_{};
  HostProcLibVector proc_{};
  HostDiagLibVector diag_{};
  HostAllocatorSlots slots_{};
  HostAllocator main_{};
  HostKernelServices kernel_{};
};
