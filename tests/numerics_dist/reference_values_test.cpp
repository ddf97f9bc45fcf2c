// The distribution, quantile and special functions against the reference
// table of an independent statistics library (17 significant digits).
//
// Bounds: 1e-13 relative where the reference is a normal number. Values far
// in a tail are exp(L) of a log L of size |ln value| that is a sum of
// rounded terms, so they get 4 ulps of |ln value| on top. Upper tails formed
// as 1 - cdf are compared absolutely, the upper tails computed as tails
// relatively. The quantiles are looser
// for the reasons given at their test.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>

#include "tests/numerics_dist/fp_error_host.h"
#include "numerics/probability.h"
#include "reference_table.h"

namespace {

constexpr double Ulp = DBL_EPSILON;

// |value - ref| within max(relative |ref|, absolute).
::testing::AssertionResult Near(double value, double ref, double relative, double absolute) {
  const double bound = std::fmax(relative * std::fabs(ref), absolute);
  if (std::fabs(value - ref) <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "value " << value << " reference " << ref << " differ by "
                                       << std::fabs(value - ref) << ", bound " << bound;
}

// The tail bound: relative 1e-13 plus 4 ulps of |ln ref|; exact zeros.
double TailRelative(double ref) {
  return 1e-13 + 4 * Ulp * (ref > 0 ? std::fabs(std::log(ref)) : 0);
}

// Runs `check` on every reference row of `fn`; a table without rows fails.
void ForEachRow(const std::string& fn, const std::function<void(const ReferenceRow&)>& check) {
  const std::vector<ReferenceRow> rows = ReferenceRowsOf(fn);
  ASSERT_FALSE(rows.empty()) << "no reference rows for " << fn;
  for (const ReferenceRow& row : rows) {
    SCOPED_TRACE(fn + " x=" + std::to_string(row.x) + " p1=" + std::to_string(row.p1) +
                 " p2=" + std::to_string(row.p2));
    check(row);
  }
}

using ReferenceValues = FpErrorHostTest;

TEST_F(ReferenceValues, NormalDistributionFunction) {
  ForEachRow("normal_cdf", [](const ReferenceRow& row) {
    EXPECT_TRUE(Near(ComputeNormalCdf(row.x), row.value, 1e-13, DBL_MIN));
    double lower, upper, density;
    ASSERT_EQ(ComputeNormalLogTails(row.x, &lower, &upper, &density), 0);
    EXPECT_TRUE(Near(ComputeExpChecked(lower), row.value, TailRelative(row.value), DBL_MIN));
  });
}

TEST_F(ReferenceValues, NormalUpperTail) {
  ForEachRow("normal_upper", [](const ReferenceRow& row) {
    EXPECT_TRUE(Near(ComputeNormalCdf(-row.x), row.value, 1e-13, DBL_MIN));
    double lower, upper, density;
    ASSERT_EQ(ComputeNormalLogTails(row.x, &lower, &upper, &density), 0);
    EXPECT_TRUE(Near(ComputeExpChecked(upper), row.value, TailRelative(row.value), DBL_MIN));
  });
}

TEST_F(ReferenceValues, NormalQuantile) {
  // The median is 0: an absolute bound there.
  ForEachRow("normal_quantile", [](const ReferenceRow& row) {
    EXPECT_TRUE(Near(ComputeNormalQuantile(row.x), row.value, 1e-13, 1e-15));
  });
}

TEST_F(ReferenceValues, TDistributionFunction) {
  ForEachRow("t_cdf", [](const ReferenceRow& row) {
    double p = 0;
    ASSERT_EQ(ComputeNoncentralTCdf(row.x, row.p1, 0, &p), 0);
    EXPECT_TRUE(Near(p, row.value, TailRelative(row.value), DBL_MIN));
  });
}

// The t quantile solves I_x(df/2, 1/2) = 2 min(p, 1 - p) for x = df / (df + t^2)
// and stops once the probability is within 1e-7 of its own size, with one
// Newton step after: about the square of that, so 1e-12 relative. For df far
// above t^2, x lies within t^2/df of 1 and its rounding leaves
// t^2 = df (1 - x) / x a relative error of about ulp df / t^2 (halved in t).
TEST_F(ReferenceValues, TQuantile) {
  ForEachRow("t_quantile", [](const ReferenceRow& row) {
    double t = 0;
    ASSERT_EQ(ComputeTQuantile(row.x, row.p1, &t), 0);
    const double closeToOne = row.value != 0 ? Ulp * row.p1 / (row.value * row.value) : 0;
    EXPECT_TRUE(Near(t, row.value, 1e-12 + closeToOne, 1e-15));
  });
}

TEST_F(ReferenceValues, FDistributionFunction) {
  ForEachRow("f_cdf", [](const ReferenceRow& row) {
    double p = -1;
    ASSERT_EQ(ComputeNoncentralFCdf(row.x, row.p1, row.p2, 0, &p), 0);
    EXPECT_TRUE(Near(p, row.value, TailRelative(row.value), DBL_MIN));
  });
}

// The distribution function near 1: its complement 1 - cdf to two ulps of 1.
TEST_F(ReferenceValues, FUpperTailAsComplement) {
  ForEachRow("f_upper", [](const ReferenceRow& row) {
    double p = -1;
    ASSERT_EQ(ComputeNoncentralFCdf(row.x, row.p1, row.p2, 0, &p), 0);
    EXPECT_TRUE(Near(1 - p, row.value, 1e-13, 2 * Ulp));
  });
}

// The upper tails themselves, relative down to the smallest reference:
// the p-values that 1 - cdf rounds away.
TEST_F(ReferenceValues, FUpperTail) {
  ForEachRow("f_upper", [](const ReferenceRow& row) {
    double p = -1;
    ASSERT_EQ(ComputeFUpperTail(row.x, row.p1, row.p2, &p), 0);
    EXPECT_TRUE(Near(p, row.value, TailRelative(row.value), DBL_MIN));
  });
}

// By symmetry P(T > -x) = P(T <= x): the reference's far lower tails are
// upper tails.
TEST_F(ReferenceValues, TUpperTailBySymmetry) {
  ForEachRow("t_cdf", [](const ReferenceRow& row) {
    double p = -1;
    ASSERT_EQ(ComputeTUpperTail(-row.x, row.p1, &p), 0);
    EXPECT_TRUE(Near(p, row.value, TailRelative(row.value), DBL_MIN));
  });
}

// F with 1 and df degrees of freedom is the square of t with df: the F
// upper tail at x is twice the t upper tail at sqrt(x).
TEST_F(ReferenceValues, TUpperTailAsHalfTheFTailOfItsSquare) {
  ForEachRow("f_upper", [](const ReferenceRow& row) {
    if (row.p1 != 1) return;
    double p = -1;
    ASSERT_EQ(ComputeTUpperTail(std::sqrt(row.x), row.p2, &p), 0);
    EXPECT_TRUE(Near(2 * p, row.value, TailRelative(row.value), DBL_MIN));
  });
}

// Far beyond the incomplete beta's range of degrees of freedom the t tail
// is the normal tail (at df = 1e20 they differ by a factor within x^4 / df
// of 1), and F(1, df) at x^2 twice that; an IEEE infinite df is the limit.
TEST_F(ReferenceValues, TAndFUpperTailsAtHugeDfAreNormalTails) {
  ForEachRow("normal_upper", [](const ReferenceRow& row) {
    for (double df : {1e20, HUGE_VAL}) {
      SCOPED_TRACE(df);
      double t = -1;
      ASSERT_EQ(ComputeTUpperTail(row.x, df, &t), 0);
      EXPECT_TRUE(Near(t, row.value, TailRelative(row.value), DBL_MIN));
      if (row.x < 0) continue;
      double f = -1;
      ASSERT_EQ(ComputeFUpperTail(row.x * row.x, 1, df, &f), 0);
      EXPECT_TRUE(Near(f, 2 * row.value, TailRelative(row.value), DBL_MIN));
    }
  });
}

TEST_F(ReferenceValues, IncompleteBeta) {
  ForEachRow("beta_cdf", [](const ReferenceRow& row) {
    double value = -2, density = -2;
    ASSERT_EQ(ComputeIncompleteBeta(row.x, row.p1, row.p2, &value, &density), 0);
    EXPECT_TRUE(Near(value, row.value, TailRelative(row.value), DBL_MIN));
  });
}

TEST_F(ReferenceValues, LogGamma) {
  ForEachRow("log_gamma", [](const ReferenceRow& row) {
    EXPECT_TRUE(Near(ComputeLogGamma(row.x), row.value, 1e-13, 1e-15));
  });
}

// Gamma as exp(log Gamma): exp turns the absolute error of log Gamma,
// a few ulps of its size, into a relative one.
TEST_F(ReferenceValues, GammaThroughLogGamma) {
  ForEachRow("gamma", [](const ReferenceRow& row) {
    const double logGamma = ComputeLogGamma(row.x);
    EXPECT_TRUE(Near(ComputeExpChecked(logGamma), row.value, 1e-13 + 4 * Ulp * std::fabs(logGamma), 0));
  });
}

}  // namespace
