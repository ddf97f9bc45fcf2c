// The probability tests' host: the shared test host with its process
// library swapped, so that the floating-point report (which in the real host
// ends the step) throws FpErrorRaised with the kind it was given.
#pragma once

#include <cstdint>

#include "tests/support/hosted_test.h"

struct FpErrorRaised {
  int32_t kind;
};

class FpErrorHostTest : public HostedTest {
 protected:
  void SetUp() override;
};
