// Data sets of the stand-in host: CSV files in library folders, their
// variables, and BY-group readers.
//
// A data set is a CSV file (RFC 4180: quoted fields may hold commas, doubled
// quotes and line breaks; records end with LF, CR LF or a lone CR) whose
// first record, after a byte-order mark if there is one, names the
// variables; a name that is not a valid variable name, or that an earlier
// column has, is made into one (see MakeVariableNames). A column whose
// every value is a number, empty, "NA" or a missing-value literal (".",
// ".A" to ".Z", "._") is numeric, quoted or not; any other column is
// character, as wide as its widest value, and there an empty field or an
// unquoted NA is missing (blank). Names are case-blind; a member MEMBER of
// library LIB is the file member.csv of the library's folder, its name
// compared case-blind too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/dataset_abi.h"

namespace qax {

struct Variable {
  std::string name;  // as written in the header, or made valid (see MakeVariableNames)
  int32_t type = HostNumeric;
  int32_t length = 8;
  int32_t number = 0;  // 1-based
  std::string label;
  std::string format;
  int32_t formatWidth = 0;
  // A character column read from a file: the line of its first value that
  // is not a number, and that value, for messages about a numeric use.
  int64_t firstTextLine = 0;
  std::string firstText;
  // A column whose header was not a valid name: the header as written.
  std::string written;
};

// A character column: every value blank-padded to the column's width and
// stored end to end in one block, so that a value is a view at row * width.
class TextColumn {
 public:
  // The width must be set before the first value, or the first value sets it.
  void setWidth(size_t width) { width_ = width; }
  size_t width() const { return width_; }
  void reserve(size_t rows) { block_.reserve(rows * width_); }
  // Appends a value, blank-padded (or cut) to the width.
  void push_back(std::string_view value);
  // Drops every value; the width stays.
  void clear() {
    block_.clear();
    rows_ = 0;
  }
  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  std::string_view operator[](size_t row) const { return {block_.data() + row * width_, width_}; }

 private:
  std::string block_;
  size_t width_ = 0;
  size_t rows_ = 0;
};

class DataSet {
 public:
  std::string library;  // upper-cased
  std::string member;   // upper-cased
  std::string path;
  std::vector<Variable> variables;
  int64_t rows = 0;
  // Column k holds variable k+1: numeric columns in `numbers`, character
  // columns in `texts` (blank-padded to the variable's length); the other
  // kind's entry of a column is empty.
  std::vector<std::vector<double>> numbers;
  std::vector<TextColumn> texts;
  // NOTEs for the log about how the file was read (the columns renamed).
  std::vector<std::string> notes;

  // 1-based number of a variable, 0 when there is none (case-blind). A
  // hash of the upper-cased names, extended to variables added since.
  int32_t find(const std::string& name) const;
  HostVariableDescriptor descriptor(int32_t number) const;
  std::string displayName() const { return library + "." + member; }

 private:
  mutable std::unordered_map<std::string, int32_t> index_;
  mutable size_t indexed_ = 0;
};

// How a CSV file is read: the rows after the header are cut into ranges
// read on up to `threads` threads when there are at least two ranges of
// `minimumRange` bytes; else, or with one thread, in one pass on the calling
// thread. Either way the data set and the messages are the same.
struct CsvReading {
  int32_t threads = 1;
  int64_t minimumRange = int64_t{4} << 20;
};

// Reads a CSV file into a data set. On failure returns null with a message
// that names the file and the line (the first failing line of the file),
// and sets *code (when given) to the step code the failure calls for:
// RcNoMemory when memory ran out, else RcStatementError. Only regular files
// are read.
// The encoding whose byte-order mark `bytes` begin with when it is not
// UTF-8 ("UTF-16 text (little-endian)"), else null.
const char* ByteOrderMarkEncoding(const unsigned char* bytes, size_t size);

std::shared_ptr<DataSet> ReadCsvDataSet(const std::string& path, std::string* error, int32_t* code = nullptr,
                                        const CsvReading& reading = CsvReading());

// The libraries of a session: WORK and the folders named by LIBNAME or
// --lib. A data-set name resolves only to a file inside its library folder.
class Libraries {
 public:
  void setWork(const std::string& folder) { define("WORK", folder); }
  void define(const std::string& name, const std::string& folder);
  bool has(const std::string& name) const;
  // How the data sets opened from now on are read (one thread by default).
  void setReading(const CsvReading& reading) { reading_ = reading; }
  // Opens "member" (WORK) or "lib.member"; data sets are read once per
  // session and shared, and *read (when given) says whether this call read
  // the file. On failure returns null with a message, and the step code it
  // calls for in *code (see ReadCsvDataSet).
  std::shared_ptr<DataSet> open(const std::string& name, std::string* error, int32_t* code = nullptr,
                                bool* read = nullptr);
  // The path of the data set of that name: the file of the library folder
  // whose name is member.csv in any case, else (for an output data set) the
  // lower-case name. False with a message when the name is not valid, the
  // folder cannot be listed, or two files differ only in case.
  bool pathFor(const std::string& name, std::string* path, std::string* library, std::string* member,
               std::string* error) const;
  void forget(const std::string& name);
  // For a name written as a file name, LIB.csv (any case), where LIB is not
  // a library or its library has no member CSV while WORK's folder has the
  // file LIB.csv: the name to write, LIB as written; else empty. *file is
  // then the path of that file of WORK's folder, or empty when it has none.
  std::string nameWithoutExtension(const std::string& name, std::string* file) const;
  // The folder of a library (upper-cased name), or empty when it is not
  // defined.
  std::string folder(const std::string& library) const;
  // The data sets (LIB.MEMBER) the session has read or made an output
  // handle for, whether or not a file of theirs exists.
  void markUsed(const std::string& key) { used_.insert(key); }
  bool used(const std::string& key) const { return used_.count(key) != 0; }

 private:
  std::map<std::string, std::string> folders_;
  std::map<std::string, std::shared_ptr<DataSet>> open_;
  std::set<std::string> used_;
  CsvReading reading_;
};

// The BY statement of the current step, as the data-set layer applies it.
struct ByVariable {
  std::string name;
  bool descending = false;
};

struct ByRequest {
  std::vector<ByVariable> variables;
  bool notSorted = false;
};

constexpr uint32_t GroupReaderMagic = 0x47525031u;

// A reader over the BY groups of a data set. Without BY the whole data set
// is one group. `failAtGroup` makes the reader fail with `failStatus`
// instead of delivering that group (for tests of the error paths).
struct GroupReader {
  uint32_t magic = GroupReaderMagic;
  int32_t groupCount = 1;
  int32_t current = -1;
  int32_t failAtGroup = -1;
  int32_t failStatus = -1;
  std::vector<bool> hasGroup;  // for a secondary data set: which groups it holds
};

GroupReader* AsGroupReader(void* object);

}  // namespace qax
