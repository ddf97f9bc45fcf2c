// Quantiles: the screened t quantile with location and scale that callers
// use for confidence limits, and beneath it the normal, central and
// noncentral t, and beta quantiles.
#include <cmath>

#include "numerics/missing_values.h"
#include "numerics/probability.h"
#include "numerics/probability_internal.h"

namespace {

// The largest degrees of freedom for which the t quantile is computed; from
// here on the normal quantile serves.
constexpr double LargestTDegrees = 2147483647.0;
// Below this probability the normal quantile comes from Newton's method.
constexpr double NewtonProbability = 1e-16;
// Half the width of the band around the median served by the series.
constexpr double MedianBand = 0.001;
constexpr double TinyQuantile = 1.053671212772351e-08;
// A cap on the median Newton iteration, which a NaN iterate would never
// leave; the beta-quantile path then serves.
constexpr int32_t MedianNewtonSteps = 50;
constexpr int32_t BetaQuantilePasses = 30;
constexpr double BetaQuantileTolerance = 1e-7;
constexpr double SmallestBetaDensity = 5.562684646268004e-305;
constexpr double SmallestSecantCdf = 4.450147717014404e-306;

inline double Logit(double p) { return std::log(p / (1 - p)); }

// Near the median: the distribution function's expansion about 0,
//   (F(t) - 1/2) sqrt(df) B(1/2, df/2) = t - a1 t^3 / 6 + a2 t^5 / 40 + ...,
// a1 = (df + 1) / df, a2 = a1 (df + 3) / df, inverted by Newton's method
// from t = y. Status 1 when the iteration does not settle.
int32_t InvertMedianSeries(double p, double df, double* t) {
  const double y = (p - 0.5) * ComputeExpChecked(0.5 * std::log(df) + ComputeLogBeta(0.5, df / 2));
  if (std::fabs(y) < TinyQuantile) {
    *t = y;
    return 0;
  }
  const double a1 = 1 / df + 1;
  const double a2 = (1 + 3 / df) * a1;
  double current = y;
  for (int32_t step = 0; step < MedianNewtonSteps; step++) {
    const double s = current * current;
    const double next =
        current - ((1 - (a1 / 6 - a2 * s / 40) * s) * current - y) / (1 - s * (0.5 * a1 - 0.125 * a2 * s));
    if (std::fabs(current - next) <= 1e-07 * std::fabs(next)) {
      *t = next;
      return 0;
    }
    current = next;
  }
  return 1;
}

// The start value of the beta quantile on the lower tail pp (AS 109,
// Cran, Martin and Thomas 1977, with Abramowitz and Stegun 26.2.22).
double StartBetaQuantile(double pp, double a, double b) {
  const double r = std::sqrt(-2 * std::log(pp));
  const double y = r - (0.27061 * r + 2.30753) / ((0.04481 * r + 0.99229) * r + 1);
  if (a > 1 && b > 1) {
    const double s1 = 1 / (2 * a - 1);
    const double s2 = 1 / (2 * b - 1);
    const double h = 2 / (s1 + s2);
    const double v = (y * y - 3) / 6;
    const double w = y * std::sqrt(v + h) / h - (s2 - s1) * (v + 0.8333 - 0.6666 / h);
    // e^(2w) beyond the double range puts the start at 0, where the search
    // bisects upward.
    if (2 * w > ExpOverflowArgument) return 0;
    return a / (a + b * ComputeExpChecked(2 * w));
  }
  const double x = a / (a + b) - y * std::sqrt(a * b / ((a + b) * (a + b + 1)));
  return x < 1e-9 ? ComputeExpChecked(std::log(pp) / a) : x;
}

}  // namespace

