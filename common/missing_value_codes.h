// Missing values as the host stores them, and their order.
//
// A host data value is a double; a missing value is a NaN pattern that
// carries a one-letter code:
//   bits 48-63  all ones (sign, exponent field, four high fraction bits);
//   bits 40-47  the one's complement of the code character;
//   bits 0-39   zero.
// "." is 0xFFFFD10000000000, ._ (code '-') 0xFFFFD20000000000, .A to .Z
// 0xFFFF, ~letter, 40 zero bits. .I and .M stand for plus and minus
// infinity in DivideExtended and MultiplyExtended.
//
// Two tests are in use. The exponent test (exponent field all ones) is the
// common one and also catches every other NaN and the IEEE infinities; the
// pattern test (top 16 bits all ones) recognises only the patterns above.
#pragma once

#include <bit>
#include <cstdint>

constexpr uint64_t StandardMissingBits = 0xFFFFD10000000000ull;
constexpr uint64_t UnderscoreMissingBits = 0xFFFFD20000000000ull;
constexpr uint64_t PlusInfinityMissingBits = 0xFFFFB60000000000ull;   // .I
constexpr uint64_t MinusInfinityMissingBits = 0xFFFFB20000000000ull;  // .M

// Positions in the code table " _.ABCDEFGHIJKLMNOPQRSTUVWXYZ".
enum MissingCodePosition : int32_t {
  MissingCodeNone = 0,        // not missing
  MissingCodeUnderscore = 1,  // ._
  MissingCodeStandard = 2,    // .
  MissingCodeA = 3,           // .A; .B is 4 and so on up to .Z at 28
  MissingCodeI = MissingCodeA + ('I' - 'A'),
  MissingCodeM = MissingCodeA + ('M' - 'A')
};

inline double StandardMissingValue() { return std::bit_cast<double>(StandardMissingBits); }
inline double PlusInfinityMissingValue() { return std::bit_cast<double>(PlusInfinityMissingBits); }
inline double MinusInfinityMissingValue() { return std::bit_cast<double>(MinusInfinityMissingBits); }

// The missing value of code character `code` ('.', '-', 'A' to 'Z').
inline double MakeMissingValue(char code) {
  const uint64_t complement = static_cast<uint8_t>(~static_cast<uint8_t>(code));
  return std::bit_cast<double>(0xFFFF000000000000ull | (complement << 40));
}

// The exponent test: exponent field (bits 52-62) all ones.
inline bool IsMissingValue(double v) {
  return ((std::bit_cast<uint64_t>(v) >> 52) & 0x7FF) == 0x7FF;
}

// The pattern test: top 16 bits all ones.
inline bool HasMissingPattern(double v) { return (std::bit_cast<uint64_t>(v) >> 48) == 0xFFFF; }

// The code character of a missing value (bits 40-47, complemented).
inline uint8_t MissingCodeCharacter(double v) { return static_cast<uint8_t>(~(std::bit_cast<uint64_t>(v) >> 40)); }

// The order of missing values, from the code character: ._ 1, . 2, .A 3 to
// .Z 28 (MissingCodePosition), then the other codes at or above 'A' by
// code ('_' 33), then the unusual low codes after every other.
inline int32_t MissingRank(double v) {
  const uint8_t code = MissingCodeCharacter(v);
  if (code == '-') return MissingCodeUnderscore;
  if (code == '.') return MissingCodeStandard;
  if (code >= 'A') return code - 62;
  return 194 + code;
}
