#include "qax/datasets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "qax/program.h"

namespace qax {

namespace {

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

// A missing-value literal: "", ".", ".A"-".Z", "._" (letters case-blind).
bool MissingLiteral(std::string_view text, double* value) {
  if (text.empty() || text == ".") {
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

bool ParseNumber(std::string_view raw, double* value) {
  size_t a = 0, b = raw.size();
  while (a < b && std::isspace(static_cast<unsigned char>(raw[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(raw[b - 1]))) --b;
  const std::string_view text = raw.substr(a, b - a);
  if (MissingLiteral(text, value)) return true;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, *value);
  return ec == std::errc() && ptr == last && std::isfinite(*value);
}

// Splits one CSV record; false when a quoted field does not close on the line.
bool SplitRecord(std::string_view line, std::vector<std::string>* fields) {
  fields->clear();
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ',') {
      fields->push_back(field);
      field.clear();
    } else if (c != '\r') {
      field += c;
    }
  }
  fields->push_back(field);
  return !quoted;
}

// The lines of a file, read in large blocks. A line is what std::getline
// would give: the text before a '\n', and a last line without one.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : in_(path, std::ios::binary), buffer_(1 << 20) {}
  bool good() const { return static_cast<bool>(in_); }
  bool next(std::string_view* line) {
    for (;;) {
      if (const void* nl = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buffer_.data());
        *line = std::string_view(buffer_.data() + begin_, at - begin_);
        begin_ = at + 1;
        return true;
      }
      if (eof_) {
        if (begin_ == end_) return false;
        *line = std::string_view(buffer_.data() + begin_, end_ - begin_);
        begin_ = end_;
        return true;
      }
      // Keep the unfinished line at the front and read more behind it.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      in_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
      const auto got = in_.gcount();
      end_ += static_cast<size_t>(got);
      if (got == 0 || !in_) eof_ = true;
    }
  }

 private:
  std::ifstream in_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Splits the records of the data lines. A record without quotes or carriage
// returns is cut into views of the line itself; any other goes through
// SplitRecord. The views last until the next call.
class RecordSplitter {
 public:
  // False when a quoted field does not close on the line.
  bool split(std::string_view line, std::vector<std::string_view>* fields) {
    fields->clear();
    if (std::none_of(line.begin(), line.end(), [](char c) { return c == '"' || c == '\r'; })) {
      size_t from = 0;
      for (;;) {
        const size_t comma = line.find(',', from);
        if (comma == std::string_view::npos) break;
        fields->push_back(line.substr(from, comma - from));
        from = comma + 1;
      }
      fields->push_back(line.substr(from));
      return true;
    }
    if (!SplitRecord(line, &owned_)) return false;
    for (const std::string& f : owned_) fields->push_back(f);
    return true;
  }

