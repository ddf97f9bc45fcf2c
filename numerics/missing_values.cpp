// Code positions of missing values and the division and multiplication that
// treat .I and .M as plus and minus infinity.
//
// A finite operand is one that fails the exponent test. A finite result that
// leaves the double range (an overflow of a / b or a * b) is given as .I or
// .M with the sign of the exact result, so that no IEEE infinity, which would
// read as an unnamed missing value, leaves these routines.
#include "numerics/missing_values.h"

namespace {

inline bool IsPlusInfinity(double v) { return IsMissingValue(v) && MissingCodeCharacter(v) == 'I'; }

// The infinity of the other sign; `v` is .I or .M.
inline double OtherInfinity(double v) {
  return IsPlusInfinity(v) ? MinusInfinityMissingValue() : PlusInfinityMissingValue();
}

// A finite quotient or product, with an overflow turned into .I or .M.
inline double ExtendedResult(double r) {
  if (!IsMissingValue(r)) return r;
  if (r != r) return StandardMissingValue();
  return r > 0 ? PlusInfinityMissingValue() : MinusInfinityMissingValue();
}

}  // namespace

int32_t GetMissingCodePosition(double v) {
  if (!IsMissingValue(v)) return MissingCodeNone;
  const uint8_t c = MissingCodeCharacter(v);
  // A low code other than '-' and '.' lies before the table, outside 1..28.
  if (c < 'A' && c != '-' && c != '.') return static_cast<int32_t>(c) - 62;
  return MissingRank(v);
}

bool IsInfiniteMissing(double v) {
  if (!IsMissingValue(v)) return false;
  const uint8_t c = MissingCodeCharacter(v);
  return c == 'I' || c == 'M';
}

bool IsOtherMissing(double v) { return IsMissingValue(v) && !IsInfiniteMissing(v); }

// Rules in order of precedence:
//   other missing / anything, anything / other missing   "."
//   infinite / infinite                                  "."
//   finite / finite not 0                                a / b
//   0 / 0                                                "."
//   finite < 0 / 0, finite > 0 / 0                       .M, .I
//   infinite / 0                                         "."
//   infinite / finite > 0, infinite / finite < 0         a, the other infinity
//   finite not 0 / infinite                              0.0
//   0 / infinite                                         "."
void DivideExtended(double* out, double a, double b) {
  if (IsOtherMissing(a) || IsOtherMissing(b)) {
    *out = StandardMissingValue();
    return;
  }
  const bool aInfinite = IsMissingValue(a);
  const bool bInfinite = IsMissingValue(b);
  if (aInfinite && bInfinite) {
    *out = StandardMissingValue();
  } else if (!aInfinite && !bInfinite) {
    if (b != 0) {
      *out = ExtendedResult(a / b);
    } else if (a == 0) {
      *out = StandardMissingValue();
    } else {
      *out = a < 0 ? MinusInfinityMissingValue() : PlusInfinityMissingValue();
    }
  } else if (aInfinite) {
    if (b == 0) {
      *out = StandardMissingValue();
    } else {
      *out = b > 0 ? a : OtherInfinity(a);
    }
  } else {
    *out = a != 0 ? 0.0 : StandardMissingValue();
  }
}

// Rules in order of precedence:
//   other missing * anything, anything * other missing   "."
//   .I * .I, .M * .M                                     .I
//   .I * .M, .M * .I                                     .M
//   finite * finite                                      a b
//   finite > 0 * infinite, finite < 0 * infinite         b, the other infinity
//   0 * infinite                                         "."
//   infinite * finite > 0, infinite * finite < 0         a, the other infinity
//   infinite * 0                                         "."
void MultiplyExtended(double* out, double a, double b) {
  if (IsOtherMissing(a) || IsOtherMissing(b)) {
    *out = StandardMissingValue();
    return;
  }
  const bool aInfinite = IsMissingValue(a);
  const bool bInfinite = IsMissingValue(b);
  if (aInfinite && bInfinite) {
    *out = IsPlusInfinity(a) == IsPlusInfinity(b) ? PlusInfinityMissingValue() : MinusInfinityMissingValue();
    return;
  }
  if (!aInfinite && !bInfinite) {
    *out = ExtendedResult(a * b);
    return;
  }
  const double infinite = aInfinite ? a : b;
  const double factor = aInfinite ? b : a;
  if (factor == 0) {
    *out = StandardMissingValue();
  } else {
    *out = factor > 0 ? infinite : OtherInfinity(infinite);
  }
}
