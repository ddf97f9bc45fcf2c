// The variable names a CSV header gives: each name as written when it is a
// valid variable name that no earlier column has taken, else a name made
// valid and unique.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qax {

// A column whose header name could not be kept.
struct RenamedColumn {
  int32_t column = 0;   // 1-based
  std::string written;  // as the header writes it, blanks around it removed
  std::string name;     // the variable name it gets
};

// The variable names of a header's columns (blanks already removed around
// each). A name is kept byte for byte when it is a valid variable name and
// no earlier column has the same name in any case. Any other is made from
// what is written: each character that is not a letter, digit or
// underscore (a whole UTF-8 character, else a byte) becomes an underscore,
// a leading digit gets an underscore before it, an empty name becomes VARn
// for column n, and the result is cut to 32 characters. A made name, or a
// repeated one, that is taken (in any case) by a kept name or by an earlier
// column gets the suffix _2, _3, ... (the first that is free), cut before
// the suffix so as to stay within 32 characters. Each column not kept is
// listed in *renamed, in column order.
std::vector<std::string> MakeVariableNames(const std::vector<std::string>& written,
                                           std::vector<RenamedColumn>* renamed);

// The NOTE that lists the renamed columns of the file at `path`: the first
// kListedRenamedColumns of them, and how many more there are.
constexpr size_t kListedRenamedColumns = 10;
std::string RenamedColumnsNote(const std::string& path, const std::vector<RenamedColumn>& renamed);

}  // namespace qax
