// The upper tails of the central t and F: special values and statuses,
// closed forms over the whole range of degrees of freedom (on both sides
// of the incomplete beta's limit, where the large-df forms take over), and
// values of high-precision arithmetic where the normal limit is not yet
// exact.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "tests/numerics_dist/fp_error_host.h"
#include "numerics/missing_values.h"
#include "numerics/probability.h"

namespace {

constexpr double Ulp = DBL_EPSILON;
constexpr double Pi = 3.14159265358979323846;
// The last denominator df the incomplete beta takes (df / 2 = 2147483647)
// and the first one beyond it.
constexpr double LastBetaDf = 4294967294.0;
constexpr double FirstLargeDf = 4294967296.0;

bool IsStandardMissing(double v) { return std::bit_cast<uint64_t>(v) == StandardMissingBits; }

// Relative 1e-13 plus 8 ulps of |ln expected|: a tail is e to a log that
// is a sum of rounded terms of that size.
::testing::AssertionResult TailNear(double value, double expected) {
  const double bound = (1e-13 + 8 * Ulp * std::fabs(std::log(expected))) * expected;
  if (std::fabs(value - expected) <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "value " << value << " expected " << expected << " relative error "
                                       << std::fabs(value - expected) / expected;
}

using UpperTails = FpErrorHostTest;

TEST_F(UpperTails, SpecialValuesAndStatuses) {
  struct Case {
    const char* what;
    bool isF;
    double x, df1, df2;  // t tails: x = t, df1 = df
    int32_t status;
    double p;  // NaN: the standard missing value
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"t = 0", false, 0, 7, 0, 0, 0.5},
      {"t = +inf", false, HUGE_VAL, 7, 0, 0, 0},
      {"t = -inf", false, -HUGE_VAL, 7, 0, 0, 1},
      {"t = +inf, huge df", false, HUGE_VAL, 1e15, 0, 0, 0},
      {"t beyond the square's range", false, 1e200, 5, 0, 0, 0},
      {"t beyond the square's range, huge df", false, 1e200, 1e15, 0, 0, 0},
      {"t a NaN", false, nan, 5, 0, 1, nan},
      {"t df = 0", false, 1, 0, 0, 1, nan},
      {"t df negative", false, 1, -3, 0, 1, nan},
      {"t df a NaN", false, 1, nan, 0, 1, nan},
      {"f = 0", true, 0, 3, 4, 0, 1},
      {"f = 0, huge df2", true, 0, 3, 1e15, 0, 1},
      {"f = +inf", true, HUGE_VAL, 3, 4, 0, 0},
      {"f = +inf, huge df2", true, HUGE_VAL, 3, 1e15, 0, 0},
      {"f negative", true, -1, 3, 4, 1, nan},
      {"f a NaN", true, nan, 3, 4, 1, nan},
      {"df1 = 0", true, 1, 0, 4, 1, nan},
      {"df2 = 0", true, 1, 3, 0, 1, nan},
      {"df2 a NaN", true, 1, 3, nan, 1, nan},
      {"df1 beyond the beta's range", true, 1, 5e9, 30, 1, nan},
      {"huge df2 with a fractional df1", true, 2, 2.5, 1e15, 1, nan},
      {"huge df2 with df1 above 1e6", true, 1, 2e6, 1e15, 1, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double p = -1;
    const int32_t status = c.isF ? ComputeFUpperTail(c.x, c.df1, c.df2, &p) : ComputeTUpperTail(c.x, c.df1, &p);
    EXPECT_EQ(status, c.status);
    if (std::isnan(c.p)) {
      EXPECT_TRUE(IsStandardMissing(p)) << p;
    } else {
      EXPECT_EQ(p, c.p);
    }
  }
}

// df 1 and 2 have closed forms without cancellation: P(T > t) =
// atan(1/t) / pi and 1 / (s (s + t)) with s = sqrt(t^2 + 2); a negative t
// gives the complement.
TEST_F(UpperTails, TClosedFormsForOneAndTwoDf) {
  for (double t : {0.3, 1.0, 3.0, 40.0, 1e4, 1e8, 1e30, 1e100}) {
    SCOPED_TRACE(t);
    double p = -1;
    ASSERT_EQ(ComputeTUpperTail(t, 1, &p), 0);
    EXPECT_TRUE(TailNear(p, std::atan(1 / t) / Pi));
    ASSERT_EQ(ComputeTUpperTail(-t, 1, &p), 0);
    EXPECT_TRUE(TailNear(p, 1 - std::atan(1 / t) / Pi));
    const double s = std::sqrt(t * t + 2);
    ASSERT_EQ(ComputeTUpperTail(t, 2, &p), 0);
    EXPECT_TRUE(TailNear(p, 1 / (s * (s + t))));
  }
}

// For an even df1 = 2m, P(F > f) = y^a sum over k < m of (a)_k / k! (1-y)^k
// with a = df2/2 and y = df2 / (df2 + df1 f); df1 = 2 and 4 here, with
// y^a = exp(-a log1p(df1 f / df2)). For F(3, inf), the chi-square with 3
// df at w = 3f: erfc(sqrt(w/2)) + sqrt(2w/pi) e^(-w/2); F(5, inf) adds
// sqrt(2w/pi) e^(-w/2) w/3. df2 runs over both sides of the beta's limit.
TEST_F(UpperTails, FClosedFormsOverTheWholeRangeOfDenominatorDf) {
  for (double df2 : {5.0, 30.0, 1e4, LastBetaDf, FirstLargeDf, 1e12, 1e20}) {
    for (double f : {0.5, 3.0, 40.0, 300.0}) {
      SCOPED_TRACE(testing::Message() << "df2 " << df2 << " f " << f);
      const double a = df2 / 2;
      double p = -1;
      ASSERT_EQ(ComputeFUpperTail(f, 2, df2, &p), 0);
      EXPECT_TRUE(TailNear(p, std::exp(-a * std::log1p(2 * f / df2))));
      ASSERT_EQ(ComputeFUpperTail(f, 4, df2, &p), 0);
      const double complement = 4 * f / (df2 + 4 * f);
      EXPECT_TRUE(TailNear(p, std::exp(-a * std::log1p(4 * f / df2)) * (1 + a * complement)));
    }
  }
  for (double df2 : {1e20, HUGE_VAL}) {
    for (double f : {0.5, 3.0, 40.0, 150.0}) {
      SCOPED_TRACE(testing::Message() << "df2 " << df2 << " f " << f);
      double w = 3 * f;
      double p = -1;
      ASSERT_EQ(ComputeFUpperTail(f, 3, df2, &p), 0);
      const double odd = std::sqrt(2 * w / Pi) * std::exp(-w / 2);
      EXPECT_TRUE(TailNear(p, std::erfc(std::sqrt(w / 2)) + odd));
      w = 5 * f;
      ASSERT_EQ(ComputeFUpperTail(f, 5, df2, &p), 0);
      const double odd5 = std::sqrt(2 * w / Pi) * std::exp(-w / 2);
      EXPECT_TRUE(TailNear(p, std::erfc(std::sqrt(w / 2)) + odd5 * (1 + w / 3)));
    }
  }
  // Near the smallest normal double, where the first term of the sum is
  // itself below it: the tail keeps every term.
  for (double df2 : {FirstLargeDf, 1e12, 1e20}) {
    SCOPED_TRACE(df2);
    const double a = df2 / 2;
    const double f = 355;
    double p = -1;
    ASSERT_EQ(ComputeFUpperTail(f, 4, df2, &p), 0);
    const double expected = std::exp(-a * std::log1p(4 * f / df2)) * (1 + a * (4 * f / (df2 + 4 * f)));
    ASSERT_GT(expected, DBL_MIN);
    EXPECT_TRUE(TailNear(p, expected));
  }
  const double w = 3 * 471.5;
  double p = -1;
  ASSERT_EQ(ComputeFUpperTail(471.5, 3, HUGE_VAL, &p), 0);
  EXPECT_TRUE(TailNear(p, std::erfc(std::sqrt(w / 2)) + std::sqrt(2 * w / Pi) * std::exp(-w / 2)));
}

// A numerator df of 40 with an unbounded denominator: the Poisson sum
// e^(-w/2) sum over k < 20 of (w/2)^k / k!, w = 40 f.
TEST_F(UpperTails, FWithManyNumeratorDfAtAHugeDenominator) {
  for (double f : {0.5, 1.0, 2.0, 6.0}) {
    SCOPED_TRACE(f);
    const double half = 20 * f;
    double term = std::exp(-half);
    double sum = 0;
    for (int k = 0; k < 20; ++k) {
      sum += term;
      term *= half / (k + 1);
    }
    double p = -1;
    ASSERT_EQ(ComputeFUpperTail(f, 40, HUGE_VAL, &p), 0);
    EXPECT_TRUE(TailNear(p, sum));
  }
}

// Where the normal (or chi-square) limit is still off in the seventh digit
// or so, the tails keep the t's and F's own values. Expected values from
// 200- to 450-digit arithmetic of I_y(a, b) by its hypergeometric series;
// beside each, how far the plain limit is from it.
TEST_F(UpperTails, LargeDfTailsAreTheTAndFTailsNotTheirLimits) {
  struct Case {
    const char* what;
    bool isF;
    double x, df1, df2;
    double expected;
  };
  const Case cases[] = {
      {"t 20, df 1e10 (normal: -4.0e-6)", false, 20, 1e10, 0, 2.7536351881296546e-89},
      {"t 8, df 5e9 (normal: -2.1e-7)", false, 8, 5e9, 0, 6.2209618878623934e-16},
      {"t 37, df 1e12 (normal: -4.7e-7)", false, 37, 1e12, 0, 5.7255739091035071e-300},
      {"t 2, first df beyond the beta (normal: -1.4e-9)", false, 2, FirstLargeDf, 0, 0.022750131979606086},
      {"F(3, 1e10) at 30 (chi-square: -2.0e-7)", true, 30, 3, 1e10, 2.1905705531778635e-19},
      {"F(1, 1e10) at 12 (chi-square: -4.2e-9)", true, 12, 1, 1e10, 0.00053200550736587508},
      {"F(5, first df beyond the beta) at 6 (chi-square: -4.3e-8)", true, 6, 5, FirstLargeDf, 1.4748581668744978e-5},
      {"F(3, 1e12) at 40 (chi-square: -3.5e-9)", true, 40, 3, 1e12, 7.7167903829572597e-26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double p = -1;
    ASSERT_EQ(c.isF ? ComputeFUpperTail(c.x, c.df1, c.df2, &p) : ComputeTUpperTail(c.x, c.df1, &p), 0);
    EXPECT_TRUE(TailNear(p, c.expected));
  }
}

}  // namespace
