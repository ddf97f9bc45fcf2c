// The tree and work-pool tests' host: the shared test host with its
// messages recorded and a kernel whose "zqepdl" is the stand-in host's
// work-pool extension, nothing, or a vector of the test's own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qax/services/workpool_ext.h"
#include "tests/support/hosted_test.h"

class TreesHostTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    RecordMessages();
    extension = QaxWorkPoolExtension();
    extensionLoads = 0;
    OverrideKernel()->LoadExtension = &LoadExtension;
  }

  std::vector<std::string> Diagnostics() const { return Lines("DIAG"); }
  std::vector<std::pair<int32_t, int32_t>> Messages() {
    std::vector<std::pair<int32_t, int32_t>> numbers;
    for (const HostMessage& m : messages()) numbers.emplace_back(m.group, m.number);
    return numbers;
  }
  int64_t LiveBlocks() { return host_.memory().liveBlocks(); }
  // Allocations that succeed before the host refuses one; -1 never.
  void FailAllocationsAfter(int64_t successes) { host_.memory().failAfter(successes); }

  // What the kernel's LoadExtension("zqepdl") answers.
  static inline const void* extension = nullptr;
  static inline int32_t extensionLoads = 0;

 private:
  static void* LoadExtension(const char* name, int32_t length) {
    if (length != 6 || std::memcmp(name, "zqepdl", 6) != 0) return nullptr;
    ++extensionLoads;
    return const_cast<void*>(extension);
  }
};
