// Memory that runs out inside the host. A service the module calls never
// lets std::bad_alloc (nor std::length_error, a size too large to ask for)
// unwind into the module's frames: the step ends with an ERROR that says
// what the host was doing and return code 1016, through the same route as
// HostEndProcedure, so that the module's termination handler and the
// step's releases run.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "host/host_root.h"

namespace qax {

// On the thread that runs the step: logs "The host ran out of memory while
// <what>." and ends the step with return code 1016 (it does not return).
// On another thread (a worker of the module's pools) the failure is kept
// for the step's thread, which reports it and ends the step with 1016 once
// the module is done; the call returns and the caller fails its service.
void HostOutOfMemory(const std::string& what);

// The text of the ERROR, shared with the step's last-resort handler.
std::string OutOfMemoryText(const std::string& what);

// A service routine `F` as the module calls it: an allocation failure in
// it ends the step (see HostOutOfMemory) with `What` as what the host was
// doing. On a worker thread the routine fails instead: null, nothing, or
// HostStatusFailure by its return type.
template <const char* What, auto F>
struct NoMemoryGuard;

template <const char* What, typename R, typename... Args, R (*F)(Args...)>
struct NoMemoryGuard<What, F> {
  static R call(Args... args) {
    try {
      return F(args...);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    HostOutOfMemory(What);
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else if constexpr (!std::is_void_v<R>) {
      return static_cast<R>(HostStatusFailure);
    }
  }
};

}  // namespace qax
