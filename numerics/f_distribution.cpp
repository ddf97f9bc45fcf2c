// The distribution function of F, central and noncentral.
//
// P(F <= f) = I_x(df1/2, df2/2) with x = f df1 / (df2 + f df1); with
// noncentrality nc it is the Poisson(nc/2) mixture of I_x(df1/2 + k, df2/2),
// summed from k0 = 1.16 nc/2 in both directions.
#include <cmath>

#include "numerics/probability.h"
#include "numerics/probability_internal.h"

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
