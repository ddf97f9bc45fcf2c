// The records of a CSV file; see csv_reader.h.
#include "qax/csv_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace qax::csv {

namespace {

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

// Calls at(comma) for each comma of [p, last) in order and returns their
// number. Eight bytes at a time: a byte of w ^ commas is zero exactly where
// w holds a comma, and the expression below sets the top bit of exactly
// those bytes (no carry crosses a byte).
template <typename At>
size_t ForEachComma(const char* p, const char* last, const At& at) {
  constexpr uint64_t kCommas = 0x2C2C2C2C2C2C2C2Cull;
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
  size_t count = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; last - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const uint64_t x = w ^ kCommas;
      for (uint64_t hits = ~(((x & kLow) + kLow) | x | kLow); hits != 0; hits &= hits - 1) {
        at(p + (std::countr_zero(hits) >> 3));
        ++count;
      }
    }
  }
  for (; p < last; ++p) {
    if (*p == ',') {
      at(p);
      ++count;
    }
  }
  return count;
}

}  // namespace

// The encoding whose byte-order mark the first bytes of a file are, when
// it is not UTF-8, or null. UTF-32's little-endian mark begins as UTF-16's.
const char* OtherEncoding(const unsigned char* mark, size_t bytes) {
  if (bytes >= 4 && mark[0] == 0xFF && mark[1] == 0xFE && mark[2] == 0 && mark[3] == 0) {
    return "UTF-32 text (little-endian)";
  }
  if (bytes >= 4 && mark[0] == 0 && mark[1] == 0 && mark[2] == 0xFE && mark[3] == 0xFF) {
    return "UTF-32 text (big-endian)";
  }
  if (mark[0] == 0xFF && mark[1] == 0xFE) return "UTF-16 text (little-endian)";
  if (mark[0] == 0xFE && mark[1] == 0xFF) return "UTF-16 text (big-endian)";
  return nullptr;
}


CsvReader::~CsvReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool CsvReader::open(const std::string& path, std::string* why, int64_t offset) {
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
  if (why->empty() && offset > 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    *why = std::strerror(errno);
  }
  // A byte-order mark is not part of the first record: a quote after it
  // still opens a quoted name. The mark's bytes count as read. The mark
  // of another encoding than UTF-8 refuses the file.
  unsigned char mark[4] = {};
  const ssize_t marked = why->empty() && offset == 0 ? ::pread(fd_, mark, sizeof mark, 0) : 0;
  if (marked >= 3 && std::memcmp(mark, "\xEF\xBB\xBF", 3) == 0) {
    if (::lseek(fd_, 3, SEEK_SET) < 0) {
      *why = std::strerror(errno);
    } else {
      consumed_ = 3;
    }
  } else if (marked >= 2) {
    encoding_ = OtherEncoding(mark, static_cast<size_t>(marked));
    if (encoding_ != nullptr) *why = std::string("it is ") + encoding_;
  }
  buffer_.resize(1 << 20);
  return why->empty();
}

bool CsvReader::quoted(size_t k) const { return std::binary_search(quoted_.begin(), quoted_.end(), k); }

CsvReader::Status CsvReader::advance(std::vector<std::string_view>* fields, size_t* values) {
  for (;;) {
    if (consumed_ >= limit_ || (eof_ && begin_ == end_)) return Status::End;
    const Parse p = parse(fields, values);
    if (p == Parse::Complete) return Status::Record;
    if (p == Parse::Blank) continue;
    if (p == Parse::Unclosed) return Status::Unclosed;
    if (p == Parse::TooLong) return Status::TooLong;
    if (!fill()) return Status::Failed;
  }
}

