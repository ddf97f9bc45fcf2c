// How the host shows a person a text that it did not write itself (a data
// value, a level, a name, a label, a message's argument): one rule for what
// each byte of the text is, used by the listing, the HTML page, the results
// JSON and the log, each of which decides how to write it.
//
// A text is read as UTF-8, strictly: a character is a well-formed sequence
// (no overlong form, no surrogate, nothing above U+10FFFF), and a byte that
// begins none is an invalid byte on its own. A control character is one of
// U+0000 to U+001F, U+007F and U+0080 to U+009F (tab among them). Every
// other character is printable and shown as it is.
#pragma once

#include <string>
#include <string_view>

namespace qax {

struct TextPiece {
  enum Kind { Printable, Control, Invalid };
  Kind kind = Printable;
  // A run of printable characters, one control character or one invalid
  // byte: a view of the text.
  std::string_view bytes;
  // A control character's code point, or the invalid byte.
  unsigned code = 0;
};

// The piece of `text` that begins at byte `at` (below text.size()); the next
// one begins at at + bytes.size().
TextPiece NextTextPiece(std::string_view text, size_t at);

// The first boundary between two characters (or invalid bytes) of `text`
// at or after byte `bytes`, or the text's size: where a text is cut.
size_t CharacterBoundary(std::string_view text, size_t bytes);

// The visible form of a control character or an invalid byte: "\x1B" for a
// control character of one byte (U+0000 to U+001F, U+007F) and for an
// invalid byte ("\xE9"), "\u009B" for a control character U+0080 to U+009F.
// Hexadecimal digits are upper case.
std::string VisibleEscape(const TextPiece& piece);

// The text with each control character and invalid byte in its visible
// form (tab too, unless `keepTabs`); a text without any is returned byte
// for byte. The listing and the HTML page show every text so.
std::string VisibleText(std::string_view text, bool keepTabs = false);

}  // namespace qax