TQuantile PrepareTQuantile(double p, double df) {
  TQuantile q{TQuantileMissing, 0.0};
  if (IsOtherMissing(df) || GetMissingCodePosition(df) == MissingCodeM) return q;
  if (IsMissingValue(p) || p < 0 || p > 1) return q;
  if (p == 0) return {TQuantileMinusInfinity, 0.0};
  if (p == 1) return {TQuantilePlusInfinity, 0.0};
  if (IsInfiniteMissing(df)) {
    q.value = ComputeNormalQuantile(p);
  } else if (df < 0) {
    return q;
  } else if (df < LargestTDegrees) {
    if (ComputeNoncentralTQuantile(p, df, 0, &q.value) != 0) return q;
  } else {
    q.value = ComputeNormalQuantile(p);
  }
  q.kind = TQuantileValue;
  return q;
}

double ApplyTQuantile(const TQuantile& q, double location, double scale) {
  if (IsOtherMissing(location) || IsOtherMissing(scale)) return StandardMissingValue();
  if (IsInfiniteMissing(location) || GetMissingCodePosition(scale) == MissingCodeI) return StandardMissingValue();
  switch (q.kind) {
    case TQuantileMissing: return StandardMissingValue();
    case TQuantileMinusInfinity: return MinusInfinityMissingValue();
    case TQuantilePlusInfinity: return PlusInfinityMissingValue();
    case TQuantileValue: break;
  }
  // A scale of .M makes the limit .M whatever the quantile.
  if (IsInfiniteMissing(scale)) return MinusInfinityMissingValue();
  return q.value * scale + location;
}

double ComputeTQuantileLocScale(double p, double df, double location, double scale) {
  return ApplyTQuantile(PrepareTQuantile(p, df), location, scale);
}

double ComputeNormalQuantile(double p) {
  if (!(p >= 0 && p <= 1)) return StandardMissingValue();
  if (p == 0) return -37.64030867301702;
  if (p == 1) return 7.941345326170997;

  if (p >= NewtonProbability) {
    const double q = p > 0.5 ? 1 - p : p;
    const double t = std::sqrt(-2 * std::log(q)) - 1.1774100225154747;
    double z;
    if (q > 0.01) {
      const double num = (((((((0.00023850990628812184 * t + 0.007748014532123519) * t + 0.09433047102597236) * t +
                              0.5906175347671243) * t + 2.0524292014826053) * t + 3.926527220876258) * t +
                           3.827787912267809) * t + 1.4756646266356057);
      const double den = (((((((0.00023846672191006805 * t + 0.007472090148248392) * t + 0.08675117268832777) * t +
                              0.5155497927835685) * t + 1.6853868285749263) * t + 3.0193046324086072) * t +
                           2.757985744718407) * t + 1.0);
      z = t * num / den;
    } else {
      const double u = 1 / t;
      const double num = ((((((((2.2366406817573622e-07 * u + 1.4756630668977935) * u + 2.9349133839409465) * u +
                               2.302486886454419) * u + 0.9208235553699621) * u + 0.1971184884114817) * u +
                            0.021322238814693088) * u + 0.0009933095513250212) * u + 1.3896718225467155e-05);
      const double den = u * ((((((2.152916059924272 + u) * u + 1.8195065884540687) * u + 0.7785719242838022) * u +
                                0.1775558927085442) * u + 0.020255719894916695) * u + 0.000977052221781334) +
                         1.389640654034189e-05;
      z = t * num / den;
    }
    return p > 0.5 ? z : -z;
  }

  // The far lower tail: Newton's method on log Phi(z) = log p.
  const double target = std::log(p);
  const double tolerance = std::fabs(target) * 1e-12;
  double z = -std::sqrt(-2 * target);
  if (IsNan(target)) return z;
  for (int32_t step = 0; step < 29; step++) {
    double logLower, logUpper, logDensity;
    if (ComputeNormalLogTails(z, &logLower, &logUpper, &logDensity) != 0) break;
    const double d = logLower - target;
    z = z - ComputeExpChecked(logLower - logDensity) * d;
    if (std::fabs(d) < tolerance) return z;
  }
  return -std::sqrt(-2 * std::log(2.225073858507202e-306));
}