bool CsvReader::fill() {
  lfKnown_ = false;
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

// A record on one line with no quote and no CR but at its end, as most
// are: its fields are views of the buffer. NeedMore for any other, which
// parse() then reads in full.
CsvReader::Parse CsvReader::parsePlain(std::vector<std::string_view>* fields, size_t* values) {
  const char* from = buffer_.data() + begin_;
  const size_t rest = end_ - begin_;
  // The next LF is looked for again only once it is passed: a file whose
  // records end with a lone CR has none, and must not be searched to the
  // end of the buffer for every record.
  if (!lfKnown_ || lfAt_ < begin_) {
    const void* found = std::memchr(from, '\n', rest);
    lfAt_ = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - buffer_.data()) : end_;
    lfKnown_ = true;
  }
  const char* lf = lfAt_ < end_ ? buffer_.data() + lfAt_ : nullptr;
  if (lf == nullptr && !eof_) return Parse::NeedMore;
  const char* stop = lf != nullptr ? lf : from + rest;
  const char* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(stop - from)));
  if (cr != nullptr && (lf == nullptr || cr != lf - 1)) return Parse::NeedMore;
  const char* last = cr != nullptr ? cr : stop;
  if (std::memchr(from, '"', static_cast<size_t>(last - from)) != nullptr) return Parse::NeedMore;
  const size_t used = static_cast<size_t>(stop - from) + (lf != nullptr ? 1 : 0);
  recordLine_ = line_;
  line_ += lf != nullptr ? 1 : 0;
  consumed_ += static_cast<int64_t>(used);
  begin_ += used;
  quoted_.clear();
  if (last == from) return Parse::Blank;
  if (static_cast<size_t>(last - from) > kLongestText && measurePlain(from, last) == Parse::TooLong) {
    return Parse::TooLong;
  }
  if (values != nullptr) {
    *values = 1 + ForEachComma(from, last, [](const char*) {});
    return Parse::Complete;
  }
  fields->clear();
  const char* field = from;
  ForEachComma(from, last, [&](const char* comma) {
    fields->emplace_back(field, static_cast<size_t>(comma - field));
    field = comma + 1;
  });
  fields->emplace_back(field, static_cast<size_t>(last - field));
  return Parse::Complete;
}

// TooLong, with the first field of [from, last) longer than the longest
// value noted, or Complete.
CsvReader::Parse CsvReader::measurePlain(const char* from, const char* last) {
  size_t k = 0;
  const char* field = from;
  bool found = false;
  auto measure = [&](const char* end) {
    if (!found && static_cast<size_t>(end - field) > kLongestText) {
      found = true;
      longField_ = k;
      longLength_ = static_cast<size_t>(end - field);
      longQuoted_ = false;
    }
    ++k;
    field = end + 1;
  };
  ForEachComma(from, last, measure);
  measure(last);
  return found ? Parse::TooLong : Parse::Complete;
}

// Whether a field of `length` bytes so far (`whole`: it has ended) is
// longer than the longest value; the field is then noted as the long one.
bool CsvReader::tooLong(size_t length, bool whole, bool quoted) {
  if (length <= kLongestText) return false;
  recordLine_ = line_;
  longField_ = spans_.size();
  longLength_ = whole ? length : 0;
  longQuoted_ = quoted;
  return true;
}

// The quoted field that begins at *at: Complete with *at past it (and the
// text after its closing quote, which belongs to it), and the line ends
// inside it added to *lines; else what ends the parse.
CsvReader::Parse CsvReader::parseQuoted(size_t* at, int64_t* lines) {
  const char* b = buffer_.data();
  size_t i = *at;
  quoted_.push_back(spans_.size());
  const size_t ownedFrom = owned_.size();
  bool copying = false;
  size_t from = ++i;
  auto soFar = [&]() { return owned_.size() - ownedFrom + (i - from); };
  for (;;) {
    if (i >= end_) {
      if (!eof_) return tooLong(soFar(), false, true) ? Parse::TooLong : Parse::NeedMore;
      recordLine_ = line_;
      return Parse::Unclosed;
    }
    const char c = b[i];
    if (c == '"') {
      if (i + 1 >= end_ && !eof_) return tooLong(soFar(), false, true) ? Parse::TooLong : Parse::NeedMore;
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
      ++*lines;
    } else if (c == '\r') {
      if (i + 1 >= end_ && !eof_) return tooLong(soFar(), false, true) ? Parse::TooLong : Parse::NeedMore;
      if (i + 1 >= end_ || b[i + 1] != '\n') ++*lines;
    }
    ++i;
  }
  size_t close = i++;
  size_t rest = i;
  while (rest < end_ && b[rest] != ',' && b[rest] != '\n' && b[rest] != '\r') ++rest;
  const size_t length = owned_.size() - ownedFrom + (close - from) + (rest - i);
  if (rest >= end_ && !eof_) return tooLong(length, false, true) ? Parse::TooLong : Parse::NeedMore;
  if (tooLong(length, true, true)) return Parse::TooLong;
  if (copying || rest > i) {
    owned_.append(b + from, close - from);
    owned_.append(b + i, rest - i);
    spans_.push_back({true, ownedFrom, owned_.size() - ownedFrom});
  } else {
    spans_.push_back({false, from, close - from});
  }
  *at = rest;
  return Parse::Complete;
}

