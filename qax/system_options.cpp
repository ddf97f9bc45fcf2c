/*
 * Checks the CPUCOUNT and MEMBUDGET values, giving back a plain decimal text within the limit or
 * an error, and counts the CPUs this process may use, under the same CPUCOUNT limit.
 */
#include "qax/system_options.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "qax/program.h"

namespace qax {

// A name other than these two comes back with its value unchanged and no error.
OptionValueCheck CheckSystemOption(const std::string& name, const std::string& value) {
  OptionValueCheck check;
  check.value = value;
  const std::string key = Upper(name);
  if (key != "CPUCOUNT" && key != "MEMBUDGET") return check;
  const bool cpus = key == "CPUCOUNT";
  const std::string most = cpus ? std::to_string(kMostCpuCount) : std::to_string(kMostMemoryBudget);
  const std::string allowed = cpus ? "CPUCOUNT takes a whole number from 1 to " + most + " (the threads the host may use)"
                                   : "MEMBUDGET takes a whole number from 1 to " + most +
                                         " (the memory of the threaded passes, in units of 256 bytes)";
  const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Digits only, so the count is compared as a text: it may not fit an
  // integer.
  const std::string count = digits ? value.substr(std::min(value.find_first_not_of('0'), value.size())) : "";
  // Zero is refused here too: for "000" the search finds nothing, min turns that into 3, and
  // substr(3) is empty.
  if (count.empty()) {
    check.error = allowed + (value.empty() ? ", and no value is given" : ", not '" + ShownText(value) + "'");
    return check;
  }
  // Without leading zeros the longer text is the larger number, and equal lengths compare digit by
  // digit: against "256", "1000" and "300" are both over.
  if (count.size() > most.size() || (count.size() == most.size() && count > most)) {
    check.value = most;
    check.warning = cpus ? ShownText(value) + " is more than the " + most + " threads the host uses at most; CPUCOUNT is " + most
                         : ShownText(value) + " is more than the " + most +
                               " units of 256 bytes the procedure uses at most; MEMBUDGET is " + most;
    return check;
  }
  check.value = count;
  return check;
}

int32_t DefaultCpuCount() {
  int count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than the set; hardware_concurrency may
  // then return 0, hence the final 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  if (count <= 0) count = 1;
  return std::min(count, kMostCpuCount);
}

}  // namespace qax