int32_t ComputeTQuantile(double p, double df, double* t) {
  if (!(p > 0) || !(p < 1) || !(df > 0)) return 1;
  *t = 0;
  if (std::fabs(p - 0.5) < MedianBand && df >= 1 && InvertMedianSeries(p, df, t) == 0) return 0;

  // P(|T| > t) = I_x(df/2, 1/2) with x = df / (df + t^2).
  const double q = p < 1 - p ? p : 1 - p;
  double x;
  if (ComputeBetaQuantile(ScaleByPowerOfTwo(q, 1), df / 2, 0.5, &x) != 0) return 1;
  const double magnitude = std::sqrt(df * (1 - x) / x);
  *t = p <= 0.5 ? -magnitude : magnitude;
  return 0;
}

// Newton's method with Halley's second-order correction when both
// parameters exceed 1, on the smaller tail, with bisection toward the ends
// when a step leaves (0, 1) or the density vanishes.
int32_t ComputeBetaQuantile(double p, double a, double b, double* x) {
  if (!(p >= 0 && p <= 1) || !(a > 0) || !(b > 0)) {
    *x = -1.0;
    return 1;
  }
  if (p == 0 || p == 1) {
    *x = p;
    return 0;
  }
  const bool exchanged = p > 0.5;
  const double pp = exchanged ? 1 - p : p;
  const double A = exchanged ? b : a;
  const double B = exchanged ? a : b;

  double current = StartBetaQuantile(pp, A, B);
  *x = -1.0;
  for (int32_t pass = 0; pass < BetaQuantilePasses; pass++) {
    double value, density;
    if (ComputeIncompleteBeta(current, A, B, &value, &density) != 0) return 1;
    double target;
    if (density < SmallestBetaDensity) {
      target = value <= pp ? 1 : 0;
    } else {
      double slope = density;
      if (A > 1 && B > 1) slope = density + ((A - 1) / current - (B - 1) / (1 - current)) * 0.5 * (pp - value);
      target = current - (value - pp) / slope;
    }
    if (target >= 1) {
      current = (current + 1) / 2;
    } else if (target <= 0) {
      current = current / 2;
    } else {
      current = target;
    }
    if (std::fabs(value - pp) < BetaQuantileTolerance * pp) {
      *x = exchanged ? 1 - current : current;
      return 0;
    }
  }
  return 1;
}

// The central quantile, and for nc != 0 a secant search on the logit of the
// distribution function.
int32_t ComputeNoncentralTQuantile(double p, double df, double nc, double* x) {
  double central;
  if (ComputeTQuantile(p, df, &central) != 0) return 1;
  if (nc == 0) {
    *x = central;
    return 0;
  }
  if (IsNan(nc)) return 1;

  double x0, x1;
  if (df > 10) {
    x0 = central + nc;
    x1 = x0 + 0.1;
  } else if (ComputeNormalCdf(-nc) > p) {
    x0 = -1.0;
    x1 = -1.0 - std::fabs(nc);
  } else {
    x1 = std::fabs(nc) + 1.0;
    x0 = x1 / 2;
  }
  if (std::fabs(x1 - x0) < TinyQuantile) x1 = x0 + 0.1;

  double f1;
  if (ComputeNoncentralTCdf(x1, df, nc, &f1) != 0 || f1 < SmallestSecantCdf) return 1;
  const double tolerance = (p < 1 - p ? p : 1 - p) * 1e-06;
  const double logitP = Logit(p);
  for (int32_t step = 0; step < 71; step++) {
    double f;
    if (ComputeNoncentralTCdf(x0, df, nc, &f) != 0 || f < SmallestSecantCdf) return 1;
    if (f > 0.999999999999) {
      x0 = x0 > 0 ? x0 / 2 : 2 * x0;
    } else {
      const double logitF = Logit(f);
      const double next = x0 + (x1 - x0) * (logitF - logitP) / (logitF - Logit(f1));
      x1 = x0;
      f1 = f;
      x0 = next;
    }
    *x = x0;
    if (std::fabs(f - p) <= tolerance) return 0;
  }
  return 1;
}
