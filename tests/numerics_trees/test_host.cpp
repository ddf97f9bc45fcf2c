/*
 * Fills the host's service tables with doubles, so that code calling the host runs against this
 * fixture. SetUp resets the records, wires the tables and then publishes them through HostRoot and
 * HostKernel; TearDown releases the pools before it withdraws them. The services are plain
 * functions that get no fixture pointer, so what they record is static or global, and only one
 * fixture can be live at a time.
 */
#include "tests/numerics_trees/test_host.h"

#include <cstdlib>
#include <cstring>

#include "host/module_access.h"
#include "qax/services/workpool_ext.h"

const void* TreesHostTest::extension = nullptr;
int32_t TreesHostTest::extensionLoads = 0;
int64_t TreesHostTest::allocationsBeforeFailure = -1;
int64_t TreesHostTest::liveBlocks = 0;
std::vector<int64_t> TreesHostTest::noMemoryReports;

namespace {

std::mutex recordMutex;
std::vector<std::string> diagnostics;
std::vector<std::pair<int32_t, int32_t>> messages;

// Keeps the raw format text and drops the arguments, so tests compare against the unexpanded
// format.
int32_t DiagPrintf(const char* format, int32_t length, int32_t, const HostArg*) {
  std::lock_guard lock(recordMutex);
  diagnostics.emplace_back(format, static_cast<size_t>(length));
  return 0;
}

int32_t PutMessage(int32_t group, int32_t number, int32_t, const HostArg*) {
  std::lock_guard lock(recordMutex);
  messages.emplace_back(group, number);
  return 0;
}

void ReportNoMemory(int64_t bytes) {
  std::lock_guard lock(recordMutex);
  TreesHostTest::noMemoryReports.push_back(bytes);
}

// As the host does: no pool thread may outlive the step over its memory.
void EndProcedure(int32_t code, int32_t) {
  // The shutdown precedes the throw, because unwinding destroys locals of the caller that queued
  // items may point to.
  qax::workpool::ShutdownAll();
  throw StepEnded{code};
}

void* Allocate(HostAllocator*, int64_t size, uint32_t) {
  std::lock_guard lock(recordMutex);
  // Zero is sticky: with 2, two allocations succeed and the third and later ones return null. The
  // value -1 passes both tests and stays as it is.
  if (TreesHostTest::allocationsBeforeFailure == 0) return nullptr;
  if (TreesHostTest::allocationsBeforeFailure > 0) --TreesHostTest::allocationsBeforeFailure;
  ++TreesHostTest::liveBlocks;
  return std::calloc(1, static_cast<size_t>(size));
}

void Release(HostAllocator*, void* block, int64_t, int32_t) {
  std::lock_guard lock(recordMutex);
  --TreesHostTest::liveBlocks;
  std::free(block);
}

void* LoadExtension(const char* name, int32_t length) {
  if (length != 6 || std::memcmp(name, "zqepdl", 6) != 0) return nullptr;
  ++TreesHostTest::extensionLoads;
  return const_cast<void*>(TreesHostTest::extension);
}

}  // namespace

std::vector<std::string> TreesHostTest::Diagnostics() {
  std::lock_guard lock(recordMutex);
  return diagnostics;
}

std::vector<std::pair<int32_t, int32_t>> TreesHostTest::Messages() {
  std::lock_guard lock(recordMutex);
  return messages;
}

void TreesHostTest::SetUp() {
  diagnostics.clear();
  messages.clear();
  noMemoryReports.clear();
  extension = QaxWorkPoolExtension();
  extensionLoads = 0;
  allocationsBeforeFailure = -1;
  liveBlocks = 0;
  qax::workpool::ClearFaults();

  // Both vectors get their full size here, as root_ keeps their data() pointers and a later resize
  // would leave those dangling.
  libraries_.assign(HostLibraryCount, nullptr);
  used_.assign(HostLibraryCount, 0);
  proc_.PutMessage = &PutMessage;
  proc_.ReportNoMemory = &ReportNoMemory;
  proc_.EndProcedure = &EndProcedure;
  diag_.DiagPrintf = &DiagPrintf;
  libraries_[HostProcLib] = &proc_;
  libraries_[HostDiagLib] = &diag_;
  slots_.allocate = &Allocate;
  slots_.release = &Release;
  main_.slots = &slots_;
  root_.libraries = libraries_.data();
  root_.usedLibraries = used_.data();
  root_.mainAllocator = &main_;
  kernel_.LoadExtension = &LoadExtension;
  root_.kernel = &kernel_;
  HostRoot = &root_;
  HostKernel = &kernel_;
}

void TreesHostTest::TearDown() {
  qax::workpool::ClearFaults();
  qax::workpool::ReleaseAll();
  HostRoot = nullptr;
  HostKernel = nullptr;
}
