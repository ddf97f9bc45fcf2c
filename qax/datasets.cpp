#include "qax/datasets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "host/host_root.h"
#include "qax/csv_names.h"
#include "qax/program.h"
#include "qax/staged_file.h"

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

// The longest value a field holds, number or text.
constexpr size_t kLongestText = 32767;

// The records of a CSV file (RFC 4180), read in large blocks in one pass.
// A quoted field may hold commas, line breaks and doubled quotes; a quote
// inside an unquoted field is an ordinary character. Records end with LF,
// CR LF or a lone CR; a record with nothing on its line is skipped. The
// fields are views that last until the next call.
//
// A field longer than kLongestText ends the reading (TooLong) as soon as
// the reader has passed that many of its bytes: a field of gigabytes costs
// the reading of its first block, not of the whole field.
class CsvReader {
 public:
  enum class Status { Record, End, Unclosed, Failed, TooLong };

  ~CsvReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens a regular file, to be read from byte `offset` on; false with the
  // reason otherwise. Lines are then counted from 1 at that offset.
  bool open(const std::string& path, std::string* why, int64_t offset = 0) {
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
  // Makes next() end before a record or blank line that begins `bytes` or
  // more past the offset; the record that begins before may run past it.
  void setLimit(int64_t bytes) { limit_ = bytes; }
  int64_t fileSize() const { return size_; }
  // Bytes of the file taken by the records read so far.
  int64_t consumed() const { return consumed_; }
  // The line on which the last record (or the unclosed quote) began.
  int64_t line() const { return recordLine_; }
  // The line on which the next record would begin.
  int64_t nextLine() const { return line_; }
  const std::string& failure() const { return failure_; }
  // The encoding that the file's byte-order mark names when it is not
  // UTF-8 ("UTF-16 text (little-endian)"), else null; open() then fails.
  const char* otherEncoding() const { return encoding_; }
  // Whether field k of the last record was written in quotes.
  bool quoted(size_t k) const { return std::binary_search(quoted_.begin(), quoted_.end(), k); }
  // After TooLong: the field (from 0) of the record that began on line(),
  // its length when the whole field was read (else 0: it runs on past
  // kLongestText), and whether it was quoted.
  size_t longField() const { return longField_; }
  size_t longLength() const { return longLength_; }
  bool longQuoted() const { return longQuoted_; }

  Status next(std::vector<std::string_view>* fields) { return advance(fields, nullptr); }
  // Passes over a record like next(), giving only its number of values.
  Status skip(size_t* values) { return advance(&skipped_, values); }

 private:
  enum class Parse { Complete, Blank, NeedMore, Unclosed, TooLong };
  struct Span {
    bool owned;
    size_t from;
    size_t length;
  };

  Status advance(std::vector<std::string_view>* fields, size_t* values) {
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

  bool fill() {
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
  Parse parsePlain(std::vector<std::string_view>* fields, size_t* values) {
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
    if (static_cast<size_t>(last - from) > kLongestText) {
      size_t k = 0;
      const char* field = from;
      bool tooLong = false;
      auto measure = [&](const char* end) {
        if (!tooLong && static_cast<size_t>(end - field) > kLongestText) {
          tooLong = true;
          longField_ = k;
          longLength_ = static_cast<size_t>(end - field);
          longQuoted_ = false;
        }
        ++k;
        field = end + 1;
      };
      ForEachComma(from, last, measure);
      measure(last);
      if (tooLong) return Parse::TooLong;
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

  // One record from begin_. NeedMore when the buffer ends before the record
  // does (and the file does not).
  Parse parse(std::vector<std::string_view>* fields, size_t* values) {
    const Parse plain = parsePlain(fields, values);
    if (plain != Parse::NeedMore) return plain;
    const char* b = buffer_.data();
    size_t i = begin_;
    int64_t lines = 0;
    spans_.clear();
    owned_.clear();
    quoted_.clear();
    bool anyQuote = false;
    // A field longer than the longest value ends the parse: `length` its
    // bytes so far, `whole` whether it has ended.
    auto tooLong = [&](size_t length, bool whole, bool quoted) {
      if (length <= kLongestText) return false;
      recordLine_ = line_;
      longField_ = spans_.size();
      longLength_ = whole ? length : 0;
      longQuoted_ = quoted;
      return true;
    };
    for (;;) {
      if (i < end_ && b[i] == '"') {
        anyQuote = true;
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
            ++lines;
          } else if (c == '\r') {
            if (i + 1 >= end_ && !eof_) return tooLong(soFar(), false, true) ? Parse::TooLong : Parse::NeedMore;
            if (i + 1 >= end_ || b[i + 1] != '\n') ++lines;
          }
          ++i;
        }
        size_t close = i++;
        // Text after the closing quote belongs to the field.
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
        i = rest;
      } else {
        const size_t from = i;
        while (i < end_ && b[i] != ',' && b[i] != '\n' && b[i] != '\r') ++i;
        if (i >= end_ && !eof_) return tooLong(i - from, false, false) ? Parse::TooLong : Parse::NeedMore;
        if (tooLong(i - from, true, false)) return Parse::TooLong;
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
    if (values != nullptr) *values = fields->size();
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
  int64_t limit_ = INT64_MAX;
  std::string failure_;
  const char* encoding_ = nullptr;
  std::vector<Span> spans_;
  std::string owned_;
  std::vector<size_t> quoted_;  // the quoted fields of the last record, ascending
  std::vector<std::string_view> skipped_;
  size_t longField_ = 0;
  size_t longLength_ = 0;
  bool longQuoted_ = false;
  size_t lfAt_ = 0;  // with lfKnown_: the first LF at or after begin_, or end_ for none
  bool lfKnown_ = false;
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

// The value that a character column keeps of field k of the reader's last
// record: an unquoted NA, blanks around it or not, is missing, that is
// blank, as an empty field is; in quotes it is the text NA.
std::string_view TextValue(const CsvReader& reader, const std::vector<std::string_view>& fields, size_t k) {
  const std::string_view value = fields[k];
  if (value.size() < 2 || value.find("NA") == std::string_view::npos) return value;
  const size_t first = value.find_first_not_of(" \t\n\v\f\r");
  const size_t last = value.find_last_not_of(" \t\n\v\f\r");
  if (last != first + 1 || value.substr(first, 2) != "NA" || reader.quoted(k)) return value;
  return {};
}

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
    out->add(TextValue(reader, fields, k));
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

struct BadNumber {
  int64_t line = 0;
  NumberText kind = NumberText::Number;
  std::string value;
};

// What reading the values leaves of each column for the checks at the end:
// whether it stayed numeric, its first value out of range or not finite,
// and, for a character column, its raw values in pieces in file order.
struct ColumnsRead {
  std::vector<bool> numeric;
  std::vector<BadNumber> bad;
  std::vector<std::vector<RawTexts>> raw;
};

std::string WidthError(const std::string& path, int64_t line, size_t values, size_t width) {
  return path + ", line " + std::to_string(line) + ": " + std::to_string(values) + " values where the header names " +
         std::to_string(width) + " variables.";
}

std::string UnclosedError(const std::string& path, int64_t line) {
  return path + ", line " + std::to_string(line) + ": a quoted value that begins on this line is not closed.";
}

// A field longer than any value may be: `name` the column's variable, empty
// for a name of the header; `length` 0 when the field runs on past what was
// read.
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

}  // namespace

const char* ByteOrderMarkEncoding(const unsigned char* bytes, size_t size) {
  return size >= 2 ? OtherEncoding(bytes, size) : nullptr;
}

namespace {

std::string EncodingError(const std::string& path, const char* encoding) {
  return "The data set file " + path + " is " + encoding + ", as its byte-order mark says, not UTF-8: save it as " +
         "UTF-8 text.";
}

std::string ChangedError(const std::string& path) { return "The data set file " + path + " changed while it was read."; }

// The checks once every row is read, in the order of the columns: a
// numeric column may hold no value out of range or not finite; a character
// column takes its raw values, blank-padded to the longest.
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

// --- reading the rows in ranges on several threads ----------------------
//
// The bytes after the header are cut into ranges just after line ends, and
// each range is read by a reader of its own from its first byte, as if a
// record began there. A cut may fall inside a quoted value that holds a
// line end; so a range counts as read only when the range before it, read
// from where it truly began, ended exactly at its first byte (every earlier
// range being right, that is where a record begins); else it is counted
// again from there. Three passes over the ranges: the records of each and
// their width (the first bad record in file order is the error), the
// numbers converted into the columns at each range's first row, and the
// raw values of the columns that a text turned into character columns.

// The records that begin in [start, start + limit) of the file.
struct Range {
  int64_t start = 0;
  int64_t limit = 0;
  // The count: End when every record has the header's width; Record with
  // the line (from 1 at the range's start) and width of one that has not;
  // Unclosed or Failed as the reader says.
  CsvReader::Status status = CsvReader::Status::End;
  int64_t records = 0;
  int64_t lines = 0;  // line ends in the records and blank lines
  int64_t end = 0;    // where the first record or blank line at or past the limit begins
  int64_t errorLine = 0;
  size_t errorValues = 0;  // Record: the record's values; TooLong: the field
  size_t longLength = 0;
  bool longQuoted = false;
  std::string failure;
  // The conversion; lines from 1 at the range's start.
  int64_t firstRow = 0;
  int64_t firstLine = 0;  // of the file
  bool changed = false;
  // Per column: Clean, or what the range met first. The range's first
  // text and first bad number of each column are `notes` (kind Text for a
  // text), few even in a wide file.
  enum Seen : uint8_t { Clean, Bad, Text };
  std::vector<Seen> seen;
  std::vector<std::pair<size_t, BadNumber>> notes;
  std::vector<RawTexts> raw;  // per character column
};

// Runs work(i) for i in [0, count) on up to `threads` threads, the calling
// one among them, each taking the next i from a shared counter. When a
// thread cannot be started the others take its share. Work that runs out
// of memory is rethrown here as std::bad_alloc once every thread is done.
template <typename Work>
void RunOnThreads(size_t count, int32_t threads, const Work& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> noMemory{false};
  auto run = [&]() {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        work(i);
      } catch (const std::bad_alloc&) {
        noMemory = true;
      } catch (const std::length_error&) {
        noMemory = true;
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t helpers = std::min(count, static_cast<size_t>(std::max(threads, 1))) - (count > 0 ? 1 : 0);
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(run);
    } catch (...) {
      break;  // no thread (std::system_error) or no memory for one
    }
  }
  run();
  for (std::thread& t : pool) t.join();
  if (noMemory) throw std::bad_alloc();
}

// The bytes after a nominal cut that are searched for a line end.
constexpr int64_t kCutSearch = int64_t{1} << 20;

// The first byte after the first line end (LF, CR LF or CR) in [from, stop)
// of a file of `size` bytes, else `stop`. A cut is searched for over
// kCutSearch bytes at most, so that a file without a line end for a long
// way (a field of gigabytes) is never scanned whole; a range that then
// begins inside a record is counted again from where the range before it
// truly ends.
int64_t AfterLineEnd(int fd, int64_t from, int64_t stop, int64_t size) {
  constexpr size_t kWindow = 1 << 16;
  std::vector<char> block(kWindow + 1);
  stop = std::min({stop, size, from + kCutSearch});
  for (int64_t at = from; at < stop; at += static_cast<int64_t>(kWindow)) {
    ssize_t got;
    do {
      got = ::pread(fd, block.data(), block.size(), static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return stop;
    const size_t n = std::min({static_cast<size_t>(got), kWindow, static_cast<size_t>(stop - at)});
    for (size_t i = 0; i < n; ++i) {
      if (block[i] == '\n') return at + static_cast<int64_t>(i) + 1;
      if (block[i] == '\r') {
        return at + static_cast<int64_t>(i) + (i + 1 < static_cast<size_t>(got) && block[i + 1] == '\n' ? 2 : 1);
      }
    }
  }
  return stop;
}

void CountRange(const std::string& path, size_t width, Range* r) {
  r->status = CsvReader::Status::End;
  r->records = r->lines = 0;
  r->end = r->start;
  CsvReader reader;
  if (!reader.open(path, &r->failure, r->start)) {
    r->status = CsvReader::Status::Failed;
    return;
  }
  reader.setLimit(r->limit);
  size_t values = 0;
  CsvReader::Status status;
  while ((status = reader.skip(&values)) == CsvReader::Status::Record) {
    if (values != width) {
      r->status = CsvReader::Status::Record;
      r->errorLine = reader.line();
      r->errorValues = values;
      return;
    }
    ++r->records;
  }
  if (status != CsvReader::Status::End) {
    r->status = status;
    r->errorLine = reader.line();
    r->failure = reader.failure();
    r->errorValues = reader.longField();
    r->longLength = reader.longLength();
    r->longQuoted = reader.longQuoted();
    return;
  }
  r->lines = reader.nextLine() - 1;
  r->end = r->start + reader.consumed();
}

// Reads again the records the count found in a range, calling
// visit(fields, row, line, reader) for each (row from 0, line of the file
// from 1 at the range's start); marks the range changed when the file no longer
// holds those records.
template <typename Visit>
void ForEachCounted(const std::string& path, size_t width, Range* r, const Visit& visit) {
  CsvReader reader;
  std::string why;
  if (!reader.open(path, &why, r->start)) {
    r->changed = true;
    return;
  }
  reader.setLimit(r->end - r->start);
  std::vector<std::string_view> fields;
  int64_t row = 0;
  while (reader.next(&fields) == CsvReader::Status::Record) {
    if (fields.size() != width || row == r->records) {
      r->changed = true;
      return;
    }
    visit(fields, row++, reader.line(), reader);
  }
  r->changed = row != r->records || reader.nextLine() - 1 != r->lines;
}

void ConvertRange(const std::string& path, DataSet& ds, Range* r) {
  const size_t width = ds.variables.size();
  r->seen.assign(width, Range::Clean);
  r->notes.clear();
  std::vector<double*> columns(width);
  for (size_t k = 0; k < width; ++k) columns[k] = ds.numbers[k].data() + r->firstRow;
  ForEachCounted(path, width, r, [&](const std::vector<std::string_view>& fields, int64_t row, int64_t line,
                                     const CsvReader&) {
    for (size_t k = 0; k < width; ++k) {
      if (r->seen[k] == Range::Text) continue;
      double value = 0;
      const NumberText kind = ParseNumber(fields[k], &value);
      if (kind == NumberText::Number) {
        columns[k][row] = value;
        continue;
      }
      if (kind == NumberText::Text || r->seen[k] == Range::Clean) {
        r->notes.emplace_back(k, BadNumber{line, kind, Shown(fields[k])});
      }
      r->seen[k] = kind == NumberText::Text ? Range::Text : Range::Bad;
      columns[k][row] = MissingValue('.');
    }
  });
}

void CollectTexts(const std::string& path, size_t width, const std::vector<size_t>& textColumns, Range* r) {
  r->raw.assign(textColumns.size(), RawTexts());
  ForEachCounted(path, width, r, [&](const std::vector<std::string_view>& fields, int64_t, int64_t,
                                     const CsvReader& reader) {
    for (size_t j = 0; j < textColumns.size(); ++j) r->raw[j].add(TextValue(reader, fields, textColumns[j]));
  });
}

// Reads the rows after the header, from byte `dataStart` (line `firstLine`)
// on, in `rangeCount` ranges on `threads` threads.
std::shared_ptr<DataSet> ReadRanges(std::shared_ptr<DataSet> ds, const std::string& path, int64_t fileSize,
                                    int64_t dataStart, int64_t firstLine, size_t rangeCount, int32_t threads,
                                    std::string* error) {
  const size_t width = ds->variables.size();
  std::vector<Range> ranges(rangeCount);
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = ReadError(path, std::strerror(errno));
      return nullptr;
    }
    const int64_t bytes = fileSize - dataStart;
    auto nominal = [&](size_t k) {
      return k >= rangeCount ? fileSize
                             : dataStart + static_cast<int64_t>(static_cast<double>(bytes) * static_cast<double>(k) /
                                                                static_cast<double>(rangeCount));
    };
    int64_t cut = dataStart;
    for (size_t i = 0; i < rangeCount; ++i) {
      ranges[i].start = cut;
      if (i + 1 < rangeCount) {
        const int64_t from = std::max(nominal(i + 1), cut);
        cut = std::max(cut, AfterLineEnd(fd, from, std::max(nominal(i + 2), from + 1), fileSize));
      }
    }
    ::close(fd);
    for (size_t i = 0; i < rangeCount; ++i) {
      ranges[i].limit = i + 1 < rangeCount ? ranges[i + 1].start - ranges[i].start : INT64_MAX;
    }
  }
  RunOnThreads(rangeCount, threads, [&](size_t i) { CountRange(path, width, &ranges[i]); });
  int64_t expected = dataStart, row = 0, line = firstLine;
  for (size_t i = 0; i < rangeCount; ++i) {
    Range& r = ranges[i];
    if (r.start != expected) {
      const int64_t stop = i + 1 < rangeCount ? ranges[i + 1].start : INT64_MAX;
      r.limit = stop == INT64_MAX ? INT64_MAX : std::max<int64_t>(stop - expected, 0);
      r.start = expected;
      CountRange(path, width, &r);
    }
    switch (r.status) {
      case CsvReader::Status::Record:
        *error = WidthError(path, line + r.errorLine - 1, r.errorValues, width);
        return nullptr;
      case CsvReader::Status::Unclosed:
        *error = UnclosedError(path, line + r.errorLine - 1);
        return nullptr;
      case CsvReader::Status::TooLong:
        *error = LongValueError(path, line + r.errorLine - 1, r.errorValues,
                                r.errorValues < width ? ds->variables[r.errorValues].name : std::string(),
                                r.longLength, r.longQuoted);
        return nullptr;
      case CsvReader::Status::Failed:
        *error = ReadError(path, r.failure);
        return nullptr;
      case CsvReader::Status::End:
        break;
    }
    r.firstRow = row;
    r.firstLine = line;
    row += r.records;
    line += r.lines;
    expected = r.end;
  }
  ds->rows = row;
  RunOnThreads(width, threads, [&](size_t k) { ds->numbers[k].resize(static_cast<size_t>(row)); });
  RunOnThreads(rangeCount, threads, [&](size_t i) { ConvertRange(path, *ds, &ranges[i]); });
  ColumnsRead read;
  read.numeric.assign(width, true);
  read.bad.assign(width, BadNumber());
  read.raw.resize(width);
  for (const Range& r : ranges) {
    if (r.changed) {
      *error = ChangedError(path);
      return nullptr;
    }
  }
  // The first text and the first bad number of each column in file order.
  for (Range& r : ranges) {
    for (auto& [k, note] : r.notes) {
      note.line += r.firstLine - 1;
      if (note.kind == NumberText::Text) {
        if (!read.numeric[k]) continue;
        read.numeric[k] = false;
        ds->variables[k].firstTextLine = note.line;
        ds->variables[k].firstText = std::move(note.value);
      } else if (read.bad[k].line == 0) {
        read.bad[k] = std::move(note);
      }
    }
    r.notes.clear();
    r.seen.clear();
  }
  std::vector<size_t> textColumns;
  for (size_t k = 0; k < width; ++k) {
    if (!read.numeric[k]) textColumns.push_back(k);
  }
  if (!textColumns.empty()) {
    RunOnThreads(rangeCount, threads, [&](size_t i) { CollectTexts(path, width, textColumns, &ranges[i]); });
    for (Range& r : ranges) {
      if (r.changed) {
        *error = ChangedError(path);
        return nullptr;
      }
      for (size_t j = 0; j < textColumns.size(); ++j) read.raw[textColumns[j]].push_back(std::move(r.raw[j]));
      r.raw.clear();
    }
  }
  return FinishColumns(std::move(ds), path, read, error);
}

// The separator that a header of one field seems to use instead of commas:
// "semicolons" or "tabs" (the more frequent), or empty when it holds neither.
std::string OtherSeparator(std::string_view header) {
  const auto semicolons = std::count(header.begin(), header.end(), ';');
  const auto tabs = std::count(header.begin(), header.end(), '\t');
  if (semicolons == 0 && tabs == 0) return "";
  return semicolons >= tabs ? "semicolons" : "tabs";
}

std::shared_ptr<DataSet> ReadCsv(const std::string& path, std::string* error, CsvReader& reader,
                                 const CsvReading& reading) {
  auto ds = std::make_shared<DataSet>();
  ds->path = path;
  std::vector<std::string_view> fields;
  auto failed = [&](CsvReader::Status status) {
    if (status == CsvReader::Status::TooLong) {
      const size_t k = reader.longField();
      const bool header = ds->variables.empty();
      *error = LongValueError(path, reader.line(), k, !header && k < ds->variables.size() ? ds->variables[k].name : "",
                              reader.longLength(), reader.longQuoted());
    } else {
      *error = status == CsvReader::Status::Unclosed ? UnclosedError(path, reader.line())
                                                     : ReadError(path, reader.failure());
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
  if (fields.size() == 1) {
    const std::string separator = OtherSeparator(fields[0]);
    if (!separator.empty()) {
      *error = path + ", line 1: the header has no comma but " + separator +
               " between its names: a data set is a comma-separated file. Save the file as CSV with commas " +
               "between the values" + (separator[0] == 's' ? " and points as decimal marks." : ".");
      return nullptr;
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
  const size_t width = ds->variables.size();
  ds->numbers.resize(width);
  ds->texts.resize(width);
  {
    // Ranges of at least the minimum size, a few per thread so that a
    // thread slowed by other work holds up little.
    const int64_t bytes = reader.fileSize() - reader.consumed();
    const int64_t minimum = std::max<int64_t>(reading.minimumRange, 1);
    const int64_t ranges = std::min<int64_t>(bytes / minimum, 4 * static_cast<int64_t>(reading.threads));
    if (reading.threads > 1 && ranges > 1) {
      return ReadRanges(std::move(ds), path, reader.fileSize(), reader.consumed(), reader.nextLine(),
                        static_cast<size_t>(ranges), reading.threads, error);
    }
  }
  // Every column is read as numbers until a value is not one; from then on
  // it keeps its raw values, and those of the rows before are read again
  // from the file. A value out of range, or infinity or NaN, is remembered:
  // it is an error only if its column stays numeric.
  std::vector<RawTexts> raw(width);
  ColumnsRead read;
  read.numeric.assign(width, true);
  read.bad.assign(width, BadNumber());
  std::vector<bool>& numeric = read.numeric;
  std::vector<BadNumber>& bad = read.bad;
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
      *error = WidthError(path, lineNumber, fields.size(), width);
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
          *error = ChangedError(path);
          return nullptr;
        }
      }
      raw[k].add(TextValue(reader, fields, k));
    }
    ++ds->rows;
    if (!reserved && ds->rows == kSampleRows) reserve();
  }
  if (status != CsvReader::Status::End) return failed(status);
  read.raw.resize(width);
  for (size_t k = 0; k < width; ++k) {
    if (!numeric[k]) read.raw[k].push_back(std::move(raw[k]));
  }
  return FinishColumns(std::move(ds), path, read, error);
}

}  // namespace

std::shared_ptr<DataSet> ReadCsvDataSet(const std::string& path, std::string* error, int32_t* code,
                                        const CsvReading& reading) {
  if (code != nullptr) *code = RcStatementError;
  CsvReader reader;
  std::string why;
  if (!reader.open(path, &why)) {
    *error = reader.otherEncoding() != nullptr ? EncodingError(path, reader.otherEncoding()) : ReadError(path, why);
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

namespace {

// A path as a shell command takes it.
std::string ShellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-+") ==
                           std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// For a data set's file that does not exist: the old copies of it that
// runs which no longer run kept aside while they replaced it (a run killed
// in the middle of its renames, on a file system without hard links), and
// the command that puts each back; empty when there is none.
std::string MovedAsideNote(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string folder = p.parent_path().string();
  std::string note;
  for (const Leftover& left : FindLeftoversOf(folder, p.filename().string())) {
    if (left.kind != Leftover::OldCopy) continue;
    const std::string kept = (p.parent_path() / left.name).string();
    const std::string pid = std::to_string(left.pid);
    note += " A run (process " + pid + ") that no longer runs kept its old file aside as " + kept +
            " while it replaced it: mv " + ShellWord(kept) + " " + ShellWord(path) +
            " puts it back, and each other old copy of process " + pid +
            " renamed so to its data set's file puts back the set that run replaced.";
  }
  return note;
}

}  // namespace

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
  const std::string file = Lower(*member) + ".csv";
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

std::shared_ptr<DataSet> Libraries::open(const std::string& name, std::string* error, int32_t* code, bool* read) {
  if (code != nullptr) *code = RcStatementError;
  if (read != nullptr) *read = false;
  std::string path, library, member;
  if (!pathFor(name, &path, &library, &member, error)) return nullptr;
  const std::string key = library + "." + member;
  auto found = open_.find(key);
  if (found != open_.end()) return found->second;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *error = "The data set " + key + " does not exist (no file " + path + ")." + MovedAsideNote(path);
    return nullptr;
  }
  auto ds = ReadCsvDataSet(path, error, code, reading_);
  if (ds == nullptr) return nullptr;
  ds->library = library;
  ds->member = member;
  open_[key] = ds;
  if (read != nullptr) *read = true;
  used_.insert(key);
  return ds;
}

std::string Libraries::nameWithoutExtension(const std::string& name, std::string* file) const {
  file->clear();
  const size_t dot = name.find('.');
  if (dot == std::string::npos || !SameWord(name.substr(dot + 1), "csv")) return "";
  const std::string stem = name.substr(0, dot);
  if (!IsValidName(stem)) return "";
  std::string path, library, member, error;
  std::error_code ec;
  if (pathFor(stem, &path, &library, &member, &error) && std::filesystem::is_regular_file(path, ec)) *file = path;
  if (has(stem)) {
    // LIB is a library: LIB.CSV is a data set of its own, unless its file
    // is missing and WORK has the file the name spells.
    if (file->empty() || (pathFor(name, &path, &library, &member, &error) && std::filesystem::exists(path, ec))) {
      return "";
    }
  }
  return stem;
}

std::string Libraries::folder(const std::string& library) const {
  auto it = folders_.find(Upper(library));
  return it == folders_.end() ? std::string() : it->second;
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
