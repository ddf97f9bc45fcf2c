// The exponential with its overflow check, log(1 + x), log Gamma with the
// Stirling remainder, and log Beta: the building blocks of the probability
// functions.
#include <cmath>

#include "numerics/probability.h"
#include "numerics/probability_internal.h"

// Cody and Waite's argument reduction and rational approximation
// ("Software Manual for the Elementary Functions"): x = N ln 2 + g with
// |g| <= ln 2 / 2, e^g / 2 = gP / (Q - gP) + 1/2.
double ComputeExpChecked(double x) {
  if (IsNan(x)) return x;
  if (x > ExpOverflowArgument) HostRaiseFpError(HostFpOverflow);
  if (x < ExpUnderflowArgument) return 0.0;
  if (std::fabs(x) < 2.710505e-20) return 1.0;

  int32_t n = static_cast<int32_t>(std::fabs(x) * 1.4426950408889634 + 0.5);
  if (x < 0) n = -n;
  // ln 2 split in two parts so that N times the first is exact.
  const double g = (x - n * 0.693359375) + n * 0.00021219444005469057;
  const double z = g * g;
  const double gp = ((1.6520330026827912e-05 * z + 0.006943600015117929) * z + 0.25) * g;
  const double q = (0.0004958628849054413 * z + 0.05555386669690012) * z + 0.5;
  const double r = gp / (q - gp) + 0.5;
  return ScaleByPowerOfTwo(r, n + 1);
}

// Small arguments: log(1 + x) = 2 atanh(u / 2) with u = 2x / (x + 2), as a
// rational function of u^2. A NaN takes this branch and comes back a NaN.
double ComputeLog1p(double x) {
  if (!(std::fabs(x) > 0.03125)) {
    const double u = x / (0.5 * x + 1);
    const double v = u * u;
    return u + v * u * (-0.0023812878804825234 * v + 0.08333333333333427) / (-0.178575454351365 * v + 1);
  }
  return std::log(x + 1);
}

double ComputeStirlingTail(double x) {
  const double w = 1 / x;
  const double v = w * w;
  return w * (0.08333333333333333 +
              v * (-0.002777777777777778 +
                   v * (0.0007936507936507937 +
                        v * (-0.0005952380952380953 + v * (0.0008417508417508417 + v * (-0.0019175269175269176))))));
}

// Stirling's formula from 15 on; below, Gamma(x) = t Gamma(y) with y in
// [1, 2] and a rational approximation of log Gamma around 1 or 2.
double ComputeLogGamma(double x) {
  if (IsNan(x)) return x;
  if (x <= 2.225073858507202e-308) return -99.0;
  if (std::fabs(x - 1) < 1.110223024625157e-16 || std::fabs(x - 2) < 1.110223024625157e-16) return 0;
  if (x >= 15) return 0.9189385332046728 - x + (x - 0.5) * std::log(x) + ComputeStirlingTail(x);

  double t = 1;
  double y = x;
  while (y < 1) {
    t = t / y;
    y = y + 1;
  }
  while (y > 2) {
    y = y - 1;
    t = t * y;
  }
  // Half integers: log Gamma(1.5) is -0.12078223763524522.
  if (std::fabs(x - 0.5 - std::trunc(x)) < 1.110223024625157e-16) return std::log(t) - 0.12078223763524522;

  double z, p, q;
  if (y < 1.5) {
    z = y - 1;
    p = ((((((0.002126546376940967 * z + 0.05692342633165193) * z + 0.36252537533106266) * z +
             0.7494577256954738) * z + 0.2079812846119617) * z - 0.8017986934675778) * z - 0.5772156649015329);
    q = ((((((0.0005124543681927987 * z + 0.026724016735058816) * z + 0.31469269123782706) * z +
             1.4276752135116328) * z + 2.9550965510668346) * z + 2.8139668163177345) * z);
  } else {
    z = y - 2;
    p = ((((((9.627912858833401e-05 * z + 0.004410493669232917) * z + 0.05678875296955259) * z +
             0.3098673634213962) * z + 0.8058203645027399) * z + 0.9712118746069075) * z + 0.42278433509846713);
    q = ((((((2.1326962979603636e-05 * z + 0.0016767266689027731) * z + 0.03194668377437606) * z +
             0.24611091348667924) * z + 0.8949255863507323) * z + 1.5344580849517535) * z);
  }
  return std::log(t) + z * p / (q + 1);
}

// Three log Gammas while the larger parameter is below 15; beyond, the
// asymptotic form that keeps the cancelling large terms apart.
double ComputeLogBeta(double a, double b) {
  if (!(a > 0) || !(b > 0)) return 99.0;
  const double p = a < b ? a : b;
  const double q = a < b ? b : a;
  const double s = p + q;
  if (q < 15) return ComputeLogGamma(q) + ComputeLogGamma(p) - ComputeLogGamma(s);
  return (q - 0.5 + p) * ComputeLog1p(-p / s) + p - p * std::log(q) + ComputeLogGamma(p) +
         ComputeStirlingTail(q) - ComputeStirlingTail(s);
}
