// The distribution function of Student's t, central and noncentral.
//
// Central: P(T <= t) = 1 - h for t > 0 and h for t < 0, with
// h = I_y(df/2, 1/2) / 2 and y = df / (t^2 + df).
// Noncentral, for t >= 0 with 0 < nc <= 20 and for nc < 0:
//   P(T <= t) = Phi(-nc) + 1/2 sum_k w_k s^k I_y'(k/2 + 1/2, df/2),
// y' = t^2 / (t^2 + df), w_k = e^-l l^(k/2) / Gamma(k/2 + 1), l = nc^2 / 2,
// s = sign(nc t) on the odd terms (the series of AS 243, Lenth 1989),
// for t < 0 with the sign of the sum reversed. The even
// weights add up to 1 and the odd ones to erf(|nc| / sqrt 2). Otherwise the
// defining integral over the chi-square variable is integrated numerically.
//
// The central upper tail P(T > t) is h itself for t > 0, never 1 minus the
// distribution function, so that it keeps its relative precision far out.
// For df beyond the incomplete beta's range it is the normal tail at Hill's
// deviate (Algorithm 395, Comm. ACM 13, 1970).
#include <cmath>

#include "numerics/missing_values.h"
#include "numerics/probability.h"
#include "numerics/probability_internal.h"

namespace {

constexpr double SeriesTolerance = 2e-15;
constexpr double LargestNoncentralitySeries = 20;
// The integrand must reach this at the start point of the integral.
constexpr double SmallestStartIntegrand = 4.0083367200179447e-292;

int32_t IntegrateNoncentralT(double t, double df, double nc, double* p) {
  if (!(df >= 0.5)) return 1;
  NoncentralTIntegrandContext context;
  context.scaledT = t * std::sqrt(2 / df);
  context.noncentrality = nc;
  context.shapeMinusOne = df / 2 - 1;
  context.logGammaShape = ComputeLogGamma(df / 2);

  double x0 = 1;
  int32_t tries = 0;
  for (;;) {
    double value;
    if (ComputeNoncentralTIntegrand(x0, &context, &value) != 0) return 1;
    if (value >= SmallestStartIntegrand) break;
    if (++tries >= 10) return 1;
    x0 = 2 * x0;
  }

  IntegrationBlock block{};
  block.integrand = ComputeNoncentralTIntegrand;
  block.context = &context;
  block.transform = IntegrateShifted;
  block.mode = 1;
  block.maxHalvings = 8;
  block.lower = 0;
  block.start = x0;
  block.step = 1;
  block.tolerance = SeriesTolerance;
  return IntegrateTransformed(&block, p);
}

// h = P(T > |t|) = I_y(df/2, 1/2) / 2 with y = df / (t^2 + df), taken as the
// upper tail of I_z(1/2, df/2), z = t^2 / (t^2 + df): both z and y are formed
// directly, so neither is the rounded complement of the other. The statuses
// of ComputeIncompleteBetaTails.
int32_t ComputeCentralTailBeyond(double t, double df, double* h) {
  const double s = t * t;
  const double ratio = df / s;
  const double z = s > df ? 1 / (1 + ratio) : s / (s + df);
  const double y = s > df ? ratio / (1 + ratio) : df / (s + df);
  BetaTails tails;
  const int32_t status = ComputeIncompleteBetaTails(z, y, 0.5, df / 2, &tails);
  if (status != 0) return status;
  *h = tails.upper / 2;
  return 0;
}

}  // namespace

int32_t ComputeNoncentralTCdf(double t, double df, double nc, double* p) {
  *p = StandardMissingValue();
  if (IsNan(t) || IsNan(df) || IsNan(nc)) return 1;
  if (std::isinf(t) && std::isfinite(nc) && df > 0) {
    *p = t > 0 ? 1 : 0;
    return 0;
  }
  if (t == 0) {
    *p = ComputeNormalCdf(-nc);
    return 0;
  }

  double result;
  if (nc == 0) {
    double h;
    if (ComputeCentralTailBeyond(t, df, &h) != 0) return 1;
    *p = t > 0 ? 1 - h : h;
    return 0;
  }

  if (((nc > 0 && t >= 0) || nc < 0) && nc <= LargestNoncentralitySeries) {
    const double m = 0.55 * (nc * nc - 1);
    if (m > 2147483647.0) return 1;
    int32_t k = static_cast<int32_t>(m);
    if (k % 2 != 0) k = k - 1;
    if (k < 0) k = 0;
    double evenSum, evenStart, oddSum, oddStart;
    if (SumNoncentralTSeries(k, t, df, nc, &evenSum, &evenStart, SeriesTolerance) != 0) return 1;
    if (SumNoncentralTSeries(k + 1, t, df, nc, &oddSum, &oddStart, SeriesTolerance) != 0) return 1;
    const double part = nc * t > 0 ? evenSum + oddSum + evenStart + oddStart
                                   : evenSum - oddSum + evenStart - oddStart;
    result = t > 0 ? ComputeNormalCdf(-nc) + part : ComputeNormalCdf(-nc) - part;
  } else {
    if (IntegrateNoncentralT(t, df, nc, &result) != 0) return 1;
  }

  if (result < 0) result = 0;
  if (result > 1) result = 1;
  *p = result;
  return 0;
}

