// The standard normal distribution function, the error function, the logs
// of the normal tails and the Mills ratio.
//
// erf and erfc use W. J. Cody's rational Chebyshev approximations (CALERF,
// Math. Comp. 1969) with his coefficient sets for |y| <= 0.46875, up to 4
// and beyond, in his nested form. exp(-y^2) is one call of the checked
// exponential, which gives 0 below -708.3964185; beyond 1003.7843389117924
// erfc is 0 outright.
#include <cmath>

#include "numerics/probability.h"
#include "numerics/probability_internal.h"

namespace {

constexpr double SmallArgument = 0.46875;
constexpr double TinyArgument = 4.2e-16;     // below it y^2 counts as 0
constexpr double ErfcZeroArgument = 1003.7843389117924;
constexpr double InverseSqrtPi = 0.5641895835477563;
constexpr double LogSqrtTwoPi = 0.9189385332046728;

constexpr double CodyA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                             3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double CodyB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                             2.84423683343917062e03};
constexpr double CodyC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                             2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                             2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double CodyD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                             1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                             3.43936767414372164e03, 1.23033935480374942e03};
constexpr double CodyP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                             1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double CodyQ[5] = {2.56852019228982242e00, 1.87295284992346047e00, 5.27905102951428412e-1,
                             6.05183413124413191e-2, 2.33520497626869185e-3};

// erf(y) for |y| <= 0.46875: y A(y^2) / B(y^2).
double SmallErf(double y) {
  const double ysq = std::fabs(y) > TinyArgument ? y * y : 0;
  double num = CodyA[4] * ysq;
  double den = ysq;
  for (int32_t i = 0; i < 3; i++) {
    num = (num + CodyA[i]) * ysq;
    den = (den + CodyB[i]) * ysq;
  }
  return y * (num + CodyA[3]) / (den + CodyB[3]);
}

// erfc(z) for z > 0.46875.
double LargeErfc(double z) {
  if (z > ErfcZeroArgument) return 0;
  double result;
  if (z <= 4) {
    double num = CodyC[8] * z;
    double den = z;
    for (int32_t i = 0; i < 7; i++) {
      num = (num + CodyC[i]) * z;
      den = (den + CodyD[i]) * z;
    }
    result = (num + CodyC[7]) / (den + CodyD[7]);
  } else {
    const double ysq = 1 / (z * z);
    double num = CodyP[5] * ysq;
    double den = ysq;
    for (int32_t i = 0; i < 4; i++) {
      num = (num + CodyP[i]) * ysq;
      den = (den + CodyQ[i]) * ysq;
    }
    result = ysq * (num + CodyP[4]) / (den + CodyQ[4]);
    result = (InverseSqrtPi - result) / z;
  }
  return ComputeExpChecked(-z * z) * result;
}

}  // namespace

double ComputeNormalCdf(double x) {
  if (IsNan(x)) return x;
  const double y = 0.7071067811865476 * x;
  double twice;
  if (x > 0) {
    twice = y <= SmallArgument ? 1 + SmallErf(y) : 2 - LargeErfc(y);
  } else {
    const double z = -y;
    twice = z <= SmallArgument ? 1 - SmallErf(z) : LargeErfc(z);
  }
  return ScaleByPowerOfTwo(twice, -1);
}

double ComputeErf(double x) {
  if (IsNan(x)) return x;
  const double a = std::fabs(x);
  if (a > ErfcZeroArgument) return x > 0 ? 1.0 : -1.0;
  if (a <= SmallArgument) return SmallErf(x);
  const double e = 1 - LargeErfc(a);
  return x > 0 ? e : -e;
}

int32_t ComputeNormalLogTails(double x, double* logLower, double* logUpper, double* logDensity) {
  *logDensity = -0.5 * x * x - LogSqrtTwoPi;
  const double a = std::fabs(x);
  // The log of the upper tail at |x|.
  double tail;
  if (a >= 5) {
    double ratio;
    if (ComputeMillsRatio(a, &ratio) != 0) return 1;
    tail = std::log(ratio) + (-0.5 * a * a - LogSqrtTwoPi);
  } else {
    tail = std::log(ComputeNormalCdf(-a));
  }
  const double other = ComputeLog1p(-ComputeExpChecked(tail));
  if (x <= 0) {
    *logLower = tail;
    *logUpper = other;
  } else {
    *logUpper = tail;
    *logLower = other;
  }
  return 0;
}

// Below 5: 1 / phi(x) times Phi(-x). From 5 on: the continued fraction
// 1 / (x + 1 / (x + 2 / (x + ...))) by its three-term recurrence.
int32_t ComputeMillsRatio(double x, double* ratio) {
  if (IsNan(x)) {
    *ratio = x;
    return 1;
  }
  if (x < 5) {
    double r = ComputeExpChecked(0.5 * x * x + LogSqrtTwoPi);
    if (x >= -10) r = r * ComputeNormalCdf(-x);
    *ratio = r;
    return 0;
  }
  const double step = 1 / (x * x);
  double aPrevious = 0, a = 1 / x;
  double bPrevious = 1, b = 1;
  double c = step;
  double r = a / b;
  for (int32_t i = 1; i <= 101; i++) {
    const double aNext = a + c * aPrevious;
    const double bNext = b + c * bPrevious;
    aPrevious = a;
    a = aNext;
    bPrevious = b;
    b = bNext;
    const double previous = r;
    r = a / b;
    c = c + step;
    if (std::fabs(r - previous) <= 5.551115123125785e-16 * r) {
      *ratio = r;
      return i <= 100 ? 0 : 1;
    }
  }
  *ratio = r;
  return 1;
}
