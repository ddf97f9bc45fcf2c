// Invariants checked at run time in the checked builds.
//
// CHECK_INVARIANT(condition) states what the code around it relies on and
// no input can break: when it fails, the module itself is at fault. CMake
// defines TALVORN_CHECK_INVARIANTS in the debug and the sanitized builds;
// there a broken invariant writes its condition, file and line on standard
// error and stops the process at once, before the fault can spread. In the
// other builds the condition is compiled but never evaluated, so it must
// have no effect of its own; the code goes on as it did without the check.
//
// The report is written with write(2) alone: it may come from a worker
// thread, or from a routine that holds a host lock, and it must not ask for
// memory.
#pragma once

#if defined(TALVORN_CHECK_INVARIANTS)

#include <unistd.h>

#include <cstring>

[[noreturn]] inline void InvariantBroken(const char* condition, const char* file, int line) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line > 0 && n < 11);
  char number[12];
  for (int i = 0; i < n; ++i) number[i] = digits[n - 1 - i];
  const char* parts[] = {"Invariant broken at ", file, ":", nullptr, ": ", condition, "\n"};
  for (const char* part : parts) {
    const char* text = part != nullptr ? part : number;
    const size_t length = part != nullptr ? std::strlen(part) : static_cast<size_t>(n);
    if (::write(2, text, length) < 0) break;
  }
  __builtin_trap();
}

#define CHECK_INVARIANT(condition) \
  ((condition) ? static_cast<void>(0) : InvariantBroken(#condition, __FILE__, __LINE__))

#else

#define CHECK_INVARIANT(condition) static_cast<void>(sizeof(!(condition)))

#endif
