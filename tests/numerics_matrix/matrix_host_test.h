// The matrix tests' host: the shared test host whose floating-point report
// throws FpErrorRaised, whose kernel answers "host.cpucount" with
// kernelCpuCount, and whose sweep can record the pivots it is offered.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/matrix_services.h"
#include "qax/services/matrix_lib.h"
#include "tests/support/hosted_test.h"

class MatrixHostTest : public HostedTest {
 protected:
  void SetUp() override {
    HostedTest::SetUp();
    ThrowOnFpError();
    offeredPivots.clear();
    kernelCpuCount = 0;
    OverrideKernel()->GetConfigValue = &CpuCountConfig;
  }
  void TearDown() override {
    if (expectReleased_) {
      EXPECT_EQ(host_.memory().liveBlocks(), 0) << "blocks left unreleased";
    }
    HostedTest::TearDown();
  }

  // Puts a sweep that records each pivot it is offered in front of the
  // host's own.
  void RecordPivots() { Override<HostMatrixLibVector>(HostMatrixLib)->Sweep = &RecordingSweep; }
  std::vector<std::string> diagnostics() const { return Lines("DIAG"); }

  static inline std::vector<int32_t> offeredPivots;  // with RecordPivots
  // What the kernel answers for "host.cpucount"; 0 as the host's own, none.
  static inline int32_t kernelCpuCount = 0;
  // A test whose step ends early leaves its blocks to the host.
  bool expectReleased_ = true;

 private:
  static int32_t CpuCountConfig(const char* key, int32_t keyLength, char* buffer, int32_t capacity, int32_t* length) {
    if (std::string(key, static_cast<size_t>(keyLength)) != "host.cpucount" || capacity < 4 || kernelCpuCount == 0) {
      return HostStatusNotFound;
    }
    std::memcpy(buffer, &kernelCpuCount, 4);
    *length = 4;
    return 0;
  }
  static void RecordingSweep(double* A, int32_t k, int32_t n, char* status, double* work, double tol) {
    offeredPivots.push_back(k);
    QaxMatrixLibVector()->Sweep(A, k, n, status, work, tol);
  }
};
