// Special values, closed forms and status returns of the special functions,
// the distribution functions and the quantiles, as tables of cases.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/numerics_dist/fp_error_host.h"
#include "numerics/missing_values.h"
#include "numerics/probability.h"

namespace {

// The spacing of doubles just above 1. Used as a relative bound, 2 * Ulp admits an error of two to
// four units in the last place, depending on where the result lies between two powers of two.
constexpr double Ulp = DBL_EPSILON;
constexpr double Pi = 3.14159265358979323846;

// One check held as data. The value is computed while the row is built, so a row carries a
// finished result and not a call.
struct ValueCase {
  const char* what;
  double value;
  double expected;
  double relative;  // bound relative to |expected|; 0 asks for equality
};

// Since the rows are evaluated before this runs, the trace names the row for a wrong value but not
// for an exception: a floating-point error raised while the list is built ends the test before the
// first comparison.
void CheckValues(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.relative == 0) {
      // Compares by value, so -0.0 passes for 0.0. Rows that expect 0 need this branch, because a
      // bound relative to 0 has no width.
      EXPECT_EQ(c.value, c.expected);
    } else {
      EXPECT_NEAR(c.value, c.expected, c.relative * std::fabs(c.expected));
    }
  }
}

// The standard normal upper tail from the C library's erfc.
double UpperTailOracle(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

// Compares the bit pattern, so a NaN or missing value with other bits does not pass for the
// standard one.
bool IsStandardMissing(double v) { return std::bit_cast<uint64_t>(v) == StandardMissingBits; }

using SpecialFunctions = FpErrorHostTest;
using DistributionFunctions = FpErrorHostTest;
using Quantiles = FpErrorHostTest;

TEST_F(SpecialFunctions, ExponentialAndLogOnePlus) {
  // The rows at 709.78 and -708.4 sit at the two ends of the range. The log of the largest double
  // is about 709.7827. The log of the smallest normal double is about -708.396, so at -708.4
  // std::exp would still give a subnormal number where 0 is expected here. Arguments as small as
  // 1e-21 lie far below half an ulp of 1, hence the exact 1.
  CheckValues({
      {"exp(1) is e", ComputeExpChecked(1), 2.718281828459045, 2 * Ulp},
      {"exp(0.5)", ComputeExpChecked(0.5), std::exp(0.5), 2 * Ulp},
      {"exp(-3.25)", ComputeExpChecked(-3.25), std::exp(-3.25), 2 * Ulp},
      {"exp(100)", ComputeExpChecked(100), std::exp(100.0), 2 * Ulp},
      {"exp(700)", ComputeExpChecked(700), std::exp(700.0), 2 * Ulp},
      {"exp(709.78) just below the check", ComputeExpChecked(709.78), std::exp(709.78), 2 * Ulp},
      {"exp(-700)", ComputeExpChecked(-700), std::exp(-700.0), 2 * Ulp},
      {"exp(-708.4) is 0", ComputeExpChecked(-708.4), 0.0, 0},
      {"exp(-1e300) is 0", ComputeExpChecked(-1e300), 0.0, 0},
      {"exp(1e-21) is exactly 1", ComputeExpChecked(1e-21), 1.0, 0},
      {"exp(-2e-20) is exactly 1", ComputeExpChecked(-2e-20), 1.0, 0},
      {"log1p(1e-10)", ComputeLog1p(1e-10), std::log1p(1e-10), 2 * Ulp},
      {"log1p(0.03125) rational form", ComputeLog1p(0.03125), std::log1p(0.03125), 2 * Ulp},
      {"log1p(-0.03125) rational form", ComputeLog1p(-0.03125), std::log1p(-0.03125), 2 * Ulp},
      {"log1p(0.5)", ComputeLog1p(0.5), std::log1p(0.5), 2 * Ulp},
      {"log1p(-0.9)", ComputeLog1p(-0.9), std::log1p(-0.9), 2 * Ulp},
  });
  // NaN equals nothing, itself included, so these two cases cannot be rows of the table.
  EXPECT_TRUE(std::isnan(ComputeExpChecked(std::nan(""))));
  EXPECT_TRUE(std::isnan(ComputeLog1p(std::nan(""))));
}

TEST_F(SpecialFunctions, LogGammaStirlingAndLogBeta) {
  // Half the log of 2 pi, the constant in Stirling's form (x - 1/2) log x - x + log(2 pi) / 2 +
  // tail.
  const double halfLogTwoPi = 0.9189385332046728;
  // Failures come back as the value itself, with opposite signs: -99 from the log gamma and 99
  // from the log beta. The row at 1e6 expects 1/(12x), the first term of the tail; the next one,
  // 1/(360x^3), is about 3e-14 of it and disappears in the 1e-12 bound.
  CheckValues({
      {"lgamma(1) is 0", ComputeLogGamma(1), 0.0, 0},
      {"lgamma(2) is 0", ComputeLogGamma(2), 0.0, 0},
      {"lgamma(0.5) is log sqrt(pi)", ComputeLogGamma(0.5), 0.5 * std::log(Pi), 2 * Ulp},
      {"lgamma(14.5) half integer", ComputeLogGamma(14.5), std::lgamma(14.5), 1e-15},
      {"lgamma(0.3)", ComputeLogGamma(0.3), std::lgamma(0.3), 1e-15},
      {"lgamma(1.3) around 1", ComputeLogGamma(1.3), std::lgamma(1.3), 4e-15},
      {"lgamma(1.7) around 2", ComputeLogGamma(1.7), std::lgamma(1.7), 4e-15},
      {"lgamma(7.25)", ComputeLogGamma(7.25), std::lgamma(7.25), 1e-15},
      {"lgamma(15) Stirling", ComputeLogGamma(15), std::lgamma(15.0), 1e-15},
      {"lgamma(0) fails", ComputeLogGamma(0), -99.0, 0},
      {"lgamma(-2.5) fails", ComputeLogGamma(-2.5), -99.0, 0},
      {"lgamma(1e-308) fails", ComputeLogGamma(1e-308), -99.0, 0},
      // The series remainder is lgamma minus Stirling's leading terms.
      {"Stirling tail at 20", ComputeStirlingTail(20),
       std::lgamma(20.0) - (halfLogTwoPi - 20 + 19.5 * std::log(20.0)), 1e-12},
      {"Stirling tail at 1e6", ComputeStirlingTail(1e6), 1 / 12e6, 1e-12},
      {"lbeta(1, 1) is 0", ComputeLogBeta(1, 1), 0.0, 0},
      {"lbeta(3, 4) = log(1/60)", ComputeLogBeta(3, 4), -std::log(60.0), 2 * Ulp},
      {"lbeta(20, 30) asymptotic form", ComputeLogBeta(20, 30),
       std::lgamma(20.0) + std::lgamma(30.0) - std::lgamma(50.0), 1e-14},
      // B(1/2, n) = 4^n / (n C(2n, n)), evaluated exactly for n = 400.
      {"lbeta(0.5, 400) asymptotic form", ComputeLogBeta(0.5, 400), -2.4230548307106709621, 1e-14},
      {"lbeta(0, 3) fails", ComputeLogBeta(0, 3), 99.0, 0},
      {"lbeta(2, -1) fails", ComputeLogBeta(2, -1), 99.0, 0},
  });
}

TEST_F(SpecialFunctions, IncompleteBetaClosedForms) {
  // The density is the derivative of the value in x, so each closed form checks both outputs of
  // one call.
  struct Case {
    double x, a, b, value, density, relative;
  };
  // The first row worked through: 6(0.09)(0.49) + 4(0.027)(0.7) + 0.0081 = 0.2646 + 0.0756 +
  // 0.0081 = 0.3483, with density 12(0.3)(0.49) = 1.764.
  const Case cases[] = {
      // I_x(2, 3) = 6x^2(1-x)^2 + 4x^3(1-x) + x^4; density 12 x (1-x)^2.
      {0.3, 2, 3, 0.3483, 1.764, 1e-14},
      // I_x(1/2, 1/2) = (2/pi) asin(sqrt x); density 1 / (pi sqrt(x(1-x))).
      {0.5, 0.5, 0.5, 0.5, 2 / Pi, 1e-14},
      {0.1, 0.5, 0.5, 2 / Pi * std::asin(std::sqrt(0.1)), 1 / (Pi * std::sqrt(0.09)), 1e-14},
      // I_x(a, 1) = x^a, taken on the complement at 0.99.
      {0.99, 20, 1, std::pow(0.99, 20), 20 * std::pow(0.99, 19), 1e-13},
      {0.2, 20, 1, std::pow(0.2, 20), 20 * std::pow(0.2, 19), 1e-13},
      // I_x(1, b) = 1 - (1-x)^b.
      {0.1, 1, 3, 1 - std::pow(0.9, 3), 3 * 0.81, 1e-14},
      {0.999, 1, 3, 1 - std::pow(0.001, 3), 3 * 1e-6, 1e-14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "I_" << c.x << "(" << c.a << ", " << c.b << ")");
    double value = -2, density = -2;
    ASSERT_EQ(ComputeIncompleteBeta(c.x, c.a, c.b, &value, &density), 0);
    EXPECT_NEAR(value, c.value, c.relative * c.value);
    EXPECT_NEAR(density, c.density, c.relative * c.density);
  }
}

// Three outcomes are told apart. Status 1 leaves both outputs as they were, status -1 writes -1
// and density 0, and status 0 writes a result, even one that has run to 0 or 1.
TEST_F(SpecialFunctions, IncompleteBetaStatuses) {
  struct Case {
    const char* what;
    double x, a, b;
    int32_t status;
    double value, density;  // expected outputs; -2 means left untouched
  };
  const double nan = std::nan("");
  // With a = b = 100 and x = 1e-5 the log density is about 99 log(1e-5) + 140 = -1000, far below
  // -708, so the value snaps to 0, or to 1 on the other side of the mean 0.5. In the last row the
  // density is 0.001 x^(-0.999), about 10^317 at x = 1e-320.
  const Case cases[] = {
      {"a above 2147483647", 0.5, 3e9, 2, 1, -2, -2},
      {"b above 2147483647", 0.5, 2, 3e9, 1, -2, -2},
      {"x below 0", -0.1, 2, 3, -1, -1.0, 0},
      {"x above 1", 1.1, 2, 3, -1, -1.0, 0},
      {"x a NaN", nan, 2, 3, -1, -1.0, 0},
      {"a zero", 0.5, 0, 3, -1, -1.0, 0},
      {"b negative", 0.5, 2, -1, -1, -1.0, 0},
      {"x = 0", 0, 2, 3, 0, 0, 0},
      {"x = 1", 1, 2, 3, 0, 1, 0},
      // log density far below the exponential's range: the side of the mean.
      {"far below the mean", 1e-5, 100, 100, 0, 0, 0},
      {"far above the mean", 1 - 1e-5, 100, 100, 0, 1, 0},
      // The density x^(a-1) exceeds the double range: no result, no overflow.
      {"density beyond the double range", 1e-320, 0.001, 1, -1, -1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // -2 is neither a probability nor the -1 written on failure, so an output that was not written
    // shows up.
    double value = -2, density = -2;
    EXPECT_EQ(ComputeIncompleteBeta(c.x, c.a, c.b, &value, &density), c.status);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(density, c.density);
  }
}

// With both parameters far beyond 5000 the fraction does not settle within
// its passes at the mean; Paulson's approximation then gives the value.
TEST_F(SpecialFunctions, IncompleteBetaLargeParametersUsePaulson) {
  double value = -2, density = -2;
  ASSERT_EQ(ComputeIncompleteBeta(0.5, 1e6, 1e6, &value, &density), 0);
  // With a = b the distribution is symmetric about 0.5, so the exact value there is 0.5 for
  // parameters of any size.
  EXPECT_NEAR(value, 0.5, 1e-12);
  // The density at the mean: about 2 sqrt(a / pi) for a = b.
  EXPECT_NEAR(density, 2 * std::sqrt(1e6 / Pi), 1e-3);
}

TEST_F(SpecialFunctions, ExponentialOverflowGoesToTheHost) {
  // The last argument exceeds the log of the largest double by about 6e-12, so it pins the limit
  // from above as 709.78 does from below in the table of exponentials. An infinite argument is
  // expected to raise as well, not to return infinity.
  for (double x : {709.79, 1e300, HUGE_VAL, 709.7827128933899}) {
    SCOPED_TRACE(x);
    try {
      ComputeExpChecked(x);
      // The report arrives as a C++ exception, so this line is reached just when the call returned
      // normally.
      ADD_FAILURE() << "no overflow reported";
    } catch (const FpErrorRaised& raised) {
      EXPECT_EQ(raised.kind, HostFpOverflow);
    }
  }
}

TEST_F(DistributionFunctions, ErrorFunction) {
  // The arguments 0.46875 and 0.46876, and 3.9 and 4.1, lie on either side of the points where the
  // labels change form, so a mismatch between neighbouring forms would show at one of them. At -27
  // the distance to -1 is far below half an ulp, hence the equality.
  CheckValues({
      {"erf(0)", ComputeErf(0), 0.0, 0},
      {"erf(1e-20) below the square cut", ComputeErf(1e-20), std::erf(1e-20), 2 * Ulp},
      {"erf(0.46875) small form", ComputeErf(0.46875), std::erf(0.46875), 4 * Ulp},
      {"erf(0.46876) middle form", ComputeErf(0.46876), std::erf(0.46876), 4 * Ulp},
      {"erf(-1)", ComputeErf(-1), std::erf(-1.0), 4 * Ulp},
      {"erf(3.9)", ComputeErf(3.9), std::erf(3.9), 4 * Ulp},
      {"erf(4.1) far form", ComputeErf(4.1), std::erf(4.1), 4 * Ulp},
      {"erf(-27)", ComputeErf(-27), -1.0, 0},
      {"erf(1004) beyond the cut", ComputeErf(1004), 1.0, 0},
      {"erf(-1004) beyond the cut", ComputeErf(-1004), -1.0, 0},
  });
  EXPECT_TRUE(std::isnan(ComputeErf(std::nan(""))));
}

TEST_F(DistributionFunctions, NormalSpecialValuesAndLogTails) {
  // The true Phi(-40) is near 1e-350, beneath even the subnormal doubles, so 0 is the correctly
  // rounded answer.
  CheckValues({
      {"Phi(0)", ComputeNormalCdf(0), 0.5, 0},
      {"Phi(40)", ComputeNormalCdf(40), 1.0, 0},
      {"Phi(-40) through the exp cut-off", ComputeNormalCdf(-40), 0.0, 0},
      {"Phi(-1.96) to the digits shown", ComputeNormalCdf(-1.96), 0.0249979, 1e-6},
      {"Phi(-0.3) small form, lower side", ComputeNormalCdf(-0.3), UpperTailOracle(0.3), 1e-15},
  });
  for (double x : {0.0, -0.3, 1.5, -4.9, 5.0, -6.0, 12.0, -30.0}) {
    SCOPED_TRACE(x);
    double lower, upper, density;
    ASSERT_EQ(ComputeNormalLogTails(x, &lower, &upper, &density), 0);
    // The rounding error grows with the size of the terms, and so does the bound: at x = -30 it is
    // 4 * Ulp * 451, about 4e-13.
    EXPECT_NEAR(density, -0.5 * x * x - 0.5 * std::log(2 * Pi), 4 * Ulp * (1 + 0.5 * x * x));
    const double upperOracle = std::log(UpperTailOracle(x));
    // By symmetry the lower tail at x is the upper tail at -x. Even at 30 the tail is about
    // 5e-198, well inside the double range, so the oracle can take its log directly.
    const double lowerOracle = std::log(UpperTailOracle(-x));
    // Far out, one of the two logs is close to 0, where a relative bound would shrink to nothing;
    // fmax keeps the bound at 1e-13 absolute there.
    EXPECT_NEAR(upper, upperOracle, 1e-13 * std::fmax(1, std::fabs(upperOracle)));
    EXPECT_NEAR(lower, lowerOracle, 1e-13 * std::fmax(1, std::fabs(lowerOracle)));
  }
}

// The Mills ratio (1 - Phi(x)) / phi(x): the continued fraction from 5 on,
// the distribution function below.
TEST_F(DistributionFunctions, MillsRatio) {
  for (double x : {-3.0, 0.0, 1.0, 4.999, 5.0, 10.0, 30.0}) {
    SCOPED_TRACE(x);
    double ratio = -1;
    ASSERT_EQ(ComputeMillsRatio(x, &ratio), 0);
    // erfc at x / sqrt 2 inherits about x^2 ulps from the rounded argument.
    const double oracle = UpperTailOracle(x) * std::sqrt(2 * Pi) * std::exp(0.5 * x * x);
    // At x = 30 the second term gives 1800 * Ulp, about 4e-13, and outweighs the 1e-14; near 0 the
    // first one rules.
    EXPECT_NEAR(ratio, oracle, (1e-14 + 2 * x * x * Ulp) * oracle);
  }
  double ratio;
  ASSERT_EQ(ComputeMillsRatio(5, &ratio), 0);
  // The slope of the ratio at 5 is 5 * 0.192808 - 1, about -0.036, so the step to 4.999 moves it
  // by 3.6e-5. That is some seventy times the tolerance, so neither value could pass for the
  // other.
  EXPECT_NEAR(ratio, 0.192808, 5e-7);
  ASSERT_EQ(ComputeMillsRatio(4.999, &ratio), 0);
  EXPECT_NEAR(ratio, 0.192844, 5e-7);
  EXPECT_EQ(ComputeMillsRatio(std::nan(""), &ratio), 1);
}

// 1 / phi(x) passes the exponential's range below about -37.6.
TEST_F(DistributionFunctions, MillsRatioOverflowsFarLeft) {
  double ratio;
  try {
    // Here x^2 / 2 is 800, beyond the exponential's limit of about 709.78.
    ComputeMillsRatio(-40, &ratio);
    ADD_FAILURE() << "no overflow reported";
  } catch (const FpErrorRaised& raised) {
    EXPECT_EQ(raised.kind, HostFpOverflow);
  }
}

TEST_F(DistributionFunctions, CentralTSpecialValuesAndStatuses) {
  struct Case {
    const char* what;
    double t, df, nc;
    int32_t status;
    double p;  // NaN: the standard missing value
    double tolerance;
  };
  const double nan = std::nan("");
  // The Cauchy row at -1e4 uses atan(1e-4) / pi, about 3.2e-5, in place of 1/2 + atan(-1e4) / pi,
  // which would lose digits by cancellation. At t = 1e200 the square overflows a double, yet the
  // result has to be exactly 1 with status 0.
  const Case cases[] = {
      {"t = 0", 0, 7, 0, 0, 0.5, 0},
      {"t = 0 noncentral is Phi(-nc)", 0, 7, 1.5, 0, UpperTailOracle(1.5), 1e-15},
      {"(2, 10) to five places", 2, 10, 0, 0, 0.96331, 5e-6},
      {"(-2, 10) is the complement", -2, 10, 0, 0, 1 - 0.96330598261462974, 1e-14},
      // df = 1 and 2 have closed forms.
      {"Cauchy at 3", 3, 1, 0, 0, 0.5 + std::atan(3.0) / Pi, 1e-15},
      {"Cauchy at -1e4", -1e4, 1, 0, 0, std::atan(1e-4) / Pi, 1e-13},
      {"df 2 at 0.7", 0.7, 2, 0, 0, 0.5 + 0.7 / (2 * std::sqrt(0.49 + 2)), 1e-15},
      {"df 2 at 1e-9", 1e-9, 2, 0, 0, 0.5 + 1e-9 / (2 * std::sqrt(2.0)), 1e-15},
      {"t = +inf", HUGE_VAL, 5, 0, 0, 1, 0},
      {"t = -inf", -HUGE_VAL, 5, 0, 0, 0, 0},
      {"t beyond the square's range", 1e200, 5, 0, 0, 1, 0},
      {"df = 0", 1, 0, 0, 1, nan, 0},
      {"df negative", 1, -3, 0, 1, nan, 0},
      {"t a NaN", nan, 5, 0, 1, nan, 0},
      {"integral with df below 0.5", -1, 0.3, 1, 1, nan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double p = -1;
    EXPECT_EQ(ComputeNoncentralTCdf(c.t, c.df, c.nc, &p), c.status);
    // A NaN in the table is just a marker. The call has to overwrite p with the standard missing
    // value as well as return status 1.
    if (std::isnan(c.p)) {
      EXPECT_TRUE(IsStandardMissing(p));
    } else if (c.tolerance == 0) {
      EXPECT_EQ(p, c.p);
    } else {
      EXPECT_NEAR(p, c.p, c.tolerance * std::fabs(c.p));
    }
  }
}

TEST_F(DistributionFunctions, FSpecialValuesAndStatuses) {
  struct Case {
    const char* what;
    double f, df1, df2, nc;
    int32_t status;
    double p;
  };
  // F(2, 6) at 1.5 is 1 - 1.5^-3, about 0.7037. With nc = 4e9, 1.16 nc / 2 is 2.32e9, above the
  // 32-bit limit of 2147483647.
  const Case cases[] = {
      {"f = 0", 0, 3, 4, 0, 0, 0},
      // F(2, 2) cdf = f / (1 + f); F(2, d) = 1 - (1 + 2f/d)^(-d/2).
      {"F(2, 2) at 3", 3, 2, 2, 0, 0, 0.75},
      {"F(2, 6) at 1.5", 1.5, 2, 6, 0, 0, 1 - std::pow(1 + 2 * 1.5 / 6, -3)},
      {"f = +inf", HUGE_VAL, 3, 4, 0, 0, 1},
      {"negative f", -1, 3, 4, 0, 1, 0},
      {"df1 = 0", 1, 0, 4, 0, 1, 0},
      {"df2 = 0", 1, 3, 0, 0, 1, 0},
      {"negative noncentrality", 1, 3, 4, -1, 1, 0},
      {"f a NaN", std::nan(""), 3, 4, 0, 1, 0},
      {"1.16 nc / 2 beyond 32 bits", 1, 2, 4, 4e9, 1, 0},
      {"start weight below the exponential's range", 1, 2, 4, 2e5, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double p = -1;
    EXPECT_EQ(ComputeNoncentralFCdf(c.f, c.df1, c.df2, c.nc, &p), c.status);
    // The bound is relative, so an expected 0 demands exactly 0. This covers the failures too:
    // they write 0, where the t distribution function writes a missing value.
    EXPECT_NEAR(p, c.p, 1e-15 * c.p);
  }
}

TEST_F(Quantiles, NormalQuantileSpecialValues) {
  // The ends give finite numbers, not infinities, and they do not mirror each other: -37.64 at p =
  // 0 against 7.94 at p = 1.
  CheckValues({
      {"p = 0", ComputeNormalQuantile(0), -37.64030867301702, 0},
      {"p = 1", ComputeNormalQuantile(1), 7.941345326170997, 0},
      {"p = 0.5", ComputeNormalQuantile(0.5), 0.0, 0},
      {"p = 1e-20 by Newton, to five places", ComputeNormalQuantile(1e-20), -9.26234, 1e-6},
  });
  for (double p : {-0.1, 1.1, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(p);
    // The quantile has no status to return, so the missing value is its sole sign of a p outside
    // [0, 1].
    EXPECT_TRUE(IsStandardMissing(ComputeNormalQuantile(p)));
  }
}

TEST_F(Quantiles, TQuantileClosedFormsAndMedianSeries) {
  struct Case {
    const char* what;
    double p, df, t;
  };
  // Two points close to the median on either side. They are named so that the closed forms use the
  // same rounded p as the call; near 0.5 the subtraction p1 - 0.5 is exact, and the small
  // quantile, about 0.00157 for df 1, keeps its digits.
  const double p1 = 0.5005, p2 = 0.4996;
  // Away from the median the Cauchy rows use tan(pi (p - 1/2)) = -1 / tan(pi p), which avoids
  // evaluating tan close to its pole. At p = 0.1 this is about -3.078.
  const Case cases[] = {
      {"median", 0.5, 12, 0},
      // df = 1: tan(pi (p - 1/2)); df = 2: (2p - 1) / sqrt(2p(1 - p)).
      {"Cauchy near the median", p1, 1, std::tan(Pi * (p1 - 0.5))},
      {"Cauchy at 0.9995", 0.9995, 1, 1 / std::tan(Pi * (1 - 0.9995))},
      {"Cauchy at 0.1", 0.1, 1, -1 / std::tan(Pi * 0.1)},
      {"df 2 near the median", p1, 2, (2 * p1 - 1) / std::sqrt(2 * p1 * (1 - p1))},
      {"df 2 just below the median", p2, 2, (2 * p2 - 1) / std::sqrt(2 * p2 * (1 - p2))},
      {"df 2 at 0.99", 0.99, 2, (2 * 0.99 - 1) / std::sqrt(2 * 0.99 * (1 - 0.99))},
      {"df 2 at 1e-6", 1e-6, 2, (2e-6 - 1) / std::sqrt(2e-6 * (1 - 1e-6))},
      // Below the series band's df the beta path serves the median too.
      {"df 0.5 at the median", 0.5, 0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double t = 42;
    ASSERT_EQ(ComputeTQuantile(c.p, c.df, &t), 0);
    // For the two medians the bound is 0, so t has to be exactly 0.
    EXPECT_NEAR(t, c.t, 1e-13 * std::fabs(c.t));
  }
  double t;
  ASSERT_EQ(ComputeTQuantile(0.9995, 1, &t), 0);
  // A value to three decimals, matched to half a unit of the last one.
  EXPECT_NEAR(t, 636.619, 5e-4);
}

TEST_F(Quantiles, TQuantileStatuses) {
  struct Case {
    const char* what;
    double p, df;
  };
  const Case cases[] = {
      {"p = 0", 0, 5}, {"p = 1", 1, 5}, {"p below 0", -0.2, 5}, {"p a NaN", std::nan(""), 5},
      {"df = 0", 0.3, 0}, {"df negative", 0.3, -1}, {"df a NaN", 0.3, std::nan("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double t = 42;
    EXPECT_EQ(ComputeTQuantile(c.p, c.df, &t), 1);
    // On failure the output keeps its old value, so a caller has to look at the status before
    // using t.
    EXPECT_EQ(t, 42);
  }
}

TEST_F(Quantiles, BetaQuantileClosedFormsAndStatuses) {
  struct Case {
    const char* what;
    double p, a, b, x;
  };
  // Each x is the inverse of a closed form: 1e-12 with a = 3 gives the cube root 1e-4, and the
  // arcsine law gives x = sin^2(pi p / 2), about 0.0955 at p = 0.2.
  const Case cases[] = {
      {"p = 0", 0, 2, 3, 0},
      {"p = 1", 1, 2, 3, 1},
      // I_x(a, 1) = x^a; I_x(1, b) = 1 - (1-x)^b; I_x(1/2, 1/2) = (2/pi) asin(sqrt x).
      {"a = 5, b = 1", 0.3, 5, 1, std::pow(0.3, 0.2)},
      {"a = 1, b = 4 upper half", 0.7, 1, 4, 1 - std::pow(0.3, 0.25)},
      {"arcsine at 0.2", 0.2, 0.5, 0.5, std::pow(std::sin(Pi * 0.1), 2)},
      {"arcsine at 0.9", 0.9, 0.5, 0.5, std::pow(std::sin(Pi * 0.45), 2)},
      {"a = 3, b = 1 far tail", 1e-12, 3, 1, 1e-4},
      // I_x(2, 2) = 3x^2 - 2x^3 is 0.5 at 0.5.
      {"a = b = 2 at the median", 0.5, 2, 2, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double x = 42;
    ASSERT_EQ(ComputeBetaQuantile(c.p, c.a, c.b, &x), 0);
    EXPECT_NEAR(x, c.x, 1e-12 * c.x);
  }
  for (const Case& c : {Case{"a = 0", 0.5, 0, 2, 0}, Case{"b negative", 0.5, 2, -1, 0},
                        Case{"p above 1", 1.5, 2, 2, 0}}) {
    SCOPED_TRACE(c.what);
    double x = 42;
    EXPECT_EQ(ComputeBetaQuantile(c.p, c.a, c.b, &x), 1);
    // Unlike the t quantile, a failure here does write the output: -1, which lies outside [0, 1].
    EXPECT_EQ(x, -1.0);
  }
}

// The screened entry of the confidence limits.
TEST_F(Quantiles, TQuantileLocScaleScreening) {
  const double dot = StandardMissingValue();
  const double plusI = PlusInfinityMissingValue();
  const double minusM = MinusInfinityMissingValue();
  const double dotA = MakeMissingValue('A');
  const double normal975 = 1.959963984540054;  // AS 241
  struct Case {
    const char* what;
    double p, df, location, scale;
    double expected;  // a missing value is compared bit for bit
  };
  // At df = 1e10 the t quantile still exceeds the normal one by about (z^3 + z) / (4 df) =
  // 2.4e-10. Scaled by 2 that is hundreds of times the bound, so the row passes just when the
  // normal quantile itself is used. The rows with p = 0 or 1 show that the end of the range
  // decides before the scale does: a scale of -3 does not flip .M, and a scale of .M still gives
  // .I at p = 1.
  const Case cases[] = {
      {"t quantile", 0.975, 10, 0, 1, 2.2281388519862739},
      {"location and scale", 0.025, 10, 3, 2, 3 - 2 * 2.2281388519862739},
      {"df 1e10 takes the normal quantile", 0.975, 1e10, 5, 2, 5 + 2 * normal975},
      {"df .I takes the normal quantile", 0.975, plusI, 0, 1, normal975},
      {"p = 0 gives .M", 0, 10, 7, 3, minusM},
      {"p = 1 gives .I", 1, 10, 7, 3, plusI},
      {"p = 0 whatever the location and scale", 0, 10, -7, -3, minusM},
      {"p above 1", 1.5, 10, 0, 1, dot},
      {"p below 0", -0.5, 10, 0, 1, dot},
      {"p missing", dot, 10, 0, 1, dot},
      {"p .I", plusI, 10, 0, 1, dot},
      {"p an IEEE NaN", std::nan(""), 10, 0, 1, dot},
      {"df .M", 0.975, minusM, 0, 1, dot},
      {"df missing", 0.975, dot, 0, 1, dot},
      {"df .A", 0.975, dotA, 0, 1, dot},
      {"df -1", 0.975, -1, 0, 1, dot},
      {"df 0 fails in the t quantile", 0.975, 0, 0, 1, dot},
      {"location missing", 0.975, 10, dot, 1, dot},
      {"location .I", 0.975, 10, plusI, 1, dot},
      {"location .M", 0.975, 10, minusM, 1, dot},
      {"scale missing", 0.975, 10, 0, dot, dot},
      {"scale .I", 0.975, 10, 0, plusI, dot},
      {"scale .M gives .M", 0.975, 10, 0, minusM, minusM},
      {"scale .M with p = 1 gives .I", 1, 10, 0, minusM, plusI},
      {"df .M before a missing location", 0.975, minusM, dot, 1, dot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double value = ComputeTQuantileLocScale(c.p, c.df, c.location, c.scale);
    // This test just picks the kind of comparison. The bits must then agree, so .I in place of .M,
    // or either in place of the standard missing value, is a failure.
    if (IsMissingValue(c.expected)) {
      EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(c.expected));
    } else {
      EXPECT_NEAR(value, c.expected, 1e-13 * std::fabs(c.expected));
    }
  }
}

}  // namespace
