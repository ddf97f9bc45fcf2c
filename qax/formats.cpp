#include "qax/formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qax {

namespace {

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

// Whole numbers, the common case of class and key values: the digits in
// `out` (32 bytes) and their count, or 0 when the value is not a whole
// number of up to 15 digits or its digits do not fit in `width`.
size_t WholeNumberText(double value, int32_t width, char* out) {
  if (!(std::fabs(value) < 1e15) || value != std::trunc(value)) return 0;
  const auto end = std::to_chars(out, out + 32, static_cast<long long>(value)).ptr;
  return end - out <= width ? static_cast<size_t>(end - out) : 0;
}

}  // namespace

size_t FormatNumberTrimmedTo(double value, int32_t width, char* out) {
  if (MissingCode(value) == 0 && value != 0) {
    if (const size_t n = WholeNumberText(value, width < 1 ? 12 : width, out)) return n;
  }
  const std::string text = FormatNumberTrimmed(value, width);
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

char MissingCode(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull) return 0;
  if ((bits & 0x000FFFFFFFFFFFFFull) == 0) return value > 0 ? 'I' : 'M';
  // The code byte (bits 40-47) holds the complement of the code character.
  const unsigned code = static_cast<unsigned>(~(bits >> 40) & 0xFF);
  if (code >= 'A' && code <= 'Z') return static_cast<char>(code);
  if (code == '-' || code == '_') return '_';
  return '.';
}

std::string MissingLiteral(double value) {
  const char code = MissingCode(value);
  if (code == 0) return "";
  if (code == '.') return ".";
  return std::string(".") + code;
}

std::string FormatNumberTrimmed(double value, int32_t width) {
  if (MissingCode(value) != 0) return MissingLiteral(value);
  if (value == 0) return "0";  // also -0
  if (width < 1) width = 12;
  char whole[32];
  if (const size_t n = WholeNumberText(value, width, whole)) return std::string(whole, n);
  // The fewest significant digits that read back, and the decimal exponent.
  char buffer[64];
  const auto shortest = std::to_chars(buffer, buffer + sizeof buffer - 1, value, std::chars_format::scientific).ptr;
  *shortest = 0;
  const char* e = std::strchr(buffer, 'e');
  int digits = 0;
  for (const char* c = buffer; c < e; ++c) digits += (*c >= '0' && *c <= '9') ? 1 : 0;
  const int exponent = std::atoi(e + 1);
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
      const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr;
      std::string text(buffer, fixed);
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

size_t RenderForField(bool numeric, double number, const char* bytes, size_t byteLength, char* out, size_t width) {
  if (numeric) {
    // Every design sees the same text of a value, whatever its slot.
    char text[32];
    const size_t n = std::min(FormatNumberTrimmedTo(number, 12, text), width);
    std::memset(out, ' ', width - n);
    std::memcpy(out + (width - n), text, n);
    return n;
  }
  const size_t copied = std::min(byteLength, width);
  if (copied > 0) std::memcpy(out, bytes, copied);
  if (copied < width) std::memset(out + copied, ' ', width - copied);
  size_t n = copied;
  while (n > 0 && out[n - 1] == ' ') --n;
  return n;
}

}  // namespace qax
