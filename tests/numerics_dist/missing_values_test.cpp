// Missing-value patterns, code positions and the extended division and
// multiplication, as tables of cases compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "numerics/missing_values.h"

namespace {

// The third byte from the top is the complement of the code character: '.' is 0x2E, which gives
// 0xD1.
const double Dot = std::bit_cast<double>(0xFFFFD10000000000ull);
// This value is coded with '-' (0x2D, complement 0xD2) and not with the underscore's own character
// code, which is why MakeMissingValue is called with '-' for it below.
const double Underscore = std::bit_cast<double>(0xFFFFD20000000000ull);
const double PlusI = std::bit_cast<double>(0xFFFFB60000000000ull);
const double MinusM = std::bit_cast<double>(0xFFFFB20000000000ull);
const double DotA = std::bit_cast<double>(0xFFFFBE0000000000ull);  // ~'A' = 0xBE
const double DotZ = std::bit_cast<double>(0xFFFFA50000000000ull);  // ~'Z' = 0xA5
const double IeeeInfinity = HUGE_VAL;
const double IeeeNan = std::nan("");

// Missing values are NaNs, which compare unequal even to themselves, and 0.0 equals -0.0;
// comparing bits tells all of these apart.
uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

TEST(MissingValues, PatternsAndCodePositions) {
  EXPECT_EQ(Bits(StandardMissingValue()), 0xFFFFD10000000000ull);
  EXPECT_EQ(Bits(PlusInfinityMissingValue()), 0xFFFFB60000000000ull);
  EXPECT_EQ(Bits(MinusInfinityMissingValue()), 0xFFFFB20000000000ull);
  EXPECT_EQ(Bits(MakeMissingValue('.')), Bits(Dot));
  EXPECT_EQ(Bits(MakeMissingValue('-')), Bits(Underscore));
  EXPECT_EQ(Bits(MakeMissingValue('A')), Bits(DotA));
  EXPECT_EQ(Bits(MakeMissingValue('Z')), Bits(DotZ));

  struct Case {
    const char* what;
    double value;
    // Position 0 means not missing. For letters it is the character code less 62: 'A' is 65 and
    // gives 3, 'Z' is 90 and gives 28. The two IEEE infinities have a zero third byte, whose
    // complement 255 gives 193.
    int32_t position;
    bool exponentTest, patternTest, infinite, otherMissing;
  };
  const Case cases[] = {
      {"1.5", 1.5, 0, false, false, false, false},
      {"-0.0", -0.0, 0, false, false, false, false},
      {"largest double", 1.7976931348623157e308, 0, false, false, false, false},
      {"._", Underscore, 1, true, true, false, true},
      {".", Dot, 2, true, true, false, true},
      {".A", DotA, 3, true, true, false, true},
      {".I", PlusI, 11, true, true, true, false},
      {".M", MinusM, 15, true, true, true, false},
      {".Z", DotZ, 28, true, true, false, true},
      // IEEE values pass the exponent test only; they read as other missing.
      {"IEEE infinity", IeeeInfinity, 255 - 62, true, false, false, true},
      {"IEEE -infinity", -IeeeInfinity, 255 - 62, true, false, false, true},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share the same expectations.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetMissingCodePosition(c.value), c.position);
    EXPECT_EQ(IsMissingValue(c.value), c.exponentTest);
    EXPECT_EQ(HasMissingPattern(c.value), c.patternTest);
    EXPECT_EQ(IsInfiniteMissing(c.value), c.infinite);
    EXPECT_EQ(IsOtherMissing(c.value), c.otherMissing);
  }
  // The payload of a library NaN is not fixed by the standard, so no code position is expected of
  // it, only its class.
  EXPECT_TRUE(IsOtherMissing(IeeeNan));
  EXPECT_FALSE(HasMissingPattern(IeeeNan));
}

struct ArithmeticCase {
  const char* what;
  double a, b;
  double expected;
};

void CheckArithmetic(void (*operation)(double*, double, double), const ArithmeticCase* cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const ArithmeticCase& c = cases[i];
    SCOPED_TRACE(c.what);
    // No case expects 12345, so an operation that leaves its output unwritten fails.
    double out = 12345;
    operation(&out, c.a, c.b);
    EXPECT_EQ(Bits(out), Bits(c.expected)) << "got " << out;
  }
}

