// The distribution function of F, central and noncentral.
//
// P(F <= f) = I_x(df1/2, df2/2) with x = f df1 / (df2 + f df1); with
// noncentrality nc it is the Poisson(nc/2) mixture of I_x(df1/2 + k, df2/2),
// summed from k0 = 1.16 nc/2 in both directions.
//
// The central upper tail P(F > f) = I_y(df2/2, df1/2) with
// y = df2 / (df2 + f df1), y and 1 - y each formed directly. With df2 beyond
// the incomplete beta's range and a whole df1 it is summed by the step of
// the second parameter,
//   I_y(a, b + 1) = I_y(a, b) + y^a (1-y)^b / (b B(a, b)),
// from I_y(a, 1) = y^a (even df1) or I_y(a, 1/2) = P(|T| > sqrt(f df1)) with
// df2 degrees of freedom (odd df1): positive terms only.
#include <cmath>

#include "numerics/missing_values.h"
#include "numerics/probability.h"
#include "numerics/probability_internal.h"

namespace {

// The largest numerator df that the sum for a large denominator takes: one
// term per unit of df1 / 2.
constexpr double LargestSummedNumerator = 1e6;

// I_y(df2/2, df1/2) for df2 / 2 above LargestBetaParameter, w = f df1 > 0.
// With a = df2/2 and r = w / df2 the log of each term is
//   -a log(1 + r) + b log((w/2) / (1 + r)) - log Gamma(b + 1) + D,
// D = log Gamma(a + b) - log Gamma(a) - b log a by Stirling's series, a
// small number; that is the Poisson term of the chi-square limit with its
// corrections, and no large logs cancel. The terms are added relative to
// the largest so far, so that none is lost below the exponential's range
// while their sum is still a normal double.
double SumLargeDenominatorFTail(double w, double df1, double df2) {
  const double a = df2 / 2;
  const double r = w / df2;
  const double logY = -ComputeLog1p(r);
  const double logHalfW = std::log(w / 2) + logY;
  const double halfDf1 = df1 / 2;
  // An IEEE infinite df2 is the chi-square limit itself: a log y = -w/2, D = 0.
  const bool limit = std::isinf(a);
  const double aLogY = limit ? -w / 2 : a * logY;
  double b;
  double top;   // the largest log term so far
  if (std::fmod(df1, 2) == 0) {
    b = 1;
    top = aLogY;
  } else {
    b = 0.5;
    const double z = ComputeLargeDfTDeviate(std::sqrt(w), df2);
    double logLower, logUpper, logDensity;
    if (ComputeNormalLogTails(z, &logLower, &logUpper, &logDensity) != 0) logUpper = std::log(ComputeNormalCdf(-z));
    top = std::log(2.0) + logUpper;
  }
  double scaled = 1;   // the sum of the terms over e^top
  for (; b < halfDf1; b += 1) {
    const double d =
        limit ? 0 : (a + b - 0.5) * ComputeLog1p(b / a) - b + ComputeStirlingTail(a + b) - ComputeStirlingTail(a);
    const double logTerm = aLogY + b * logHalfW - ComputeLogGamma(b + 1) + d;
    if (logTerm > top) {
      scaled = scaled * ComputeExpChecked(top - logTerm) + 1;
      top = logTerm;
    } else {
      scaled += ComputeExpChecked(logTerm - top);
    }
  }
  const double logSum = top + std::log(scaled);
  if (!(logSum >= ExpUnderflowArgument)) return 0;
  return logSum >= 0 ? 1 : ComputeExpChecked(logSum);
}

}  // namespace

int32_t ComputeNoncentralFCdf(double f, double df1, double df2, double nc, double* p) {
  *p = 0;
  if (!(df1 > 0) || !(df2 > 0) || !(nc >= 0) || !(f >= 0)) return 1;
  if (f == 0) return 0;
  if (std::isinf(f) && std::isfinite(df1) && std::isfinite(df2) && std::isfinite(nc)) {
    *p = 1;
    return 0;
  }

  double x;
  if (df2 > df1) {
    const double ratio = df1 / df2;
    x = (f * ratio) * (1 / (1 + f * ratio));
  } else {
    x = f / (f + df2 / df1);
  }
  const double a = df1 / 2;
  const double b = df2 / 2;

  double value, density;
  if (nc == 0) {
    if (ComputeIncompleteBeta(x, a, b, &value, &density) != 0) return 1;
    *p = value;
    return 0;
  }

  const double lambda = nc / 2;
  if (1.16 * lambda > 2147483647.0) return 1;
  const int32_t k0 = static_cast<int32_t>(1.16 * lambda);
  const double a0 = a + k0;
  if (ComputeIncompleteBeta(x, a0, b, &value, &density) != 0) return 1;

  const double logTerm = a0 * std::log(x) + b * ComputeLog1p(-x) - std::log(a0) - ComputeLogBeta(a0, b);
  if (!(logTerm >= ExpUnderflowArgument && logTerm <= LogLargestDouble)) return 1;
  double logWeight = -lambda - ComputeLogGamma(k0 + 1.0);
  if (k0 > 0) logWeight += k0 * std::log(lambda);
  if (!(logWeight >= ExpUnderflowArgument)) return 1;

  const BetaMixtureStart start{.x = x, .a0 = a0, .b = b, .j0 = static_cast<double>(k0), .lambda = lambda,
                               .weight = ComputeExpChecked(logWeight), .betaTerm = ComputeExpChecked(logTerm),
                               .base = value, .tolerance = 1.110223024625157e-16};
  double sum;
  if (SumPoissonBetaMixture(&start, &sum) != 0) return 1;

  double result = value + sum;
  if (result < 0) result = 0;
  if (result > 1) result = 1;
  *p = result;
  return 0;
}

int32_t ComputeFUpperTail(double f, double df1, double df2, double* p) {
  *p = StandardMissingValue();
  if (!(df1 > 0) || !(df2 > 0) || !(f >= 0)) return 1;
  if (f == 0) {
    *p = 1;
    return 0;
  }
  if (std::isinf(f) && std::isfinite(df1) && std::isfinite(df2)) {
    *p = 0;
    return 0;
  }
  const double a = df1 / 2;
  const double b = df2 / 2;
  if (b > LargestBetaParameter && a <= LargestBetaParameter) {
    if (df1 > LargestSummedNumerator || df1 != std::floor(df1)) return 1;
    const double w = f * df1;
    *p = std::isinf(w) ? 0 : SumLargeDenominatorFTail(w, df1, df2);
    return 0;
  }

  double x, complement;
  if (df2 > df1) {
    const double r = f * (df1 / df2);
    x = r / (1 + r);
    complement = 1 / (1 + r);
  } else {
    const double q = df2 / df1;
    x = f / (f + q);
    complement = q / (f + q);
  }
  BetaTails tails;
  if (ComputeIncompleteBetaTails(x, complement, a, b, &tails) != 0) return 1;
  *p = tails.upper;
  return 0;
}
