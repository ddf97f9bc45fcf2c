// Formatted values: how the host shows a value of a variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qax {

// The code of a missing value: '.' for the standard one, '_' for ._, 'A' to
// 'Z' for the special ones (.I and .M, and the IEEE infinities, give 'I' and
// 'M'); 0 for a value that is not missing. Any other NaN reads as '.'.
char MissingCode(double value);
// The literal of a missing value: ".", "._", ".A" ... ".Z"; empty when the
// value is not missing.
std::string MissingLiteral(double value);

// A number as the default numeric format shows it in `width` characters:
// the shortest text that reads back as the same number when one fits,
// otherwise the most digits that fit; "." (or the letter of a special
// missing value) for a missing value; right-aligned.
std::string FormatNumber(double value, int32_t width);
// The same text without the alignment blanks.
std::string FormatNumberTrimmed(double value, int32_t width);
// FormatNumberTrimmed written into `out`, which has room for
// max(width, 32) characters; returns the text's length. Whole numbers take
// no heap.
size_t FormatNumberTrimmedTo(double value, int32_t width, char* out);

// A value as a formatted binding of a data set shows it in a slot of
// `width` bytes: a number as the default format gives it at its own width
// of 12, right-aligned (cut to the slot when the slot is narrower); a
// character value's bytes, cut or blank-padded to the slot. Returns the
// text's length without the padding. Re-entrant.
size_t RenderForField(bool numeric, double number, const char* bytes, size_t byteLength, char* out, size_t width);

}  // namespace qax
