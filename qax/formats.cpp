#include "qax/formats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qax {

namespace {

std::string MissingText(uint64_t bits) {
  const unsigned code = static_cast<unsigned>(~(bits >> 40) & 0xFF);
  if (code >= 'A' && code <= 'Z') return std::string(".") + static_cast<char>(code);
  if (code == 0x2D || code == '_') return "._";
  return ".";
}

// %g output in the host's style: an upper-case exponent without a plus
// sign or leading zeros ("1E-20", "1.5E12").
std::string Tidy(const char* text) {
  std::string s = text;
  const size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent = exponent.substr(1);
  }
  exponent.erase(0, exponent.find_first_not_of('0'));
  if (exponent.empty()) exponent = "0";
  return mantissa + "E" + (negative ? "-" : "") + exponent;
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
