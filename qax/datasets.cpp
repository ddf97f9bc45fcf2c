#include "qax/datasets.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "host/host_root.h"
#include "qax/csv_columns.h"
#include "qax/csv_names.h"
#include "qax/csv_ranges.h"
#include "qax/csv_reader.h"
#include "qax/program.h"

namespace qax {

using csv::CsvReader;

void TextColumn::push_back(std::string_view value) {
  if (rows_ == 0 && width_ == 0) width_ = std::max<size_t>(value.size(), 1);
  const size_t n = std::min(value.size(), width_);
  block_.append(value.data(), n);
  block_.append(width_ - n, ' ');
  ++rows_;
}

int32_t DataSet::find(const std::string& name) const {
  for (; indexed_ < variables.size(); ++indexed_) {
    index_.emplace(Upper(variables[indexed_].name), variables[indexed_].number);
  }
  auto it = index_.find(Upper(name));
  return it == index_.end() ? 0 : it->second;
}

HostVariableDescriptor DataSet::descriptor(int32_t number) const {
  HostVariableDescriptor d;
  std::memset(&d, ' ', sizeof d.name + sizeof d.formatName + sizeof d.label);
  std::memset(d.name, ' ', sizeof d.name);
  std::memset(d.formatName, ' ', sizeof d.formatName);
  std::memset(d.label, ' ', sizeof d.label);
  d.nameLength = d.type = d.length = d.formatWidth = d.number = d.formatDecimals = d.labelLength = d.reserved = 0;
  if (number < 1 || number > static_cast<int32_t>(variables.size())) return d;
  const Variable& v = variables[static_cast<size_t>(number - 1)];
  const size_t n = std::min(v.name.size(), sizeof d.name);
  std::memcpy(d.name, v.name.data(), n);
  d.nameLength = static_cast<int32_t>(n);
  d.type = v.type;
  d.length = v.length;
  d.formatWidth = v.formatWidth;
  d.number = v.number;
  const size_t f = std::min(v.format.size(), sizeof d.formatName);
  std::memcpy(d.formatName, v.format.data(), f);
  const size_t l = std::min(v.label.size(), sizeof d.label);
  std::memcpy(d.label, v.label.data(), l);
  d.labelLength = static_cast<int32_t>(l);
  return d;
}

const char* ByteOrderMarkEncoding(const unsigned char* bytes, size_t size) {
  return size >= 2 ? csv::OtherEncoding(bytes, size) : nullptr;
}

namespace {

// The separator that a header of one field seems to use instead of commas:
// "semicolons" or "tabs" (the more frequent), or empty when it holds neither.
std::string OtherSeparator(std::string_view header) {
  const auto semicolons = std::count(header.begin(), header.end(), ';');
  const auto tabs = std::count(header.begin(), header.end(), '\t');
  if (semicolons == 0 && tabs == 0) return "";
  return semicolons >= tabs ? "semicolons" : "tabs";
}

// The failure of the reader as the data set's message: null.
std::shared_ptr<DataSet> ReaderFailed(const DataSet& ds, const std::string& path, const CsvReader& reader,
                                      CsvReader::Status status, std::string* error) {
  const size_t k = reader.longField();
  *error = csv::ReaderError(path, reader, status, k < ds.variables.size() ? ds.variables[k].name : "");
  return nullptr;
}

// The header: the variables of `ds`, named from its fields. False with the
// message when the file is empty, begins with a blank line or does not
// separate its names by commas.
bool ReadHeader(DataSet* ds, const std::string& path, CsvReader& reader, std::string* error) {
  std::vector<std::string_view> fields;
  const CsvReader::Status status = reader.next(&fields);
  if (status == CsvReader::Status::End) {
    *error = "The data set file " + path + " is empty: its first line must name the variables.";
    return false;
  }
  if (status != CsvReader::Status::Record) {
    ReaderFailed(*ds, path, reader, status, error);
    return false;
  }
  if (reader.line() != 1) {
    *error = path + ": the first line must name the variables, but it is blank.";
    return false;
  }
  if (fields.size() == 1) {
    const std::string separator = OtherSeparator(fields[0]);
    if (!separator.empty()) {
      *error = path + ", line 1: the header has no comma but " + separator +
               " between its names: a data set is a comma-separated file. Save the file as CSV with commas " +
               "between the values" + (separator[0] == 's' ? " and points as decimal marks." : ".");
      return false;
    }
  }
  std::vector<std::string> written;
  written.reserve(fields.size());
  for (std::string_view name : fields) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    written.emplace_back(name);
  }
  std::vector<RenamedColumn> renamed;
  std::vector<std::string> names = MakeVariableNames(written, &renamed);
  if (!renamed.empty()) ds->notes.push_back(RenamedColumnsNote(path, renamed));
  ds->variables.reserve(names.size());
  for (size_t k = 0; k < names.size(); ++k) {
    ds->variables.push_back(Variable{std::move(names[k]), HostNumeric, 8, static_cast<int32_t>(k + 1), "", "", 0, 0, "", ""});
  }
  for (const RenamedColumn& r : renamed) ds->variables[static_cast<size_t>(r.column - 1)].written = r.written;
  ds->numbers.resize(ds->variables.size());
  ds->texts.resize(ds->variables.size());
  return true;
}

// Reserves room for the rows that the file's size and the bytes of the
// rows read so far promise, in every column still numeric, so that the
// columns seldom grow by copying.
void ReserveRows(DataSet* ds, const CsvReader& reader, const std::vector<bool>& numeric) {
  const double perRow = static_cast<double>(reader.consumed()) / static_cast<double>(ds->rows + 1);
  const double estimate = static_cast<double>(reader.fileSize()) / std::max(perRow, 1.0) * 1.05 + 16;
  const auto rows = static_cast<size_t>(std::min(estimate, 1e10));
  for (size_t k = 0; k < ds->variables.size(); ++k) {
    if (numeric[k]) ds->numbers[k].reserve(rows);
  }
}

// The rows after the header in one pass. Every column is read as numbers
// until a value is not one; from then on it keeps its raw values, and those
// of the rows before are read again from the file. A value out of range,
// or infinity or NaN, is remembered: it is an error only if its column
// stays numeric.
std::shared_ptr<DataSet> ReadRowsInOnePass(std::shared_ptr<DataSet> ds, const std::string& path, CsvReader& reader,
                                           std::string* error) {
  const size_t width = ds->variables.size();
  std::vector<csv::RawTexts> raw(width);
  csv::ColumnsRead read;
  read.numeric.assign(width, true);
  read.bad.assign(width, csv::BadNumber());
  std::vector<bool>& numeric = read.numeric;
  std::vector<csv::BadNumber>& bad = read.bad;
  // The room for the rows is reserved once the first rows are read.
  constexpr int64_t kSampleRows = 256;
  std::vector<std::string_view> fields;
  CsvReader::Status status;
  while ((status = reader.next(&fields)) == CsvReader::Status::Record) {
    const int64_t lineNumber = reader.line();
    if (fields.size() != width) {
      *error = csv::WidthError(path, lineNumber, fields.size(), width);
      return nullptr;
    }
    for (size_t k = 0; k < width; ++k) {
      if (numeric[k]) {
        double value = 0;
        const csv::NumberText kind = csv::ParseNumber(fields[k], &value);
        if (kind == csv::NumberText::Number) {
          ds->numbers[k].push_back(value);
          continue;
        }
        if (kind != csv::NumberText::Text) {
          if (bad[k].line == 0) bad[k] = csv::BadNumber{lineNumber, kind, csv::Shown(fields[k])};
          ds->numbers[k].push_back(csv::MissingValue('.'));
          continue;
        }
        numeric[k] = false;
        ds->variables[k].firstTextLine = lineNumber;
        ds->variables[k].firstText = csv::Shown(fields[k]);
        std::vector<double>().swap(ds->numbers[k]);
        if (ds->rows > 0 && !csv::RereadColumn(path, k, ds->rows, &raw[k])) {
          *error = csv::ChangedError(path);
          return nullptr;
        }
      }
      raw[k].add(csv::TextValue(reader, fields, k));
    }
    ++ds->rows;
    if (ds->rows == kSampleRows) ReserveRows(ds.get(), reader, numeric);
  }
  if (status != CsvReader::Status::End) return ReaderFailed(*ds, path, reader, status, error);
  read.raw.resize(width);
  for (size_t k = 0; k < width; ++k) {
    if (!numeric[k]) read.raw[k].push_back(std::move(raw[k]));
  }
  return csv::FinishColumns(std::move(ds), path, read, error);
}

std::shared_ptr<DataSet> ReadCsv(const std::string& path, std::string* error, CsvReader& reader,
                                 const CsvReading& reading) {
  auto ds = std::make_shared<DataSet>();
  ds->path = path;
  if (!ReadHeader(ds.get(), path, reader, error)) return nullptr;
  // Ranges of at least the minimum size, a few per thread so that a thread
  // slowed by other work holds up little.
  const int64_t bytes = reader.fileSize() - reader.consumed();
  const int64_t minimum = std::max<int64_t>(reading.minimumRange, 1);
  const int64_t ranges = std::min<int64_t>(bytes / minimum, 4 * static_cast<int64_t>(reading.threads));
  if (reading.threads > 1 && ranges > 1) {
    return csv::ReadRanges(std::move(ds), path, reader.fileSize(), reader.consumed(), reader.nextLine(),
                           static_cast<size_t>(ranges), reading.threads, error);
  }
  return ReadRowsInOnePass(std::move(ds), path, reader, error);
}

}  // namespace

std::shared_ptr<DataSet> ReadCsvDataSet(const std::string& path, std::string* error, int32_t* code,
                                        const CsvReading& reading) {
  if (code != nullptr) *code = RcStatementError;
  CsvReader reader;
  std::string why;
  if (!reader.open(path, &why)) {
    *error = reader.otherEncoding() != nullptr ? csv::EncodingError(path, reader.otherEncoding()) : csv::ReadError(path, why);
    return nullptr;
  }
  try {
    return ReadCsv(path, error, reader, reading);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (code != nullptr) *code = RcNoMemory;
  *error = "Out of memory while reading the data set file " + path + " (at line " + std::to_string(reader.line()) +
           ").";
  return nullptr;
}

GroupReader* AsGroupReader(void* object) {
  auto* r = static_cast<GroupReader*>(object);
  return r != nullptr && r->magic == GroupReaderMagic ? r : nullptr;
}

}  // namespace qax
