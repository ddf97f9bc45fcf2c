/*
 * Turns the column names written in a CSV file into valid variable names that differ even when
 * case is ignored, and words the note that tells the user what changed. Names that are already
 * valid are claimed first; the others are then rebuilt from their characters and given a numeric
 * suffix if the result is taken. Each rebuilt name is recorded with its column, and that record is
 * what the note is made from.
 */
#include "qax/csv_names.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "qax/program.h"

namespace qax {

namespace {

// Counted in bytes, with any leading underscore and suffix included.
constexpr size_t kLongestName = 32;

// Plain ASCII ranges keep the result independent of the locale; a byte of a non-ASCII letter does
// not pass.
bool NameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The bytes of the UTF-8 character at text[i], or 1 when no valid one
// begins there.
size_t CharacterBytes(std::string_view text, size_t i) {
  // Unsigned, because a negative char would be sign-extended by the shifts below and match no
  // pattern.
  const auto c = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4.
  const size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A character cut off by the end of the text counts as one byte, which also keeps the loop below
  // within the text.
  if (n == 1 || i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    // Bytes after the first must have the form 10xxxxxx.
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The valid name made of a written one, before any suffix.
std::string ValidForm(std::string_view written, size_t column) {
  // The column number counts from 1, so an empty third heading becomes VAR3.
  if (written.empty()) return "VAR" + std::to_string(column);
  std::string name;
  // A name may not begin with a digit: 2020 becomes _2020. The underscore uses up one of the 32
  // bytes.
  if (written[0] >= '0' && written[0] <= '9') name += '_';
  // Each pass adds exactly one byte to the name, so it stops at the limit exactly, however many
  // bytes of the written name were consumed.
  for (size_t i = 0; i < written.size() && name.size() < kLongestName;) {
    if (NameCharacter(written[i])) {
      name += written[i++];
    } else {
      // One underscore replaces a whole character, not each of its bytes: "Größe (cm)" becomes
      // "Gr__e__cm_".
      name += '_';
      i += CharacterBytes(written, i);
    }
  }
  return name;
}

}  // namespace

// Returns one name for each column, in column order, and refills the list of renamed columns from
// empty.
std::vector<std::string> MakeVariableNames(const std::vector<std::string>& written,
                                           std::vector<RenamedColumn>* renamed) {
  renamed->clear();
  std::vector<std::string> names(written.size());
  std::vector<bool> kept(written.size(), false);
  std::unordered_set<std::string> taken;
  // The names kept as written come first, so that no made name takes one.
  for (size_t k = 0; k < written.size(); ++k) {
    // The order of the tests matters: an invalid name must not enter the set. Of names that differ
    // only in case the first is kept, so with Age and AGE the second is left for the next pass and
    // becomes AGE_2.
    if (IsValidName(written[k]) && taken.insert(Upper(written[k])).second) {
      kept[k] = true;
      names[k] = written[k];
    }
  }
  // The next suffix to try for each base, so that many columns of one
  // name take linear time.
  std::unordered_map<std::string, size_t> nextSuffix;
  for (size_t k = 0; k < written.size(); ++k) {
    if (kept[k]) continue;
    const std::string base = ValidForm(written[k], k + 1);
    std::string name = base;
    if (!taken.insert(Upper(name)).second) {
      // Keyed by the upper-case base, like the set of taken names, so that spellings differing in
      // case share one counter. "a b", "a-b" and "a b" give a_b, a_b_2 and a_b_3.
      size_t& n = nextSuffix.try_emplace(Upper(base), 2).first->second;
      do {
        const std::string suffix = std::string("_").append(std::to_string(n++));
        // The base is shortened to make room for the suffix: a base of 32 bytes keeps 30 before
        // "_2". The result can equal a name already taken, so it is tested again with the next
        // number.
        name = base.substr(0, kLongestName - suffix.size()) + suffix;
      } while (!taken.insert(Upper(name)).second);
    }
    names[k] = name;
    renamed->push_back(RenamedColumn{static_cast<int32_t>(k + 1), written[k], name});
  }
  return names;
}

// Lists at most kListedRenamedColumns changes and gives the rest as a count, so a file with many
// bad headings still has a note of bounded length in columns.
std::string RenamedColumnsNote(const std::string& path, const std::vector<RenamedColumn>& renamed) {
  std::string note = "The column names of " + path +
                     " that are not valid variable names, or that another column has in any case, are made valid:";
  const size_t listed = std::min(renamed.size(), kListedRenamedColumns);
  for (size_t i = 0; i < listed; ++i) {
    const RenamedColumn& r = renamed[i];
    note += (i == 0 ? " column " : ", column ") + std::to_string(r.column) + " '" + ShownText(r.written) + "' is " +
            r.name;
  }
  if (listed < renamed.size()) {
    const size_t more = renamed.size() - listed;
    // Gives both the columns left out and the total: with 12 renamed and 10 listed it would read
    // ", and 2 more columns (12 in all)".
    note += ", and " + std::to_string(more) + (more == 1 ? " more column (" : " more columns (") +
            std::to_string(renamed.size()) + " in all)";
  }
  return note + ".";
}

}  // namespace qax
