// A minimal host for the matrix tests: the stand-in host's sweep and work
// pool, a process library whose floating-point report and end of step
// throw, a diagnostic library that keeps its lines, a second allocator that
// keeps its blocks and a kernel that answers "host.cpucount".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_root.h"
#include "host/host_services.h"
#include "host/kernel_services.h"
#include "host/matrix_services.h"

// Thrown by the doubles of RaiseFpError and EndProcedure, which in the real
// host end the step.
struct FpErrorRaised {
  int32_t kind;
};
struct StepEnded {
  int32_t code;
};

class MatrixHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts a sweep that records each pivot it is offered in front of the
  // host's own.
  void RecordPivots();

 public:
  // What the doubles saw; the doubles are free functions, so these are
  // public.
  static std::vector<int32_t> offeredPivots;  // with RecordPivots
  static std::vector<int32_t> raisedKinds;    // every RaiseFpError call
  static std::vector<std::string> diagnostics;
  static std::vector<int64_t> diagnosticInts;
  static int32_t kernelCpuCount;

 protected:
  // A test whose step ends early leaves its blocks to the host.
  bool expectReleased_ = true;

 private:
  std::vector<void*> libraries_;
  std::vector<uint8_t> used_;
  HostRootRecord root_{};
  HostProcLibVector proc_{};
  HostDiagLibVector diag_{};
  HostMatrixLibVector recordingMatrix_{};
  HostAllocatorSlots slots_{};
  HostAllocator second_{};
  HostKernelServices kernel_{};
};
