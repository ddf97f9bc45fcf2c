/*
 * Builds the text of the out-of-memory ERROR and forwards the description of the failed work to
 * the host that is current at the call.
 */
#include "qax/no_memory.h"

#include "qax/host.h"

namespace qax {

std::string OutOfMemoryText(const std::string& what) {
  return "The host ran out of memory while " + what +
         ". The step needs more memory than this process may use: raise the memory limit, or ask the step for less "
         "(fewer BY groups, levels or replicates, or no output data set of that size).";
}

void HostOutOfMemory(const std::string& what) { Host::current().outOfMemory(what); }

}  // namespace qax
