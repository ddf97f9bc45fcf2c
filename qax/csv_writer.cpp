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

namespace {

// Appends the CSV field of a value to `out`.
void AppendCsvValue(std::string& out, const Variable& v, const DataSet& ds, size_t column, int64_t row) {
  if (v.type == HostNumeric) {
    const double value = ds.numbers[column][static_cast<size_t>(row)];
    if (!IsMissing(value)) {
      // The shortest text that reads back as the same double.
      char buffer[32];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
      out.append(buffer, result.ptr);
      return;
    }
    // The standard missing value (and any NaN or infinity) is an empty
    // field; a special one keeps its literal.
    if (std::isnan(value)) {
      const unsigned code = static_cast<unsigned>(~(Bits(value) >> 40) & 0xFF);
      if (code == 0x2D) out += "._";
      if (code >= 'A' && code <= 'Z') (out += '.') += static_cast<char>(code);
    }
    return;
  }
  const std::string_view stored = ds.texts[column][static_cast<size_t>(row)];
  const size_t end = stored.find_last_not_of(' ');
  const std::string_view text = stored.substr(0, end == std::string_view::npos ? 0 : end + 1);
  // The text NA is quoted: unquoted, it would read back as a missing value.
  const size_t first = text.find_first_not_of(" \t\v\f");
  const bool na = first != std::string_view::npos && text.find_last_not_of(" \t\v\f") == first + 1 &&
                  text.compare(first, 2, "NA") == 0;
  if (!na && text.find_first_of(",\"\n\r") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string CsvValue(const Variable& v, const DataSet& ds, size_t column, int64_t row) {
  std::string field;
  AppendCsvValue(field, v, ds, column, row);
  return field;
}

void WriteCsv(const DataSet& ds, std::ostream& out) {
  WriteCsvHeader(ds, out);
  WriteCsvRows(ds, out);
}

void WriteCsvHeader(const DataSet& ds, std::ostream& out) {
  std::string line;
  for (size_t k = 0; k < ds.variables.size(); ++k) (line += k ? "," : "") += ds.variables[k].name;
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void WriteCsvRows(const DataSet& ds, std::ostream& out) {
  // Rows are gathered into blocks of about 64 KB, one write each.
  constexpr size_t kBlock = size_t{1} << 16;
  std::string block;
  for (int64_t r = 0; r < ds.rows; ++r) {
    for (size_t k = 0; k < ds.variables.size(); ++k) {
      if (k) block += ',';
      AppendCsvValue(block, ds.variables[k], ds, k, r);
    }
    block += '\n';
    if (block.size() >= kBlock) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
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
