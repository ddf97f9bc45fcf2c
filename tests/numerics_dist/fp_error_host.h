// A host for the probability tests: only the process library, whose
// floating-point report (which in the real host ends the step) throws
// FpErrorRaised with the kind it was given.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/host_root.h"
#include "host/host_services.h"

struct FpErrorRaised {
  int32_t kind;
};

class FpErrorHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::vector<void*> libraries_;
  std::vector<uint8_t> used_;
  HostRootRecord root_{};
  HostProcLibVector proc_{};
};
