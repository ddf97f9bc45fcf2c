#include "qax/csv_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "qax/staged_file.h"

namespace qax {

namespace {

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

bool IsMissing(double v) { return (Bits(v) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull; }

}  // namespace

std::string CsvValue(const Variable& v, const DataSet& ds, size_t column, int64_t row) {
  if (v.type == HostNumeric) {
    const double value = ds.numbers[column][static_cast<size_t>(row)];
    if (!IsMissing(value)) {
      // The shortest text that reads back as the same double.
      char buffer[32];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
      return std::string(buffer, result.ptr);
    }
    // The standard missing value (and any NaN or infinity) is an empty
    // field; a special one keeps its literal.
    if (std::isnan(value)) {
      const unsigned code = static_cast<unsigned>(~(Bits(value) >> 40) & 0xFF);
      if (code == 0x2D) return "._";
      if (code >= 'A' && code <= 'Z') return std::string(".") + static_cast<char>(code);
    }
    return "";
  }
  std::string_view stored = ds.texts[column][static_cast<size_t>(row)];
  const size_t end = stored.find_last_not_of(' ');
  const std::string text(stored.substr(0, end == std::string_view::npos ? 0 : end + 1));
  // The text NA is quoted: unquoted, it would read back as a missing value.
  const size_t first = text.find_first_not_of(" \t\v\f");
  const bool na = first != std::string::npos && text.find_last_not_of(" \t\v\f") == first + 1 &&
                  text.compare(first, 2, "NA") == 0;
  if (!na && text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void WriteCsv(const DataSet& ds, std::ostream& out) {
  for (size_t k = 0; k < ds.variables.size(); ++k) out << (k ? "," : "") << ds.variables[k].name;
  out << '\n';
  for (int64_t r = 0; r < ds.rows; ++r) {
    for (size_t k = 0; k < ds.variables.size(); ++k) {
      if (k) out << ',';
      out << CsvValue(ds.variables[k], ds, k, r);
    }
    out << '\n';
  }
}

std::string WriteCsvFile(const std::string& path, const DataSet& ds, bool replace) {
  StagedFile file(path, replace ? StagedFile::Replace : StagedFile::NoReplace);
  std::string why = file.check(path);
  if (!why.empty()) return why;
  if (!file.open(&why)) return why;
  WriteCsv(ds, file.stream());
  if (!file.finish(&why) || !file.place(&why)) return why;
  return "";
}

}  // namespace qax
