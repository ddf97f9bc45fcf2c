// Text, buffer and number utilities; see text_utils.h for the contracts.
#include "common/text_utils.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "common/missing_value_codes.h"
#include "common/service_access.h"

namespace {

// Implements byte-level text comparison, padding, justification and search, plus bit-level work on
// doubles and a power function with a status. Both padded comparisons walk the length the two
// texts share and leave the rest of the longer one to a common tail helper, so that trailing
// blanks do not affect the order. The routines keep no state of their own; the name comparison
// reads the host's collation setting and upper-case table at each call. The number routines take
// doubles apart through their 64-bit patterns, and the power function settles its special cases
// one by one before any logarithm is taken, so the order of its tests matters.
constexpr uint8_t kBlank = 0x20;
constexpr uint64_t kExponentMask = 0x7FF0000000000000ull;

double FromBits(uint64_t bits) { return std::bit_cast<double>(bits); }

// Sign and position of the first byte of longer[from, to) that is not a
// blank after mapping, compared with the blank; 0 when all are blanks.
// `map` is an upper-case table or null for the bytes themselves.
int64_t CompareTailWithBlank(const uint8_t* longer, int64_t from, int64_t to, bool aIsLonger, const uint8_t* map) {
  for (int64_t i = from; i < to; ++i) {
    const uint8_t c = map != nullptr ? map[longer[i]] : longer[i];
    if (c == kBlank) continue;
    const bool longerFirst = c < kBlank;
    // The sign depends on both which text is longer and on which side of the blank the byte falls.
    // With a = "AB" plus a tab and b = "AB", the tab (0x09) is below 0x20 and a is longer, so the
    // result is -3; with the arguments swapped it is 3.
    return (longerFirst == aIsLonger) ? -(i + 1) : (i + 1);
  }
  return 0;
}

bool UseCollation() {
  const auto* state = static_cast<const HostNlsState*>(HostRoot->nlsState);
  // Collation is used only when the whole chain is present and the setting is positive; otherwise
  // the caller falls back to the upper-case table.
  return state != nullptr && state->collation != nullptr && state->collation->collate > 0;
}

int32_t Sign(int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

int32_t IsFilledWithChar(char c, const char* buffer, int32_t n) {
  if (n < 1 || buffer == nullptr) return 1;
  for (int32_t i = 0; i < n; ++i) {
    if (buffer[i] != c) return 0;
  }
  return 1;
}

int32_t CompareNamesNoCase(const char* a, int32_t lengthA, const char* b, int32_t lengthB, int32_t option) {
  if (UseCollation()) return NlsLib()->NlsCompare(a, lengthA, b, lengthB, option);
  // A null text gets length 0, so the loop below never runs for it and the tail is read from the
  // other text only.
  if (a == nullptr || lengthA < 0) lengthA = 0;
  if (b == nullptr || lengthB < 0) lengthB = 0;
  const uint8_t* map = HostRoot->upcaseTable;
  const auto* ua = reinterpret_cast<const uint8_t*>(a);
  const auto* ub = reinterpret_cast<const uint8_t*>(b);
  const int32_t common = lengthA < lengthB ? lengthA : lengthB;
  for (int32_t i = 0; i < common; ++i) {
    const uint8_t ca = map[ua[i]];
    const uint8_t cb = map[ub[i]];
    if (ca != cb) return ca < cb ? -(i + 1) : i + 1;
  }
  if (lengthA == lengthB) return 0;
  const bool aIsLonger = lengthA > lengthB;
  // The narrowing loses nothing, since the position is at most the longer length, itself an
  // int32_t.
  return static_cast<int32_t>(
      CompareTailWithBlank(aIsLonger ? ua : ub, common, aIsLonger ? lengthA : lengthB, aIsLonger, map));
}

int64_t GetTrimmedLength(const char* text, int64_t length) {
  if (text == nullptr || length < 1) return 0;
  while (length > 0 && static_cast<uint8_t>(text[length - 1]) == kBlank) --length;
  return length;
}

int64_t ComparePadded(const char* a, int64_t lengthA, const char* b, int64_t lengthB) {
  if (a == nullptr || lengthA < 0) lengthA = 0;
  if (b == nullptr || lengthB < 0) lengthB = 0;
  const auto* ua = reinterpret_cast<const uint8_t*>(a);
  const auto* ub = reinterpret_cast<const uint8_t*>(b);
  const int64_t common = lengthA < lengthB ? lengthA : lengthB;
  int64_t i = 0;
  // Eight bytes at a time up to the first word that differs.
  for (; i + 8 <= common; i += 8) {
    uint64_t wa;
    uint64_t wb;
    std::memcpy(&wa, ua + i, 8);
    std::memcpy(&wb, ub + i, 8);
    // Words are tested for equality only, because their numeric order need not follow byte order.
    // The byte loop resumes at this word: for "ABCDEFGHIJ" and "ABCDEFGHIK" the first word
    // matches, i is 8, and J against K at index 9 gives -10.
    if (wa != wb) break;
  }
  for (; i < common; ++i) {
    if (ua[i] != ub[i]) return ua[i] < ub[i] ? -(i + 1) : i + 1;
  }
  if (lengthA == lengthB) return 0;
  const bool aIsLonger = lengthA > lengthB;
  return CompareTailWithBlank(aIsLonger ? ua : ub, common, aIsLonger ? lengthA : lengthB, aIsLonger, nullptr);
}

int32_t CopyPadded(const char* source, int32_t length, char* field, int32_t width) {
  if (field == nullptr) return 0;
  // For a negative width the complement leaves one byte for the NUL: -9 gives 8 text bytes in a
  // 9-byte field, and -1 gives 0, so only the NUL is written.
  const int32_t size = width >= 0 ? width : ~width;
  int32_t copied = source == nullptr || length < 1 ? 0 : (length < size ? length : size);
  // The copy must come before the blank fill, which could otherwise overwrite source bytes when
  // the two overlap.
  if (copied > 0) std::memmove(field, source, static_cast<size_t>(copied));
  if (width >= 0) {
    std::memset(field + copied, kBlank, static_cast<size_t>(size - copied));
  } else {
    field[copied] = '\0';
  }
  return copied;
}

int32_t ContainsNaN(const double* values, int64_t n) {
  if (values == nullptr) return 0;
  for (int64_t i = 0; i < n; ++i) {
    // Only a NaN differs from itself, so infinities are not counted here.
    if (values[i] != values[i]) return 1;
  }
  return 0;
}

int32_t FormatIntRight(int32_t value, char* field, int32_t width) {
  if (field == nullptr || width < 1) return FormatStatusTooWide;
  const bool negative = value < 0;
  // The magnitude in unsigned arithmetic, so that INT32_MIN has one.
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int32_t digits = 1;
  for (uint32_t m = magnitude / 10; m != 0; m /= 10) ++digits;
  // The sign needs a column too: -123 has 3 digits but does not fit a width of 3.
  if (digits + (negative ? 1 : 0) > width) {
    std::memset(field, '*', static_cast<size_t>(width));
    return FormatStatusTooWide;
  }
  int32_t pos = width;
  // The digits come out lowest first, so the field is filled from its right end. For -42 in width
  // 5, '2' goes to index 4, '4' to 3 and '-' to 2, leaving two blanks to fill. Testing at the end
  // of the loop lets 0 still write one digit.
  do {
    field[--pos] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) field[--pos] = '-';
  std::memset(field, kBlank, static_cast<size_t>(pos));
  return 0;
}

void JustifyText(char* text, int32_t width, char mode, int32_t* trimmedLength, int32_t* start) {
  int32_t first = 0;
  int32_t length = 0;
  if (text != nullptr && width > 0) {
    while (first < width && static_cast<uint8_t>(text[first]) == kBlank) ++first;
    if (first == width) {
      first = 0;
    } else {
      // The backward scan needs no lower bound, because text[first] is known not to be blank.
      int32_t last = width - 1;
      while (static_cast<uint8_t>(text[last]) == kBlank) --last;
      length = last - first + 1;
    }
  }
  int32_t target = first;
  if (length > 0) {
    switch (mode) {
      case 'C':
      case 'c':
        // Width 10 and length 3 give 10 - 14 / 2 = 3, so 3 blanks stand on the left and 4 on the
        // right. The sum is formed in 64 bits so that large widths cannot overflow it.
        target = static_cast<int32_t>(width - ((int64_t{width} + length + 1) / 2));
        break;
      case 'L':
      case 'l':
        target = 0;
        break;
      case 'R':
      case 'r':
        target = width - length;
        break;
      default:
        break;
    }
    if (target != first) {
      // Old and new positions may overlap, hence memmove, and the blanks are written only after
      // the text has reached its new place.
      std::memmove(text + target, text + first, static_cast<size_t>(length));
      std::memset(text, kBlank, static_cast<size_t>(target));
      std::memset(text + target + length, kBlank, static_cast<size_t>(width - target - length));
    }
  }
  if (trimmedLength != nullptr) *trimmedLength = length;
  if (start != nullptr) *start = target;
}

int32_t CompareKeyValues(const void* a, const void* b, int32_t keyLength, int32_t keyOffset) {
  const auto* ka = static_cast<const uint8_t*>(a) + keyOffset;
  const auto* kb = static_cast<const uint8_t*>(b) + keyOffset;
  if (keyLength > 0) {
    const int c = std::memcmp(ka, kb, static_cast<size_t>(keyLength));
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return (c > 0) - (c < 0);
  }
  if (keyLength == 0) {
    int32_t ia;
    int32_t ib;
    // The key may lie at any byte offset, so it is copied out rather than read through a possibly
    // misaligned pointer.
    std::memcpy(&ia, ka, sizeof ia);
    std::memcpy(&ib, kb, sizeof ib);
    return (ia > ib) - (ia < ib);
  }
  double xa;
  double xb;
  std::memcpy(&xa, ka, sizeof xa);
  std::memcpy(&xb, kb, sizeof xb);
  const bool ma = IsMissingValue(xa);
  const bool mb = IsMissingValue(xb);
  // Missing values must be settled before the numeric comparison: a NaN is neither above nor below
  // anything, so the last line would call it equal to every number.
  if (ma && mb) return Sign(MissingRank(xa) - MissingRank(xb));
  if (ma) return -1;
  if (mb) return 1;
  return (xa > xb) - (xa < xb);
}

int32_t FindChar(const char* buffer, int32_t n, char c) {
  if (buffer == nullptr || n < 1) return -1;
  const void* hit = std::memchr(buffer, static_cast<unsigned char>(c), static_cast<size_t>(n));
  return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const char*>(hit) - buffer);
}

int64_t FindFirstNotIn(const char* buffer, int64_t n, const char* set, int64_t setLength) {
  if (buffer == nullptr || n < 1) return -1;
  if (set == nullptr || setLength < 1) return 0;
  bool member[256] = {};
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. With
  // the table built, each buffer byte costs one lookup however large the set is.
  for (int64_t i = 0; i < setLength; ++i) member[static_cast<uint8_t>(set[i])] = true;
  for (int64_t i = 0; i < n; ++i) {
    if (!member[static_cast<uint8_t>(buffer[i])]) return i;
  }
  return -1;
}

int32_t FindText(const char* buffer, int32_t n, const char* pattern, int32_t patternLength) {
  if (pattern == nullptr) {
    if (patternLength < 1) return 0;
    return -1;
  }
  if (patternLength < 0) {
    const int64_t length = GetStringLength(pattern);
    patternLength = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  }
  // Tested ahead of the buffer, so an empty pattern is found at 0 even in a null or empty buffer.
  if (patternLength == 0) return 0;
  if (buffer == nullptr || n < 1 || patternLength > n) return -1;
  for (int32_t i = 0; i + patternLength <= n; ++i) {
    if (buffer[i] == pattern[0] && std::memcmp(buffer + i, pattern, static_cast<size_t>(patternLength)) == 0) {
      return i;
    }
  }
  return -1;
}

int32_t GetMaxInt(int32_t a, int32_t b) { return a > b ? a : b; }

int64_t GetStringLength(const char* text) { return text == nullptr ? 0 : static_cast<int64_t>(std::strlen(text)); }

int64_t GetWideStringLength(const uint16_t* text) {
  if (text == nullptr) return 0;
  int64_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int32_t ContainsMissingValue(const double* values, int64_t n) {
  if (values == nullptr) return 0;
  for (int64_t i = 0; i < n; ++i) {
    // Stricter than ContainsNaN: an ordinary NaN such as 0x7FF8000000000000 does not count.
    if ((std::bit_cast<uint64_t>(values[i]) >> 48) == 0xFFFF) return 1;
  }
  return 0;
}

// Clearing the sign bit also turns -0 into +0 and leaves the payload of a NaN as it was.
double ComputeAbsValue(double x) { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & ~(uint64_t{1} << 63)); }

double ScaleByPowerOfTwo(double x, int32_t n) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  int64_t exponent = static_cast<int64_t>((bits >> 52) & 0x7FF);
  if (exponent == 0x7FF) return x;
  if (exponent == 0) {
    if ((bits << 1) == 0) return x;  // a zero keeps its sign
    // A subnormal: normalize by an exact multiplication first.
    bits = std::bit_cast<uint64_t>(x * 0x1p54);
    exponent = static_cast<int64_t>((bits >> 52) & 0x7FF) - 54;
  }
  // The sum is 64-bit because n may be near either end of the int32_t range.
  const int64_t scaled = exponent + n;
  // The code below relies on this call not returning, since a larger value would not fit the
  // 11-bit field.
  if (scaled >= 0x7FF) HostRaiseFpError(HostFpOverflow);
  // No subnormal is ever produced: 1.0 has field 1023, so n = -1022 still gives the smallest
  // normal number and n = -1023 gives +0. A negative x also gives +0 here.
  if (scaled < 1) return 0.0;
  bits = (bits & ~kExponentMask) | (static_cast<uint64_t>(scaled) << 52);
  return std::bit_cast<double>(bits);
}

