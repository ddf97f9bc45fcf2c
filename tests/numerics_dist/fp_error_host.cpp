/*
 * Installs, after the base set-up, a floating-point report that throws its kind as FpErrorRaised.
 */
#include "tests/numerics_dist/fp_error_host.h"

#include "host/host_services.h"

namespace {

void RaiseFpErrorDouble(int32_t kind) { throw FpErrorRaised{kind}; }

}  // namespace

void FpErrorHostTest::SetUp() {
  HostedTest::SetUp();
  Override<HostProcLibVector>(HostProcLib)->RaiseFpError = RaiseFpErrorDouble;
}
