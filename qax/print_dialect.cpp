/*
 * Expands a host format string in one pass from left to right. Ordinary characters are copied, and
 * a value directive takes the next argument, written by ArgumentText or, for a finite double under
 * %f, by snprintf. Once the arguments run out, such a directive adds nothing.
 */
#include "qax/print_dialect.h"

#include <cmath>
#include <cstdio>

#include "qax/catalog.h"

namespace qax {

std::string FormatDialect(const char* format, int32_t formatLength, int32_t argCount, const HostArg* args,
                          std::string (*stringText)(void*)) {
  std::string out;
  int32_t next = 0;
  auto take = [&]() -> std::string { return next < argCount ? ArgumentText(args[next++], stringText) : std::string(); };
  for (int32_t i = 0; i < formatLength; ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 >= formatLength) {
      out += c;
      continue;
    }
    const char d = format[i + 1];
    if (d == 'd' || d == 'i' || d == 's') {
      out += take();
      ++i;
    } else if (d == 'f') {
      // Six decimals, as printf's %f; a missing value prints as ".".
      if (next < argCount && args[next].kind == HostArgDouble && std::isfinite(args[next].number)) {
        // The longest finite double needs 317 characters here: a sign, 309 digits, the point and
        // six decimals.
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, "%f", args[next++].number);
        out += buffer;
      } else {
        out += take();
      }
      ++i;
    } else if (d == '*' && i + 2 < formatLength && format[i + 2] == 's') {
      out += take();
      i += 2;
    } else if (d == 'n') {
      out += '\n';
      ++i;
    } else if (d == '%') {
      out += '%';
      ++i;
    } else if (d == '1' && i + 2 < formatLength && format[i + 2] == 'z') {
      i += 2;
    } else {
      // Only the percent is copied; the next pass copies what follows, so "%x" comes out as
      // written.
      out += c;
    }
  }
  return out;
}

}  // namespace qax
