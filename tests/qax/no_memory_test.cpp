// Memory that runs out in a host service ends the step with an ERROR and
// return code 1016, whatever throws it and on whichever thread; nothing
// unwinds out of the host as an unknown exception.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>

#include "qax/host.h"
#include "qax/no_memory.h"
#include "qax/program.h"
#include "qax/results_sink.h"
#include "qax/session.h"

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

// A stream buffer that takes every byte, except that the first write or
// flush after `arm` throws `E`, as a write that needs memory there can;
// `then` runs just before.
template <typename E>
class ThrowsOnce : public std::streambuf {
 public:
  void arm(std::function<void()> then = {}) {
    armed_ = true;
    then_ = std::move(then);
  }

 protected:
  int_type overflow(int_type c) override {
    fire();
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    fire();
    return n;
  }
  int sync() override {
    fire();
    return 0;
  }

 private:
  void fire() {
    if (!armed_) return;
    armed_ = false;
    if (then_) then_();
    throw E("the test's write");
  }
  bool armed_ = false;
  std::function<void()> then_;
};

struct BadAllocFrom : std::bad_alloc {
  explicit BadAllocFrom(const char*) {}
};

// Memory that runs out while the session runs a step (here in the step's
// first log line, which flushes a stream tied to the log) or writes its
// results (the step's part of the results JSON) ends that step with 1016
// and an ERROR, whichever of the two allocation failures it is.
template <typename E>
void RunOutOfMemoryAroundAStep(bool inTheLog, const std::string& what) {
  qax::Host host;
  ThrowsOnce<E> failing;
  std::ostringstream taken;
  std::ostream failingStream(&failing);
  failingStream.exceptions(std::ios::badbit);
  std::ostream* tie = std::cerr.tie();
  if (inTheLog) std::cerr.tie(&failingStream);
  qax::ResultsSink results(nullptr, inTheLog ? static_cast<std::ostream*>(&taken) : &failingStream, nullptr);
  results.begin();
  // The log's stream is tied to the failing one for its first line only.
  failing.arm([tie] { std::cerr.tie(tie); });
  const qax::Program program = qax::ReadProgram("proc nosuch;\nrun;\n", ".");
  qax::Session session(host, qax::SessionSettings{});
  std::vector<qax::StepResult> steps;
  EXPECT_NO_THROW(steps = session.run(program, ".", &results));
  std::cerr.tie(tie);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].returnCode, RcNoMemory);
  EXPECT_NE(Errors(host).find(qax::OutOfMemoryText(what)), std::string::npos) << Errors(host);
}

TEST(HostNoMemory, MemoryThatRunsOutAroundAStepEndsItWith1016) {
  const std::string keeping = "keeping the results of the step", writing = "writing the results of the step";
  {
    SCOPED_TRACE("std::bad_alloc in the step");
    RunOutOfMemoryAroundAStep<BadAllocFrom>(true, keeping);
  }
  {
    SCOPED_TRACE("std::length_error in the step");
    RunOutOfMemoryAroundAStep<std::length_error>(true, keeping);
  }
  {
    SCOPED_TRACE("std::bad_alloc in the results JSON");
    RunOutOfMemoryAroundAStep<BadAllocFrom>(false, writing);
  }
  {
    SCOPED_TRACE("std::length_error in the results JSON");
    RunOutOfMemoryAroundAStep<std::length_error>(false, writing);
  }
}

}  // namespace
