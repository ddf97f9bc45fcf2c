#include "qax/datasets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "host/host_root.h"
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

enum class NumberText { Number, Text, OutOfRange, NotFinite };

bool SameWord(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// Reads a value as a number. A value too small for a double reads as the
// nearest one (0 or a subnormal); one too large is OutOfRange, and the words
// of infinity and NaN are NotFinite: a numeric column holding either is an
// error, not a character column.
NumberText ParseNumber(std::string_view raw, double* value) {
  size_t a = 0, b = raw.size();
  while (a < b && std::isspace(static_cast<unsigned char>(raw[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(raw[b - 1]))) --b;
  const std::string_view text = raw.substr(a, b - a);
  if (MissingLiteral(text, value)) return NumberText::Number;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') {
    ++first;
    if (first != last && *first == '-') return NumberText::Text;
  }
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

// Why a file cannot be read as a data set, or empty when it can: it must
// be a regular file (a FIFO would block, a device or a directory never end).
std::string NotRegular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
  if (S_ISSOCK(st.st_mode)) return "it is a socket";
  return "it is not a regular file";
}

// The records of a CSV file (RFC 4180), read in large blocks in one pass.
// A quoted field may hold commas, line breaks and doubled quotes; a quote
// inside an unquoted field is an ordinary character. Records end with LF,
// CR LF or a lone CR; a record with nothing on its line is skipped. The
// fields are views that last until the next call.
class CsvReader {
 public:
  enum class Status { Record, End, Unclosed, Failed };

  ~CsvReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens a regular file; false with the reason otherwise.
  bool open(const std::string& path, std::string* why) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      *why = std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      *why = std::strerror(errno);
      return false;
    }
    *why = NotRegular(st);
    size_ = static_cast<int64_t>(st.st_size);
    buffer_.resize(1 << 20);
    return why->empty();
  }
  int64_t fileSize() const { return size_; }
  // Bytes of the file taken by the records read so far.
  int64_t consumed() const { return consumed_; }
  // The line on which the last record (or the unclosed quote) began.
  int64_t line() const { return recordLine_; }
  const std::string& failure() const { return failure_; }

  Status next(std::vector<std::string_view>* fields) {
    for (;;) {
      if (eof_ && begin_ == end_) return Status::End;
      const Parse p = parse(fields);
      if (p == Parse::Complete) return Status::Record;
      if (p == Parse::Blank) continue;
      if (p == Parse::Unclosed) return Status::Unclosed;
      if (!fill()) return Status::Failed;
    }
  }

 private:
  enum class Parse { Complete, Blank, NeedMore, Unclosed };
  struct Span {
    bool owned;
    size_t from;
    size_t length;
  };

  bool fill() {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure_ = std::strerror(errno);
        return false;
      }
      if (got == 0) eof_ = true;
      end_ += static_cast<size_t>(got);
      return true;
    }
  }

  // One record from begin_. NeedMore when the buffer ends before the record
  // does (and the file does not).
  Parse parse(std::vector<std::string_view>* fields) {
    const char* b = buffer_.data();
    size_t i = begin_;
    int64_t lines = 0;
    spans_.clear();
    owned_.clear();
    bool anyQuote = false;
    for (;;) {
      if (i < end_ && b[i] == '"') {
        anyQuote = true;
        const size_t ownedFrom = owned_.size();
        bool copying = false;
        size_t from = ++i;
        for (;;) {
          if (i >= end_) {
            if (!eof_) return Parse::NeedMore;
            recordLine_ = line_;
            return Parse::Unclosed;
          }
          const char c = b[i];
          if (c == '"') {
            if (i + 1 >= end_ && !eof_) return Parse::NeedMore;
            if (i + 1 < end_ && b[i + 1] == '"') {
              owned_.append(b + from, i + 1 - from);
              copying = true;
              i += 2;
              from = i;
              continue;
            }
            break;
          }
          if (c == '\n') {
            ++lines;
          } else if (c == '\r') {
            if (i + 1 >= end_ && !eof_) return Parse::NeedMore;
            if (i + 1 >= end_ || b[i + 1] != '\n') ++lines;
          }
          ++i;
        }
        size_t close = i++;
        // Text after the closing quote belongs to the field.
        size_t rest = i;
        while (rest < end_ && b[rest] != ',' && b[rest] != '\n' && b[rest] != '\r') ++rest;
        if (rest >= end_ && !eof_) return Parse::NeedMore;
        if (copying || rest > i) {
          owned_.append(b + from, close - from);
          owned_.append(b + i, rest - i);
          spans_.push_back({true, ownedFrom, owned_.size() - ownedFrom});
        } else {
          spans_.push_back({false, from, close - from});
        }
        i = rest;
      } else {
        const size_t from = i;
        while (i < end_ && b[i] != ',' && b[i] != '\n' && b[i] != '\r') ++i;
        if (i >= end_ && !eof_) return Parse::NeedMore;
        spans_.push_back({false, from, i - from});
      }
      if (i < end_ && b[i] == ',') {
        ++i;
        continue;
      }
      // The end of the record: a line end, or the end of the file.
      if (i < end_) {
        if (b[i] == '\r') {
          if (i + 1 >= end_ && !eof_) return Parse::NeedMore;
          i += i + 1 < end_ && b[i + 1] == '\n' ? 2 : 1;
        } else {
          ++i;
        }
        ++lines;
      }
      break;
    }
    recordLine_ = line_;
    line_ += lines;
    consumed_ += static_cast<int64_t>(i - begin_);
    begin_ = i;
    if (spans_.size() == 1 && spans_[0].length == 0 && !anyQuote) return Parse::Blank;
    fields->clear();
    for (const Span& s : spans_) {
      fields->push_back(s.owned ? std::string_view(owned_).substr(s.from, s.length)
                                : std::string_view(b + s.from, s.length));
    }
    return Parse::Complete;
  }

  int fd_ = -1;
  int64_t size_ = 0;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  int64_t line_ = 1;
  int64_t recordLine_ = 1;
  int64_t consumed_ = 0;
  std::string failure_;
  std::vector<Span> spans_;
  std::string owned_;
};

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

