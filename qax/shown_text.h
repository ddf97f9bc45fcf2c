// How the host shows a person a text that it did not write itself (a data
// value, a level, a name, a label, a message's argument): one rule for what
// each byte of the text is, used by the listing, the HTML page, the results
// JSON and the log, each of which decides how to write it.
//
// A text is read as UTF-8, strictly: a character is a well-formed sequence
// (no overlong form, no surrogate, nothing above U+10FFFF), and a byte that
// begins none is an invalid byte on its own. A control character is one of
// U+0000 to U+001F, U+007F and U+0080 to U+009F (tab among them), or one
// of the bidirectional controls U+202A to U+202E and U+2066 to U+2069,
// which would turn the text around them. Every other character is
// printable and shown as it is.
#pragma once

#include <streambuf>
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
// invalid byte ("\xE9"), "\u009B" for a control character of several
// bytes ("\u202E"). Hexadecimal digits are upper case.
std::string VisibleEscape(const TextPiece& piece);

// The text with each control character and invalid byte in its visible
// form (tab too, unless `keepTabs`); a text without any is returned byte
// for byte. The listing and the HTML page show every text so.
std::string VisibleText(std::string_view text, bool keepTabs = false);

// A line of the log as stderr shows it: each line of `text` in its
// visible form, tabs and the line breaks between lines kept.
std::string VisibleLogText(std::string_view text);

// A stream buffer that passes what is written to `target` in its visible
// form (VisibleLogText), so that no text a stream shows (a path, a line of
// the program) reaches a terminal as raw control bytes. What is written
// between two flushes is shown as one text; a write that `target` refuses
// fails this buffer's too.
class VisibleTextBuffer : public std::streambuf {
 public:
  explicit VisibleTextBuffer(std::streambuf* target) : target_(target) {}
  ~VisibleTextBuffer() override { sync(); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* target_;
  std::string pending_;
};

}  // namespace qax
