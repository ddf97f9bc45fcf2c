// Small pure routines on blank-padded texts, byte buffers, arrays of doubles
// and powers, shared by every part of the procedure.
//
// Texts are fixed-width byte fields padded with blanks and not terminated
// unless a routine says so. Comparisons of padded texts order them as if the
// shorter were padded with blanks to the longer's length, bytes unsigned, and
// return 0 or plus or minus the 1-based position of the first difference
// (negative when a sorts first), so they are consistent for every byte value.
//
// Missing values: a double whose exponent field is all ones is missing (the
// common test); the host's own missing values also have the top 16 bits set
// and carry the one's complement of a code character in bits 40 to 47. The
// standard missing value is 0xFFFFD10000000000 (code '.').
#pragma once

#include <cstdint>

// Returned by FormatIntRight when the value does not fit its field.
constexpr int32_t FormatStatusTooWide = static_cast<int32_t>(0x8000200Du);

// Statuses of ComputePowerChecked.
enum PowerStatus : int32_t {
  PowerOk = 0,
  PowerOverflow = 1,          // the result is too large for a double
  PowerNegativeBase = 2,      // a negative base with an exponent that is not an integer
  PowerZeroBase = 3,          // a zero base with an exponent that is not positive
  PowerMissingArgument = 4    // a NaN (missing) base or exponent
};

// 1 when n < 1 or all n bytes equal c, else 0. A null buffer counts as empty.
int32_t IsFilledWithChar(char c, const char* buffer, int32_t n);

// Case-blind comparison of blank-padded names through the host's upper-case
// table, or through HostNlsCompare (to which `option` goes) when the host's
// national-language state asks for collation.
int32_t CompareNamesNoCase(const char* a, int32_t lengthA, const char* b, int32_t lengthB, int32_t option);

// The length without trailing blanks; 0 for a null text or a length below 1.
int64_t GetTrimmedLength(const char* text, int64_t length);

// Bytewise comparison of blank-padded texts. A null text has length 0.
int64_t ComparePadded(const char* a, int64_t lengthA, const char* b, int64_t lengthB);

// width >= 0: copies min(length, width) bytes and blank-fills the rest of
// the width-byte field. width < 0: copies at most ~width bytes and writes a
// NUL after them (the field holds -width bytes). A null source copies
// nothing. Source and field may overlap. Returns the bytes copied.
int32_t CopyPadded(const char* source, int32_t length, char* field, int32_t width);

// Library surface: no caller in the step (its tests use it).
// 1 when any of the n values is a NaN, else 0.
int32_t ContainsNaN(const double* values, int64_t n);

// Writes value right-aligned into the width-byte field, '-' just left of its
// digits, blanks left of that. 0, or FormatStatusTooWide with the field
// filled with '*' when it does not fit (a width below 1 writes nothing).
int32_t FormatIntRight(int32_t value, char* field, int32_t width);

// Moves the non-blank part of the width-byte field: mode 'L'/'l' to the
// left, 'R'/'r' to the right, 'C'/'c' to the centre (an odd spare blank goes
// right); any other mode leaves it. The rest becomes blanks. The outputs,
// when not null, receive the trimmed length and its new start (0 and 0 for an
// all-blank field).
void JustifyText(char* text, int32_t width, char mode, int32_t* trimmedLength, int32_t* start);

// Library surface: no caller in the step (its tests use it).
// Orders two records by their keys at keyOffset: keyLength > 0 that many
// unsigned bytes, 0 a 32-bit signed integer, < 0 a double. Doubles: missing
// values sort before all others and among themselves by code ('-', '.',
// 'A' to 'Z', '_', then any other code by its byte); others numerically.
// -1, 0 or 1.
int32_t CompareKeyValues(const void* a, const void* b, int32_t keyLength, int32_t keyOffset);

// Index of the first c, -1 when absent, n < 1 or a null buffer.
int32_t FindChar(const char* buffer, int32_t n, char c);

// Index of the first byte that is not in the set; -1 when every byte is in
// it or n < 1; 0 when the set is empty.
int64_t FindFirstNotIn(const char* buffer, int64_t n, const char* set, int64_t setLength);

// Index of the first occurrence of the pattern, -1 when absent or n < 1. A
// pattern length of 0, or a null pattern with a length below 1, gives 0; a
// negative length means a NUL-terminated pattern.
int32_t FindText(const char* buffer, int32_t n, const char* pattern, int32_t patternLength);

int32_t GetMaxInt(int32_t a, int32_t b);

// Length of a NUL-terminated text; 0 for a null pointer.
int64_t GetStringLength(const char* text);

// Library surface: no caller in the step (its tests use it).
// 16-bit units before the first zero unit; 0 for a null pointer.
int64_t GetWideStringLength(const uint16_t* text);

// Library surface: no caller in the step (its tests use it).
// 1 when any value has its top 16 bits set (a host missing value), else 0.
int32_t ContainsMissingValue(const double* values, int64_t n);

// Library surface: no caller in the step (its tests use it).
double ComputeAbsValue(double x);

// x times 2 to the n through the exponent field: +0 stays 0, a result below
// the normal range is +0, a result beyond the largest finite double reports
// overflow to the host (HostRaiseFpError, which ends the step). A NaN or an
// infinity comes back unchanged.
double ScaleByPowerOfTwo(double x, int32_t n);

// m with 0.5 <= |m| < 1 and *exponent with x = m 2^exponent; +0 and -0 give
// themselves and exponent 0; a NaN or an infinity comes back with 0.
double SplitMantissa(double x, int32_t* exponent);

// x to the power y. *status is a PowerStatus; any status but PowerOk comes
// with the standard missing value.
double ComputePowerChecked(double x, double y, int32_t* status);
