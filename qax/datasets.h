// Data sets of the stand-in host: CSV files in library folders, their
// variables, and BY-group readers.
//
// A data set is a CSV file whose first line names the variables. A column
// whose every value is a number, empty, or a missing-value literal (".",
// ".A" to ".Z", "._") is numeric; any other column is character, as wide as
// its widest value. Names are case-blind; a member MEMBER of library LIB is
// the file lib-folder/member.csv.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/dataset_abi.h"

namespace qax {

struct Variable {
  std::string name;  // as written in the header
  int32_t type = HostNumeric;
  int32_t length = 8;
  int32_t number = 0;  // 1-based
  std::string label;
  std::string format;
  int32_t formatWidth = 0;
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

  // 1-based number of a variable, 0 when there is none (case-blind).
  int32_t find(const std::string& name) const;
  HostVariableDescriptor descriptor(int32_t number) const;
  std::string displayName() const { return library + "." + member; }
};

// Reads a CSV file into a data set. On failure returns null with a message
// that names the file and the line.
std::shared_ptr<DataSet> ReadCsvDataSet(const std::string& path, std::string* error);

// The libraries of a session: WORK and the folders named by LIBNAME or
// --lib. A data-set name resolves only to a file inside its library folder.
class Libraries {
 public:
  void setWork(const std::string& folder) { define("WORK", folder); }
  void define(const std::string& name, const std::string& folder);
  bool has(const std::string& name) const;
  // Opens "member" (WORK) or "lib.member"; data sets are read once per
  // session and shared. On failure returns null with a message.
  std::shared_ptr<DataSet> open(const std::string& name, std::string* error);
  // The path a data set of that name would have (for output data sets).
  bool pathFor(const std::string& name, std::string* path, std::string* library, std::string* member,
               std::string* error) const;
  void forget(const std::string& name);

 private:
  std::map<std::string, std::string> folders_;
  std::map<std::string, std::shared_ptr<DataSet>> open_;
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