int32_t ComputeTUpperTail(double t, double df, double* p) {
  *p = StandardMissingValue();
  if (IsNan(t) || IsNan(df) || !(df > 0)) return 1;
  if (t == 0) {
    *p = 0.5;
    return 0;
  }
  double h;
  if (std::isinf(t)) {
    h = 0;
  } else if (df / 2 > LargestBetaParameter) {
    h = ComputeNormalCdf(-ComputeLargeDfTDeviate(std::fabs(t), df));
  } else if (ComputeCentralTailBeyond(t, df, &h) != 0) {
    return 1;
  }
  *p = t > 0 ? h : 1 - h;
  return 0;
}

// z = sqrt(y) (1 + (y + 3 + c(y)) / b) with y = a log(1 + x^2 / df),
// a = df - 1/2, b = 48 a^2 and c(y) = (((-0.4 y - 3.3) y - 24) y - 85.5) /
// (0.8 y^2 + 100 + b). y alone matches the exponent of the t density; the
// correction, below 1e-18 of z wherever the tail is a normal double, keeps
// the last digits.
double ComputeLargeDfTDeviate(double x, double df) {
  if (std::isinf(df)) return x;
  const double a = df - 0.5;
  const double b = 48 * a * a;
  const double y = a * ComputeLog1p(x * x / df);
  if (!(y < HUGE_VAL)) return HUGE_VAL;
  return ((((((-0.4 * y - 3.3) * y - 24) * y - 85.5) / (0.8 * y * y + 100 + b) + y + 3) / b) + 1) * std::sqrt(y);
}

int32_t SumNoncentralTSeries(int32_t k, double t, double df, double nc, double* sum, double* startTerm,
                             double tolerance) {
  const double s = t * t;
  const double y = s / (s + df);
  if (!(1 - y >= 1e-15)) return 1;
  const double lambda = nc * nc / 2;
  const double j = k / 2.0;
  const double a0 = j + 0.5;
  const double b = df / 2;

  double value, density;
  if (ComputeIncompleteBeta(y, a0, b, &value, &density) != 0) return 1;
  double logWeight = -lambda - ComputeLogGamma(j + 1);
  if (k > 0) logWeight += j * std::log(lambda);
  if (!(logWeight >= ExpUnderflowArgument)) return 1;
  // Odd indexes carry the weights of total erf(|nc| / sqrt 2).
  const double totalWeight = k % 2 == 0 ? 1 : ComputeErf(std::fabs(nc) * 0.7071067811865476);

  const double logTerm = a0 * std::log(y) + b * ComputeLog1p(-y) - std::log(a0) - ComputeLogBeta(a0, b);
  const BetaMixtureStart start{.x = y, .a0 = a0, .b = b, .j0 = j, .lambda = lambda,
                               .weight = ComputeExpChecked(logWeight), .betaTerm = ComputeExpChecked(logTerm),
                               .base = value * totalWeight, .tolerance = tolerance};
  double mixture;
  if (SumPoissonBetaMixture(&start, &mixture) != 0) return 1;
  *sum = mixture / 2;
  *startTerm = start.base / 2;
  return 0;
}

int32_t ComputeNoncentralTIntegrand(double x, void* context, double* value) {
  const NoncentralTIntegrandContext* c = static_cast<const NoncentralTIntegrandContext*>(context);
  const double logDensity = -x - c->logGammaShape + c->shapeMinusOne * std::log(x);
  if (logDensity > ExpOverflowArgument) return 1;
  *value = ComputeNormalCdf(c->scaledT * std::sqrt(x) - c->noncentrality) * ComputeExpChecked(logDensity);
  return 0;
}
