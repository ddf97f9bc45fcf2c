// The probability tests' host: the shared test host whose floating-point
// report (which in the real host ends the step) throws FpErrorRaised with
// the kind it was given.
#pragma once

#include "tests/support/hosted_test.h"

class FpErrorHostTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    ThrowOnFpError();
  }
};
