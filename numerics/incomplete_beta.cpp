// The regularised incomplete beta function and the beta density.
//
// The value comes from a continued fraction on the tail where it converges
// fast (the complement is taken beyond about two standard deviations above
// the mean), evaluated by a forward recurrence with rescaling; when that
// does not settle and both parameters are large, Paulson's normal
// approximation of the F distribution (Abramowitz and Stegun 26.6.15)
// serves.
#include <cmath>

#include "numerics/probability.h"
#include "numerics/probability_internal.h"

namespace {

constexpr int32_t FractionPasses = 399;

int32_t NoResult(BetaTails* tails) {
  tails->lower = -1.0;
  tails->upper = -1.0;
  tails->density = 0;
  return -1;
}

// The continued fraction for the tail (y, p, q), p' = p + 1 when p < 1;
// `complement` is 1 - y.
// Returns 1 with the fraction in *f when it settled within the passes.
int32_t EvaluateBetaFraction(double y, double complement, double pShift, double q, double* f) {
  const double r = complement / y;
  double a0 = 0, a1 = 1, b0 = 1, b1 = 1;
  double fraction = 1, previous = 0;
  double u = -(q - 1) * pShift;
  double w = pShift - q;
  double g = 2 * pShift * r;
  double h = pShift * (pShift + 1) * r;
  double c = pShift + q;
  double e = pShift + q;
  const double k = 2 * r;
  for (int32_t pass = 0; pass < FractionPasses; pass++) {
    if (std::fabs(fraction - previous) < 8.881784197001256e-16 * fraction) {
      *f = fraction;
      return 1;
    }
    previous = fraction;
    const double alpha = u / h;
    b0 = alpha * b0 + b1;
    w = w + 2;
    u = u + w;
    g = g + k;
    h = h + g;
    const double beta = c / h;
    a0 = a1 + alpha * a0;
    e = e + 2;
    c = c + e;
    g = g + k;
    h = h + g;
    b1 = beta * b1 + b0;
    a1 = a0 + beta * a1;
    if (b1 != 0) {
      // Keep the convergents inside the double range.
      int32_t exponent;
      const double mantissa = SplitMantissa(b1, &exponent);
      if (exponent > 354 || exponent < -354) {
        const double factor = ScaleByPowerOfTwo(1.0, -exponent);
        a0 *= factor;
        a1 *= factor;
        b0 *= factor;
        b1 = mantissa;
      }
      fraction = a1 / b1;
    } else {
      fraction = 1.7976931348623157e308;
    }
  }
  return 0;
}

}  // namespace

int32_t ComputeIncompleteBetaTails(double x, double complement, double a, double b, BetaTails* tails) {
  if (a > LargestBetaParameter || b > LargestBetaParameter) return 1;
  // Written so that a NaN argument is refused too.
  if (!(x >= 0) || !(x <= 1) || !(complement >= 0) || !(complement <= 1) || !(a > 0) || !(b > 0)) {
    return NoResult(tails);
  }
  if (x == 0 || complement == 0) {
    tails->lower = x == 0 ? 0 : 1;
    tails->upper = 1 - tails->lower;
    tails->density = 0;
    return 0;
  }

  // log(1 - x) from the complement where log1p would round 1 - x anyway.
  const double logComplement = x <= 0.5 ? ComputeLog1p(-x) : std::log(complement);
  const double logDensity = (a - 1) * std::log(x) + (b - 1) * logComplement - ComputeLogBeta(a, b);
  if (logDensity < ExpUnderflowArgument) {
    tails->lower = x > a / (a + b) ? 1 : 0;
    tails->upper = 1 - tails->lower;
    tails->density = 0;
    return 0;
  }
  // A density beyond the double range (x near 0 or 1 with a parameter well
  // below 1) has no representation: no result rather than an overflow.
  if (!(logDensity <= ExpOverflowArgument)) return NoResult(tails);
  const double d = ComputeExpChecked(logDensity);

  const double s = a + b;
  const bool swap = x * s > a + 2 * std::sqrt(a * b / (s + 1)) || 6 * x + x * s > 3 + a;
  const double y = swap ? complement : x;
  const double yComplement = swap ? x : complement;
  const double p = swap ? b : a;
  const double q = swap ? a : b;
  const double pShift = p < 1 ? p + 1 : p;

  double f;
  if (EvaluateBetaFraction(y, yComplement, pShift, q, &f)) {
    // With p < 1 the fraction was evaluated for p + 1: I(p) = I(p+1) + term.
    const double series = p >= 1 ? f : yComplement + (pShift + q - 1) * y * f / pShift;
    double tail = y * d * series / p;
    if (tail < 0) tail = 0;
    if (tail > 1) tail = 1;
    tails->lower = swap ? 1 - tail : tail;
    tails->upper = swap ? tail : 1 - tail;
  } else if ((a > 5000 && b > 100) || (b > 5000 && a > 100)) {
    const double z3 = std::cbrt(b * x / (complement * a));
    const double ninthA = 1 / (9 * a);
    const double ninthB = 1 / (9 * b);
    const double w = ((1 - ninthB) * z3 - 1 + ninthA) / std::sqrt(ninthA + z3 * z3 * ninthB);
    tails->lower = ComputeNormalCdf(w);
    tails->upper = ComputeNormalCdf(-w);
  } else {
    return NoResult(tails);
  }
  tails->density = d;
  return 0;
}

int32_t ComputeIncompleteBeta(double x, double a, double b, double* value, double* density) {
  BetaTails tails;
  const int32_t status = ComputeIncompleteBetaTails(x, 1 - x, a, b, &tails);
  if (status == 1) return 1;
  *value = tails.lower;
  *density = tails.density;
  return status;
}
