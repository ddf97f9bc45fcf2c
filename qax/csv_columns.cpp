// The typing of a data set's columns; see csv_columns.h.
#include "qax/csv_columns.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/host_root.h"
#include "qax/program.h"

namespace qax::csv {

double MissingValue(char code) {
  // The standard missing value, or a special one: the complement of the
  // code letter in bits 40-47.
  uint64_t bits = 0xFFFFD10000000000ull;
  if (code == '_') {
    bits = 0xFFFFD20000000000ull;
  } else if (code >= 'A' && code <= 'Z') {
    bits = 0xFFFF000000000000ull | (static_cast<uint64_t>(static_cast<uint8_t>(~code)) << 40);
  }
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

namespace {

// A missing-value literal: "", ".", ".A"-".Z", "._" (letters case-blind),
// and "NA", which other programs write for a missing value.
bool MissingLiteral(std::string_view text, double* value) {
  if (text.empty() || text == "." || text == "NA") {
    *value = MissingValue('.');
    return true;
  }
  if (text.size() == 2 && text[0] == '.') {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if ((c >= 'A' && c <= 'Z') || c == '_') {
      *value = MissingValue(c);
      return true;
    }
  }
  return false;
}

// A plain decimal, [-]digits[.digits], whose digits as an integer m are at
// most 2^53 and with at most 22 after the point: m and the power of ten are
// exact doubles, so their quotient, rounded once, is the correctly rounded
// value that from_chars gives too. False for any other text.
bool PlainDecimal(const char* first, const char* last, double* value) {
  static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = first != last && *first == '-';
  const char* p = first + (negative ? 1 : 0);
  uint64_t m = 0;
  int digits = 0;
  for (; p != last && *p >= '0' && *p <= '9'; ++p, ++digits) {
    if (digits == 19) return false;
    m = m * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (digits == 0) return false;
  int decimals = 0;
  if (p != last && *p == '.') {
    for (++p; p != last && *p >= '0' && *p <= '9'; ++p, ++decimals, ++digits) {
      if (digits == 19) return false;
      m = m * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (decimals == 0) return false;
  }
  if (p != last || m > (uint64_t{1} << 53) || decimals > 22) return false;
  const double v = static_cast<double>(m) / kTens[decimals];
  *value = negative ? -v : v;
  return true;
}

}  // namespace

bool SameWord(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

NumberText ParseNumber(std::string_view raw, double* value) {
  // The white space of the C locale, which the host never changes.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t a = 0, b = raw.size();
  while (a < b && space(raw[a])) ++a;
  while (b > a && space(raw[b - 1])) --b;
  const std::string_view text = raw.substr(a, b - a);
  if (MissingLiteral(text, value)) return NumberText::Number;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') {
    ++first;
    if (first != last && *first == '-') return NumberText::Text;
  }
  if (PlainDecimal(first, last, value)) return NumberText::Number;
  auto [ptr, ec] = std::from_chars(first, last, *value, std::chars_format::general);
  if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) return NumberText::Text;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: strtod tells underflow from overflow.
    const std::string copy(first, last);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return NumberText::OutOfRange;
    *value = v;
    return NumberText::Number;
  }
  if (std::isfinite(*value)) return NumberText::Number;
  std::string_view word = std::string_view(first, static_cast<size_t>(last - first));
  if (!word.empty() && word[0] == '-') word.remove_prefix(1);
  if (SameWord(word, "inf") || SameWord(word, "infinity") || SameWord(word, "nan")) return NumberText::NotFinite;
  return NumberText::Text;
}

std::shared_ptr<DataSet> FinishColumns(std::shared_ptr<DataSet> ds, const std::string& path, ColumnsRead& read,
                                       std::string* error) {
  for (size_t k = 0; k < ds->variables.size(); ++k) {
    Variable& v = ds->variables[k];
    if (read.numeric[k]) {
      const BadNumber& bad = read.bad[k];
      if (bad.line != 0) {
        *error = path + ", line " + std::to_string(bad.line) + ", column " + std::to_string(k + 1) + " (" + v.name +
                 "): the value '" + bad.value + "' " +
                 (bad.kind == NumberText::OutOfRange ? "is out of the range of numbers." : "is not a finite number.");
        return nullptr;
      }
      if (ds->numbers[k].capacity() > ds->numbers[k].size() + ds->numbers[k].size() / 8 + 64) {
        ds->numbers[k].shrink_to_fit();
      }
      continue;
    }
    std::vector<double>().swap(ds->numbers[k]);
    v.type = HostCharacter;
    size_t longest = 1, count = 0;
    for (const RawTexts& piece : read.raw[k]) {
      longest = std::max(longest, piece.longest);
      count += piece.ends.size();
    }
    v.length = static_cast<int32_t>(longest);
    TextColumn& column = ds->texts[k];
    column.setWidth(longest);
    column.reserve(count);
    for (RawTexts& piece : read.raw[k]) {
      size_t from = 0;
      for (size_t end : piece.ends) {
        column.push_back(std::string_view(piece.bytes).substr(from, end - from));
        from = end;
      }
      piece = RawTexts();
    }
    read.raw[k].clear();
  }
  return ds;
}

std::string Shown(std::string_view value) { return ShownText(value); }

}  // namespace qax::csv
