/*
 * Sorts the bytes of a text into runs of printable characters, single control characters and
 * single invalid bytes, and rewrites the last two as visible escapes. NextTextPiece makes that
 * split; VisibleText walks its pieces, copying or escaping them, and VisibleLogText applies it
 * line by line. VisibleTextBuffer gathers what a stream writes and sends it through VisibleLogText
 * when it is synced.
 */
#include "qax/shown_text.h"

namespace qax {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[at] that is not
// ASCII, with its code point in *code; 0 when none begins there. The
// second byte's range depends on the first (the table of well-formed
// sequences of the Unicode standard); the others are any continuation.
size_t MultiByteSequence(std::string_view text, size_t at, unsigned* code) {
  const auto first = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    // E0 80 80 would be an overlong form, and ED A0 80 the surrogate U+D800, so these first bytes
    // narrow the second byte's range.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  // The mask keeps the first byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 80
  // AE gives 0x2, then 0x80, then 0x202E.
  unsigned value = first & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if (!IsContinuation(c)) return 0;
    value = (value << 6) | (c & 0x3Fu);
  }
  *code = value;
  return length;
}

bool IsControl(unsigned code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

TextPiece NextTextPiece(std::string_view text, size_t at) {
  TextPiece piece;
  size_t end = at;
  while (end < text.size()) {
    const auto c = static_cast<unsigned char>(text[end]);
    unsigned code = c;
    size_t length = 1;
    if (c >= 0x80) {
      length = MultiByteSequence(text, end, &code);
      if (length == 0) {
        // A run already gathered is returned first; the next call starts at this byte and reports
        // it alone.
        if (end > at) break;
        piece.kind = TextPiece::Invalid;
        piece.code = c;
        piece.bytes = text.substr(at, 1);
        return piece;
      }
    }
    if (IsControl(code)) {
      if (end > at) break;
      piece.kind = TextPiece::Control;
      piece.code = code;
      piece.bytes = text.substr(at, length);
      return piece;
    }
    end += length;
  }
  piece.bytes = text.substr(at, end - at);
  return piece;
}

size_t CharacterBoundary(std::string_view text, size_t bytes) {
  size_t end = 0;
  while (end < bytes && end < text.size()) {
    unsigned code = 0;
    const size_t length = static_cast<unsigned char>(text[end]) < 0x80 ? 1 : MultiByteSequence(text, end, &code);
    // An invalid byte counts as one, so the loop always advances. For C3 A9 and `bytes` 1 the
    // result is 2, past the whole character.
    end += length == 0 ? 1 : length;
  }
  return end;
}

std::string VisibleEscape(const TextPiece& piece) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned code = piece.code;
  if (piece.kind == TextPiece::Control && code >= 0x80) {
    return std::string("\\u") + kHex[(code >> 12) & 0xF] + kHex[(code >> 8) & 0xF] + kHex[(code >> 4) & 0xF] +
           kHex[code & 0xF];
  }
  return std::string("\\x") + kHex[(code >> 4) & 0xF] + kHex[code & 0xF];
}

std::string VisibleText(std::string_view text, bool keepTabs) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const TextPiece piece = NextTextPiece(text, at);
    if (piece.kind == TextPiece::Printable || (keepTabs && piece.code == '\t' && piece.kind == TextPiece::Control)) {
      out.append(piece.bytes);
    } else {
      out += VisibleEscape(piece);
    }
    at += piece.bytes.size();
  }
  return out;
}

std::string VisibleLogText(std::string_view text) {
  std::string out;
  for (size_t from = 0;;) {
    const size_t nl = text.find('\n', from);
    // Line breaks are taken out before this call, which would otherwise escape them as \x0A.
    out += VisibleText(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from), true);
    if (nl == std::string_view::npos) break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

VisibleTextBuffer::int_type VisibleTextBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : c;
  pending_ += traits_type::to_char_type(c);
  if (c == '\n' && sync() != 0) return traits_type::eof();
  return c;
}

std::streamsize VisibleTextBuffer::xsputn(const char* s, std::streamsize n) {
  // Nothing is converted yet, because a character may be split between two writes and its halves
  // would look like invalid bytes.
  pending_.append(s, static_cast<size_t>(n));
  return n;
}

int VisibleTextBuffer::sync() {
  if (pending_.empty()) return target_->pubsync();
  const std::string shown = VisibleLogText(pending_);
  // Emptied before the write, so text that the target refuses is not sent again by a later sync.
  pending_.clear();
  const auto size = static_cast<std::streamsize>(shown.size());
  if (target_->sputn(shown.data(), size) != size) return -1;
  return target_->pubsync();
}

}  // namespace qax
