#include "qax/formats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qax {

namespace {

std::string MissingText(uint64_t bits) {
  const unsigned code = static_cast<unsigned>(~(bits >> 40) & 0xFF);
  if (code >= 'A' && code <= 'Z') {
    std::string text(2, '.');
    text[1] = static_cast<char>(code);
    return text;
  }
  if (code == 0x2D || code == '_') return "._";
  return ".";
}

// %g output in the host's style: an upper-case exponent without a plus
// sign or leading zeros ("1E-20", "1.5E12").
std::string Tidy(const char* text) {
  std::string out;
  const char* p = text;
  while (*p != '\0' && *p != 'e' && *p != 'E') out.push_back(*p++);
  if (*p == '\0') return out;
  ++p;
  out.push_back('E');
  if (*p == '-') out.push_back('-');
  if (*p == '+' || *p == '-') ++p;
  while (*p == '0' && p[1] != '\0') ++p;
  while (*p != '\0') out.push_back(*p++);
  return out;
}

}  // namespace

std::string FormatNumberTrimmed(double value, int32_t width) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull) return MissingText(bits);
  if (value == 0) return "0";  // also -0
  if (width < 1) width = 12;
  std::string best;
  for (int precision = 1; precision <= 17; ++precision) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    std::string text = Tidy(buffer);
    if (static_cast<int32_t>(text.size()) > width) continue;
    best = text;
    if (std::strtod(buffer, nullptr) == value) return text;
  }
  if (!best.empty()) return best;
  return std::string(static_cast<size_t>(width), '*');
}

std::string FormatNumber(double value, int32_t width) {
  std::string text = FormatNumberTrimmed(value, width);
  if (static_cast<int32_t>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

}  // namespace qax