// An ordinary missing operand wins over everything and loses its letter, so .A / 2 gives plain
// dot. A nonzero number over zero takes the sign of the dividend alone, which makes 5 / -0.0 equal
// .I. Zero over zero, an infinity over zero and an infinity over an infinity give dot, while a
// nonzero number over an infinity gives positive zero, even for -3 / .M.
TEST(MissingValues, DivideExtended) {
  const ArithmeticCase cases[] = {
      {"6 / 4", 6, 4, 1.5},
      {"-3 / 0.5", -3, 0.5, -6},
      {"5 / 0 is .I", 5, 0, PlusI},
      {"-5 / 0 is .M", -5, 0, MinusM},
      {"5 / -0.0 is .I", 5, -0.0, PlusI},
      {"0 / 0 is .", 0, 0, Dot},
      {".I / -2 is .M", PlusI, -2, MinusM},
      {".M / -2 is .I", MinusM, -2, PlusI},
      {".I / 3 is .I", PlusI, 3, PlusI},
      {".M / 3 is .M", MinusM, 3, MinusM},
      {".I / 0 is .", PlusI, 0, Dot},
      {".M / .I is .", MinusM, PlusI, Dot},
      {".I / .I is .", PlusI, PlusI, Dot},
      {"3 / .I is 0", 3, PlusI, 0.0},
      {"-3 / .M is 0", -3, MinusM, 0.0},
      {"0 / .M is .", 0, MinusM, Dot},
      {". / 2", Dot, 2, Dot},
      {"2 / .", 2, Dot, Dot},
      {".A / 2", DotA, 2, Dot},
      {"2 / .A", 2, DotA, Dot},
      {"._ / .I", Underscore, PlusI, Dot},
      {".I / .Z", PlusI, DotZ, Dot},
      {"IEEE infinity is another missing value", IeeeInfinity, 2, Dot},
      {"IEEE NaN divisor", 2, IeeeNan, Dot},
      // A finite quotient beyond the double range takes its sign's infinity.
      {"1e300 / 1e-300 is .I", 1e300, 1e-300, PlusI},
      {"-1e300 / 1e-300 is .M", -1e300, 1e-300, MinusM},
  };
  CheckArithmetic(DivideExtended, cases, sizeof cases / sizeof cases[0]);
}

// Infinities multiply by the rule of signs, so -2 * .M is .I, but zero times an infinity is dot.
// An ordinary missing operand gives dot even against zero or an infinity. A finite product can
// overflow too: 1e200 * 1e200 would be 1e400, beyond the largest double of about 1.8e308, and
// becomes .I.
TEST(MissingValues, MultiplyExtended) {
  const ArithmeticCase cases[] = {
      {"6 * -0.5", 6, -0.5, -3},
      {".I * .I is .I", PlusI, PlusI, PlusI},
      {".M * .M is .I", MinusM, MinusM, PlusI},
      {".I * .M is .M", PlusI, MinusM, MinusM},
      {".M * .I is .M", MinusM, PlusI, MinusM},
      {"2 * .I is .I", 2, PlusI, PlusI},
      {"-2 * .I is .M", -2, PlusI, MinusM},
      {"-2 * .M is .I", -2, MinusM, PlusI},
      {"0 * .M is .", 0, MinusM, Dot},
      {".I * 0 is .", PlusI, 0, Dot},
      {".M * 4 is .M", MinusM, 4, MinusM},
      {".I * -4 is .M", PlusI, -4, MinusM},
      {". * 2", Dot, 2, Dot},
      {"2 * .", 2, Dot, Dot},
      {". * .I", Dot, PlusI, Dot},
      {".I * .A", PlusI, DotA, Dot},
      {"0 * .A", 0, DotA, Dot},
      {"IEEE infinity is another missing value", 3, IeeeInfinity, Dot},
      {"1e200 * 1e200 is .I", 1e200, 1e200, PlusI},
      {"-1e200 * 1e200 is .M", -1e200, 1e200, MinusM},
  };
  CheckArithmetic(MultiplyExtended, cases, sizeof cases / sizeof cases[0]);
}

}  // namespace
