// The values the host's system options take, checked where a user sets
// them (--option NAME=VALUE and the OPTIONS statement), and the defaults
// that depend on the machine.
#pragma once

#include <cstdint>
#include <string>

namespace qax {

// The most threads CPUCOUNT asks for; a larger count is used as this.
inline constexpr int32_t kMostCpuCount = 1024;
// The largest MEMBUDGET, in units of 256 bytes (the procedure uses no more).
inline constexpr int64_t kMostMemoryBudget = 1000000000000000;

// What a value given to a system option comes to. `error` is set when the
// value cannot be used (the option must not be set); `warning` when it is
// used in a changed form; `value` is then what the host keeps. Both texts
// are phrases without a final stop, for the caller to say where the value
// was given.
struct OptionValueCheck {
  std::string value;
  std::string error;
  std::string warning;
};

// Checks `value` for the system option `name` (case-blind). CPUCOUNT and
// MEMBUDGET take a whole number of decimal digits, 1 or more; above
// kMostCpuCount (kMostMemoryBudget) it is cut to that with a warning. Other
// options are taken as given.
OptionValueCheck CheckSystemOption(const std::string& name, const std::string& value);

// The processors this process may run on (its affinity mask), else the
// machine's hardware threads, else 1; at most kMostCpuCount.
int32_t DefaultCpuCount();

}  // namespace qax
