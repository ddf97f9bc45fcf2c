// Memory that runs out in a host service ends the step with an ERROR and
// return code 1016, whatever throws it and on whichever thread; nothing
// unwinds out of the host as an unknown exception.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "qax/host.h"
#include "qax/no_memory.h"

namespace {

bool g_reachedAfterService = false;

int32_t ThrowsBadAlloc(int32_t) { throw std::bad_alloc(); }
int32_t ThrowsLengthError(int32_t) { throw std::length_error("vector::reserve"); }
void* ReturnsPointer(int32_t) { throw std::bad_alloc(); }

constexpr char kWhat[] = "making the test's table";
using BadAlloc = qax::NoMemoryGuard<kWhat, &ThrowsBadAlloc>;
using LengthError = qax::NoMemoryGuard<kWhat, &ThrowsLengthError>;
using PointerService = qax::NoMemoryGuard<kWhat, &ReturnsPointer>;

std::string Errors(const qax::Host& host) {
  std::string errors;
  for (const auto& line : host.stepLog()) {
    if (line.level == "ERROR") errors += line.text + "\n";
  }
  return errors;
}

struct Case {
  const char* name;
  void (*step)();
  // The text the ERROR names as what the host was doing.
  const char* what;
};

const Case kCases[] = {
    // On the step's thread the service does not return: the step ends there.
    {"bad_alloc in a service", [] {
       BadAlloc::call(1);
       g_reachedAfterService = true;
       qax::Host::current().endProcedure(0);
     },
     "making the test's table"},
    {"length_error in a service", [] {
       LengthError::call(1);
       g_reachedAfterService = true;
       qax::Host::current().endProcedure(0);
     },
     "making the test's table"},
    // On a worker the service fails as its type says; the step's thread
    // reports the failure once the module is done.
    {"bad_alloc on a worker thread", [] {
       int32_t status = 0;
       void* pointer = &status;
       std::thread worker([&] {
         status = BadAlloc::call(1);
         pointer = PointerService::call(1);
       });
       worker.join();
       g_reachedAfterService = status == HostStatusFailure && pointer == nullptr;
       qax::Host::current().endProcedure(0);
     },
     "making the test's table"},
    // Nothing caught it on the way: the step's last resort.
    {"bad_alloc outside any service", [] { throw std::bad_alloc(); }, "running the step"},
};

TEST(HostNoMemory, AnAllocationFailureEndsTheStepWithAnErrorAndReturnCode1016) {
  qax::Host host;
  host.setEcho(false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host.clearStepLog();
    g_reachedAfterService = false;
    EXPECT_EQ(host.runStep(c.step), RcNoMemory);
    const std::string errors = Errors(host);
    EXPECT_EQ(errors, "The host ran out of memory while " + std::string(c.what) +
                          ". The step needs more memory than this process may use: raise the memory limit, or ask "
                          "the step for less (fewer BY groups, levels or replicates, or no output data set of that "
                          "size).\n");
    EXPECT_EQ(g_reachedAfterService, std::string(c.name) == "bad_alloc on a worker thread");
  }
  // The next step starts afresh: a worker's failure is not carried over.
  host.clearStepLog();
  EXPECT_EQ(host.runStep([] { qax::Host::current().endProcedure(0); }), 0);
  EXPECT_EQ(Errors(host), "");
}

}  // namespace