// Gives the raw values of column k of the first `rows` data records of a
// file that has already been read that far without error: for a column
// that turns out to be character after some rows were read as numbers.
// This happens at most once a column; the common file is read once.
bool RereadColumn(const std::string& path, size_t k, int64_t rows, RawTexts* out) {
  CsvReader reader;
  std::string why;
  if (!reader.open(path, &why)) return false;
  std::vector<std::string_view> fields;
  if (reader.next(&fields) != CsvReader::Status::Record) return false;  // the header
  for (int64_t row = 0; row < rows; ++row) {
    if (reader.next(&fields) != CsvReader::Status::Record || k >= fields.size()) return false;
    out->add(fields[k]);
  }
  return true;
}

std::string Shown(std::string_view value) { return ShownText(value); }

}  // namespace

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

namespace {

std::shared_ptr<DataSet> ReadCsv(const std::string& path, std::string* error, CsvReader& reader) {
  auto ds = std::make_shared<DataSet>();
  ds->path = path;
  std::vector<std::string_view> fields;
  auto failed = [&](CsvReader::Status status) {
    if (status == CsvReader::Status::Unclosed) {
      *error = path + ", line " + std::to_string(reader.line()) + ": a quoted value that begins on this line is not "
               "closed.";
    } else {
      *error = "The data set file " + path + " cannot be read: " + reader.failure() + ".";
    }
    return nullptr;
  };
  CsvReader::Status status = reader.next(&fields);
  if (status == CsvReader::Status::End) {
    *error = "The data set file " + path + " is empty: its first line must name the variables.";
    return nullptr;
  }
  if (status != CsvReader::Status::Record) return failed(status);
  if (reader.line() != 1) {
    *error = path + ": the first line must name the variables, but it is blank.";
    return nullptr;
  }
  for (size_t k = 0; k < fields.size(); ++k) {
    std::string_view name = fields[k];
    // A byte-order mark before the first name.
    if (k == 0 && name.size() >= 3 && name.substr(0, 3) == "\xEF\xBB\xBF") name.remove_prefix(3);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!IsValidName(std::string(name))) {
      *error = path + ", line 1: '" + Shown(name) + "' is not a valid variable name (column " + std::to_string(k + 1) +
               ").";
      return nullptr;
    }
    if (ds->find(std::string(name)) != 0) {
      *error = path + ", line 1: the variable " + std::string(name) + " is named twice.";
      return nullptr;
    }
    ds->variables.push_back(Variable{std::string(name), HostNumeric, 8, static_cast<int32_t>(k + 1), "", "", 0, 0, ""});
  }
  // Every column is read as numbers until a value is not one; from then on
  // it keeps its raw values, and those of the rows before are read again
  // from the file. A value out of range, or infinity or NaN, is remembered:
  // it is an error only if its column stays numeric.
  const size_t width = ds->variables.size();
  ds->numbers.resize(width);
  ds->texts.resize(width);
  std::vector<RawTexts> raw(width);
  std::vector<bool> numeric(width, true);
  struct BadNumber {
    int64_t line = 0;
    NumberText kind = NumberText::Number;
    std::string value;
  };
  std::vector<BadNumber> bad(width);
  // The rows are estimated from the file's size and the bytes of the first
  // records, so that the numeric columns seldom grow by copying.
  constexpr int64_t kSampleRows = 256;
  bool reserved = false;
  auto reserve = [&]() {
    reserved = true;
    const double perRow = static_cast<double>(reader.consumed()) / static_cast<double>(ds->rows + 1);
    const double estimate = static_cast<double>(reader.fileSize()) / std::max(perRow, 1.0) * 1.05 + 16;
    const auto rows = static_cast<size_t>(std::min(estimate, 1e10));
    for (size_t k = 0; k < width; ++k) {
      if (numeric[k]) ds->numbers[k].reserve(rows);
    }
  };
  while ((status = reader.next(&fields)) == CsvReader::Status::Record) {
    const int64_t lineNumber = reader.line();
    if (fields.size() != width) {
      *error = path + ", line " + std::to_string(lineNumber) + ": " + std::to_string(fields.size()) +
               " values where the header names " + std::to_string(width) + " variables.";
      return nullptr;
    }
    for (size_t k = 0; k < width; ++k) {
      if (numeric[k]) {
        double value = 0;
        const NumberText kind = ParseNumber(fields[k], &value);
        if (kind == NumberText::Number) {
          ds->numbers[k].push_back(value);
          continue;
        }
        if (kind != NumberText::Text) {
          if (bad[k].line == 0) bad[k] = BadNumber{lineNumber, kind, Shown(fields[k])};
          ds->numbers[k].push_back(MissingValue('.'));
          continue;
        }
        numeric[k] = false;
        ds->variables[k].firstTextLine = lineNumber;
        ds->variables[k].firstText = Shown(fields[k]);
        std::vector<double>().swap(ds->numbers[k]);
        if (ds->rows > 0 && !RereadColumn(path, k, ds->rows, &raw[k])) {
          *error = "The data set file " + path + " changed while it was read.";
          return nullptr;
        }
      }
      raw[k].add(fields[k]);
    }
    ++ds->rows;
    if (!reserved && ds->rows == kSampleRows) reserve();
  }
  if (status != CsvReader::Status::End) return failed(status);
  for (size_t k = 0; k < width; ++k) {
    Variable& v = ds->variables[k];
    if (numeric[k]) {
      if (bad[k].line != 0) {
        *error = path + ", line " + std::to_string(bad[k].line) + ", column " + std::to_string(k + 1) + " (" + v.name +
                 "): the value '" + bad[k].value + "' " +
                 (bad[k].kind == NumberText::OutOfRange ? "is out of the range of numbers."
                                                        : "is not a finite number.");
        return nullptr;
      }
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

}  // namespace

std::shared_ptr<DataSet> ReadCsvDataSet(const std::string& path, std::string* error, int32_t* code) {
  if (code != nullptr) *code = RcStatementError;
  CsvReader reader;
  std::string why;
  if (!reader.open(path, &why)) {
    *error = "The data set file " + path + " cannot be read: " + why + ".";
    return nullptr;
  }
  try {
    return ReadCsv(path, error, reader);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (code != nullptr) *code = RcNoMemory;
  *error = "Out of memory while reading the data set file " + path + " (at line " + std::to_string(reader.line()) +
           ").";
  return nullptr;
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
    *error = "'" + Shown(name) + "' is not a valid data-set name.";
    return false;
  }
  auto it = folders_.find(*library);
  if (it == folders_.end()) {
    *error = "The library " + *library + " of data set " + name + " is not defined.";
    return false;
  }
  std::string file = *member;
  std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
  file += ".csv";
  // A valid member name holds no separator, so the file stays in its folder.
  const std::filesystem::path folder(it->second);
  *path = (folder / file).string();
  // Names are case-blind: any file of the folder whose name is member.csv
  // in some case is the data set.
  std::error_code ec;
  std::vector<std::string> matches;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) {
    *error = "The folder " + it->second + " of library " + *library + " cannot be read: " + ec.message() + ".";
    return false;
  }
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(ec)) {
    const std::string entry = entries->path().filename().string();
    if (entry.size() == file.size() && SameWord(entry, file)) matches.push_back(entry);
  }
  if (ec) {
    *error = "The folder " + it->second + " of library " + *library + " cannot be read: " + ec.message() + ".";
    return false;
  }
  if (matches.size() > 1) {
    std::sort(matches.begin(), matches.end());
    *error = "The data set " + *library + "." + *member + " is ambiguous: the files " + matches[0] + " and " +
             matches[1] + " of " + it->second + " differ only in case.";
    return false;
  }
  if (matches.size() == 1) *path = (folder / matches[0]).string();
  return true;
}

std::shared_ptr<DataSet> Libraries::open(const std::string& name, std::string* error, int32_t* code) {
  if (code != nullptr) *code = RcStatementError;
  std::string path, library, member;
  if (!pathFor(name, &path, &library, &member, error)) return nullptr;
  const std::string key = library + "." + member;
  auto found = open_.find(key);
  if (found != open_.end()) return found->second;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *error = "The data set " + key + " does not exist (no file " + path + ").";
    return nullptr;
  }
  auto ds = ReadCsvDataSet(path, error, code);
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
