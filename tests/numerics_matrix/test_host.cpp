/*
 * Fills a host root with function doubles before each test and takes it down afterwards, so code
 * that reaches its services through HostRoot and HostKernel lands here. The doubles are free
 * functions and hand what they saw to the tests through static vectors and the file's set of live
 * blocks. SetUp clears the static records before wiring the tables; TearDown checks the blocks for
 * leaks, frees the leftovers and unsets both globals. RecordPivots has to follow SetUp, which
 * would otherwise put the plain matrix library back.
 */
#include "tests/numerics_matrix/test_host.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "host/module_access.h"
#include "qax/services/matrix_lib.h"
#include "qax/services/workpool_ext.h"

std::vector<int32_t> MatrixHostTest::offeredPivots;
std::vector<int32_t> MatrixHostTest::raisedKinds;
std::vector<std::string> MatrixHostTest::diagnostics;
std::vector<int64_t> MatrixHostTest::diagnosticInts;
int32_t MatrixHostTest::kernelCpuCount = 0;

namespace {

std::set<void*> liveBlocks;

void RaiseFpErrorDouble(int32_t kind) {
  MatrixHostTest::raisedKinds.push_back(kind);
  // The throw keeps control from returning to the code that reported the error; the kind travels
  // with it for a test to catch.
  throw FpErrorRaised{kind};
}

void ReportNoMemoryDouble(int64_t) {}

// As the host does: no pool thread outlives the step.
void EndProcedureDouble(int32_t code, int32_t) {
  qax::workpool::ShutdownAll();
  throw StepEnded{code};
}

int32_t DiagPrintfDouble(const char* format, int32_t length, int32_t argCount, const HostArg* args) {
  MatrixHostTest::diagnostics.emplace_back(format, static_cast<size_t>(length));
  for (int32_t i = 0; i < argCount; ++i) {
    if (args[i].kind == HostArgInt) MatrixHostTest::diagnosticInts.push_back(args[i].integer);
  }
  return 0;
}

void* AllocateDouble(HostAllocator*, int64_t size, uint32_t) {
  // Blocks start zeroed, so a test cannot count on stale contents to expose a read before a write.
  void* block = std::calloc(1, static_cast<size_t>(size));
  liveBlocks.insert(block);
  return block;
}

void ReleaseDouble(HostAllocator*, void* block, int64_t, int32_t) {
  liveBlocks.erase(block);
  std::free(block);
}

void* LoadExtensionDouble(const char* name, int32_t length) {
  if (std::string(name, static_cast<size_t>(length)) != "zqepdl") return nullptr;
  return const_cast<void*>(QaxWorkPoolExtension());
}

int32_t GetConfigValueDouble(const char* key, int32_t keyLength, char* buffer, int32_t capacity, int32_t* length) {
  // The value is copied as four raw bytes, hence the capacity check before the memcpy.
  if (std::string(key, static_cast<size_t>(keyLength)) != "host.cpucount" || capacity < 4) return -1;
  std::memcpy(buffer, &MatrixHostTest::kernelCpuCount, 4);
  *length = 4;
  return 0;
}

void RecordingSweep(double* A, int32_t k, int32_t n, char* status, double* work, double tol) {
  MatrixHostTest::offeredPivots.push_back(k);
  QaxMatrixLibVector()->Sweep(A, k, n, status, work, tol);
}

}  // namespace

void MatrixHostTest::SetUp() {
  offeredPivots.clear();
  raisedKinds.clear();
  diagnostics.clear();
  diagnosticInts.clear();
  kernelCpuCount = 0;
  qax::workpool::ClearFaults();

  // The root keeps raw pointers into these two vectors, so they must not be resized once data() is
  // taken below.
  libraries_.assign(HostLibraryCount, nullptr);
  used_.assign(HostLibraryCount, 0);
  proc_.RaiseFpError = &RaiseFpErrorDouble;
  proc_.ReportNoMemory = &ReportNoMemoryDouble;
  proc_.EndProcedure = &EndProcedureDouble;
  diag_.DiagPrintf = &DiagPrintfDouble;
  libraries_[HostProcLib] = &proc_;
  libraries_[HostDiagLib] = &diag_;
  libraries_[HostMatrixLib] = const_cast<HostMatrixLibVector*>(QaxMatrixLibVector());

  slots_.allocate = &AllocateDouble;
  slots_.release = &ReleaseDouble;
  second_.slots = &slots_;
  kernel_.GetConfigValue = &GetConfigValueDouble;
  kernel_.LoadExtension = &LoadExtensionDouble;

  root_.libraries = libraries_.data();
  root_.usedLibraries = used_.data();
  root_.secondAllocator = &second_;
  // Both allocators are one object, so a block leaked through either shows up in liveBlocks.
  root_.mainAllocator = &second_;
  root_.kernel = &kernel_;
  HostRoot = &root_;
  HostKernel = &kernel_;
}

void MatrixHostTest::TearDown() {
  if (expectReleased_) {
    EXPECT_EQ(liveBlocks.size(), 0u) << "blocks of the second allocator left unreleased";
  }
  for (void* block : liveBlocks) std::free(block);
  liveBlocks.clear();
  qax::workpool::ClearFaults();
  qax::workpool::ReleaseAll();
  HostRoot = nullptr;
  HostKernel = nullptr;
}

void MatrixHostTest::RecordPivots() {
  // Works on a copy, so the shared vector keeps its own Sweep, which RecordingSweep still calls.
  recordingMatrix_ = *QaxMatrixLibVector();
  recordingMatrix_.Sweep = &RecordingSweep;
  libraries_[HostMatrixLib] = &recordingMatrix_;
}
