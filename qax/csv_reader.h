// The records of a CSV file as the data sets read them, the raw values of
// a character column, and the messages of a file that cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qax::csv {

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

  CsvReader() = default;
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;
  ~CsvReader();
  // Opens a regular file, to be read from byte `offset` on; false with the
  // reason otherwise. Lines are then counted from 1 at that offset.
  bool open(const std::string& path, std::string* why, int64_t offset = 0);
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
  bool quoted(size_t k) const;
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

  Status advance(std::vector<std::string_view>* fields, size_t* values);
  bool fill();
  Parse parsePlain(std::vector<std::string_view>* fields, size_t* values);
  Parse measurePlain(const char* from, const char* last);
  Parse parse(std::vector<std::string_view>* fields, size_t* values);
  Parse parseQuoted(size_t* at, int64_t* lines);
  Parse parseUnquoted(size_t* at);
  bool tooLong(size_t length, bool whole, bool quoted);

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

// The encoding whose byte-order mark the first bytes of a file are, when
// it is not UTF-8, or null. UTF-32's little-endian mark begins as UTF-16's.
const char* OtherEncoding(const unsigned char* mark, size_t bytes);

// The values of a character column while the file is read: end to end,
// with the end of each, before the column's width is known.
struct RawTexts {
  std::string bytes;
  std::vector<size_t> ends;
  size_t longest = 1;
  void add(std::string_view value) {
    bytes.append(value);
    ends.push_back(bytes.size());
    if (value.size() > longest) longest = value.size();
  }
};

// The value that a character column keeps of field k of the reader's last
// record: an unquoted NA, blanks around it or not, is missing, that is
// blank, as an empty field is; in quotes it is the text NA.
std::string_view TextValue(const CsvReader& reader, const std::vector<std::string_view>& fields, size_t k);

// Gives the raw values of column k of the first `rows` data records of a
// file that has already been read that far without error: for a column
// that turns out to be character after some rows were read as numbers.
// This happens at most once a column; the common file is read once.
bool RereadColumn(const std::string& path, size_t k, int64_t rows, RawTexts* out);

// The messages of a file that cannot be read as a data set, each naming
// the file and, where there is one, the line.
std::string WidthError(const std::string& path, int64_t line, size_t values, size_t width);
std::string UnclosedError(const std::string& path, int64_t line);
// A field longer than any value may be: `name` the column's variable, empty
// for a name of the header; `length` 0 when the field runs on past what was
// read.
std::string LongValueError(const std::string& path, int64_t line, size_t field, const std::string& name,
                           size_t length, bool quoted);
std::string ReadError(const std::string& path, const std::string& failure);
std::string EncodingError(const std::string& path, const char* encoding);
std::string ChangedError(const std::string& path);
// The message of the reader's failure `status` (TooLong, Unclosed or
// Failed); `longFieldName` the variable of the field that is too long,
// empty in the header.
std::string ReaderError(const std::string& path, const CsvReader& reader, CsvReader::Status status,
                        const std::string& longFieldName);

}  // namespace qax::csv
