// The noncentral t and F distribution functions, the noncentral t quantile
// and the transformed trapezoid integration, against closed forms and an
// independent quadrature.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "tests/numerics_dist/fp_error_host.h"
#include "numerics/probability.h"

namespace {

// P(T <= t) = E Phi(t sqrt(2X/df) - nc) with X ~ Gamma(df/2): a trapezoid
// sum in w = log X with a fixed fine step, in long double.
double NoncentralTOracle(double t, double df, double nc) {
  const long double shape = df / 2.0L;
  const long double logGamma = std::lgamma(shape);
  const long double low = -50 / shape - 5;
  const long double high = std::log(shape + 60 + 12 * std::sqrt(shape)) + 1;
  const long double h = 1.0L / 256;
  long double sum = 0;
  for (long double w = low; w <= high; w += h) {
    const long double x = std::exp(w);
    const long double z = t * std::sqrt(2 * x / df) - nc;
    const long double phi = 0.5L * std::erfc(-z / std::sqrt(2.0L));
    sum += phi * std::exp(shape * w - x - logGamma);
  }
  return static_cast<double>(sum * h);
}

// Noncentral F with df2 = 2: I_x(a + k, 1) = x^(a + k), so the Poisson
// mixture sums to x^a exp(-l (1 - x)), l = nc / 2.
double NoncentralFTwoDenominator(double f, double df1, double nc) {
  const double x = f * df1 / (2 + f * df1);
  return std::pow(x, df1 / 2) * std::exp(-nc / 2 * (1 - x));
}

// Noncentral F with df1 = 2, df2 = 4: I_x(1 + k, 2) = x^(k+1) ((k+2)(1-x) + x).
double NoncentralFTwoFour(double f, double nc) {
  const long double x = f * 2 / (4 + f * 2);
  const long double lambda = nc / 2.0L;
  long double weight = std::exp(-lambda);
  long double power = x;
  long double sum = 0;
  for (int k = 0; k < 3000; k++) {
    sum += weight * power * ((k + 2) * (1 - x) + x);
    weight *= lambda / (k + 1);
    power *= x;
  }
  return static_cast<double>(sum);
}

using Noncentral = FpErrorHostTest;

TEST_F(Noncentral, TDistributionFunctionSeriesAndIntegral) {
  struct Case {
    const char* what;
    double t, df, nc;
  };
  const Case cases[] = {
      {"series, nc t > 0", 2, 10, 1},
      {"series, df 1", 3, 1, 0.5},
      {"series, nc < 0 with t < 0", -1, 5, -1},
      {"series, nc < 0 with t > 0", 0.5, 3, -2},
      {"series, large nc", 12, 25, 10},
      {"integral, nc > 0 with t < 0", -1, 10, 1},
      {"integral, nc above 20", 26, 30, 25},
      {"integral, small df", -0.5, 0.8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double p = -1;
    ASSERT_EQ(ComputeNoncentralTCdf(c.t, c.df, c.nc, &p), 0);
    const double oracle = NoncentralTOracle(c.t, c.df, c.nc);
    // The series and the integral both stop at 2e-15 of their sums, and
    // Phi(-nc) +- the series cancels to an absolute error of a few ulps.
    EXPECT_NEAR(p, oracle, 1e-13 * oracle + 4 * DBL_EPSILON);
  }
}

// t^2 / (t^2 + df) within 1e-15 of 1 leaves the series without a usable
// complement: a failure, reported.
TEST_F(Noncentral, TSeriesRefusesAnArgumentNearOne) {
  double p = -1;
  EXPECT_EQ(ComputeNoncentralTCdf(1e9, 1, 1, &p), 1);
  double sum, start;
  EXPECT_EQ(SumNoncentralTSeries(0, 1e9, 1, 1, &sum, &start, 2e-15), 1);
}

TEST_F(Noncentral, FDistributionFunction) {
  struct Case {
    const char* what;
    double f, df1, df2, nc, expected;
  };
  const Case cases[] = {
      {"df2 2, small nc", 1.5, 4, 2, 3, NoncentralFTwoDenominator(1.5, 4, 3)},
      {"df2 2, large nc", 3, 4, 2, 50, NoncentralFTwoDenominator(3, 4, 50)},
      {"df2 2, half-integer a", 10, 1, 2, 5, NoncentralFTwoDenominator(10, 1, 5)},
      {"df2 2, tiny nc", 0.2, 6, 2, 1e-3, NoncentralFTwoDenominator(0.2, 6, 1e-3)},
      {"df1 2 df2 4", 0.5, 2, 4, 1, NoncentralFTwoFour(0.5, 1)},
      {"df1 2 df2 4, nc 40", 8, 2, 4, 40, NoncentralFTwoFour(8, 40)},
      {"df1 2 df2 4, far upper", 200, 2, 4, 10, NoncentralFTwoFour(200, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double p = -1;
    ASSERT_EQ(ComputeNoncentralFCdf(c.f, c.df1, c.df2, c.nc, &p), 0);
    EXPECT_NEAR(p, c.expected, 1e-13 * c.expected);
  }
}

TEST_F(Noncentral, TQuantileInvertsTheDistributionFunction) {
  struct Case {
    double p, df, nc;
  };
  const Case cases[] = {{0.9, 10, 1}, {0.1, 5, -2}, {0.5, 30, 3}, {0.975, 4, 1.5}, {0.05, 40, -0.7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " df=" << c.df << " nc=" << c.nc);
    double x = 0;
    ASSERT_EQ(ComputeNoncentralTQuantile(c.p, c.df, c.nc, &x), 0);
    // The search stops when the distribution function is within
    // min(p, 1 - p) 1e-6 of p.
    EXPECT_NEAR(NoncentralTOracle(x, c.df, c.nc), c.p, 1e-6 * std::fmin(c.p, 1 - c.p) + 1e-13);
  }
  double central = 0, x = 0;
  ASSERT_EQ(ComputeTQuantile(0.8, 7, &central), 0);
  ASSERT_EQ(ComputeNoncentralTQuantile(0.8, 7, 0, &x), 0);
  EXPECT_EQ(x, central);
  EXPECT_EQ(ComputeNoncentralTQuantile(1.2, 7, 1, &x), 1);
}

int32_t Gaussian(double x, void*, double* value) {
  *value = std::exp(-0.5 * x * x);
  return 0;
}

// x^2 e^-x on (0, inf): Gamma(3) = 2.
int32_t GammaThree(double x, void*, double* value) {
  *value = x * x * std::exp(-x);
  return 0;
}

// 4 / (1 + x^2) on (0, 1): pi.
int32_t ArcTangentDerivative(double x, void*, double* value) {
  *value = 4 / (1 + x * x);
  return 0;
}

// log of e^1000 e^(-x^2/2): beyond the double range unless scaled.
int32_t LogScaledGaussian(double x, void*, double* value) {
  *value = 1000 - 0.5 * x * x;
  return 0;
}

int32_t Failing(double, void*, double*) { return 1; }

int32_t Tiny(double x, void*, double* value) {
  *value = 1e-300 * std::exp(-0.5 * x * x);
  return 0;
}

IntegrationBlock MakeBlock(IntegrandFunction f, int32_t transform, double lower, double upper, double start) {
  IntegrationBlock block{};
  block.integrand = f;
  block.transform = transform;
  block.mode = 1;
  block.maxHalvings = 8;
  block.lower = lower;
  block.upper = upper;
  block.start = start;
  block.step = 1;
  block.tolerance = 1e-14;
  return block;
}

TEST_F(Noncentral, IntegrateTransformedClosedForms) {
  const double pi = 3.14159265358979323846;
  struct Case {
    const char* what;
    IntegrationBlock block;
    double expected;
  };
  Case cases[] = {
      {"identity, Gaussian", MakeBlock(Gaussian, IntegrateIdentity, 0, 0, 0.3), std::sqrt(2 * pi)},
      {"shifted, Gamma(3)", MakeBlock(GammaThree, IntegrateShifted, 0, 0, 1), 2},
      {"logistic, pi on (0, 1)", MakeBlock(ArcTangentDerivative, IntegrateLogistic, 0, 1, 0.5), pi},
  };
  cases[1].block.mode = 0;
  cases[2].block.mark = IntegrationFineMark;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    double value = -1;
    ASSERT_EQ(IntegrateTransformed(&c.block, &value), 0);
    EXPECT_NEAR(value, c.expected, 1e-13 * c.expected);
  }
}

TEST_F(Noncentral, IntegrateTransformedScaledTerms) {
  IntegrationBlock block = MakeBlock(LogScaledGaussian, IntegrateIdentity, 0, 0, 0);
  block.scaled = 1;
  double value = -1;
  ASSERT_EQ(IntegrateTransformed(&block, &value), 0);
  // value e^scaleExponent = e^1000 sqrt(2 pi).
  EXPECT_NEAR(std::log(value) + block.scaleExponent, 1000 + 0.5 * std::log(2 * 3.14159265358979323846), 1e-12);
}

TEST_F(Noncentral, IntegrateTransformedFailures) {
  struct Case {
    const char* what;
    IntegrationBlock block;
  };
  Case cases[] = {
      {"integrand fails", MakeBlock(Failing, IntegrateIdentity, 0, 0, 0)},
      {"start term too small for the tolerance", MakeBlock(Tiny, IntegrateIdentity, 0, 0, 0)},
      {"no halving allowed", MakeBlock(Gaussian, IntegrateIdentity, 0, 0, 0)},
      {"unknown transform", MakeBlock(Gaussian, 7, 0, 0, 0)},
  };
  cases[2].block.maxHalvings = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    double value = -1;
    EXPECT_EQ(IntegrateTransformed(&c.block, &value), 1);
  }
}

}  // namespace
