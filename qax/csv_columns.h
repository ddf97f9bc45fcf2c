// The typing of a data set's columns as a CSV file is read: a value read
// as a number or as text, and the checks that make each column numeric or
// character once every row is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qax/csv_reader.h"
#include "qax/datasets.h"

namespace qax::csv {

// The standard missing value for '.', or the special one of a letter or '_'.
double MissingValue(char code);

enum class NumberText { Number, Text, OutOfRange, NotFinite };

// Reads a value as a number. A value too small for a double reads as the
// nearest one (0 or a subnormal); one too large is OutOfRange, and the words
// of infinity and NaN are NotFinite: a numeric column holding either is an
// error, not a character column. Blanks around the value, the missing-value
// literals ("", ".", ".A"-".Z", "._" and NA) read as missing numbers.
NumberText ParseNumber(std::string_view raw, double* value);

// Whether `text` is `lower` but for the case of its letters.
bool SameWord(std::string_view text, std::string_view lower);

// The first value of a column that is out of range or not finite.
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

// Checks every column once every row is read, in the order of the columns:
// a numeric column may hold no value out of range or not finite; a
// character column takes its raw values, blank-padded to the longest. The
// data set, or null with the message.
std::shared_ptr<DataSet> FinishColumns(std::shared_ptr<DataSet> ds, const std::string& path, ColumnsRead& read,
                                       std::string* error);

// A value as a message shows it.
std::string Shown(std::string_view value);

}  // namespace qax::csv