 private:
  std::vector<std::string> owned_;
};

// A data line without its one trailing carriage return (SplitRecord drops a
// carriage return outside quotes, and one inside an open quote leaves the
// quote open either way); empty for a blank line.
std::string_view DataLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The values of a character column while the file is read: end to end,
// with the end of each, before the column's width is known.
struct RawTexts {
  std::string bytes;
  std::vector<size_t> ends;
  size_t longest = 1;
  void add(std::string_view value) {
    bytes.append(value);
    ends.push_back(bytes.size());
    longest = std::max(longest, value.size());
  }
};

// Gives the raw values of column k of the first `rows` data rows of a file
// that has already been read once without error: for a column that turns
// out to be character after some rows were read as numbers.
void RereadColumn(const std::string& path, size_t k, int64_t rows, RawTexts* out) {
  LineReader reader(path);
  RecordSplitter splitter;
  std::vector<std::string_view> fields;
  std::string_view line;
  if (!reader.next(&line)) return;  // the header
  for (int64_t row = 0; row < rows && reader.next(&line);) {
    line = DataLine(line);
    if (line.empty()) continue;
    if (!splitter.split(line, &fields) || k >= fields.size()) return;
    out->add(fields[k]);
    ++row;
  }
}

// An upper bound on the data rows of a file: its line count.
size_t CountLines(const std::string& path) {
  LineReader reader(path);
  size_t lines = 0;
  std::string_view line;
  while (reader.next(&line)) ++lines;
  return lines;
}

}  // namespace

void TextColumn::push_back(std::string_view value) {
  if (rows_ == 0 && width_ == 0) width_ = std::max<size_t>(value.size(), 1);
  const size_t n = std::min(value.size(), width_);
  block_.append(value.data(), n);
  block_.append(width_ - n, ' ');
  ++rows_;
}

int32_t DataSet::find(const std::string& name) const {
  const std::string wanted = Upper(name);
  for (const Variable& v : variables) {
    if (Upper(v.name) == wanted) return v.number;
  }
  return 0;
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

std::shared_ptr<DataSet> ReadCsvDataSet(const std::string& path, std::string* error) {
  LineReader reader(path);
  if (!reader.good()) {
    *error = "The data set file " + path + " cannot be opened.";
    return nullptr;
  }
  auto ds = std::make_shared<DataSet>();
  ds->path = path;
  std::string_view header;
  std::vector<std::string> names;
  if (!reader.next(&header)) {
    *error = "The data set file " + path + " is empty: its first line must name the variables.";
    return nullptr;
  }
  if (header.size() >= 3 && static_cast<unsigned char>(header[0]) == 0xEF) header.remove_prefix(3);  // byte-order mark
  if (!SplitRecord(header, &names)) {
    *error = path + ", line 1: a quoted name is not closed.";
    return nullptr;
  }
  for (size_t k = 0; k < names.size(); ++k) {
    std::string name = names[k];
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (!IsValidName(name)) {
      *error = path + ", line 1: '" + name + "' is not a valid variable name (column " + std::to_string(k + 1) + ").";
      return nullptr;
    }
    if (ds->find(name) != 0) {
      *error = path + ", line 1: the variable " + name + " is named twice.";
      return nullptr;
    }
    ds->variables.push_back(Variable{name, HostNumeric, 8, static_cast<int32_t>(k + 1), "", "", 0});
  }
  // Every column is read as numbers until a value is not one; from then on
  // it keeps its raw values, and those of the rows before are read again
  // from the file. The line count bounds the rows, so that the numeric
  // columns never grow by copying.
  const size_t width = names.size();
  const size_t capacity = CountLines(path);
  ds->numbers.resize(width);
  ds->texts.resize(width);
  for (std::vector<double>& column : ds->numbers) column.reserve(capacity);
  std::vector<RawTexts> raw(width);
  std::vector<bool> numeric(width, true);
  RecordSplitter splitter;
  std::vector<std::string_view> fields;
  std::string_view line;
  int64_t lineNumber = 1;
  while (reader.next(&line)) {
    ++lineNumber;
    line = DataLine(line);
    if (line.empty()) continue;
    if (!splitter.split(line, &fields)) {
      *error = path + ", line " + std::to_string(lineNumber) + ": a quoted value is not closed.";
      return nullptr;
    }
    if (fields.size() != width) {
      *error = path + ", line " + std::to_string(lineNumber) + ": " + std::to_string(fields.size()) +
               " values where the header names " + std::to_string(width) + " variables.";
      return nullptr;
    }
    for (size_t k = 0; k < width; ++k) {
      if (numeric[k]) {
        double value;
        if (ParseNumber(fields[k], &value)) {
          ds->numbers[k].push_back(value);
          continue;
        }
        numeric[k] = false;
        std::vector<double>().swap(ds->numbers[k]);
        if (ds->rows > 0) RereadColumn(path, k, ds->rows, &raw[k]);
      }
      raw[k].add(fields[k]);
    }
    ++ds->rows;
  }
  for (size_t k = 0; k < width; ++k) {
    Variable& v = ds->variables[k];
    if (numeric[k]) {
      if (ds->numbers[k].capacity() > ds->numbers[k].size() + ds->numbers[k].size() / 8 + 64) {
        ds->numbers[k].shrink_to_fit();
      }
      continue;
    }
    v.type = HostCharacter;
    if (raw[k].longest > 32767) {
      *error = path + ": the values of " + v.name + " are longer than 32767 characters.";
      return nullptr;
    }
    v.length = static_cast<int32_t>(raw[k].longest);
    TextColumn& column = ds->texts[k];
    column.setWidth(raw[k].longest);
    column.reserve(raw[k].ends.size());
    size_t from = 0;
    for (size_t end : raw[k].ends) {
      column.push_back(std::string_view(raw[k].bytes).substr(from, end - from));
      from = end;
    }
    raw[k] = RawTexts();
  }
  return ds;
}

void Libraries::define(const std::string& name, const std::string& folder) {
  folders_[Upper(name)] = std::filesystem::path(folder).lexically_normal().string();
}

bool Libraries::has(const std::string& name) const { return folders_.count(Upper(name)) != 0; }

bool Libraries::pathFor(const std::string& name, std::string* path, std::string* library, std::string* member,
                        std::string* error) const {
  const size_t dot = name.find('.');
  *library = dot == std::string::npos ? "WORK" : Upper(name.substr(0, dot));
  *member = Upper(dot == std::string::npos ? name : name.substr(dot + 1));
  if (!IsValidName(*library) || !IsValidName(*member)) {
    *error = "'" + name + "' is not a valid data-set name.";
    return false;
  }
  auto it = folders_.find(*library);
  if (it == folders_.end()) {
    *error = "The library " + *library + " of data set " + name + " is not defined.";
    return false;
  }
  std::string file = *member;
  std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
  // A valid member name holds no separator, so the file stays in its folder.
  *path = (std::filesystem::path(it->second) / (file + ".csv")).string();
  return true;
}

std::shared_ptr<DataSet> Libraries::open(const std::string& name, std::string* error) {
  std::string path, library, member;
  if (!pathFor(name, &path, &library, &member, error)) return nullptr;
  const std::string key = library + "." + member;
  auto found = open_.find(key);
  if (found != open_.end()) return found->second;
  if (!std::filesystem::exists(path)) {
    *error = "The data set " + key + " does not exist (no file " + path + ").";
    return nullptr;
  }
  auto ds = ReadCsvDataSet(path, error);
  if (ds == nullptr) return nullptr;
  ds->library = library;
  ds->member = member;
  open_[key] = ds;
  return ds;
}

void Libraries::forget(const std::string& name) {
  std::string path, library, member, error;
  if (pathFor(name, &path, &library, &member, &error)) open_.erase(library + "." + member);
}

GroupReader* AsGroupReader(void* object) {
  auto* r = static_cast<GroupReader*>(object);
  return r != nullptr && r->magic == GroupReaderMagic ? r : nullptr;
}

}  // namespace qax