// The unquoted field that begins at *at: Complete with *at past it, else
// what ends the parse.
CsvReader::Parse CsvReader::parseUnquoted(size_t* at) {
  const char* b = buffer_.data();
  const size_t from = *at;
  size_t i = from;
  while (i < end_ && b[i] != ',' && b[i] != '\n' && b[i] != '\r') ++i;
  if (i >= end_ && !eof_) return tooLong(i - from, false, false) ? Parse::TooLong : Parse::NeedMore;
  if (tooLong(i - from, true, false)) return Parse::TooLong;
  spans_.push_back({false, from, i - from});
  *at = i;
  return Parse::Complete;
}

// One record from begin_. NeedMore when the buffer ends before the record
// does (and the file does not).
CsvReader::Parse CsvReader::parse(std::vector<std::string_view>* fields, size_t* values) {
  const Parse plain = parsePlain(fields, values);
  if (plain != Parse::NeedMore) return plain;
  const char* b = buffer_.data();
  size_t i = begin_;
  int64_t lines = 0;
  spans_.clear();
  owned_.clear();
  quoted_.clear();
  bool anyQuote = false;
  for (;;) {
    const bool quote = i < end_ && b[i] == '"';
    anyQuote = anyQuote || quote;
    const Parse field = quote ? parseQuoted(&i, &lines) : parseUnquoted(&i);
    if (field != Parse::Complete) return field;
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
  if (values != nullptr) *values = fields->size();
  return Parse::Complete;
}

std::string_view TextValue(const CsvReader& reader, const std::vector<std::string_view>& fields, size_t k) {
  const std::string_view value = fields[k];
  if (value.size() < 2 || value.find("NA") == std::string_view::npos) return value;
  const size_t first = value.find_first_not_of(" \t\n\v\f\r");
  const size_t last = value.find_last_not_of(" \t\n\v\f\r");
  if (last != first + 1 || value.substr(first, 2) != "NA" || reader.quoted(k)) return value;
  return {};
}

bool RereadColumn(const std::string& path, size_t k, int64_t rows, RawTexts* out) {
  CsvReader reader;
  std::string why;
  if (!reader.open(path, &why)) return false;
  std::vector<std::string_view> fields;
  if (reader.next(&fields) != CsvReader::Status::Record) return false;  // the header
  for (int64_t row = 0; row < rows; ++row) {
    if (reader.next(&fields) != CsvReader::Status::Record || k >= fields.size()) return false;
    out->add(TextValue(reader, fields, k));
  }
  return true;
}

std::string WidthError(const std::string& path, int64_t line, size_t values, size_t width) {
  return path + ", line " + std::to_string(line) + ": " + std::to_string(values) + " values where the header names " +
         std::to_string(width) + " variables.";
}

std::string UnclosedError(const std::string& path, int64_t line) {
  return path + ", line " + std::to_string(line) + ": a quoted value that begins on this line is not closed.";
}

std::string LongValueError(const std::string& path, int64_t line, size_t field, const std::string& name,
                           size_t length, bool quoted) {
  std::string text = path + ", line " + std::to_string(line) + ", column " + std::to_string(field + 1);
  if (!name.empty()) text += " (" + name + ")";
  const std::string what = name.empty() && line == 1 ? "name" : "value";
  const std::string most = std::to_string(kLongestText);
  if (length != 0) return text + ": the " + what + " has " + std::to_string(length) + " characters, and a " + what +
                          " has " + most + " at most.";
  if (quoted) {
    return text + ": the quoted " + what + " that begins on this line runs on past " + most +
           " characters, the most a " + what + " has; is its closing quote missing?";
  }
  return text + ": the " + what + " has more than " + most + " characters, the most a " + what + " has.";
}

std::string ReadError(const std::string& path, const std::string& failure) {
  return "The data set file " + path + " cannot be read: " + failure + ".";
}

std::string EncodingError(const std::string& path, const char* encoding) {
  return "The data set file " + path + " is " + encoding + ", as its byte-order mark says, not UTF-8: save it as " +
         "UTF-8 text.";
}

std::string ChangedError(const std::string& path) { return "The data set file " + path + " changed while it was read."; }

std::string ReaderError(const std::string& path, const CsvReader& reader, CsvReader::Status status,
                        const std::string& longFieldName) {
  if (status == CsvReader::Status::TooLong) {
    return LongValueError(path, reader.line(), reader.longField(), longFieldName, reader.longLength(),
                          reader.longQuoted());
  }
  return status == CsvReader::Status::Unclosed ? UnclosedError(path, reader.line()) : ReadError(path, reader.failure());
}

}  // namespace qax::csv
