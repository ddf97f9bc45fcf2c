#include "fp_error_host.h"

#include "host/module_access.h"

namespace {

void RaiseFpErrorDouble(int32_t kind) { throw FpErrorRaised{kind}; }

}  // namespace

void FpErrorHostTest::SetUp() {
  libraries_.assign(HostLibraryCount, nullptr);
  used_.assign(HostLibraryCount, 0);
  proc_.RaiseFpError = RaiseFpErrorDouble;
  libraries_[HostProcLib] = &proc_;
  root_.libraries = libraries_.data();
  root_.usedLibraries = used_.data();
  HostRoot = &root_;
}

void FpErrorHostTest::TearDown() { HostRoot = nullptr; }