double SplitMantissa(double x, int32_t* exponent) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  int32_t field = static_cast<int32_t>((bits >> 52) & 0x7FF);
  int32_t offset = 0;
  if (field == 0x7FF || (bits << 1) == 0) {
    *exponent = 0;
    return x;
  }
  if (field == 0) {
    bits = std::bit_cast<uint64_t>(x * 0x1p54);
    field = static_cast<int32_t>((bits >> 52) & 0x7FF);
    // Remembers the factor 2^54 so that it can be taken out of the exponent again.
    offset = 54;
  }
  *exponent = field - 1022 - offset;
  // Field 1022 stands for 2^-1, which puts the magnitude in [0.5, 1). For 12.0 the field is 1026,
  // so the exponent is 4 and the mantissa 0.75.
  return std::bit_cast<double>((bits & ~kExponentMask) | (uint64_t{1022} << 52));
}

double ComputePowerChecked(double x, double y, int32_t* status) {
  const double missing = StandardMissingValue();
  *status = PowerOk;
  if (x != x || y != y) {
    *status = PowerMissingArgument;
    return missing;
  }
  // Comes before the test for a zero exponent, so 0 to the power 0 is reported as PowerZeroBase,
  // not returned as 1.
  if (x == 0.0) {
    if (y > 0.0) return 0.0;
    *status = PowerZeroBase;
    return missing;
  }
  if (y == 1.0) return x;
  if (y == 0.0) return 1.0;
  const double absY = std::fabs(y);
  // The range test must come first, as converting a double outside the int32_t range is undefined.
  const bool integral = absY < 2147483647.0 && static_cast<double>(static_cast<int32_t>(absY)) == absY;
  const int32_t integer = integral ? static_cast<int32_t>(absY) : 0;
  if (x < 0.0 && !integral) {
    *status = PowerNegativeBase;
    return missing;
  }
  // From here on the work is done on |x| and the sign is put back at the end: -2 to the power 3 is
  // computed as 8 and returned as -8.
  const bool negate = x < 0.0 && (integer & 1) != 0;
  const double absX = std::fabs(x);
  // Also keeps an infinite y from meeting log(1) = 0 below, whose product would be a NaN.
  if (absX == 1.0) return negate ? -1.0 : 1.0;

  const double hugeExponent = FromBits(0x5FF0000000000087ull);  // 1.3407807929943e154
  if (absY >= hugeExponent) {
    if ((absX > 1.0 && y < 0.0) || (absX < 1.0 && y > 0.0)) return 0.0;
    *status = PowerOverflow;
    return missing;
  }
  // Estimates the natural logarithm of the result; the factor just above 1 moves it slightly away
  // from zero, so borderline cases fall on the out-of-range side.
  const double t = FromBits(0x3FF0000000000003ull) * y * std::log(absX);
  if (t >= FromBits(0x40862E42FEFA39EFull)) {  // 709.782712893384
    *status = PowerOverflow;
    return missing;
  }
  // Underflow is not an error: the result is 0 with PowerOk.
  if (t <= FromBits(0xC086232BDD76683Cull)) return 0.0;  // -708.3964185
  double result;
  if (integral && std::fabs(t) < FromBits(0x405205966F2B4F12ull)) {  // 72.0873067782343
    // Binary exponentiation; the base is squared only while bits remain,
    // so no intermediate exceeds the result's range.
    result = 1.0;
    double base = absX;
    // For 3 to the power 5 (binary 101), result becomes 3, base goes to 9 and then 81, and the
    // last bit gives 3 * 81 = 243.
    for (uint32_t k = static_cast<uint32_t>(integer);;) {
      if ((k & 1u) != 0) result *= base;
      k >>= 1;
      if (k == 0) break;
      base *= base;
    }
    if (y < 0.0) result = 1.0 / result;
  } else {
    result = std::pow(absX, y);
  }
  return negate ? -result : result;
}
