#include "qax/formats.h"

#include <algorithm>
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
  // The fewest significant digits that read back, and the decimal exponent.
  char buffer[64];
  int digits = 17;
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buffer, sizeof buffer, "%.*e", p - 1, value);
    if (std::strtod(buffer, nullptr) == value) {
      digits = p;
      break;
    }
  }
  std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, value);
  const int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
  const int sign = value < 0 ? 1 : 0;
  // Fixed notation for ordinary magnitudes, with as many decimals as fit.
  if (exponent >= -5 && exponent < width - sign) {
    const int integerDigits = exponent >= 0 ? exponent + 1 : 1;
    int decimals = std::max(0, digits - 1 - exponent);
    const int room = width - sign - integerDigits - 1;
    if (decimals > room) decimals = std::max(0, room);
    // Keep at least one significant digit of a small number.
    if (exponent < 0 && decimals < -exponent) decimals = -1;
    if (decimals >= 0) {
      std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
      std::string text = buffer;
      if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
      }
      if (text == "-0") text = "0";
      if (static_cast<int32_t>(text.size()) <= width) return text;
    }
  }
  // Otherwise an exponent form with as many digits as fit.
  for (int p = digits; p >= 1; --p) {
    std::snprintf(buffer, sizeof buffer, "%.*e", p - 1, value);
    std::string text = Tidy(buffer);
    if (static_cast<int32_t>(text.size()) <= width) return text;
  }
  return std::string(static_cast<size_t>(width), '*');
}

std::string FormatNumber(double value, int32_t width) {
  std::string text = FormatNumberTrimmed(value, width);
  if (static_cast<int32_t>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

}  // namespace qax
