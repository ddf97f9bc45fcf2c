// Pieces shared by the probability sources and no one else.
#pragma once

#include <bit>
#include <cstdint>

#include "host/module_access.h"

// Below this argument the exponential is taken as 0.
constexpr double ExpUnderflowArgument = -708.3964185;
// Above this argument the exponential reports an overflow.
constexpr double ExpOverflowArgument = 709.78271289339;
// log of the largest double: the bound of a log-scale start term.
constexpr double LogLargestDouble = 709.782712893384;
// The incomplete beta refuses a parameter above this (status 1).
constexpr double LargestBetaParameter = 2147483647.0;

// x times 2 to the n by adding n to the exponent field; sign and fraction
// are kept. Zero, NaN and infinity come back unchanged. A result below the
// normal range is +0.0; one beyond the double range is reported to the host
// as an overflow. Callers pass normal numbers.
static inline double ScaleByPowerOfTwo(double x, int32_t n) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const int64_t exponent = static_cast<int64_t>((bits >> 52) & 0x7FF);
  if ((bits << 1) == 0 || exponent == 0x7FF) return x;
  const int64_t scaled = exponent + n;
  if (scaled >= 0x7FF) HostRaiseFpError(HostFpOverflow);
  if (scaled < 1) return 0.0;
  return std::bit_cast<double>((bits & ~(0x7FFull << 52)) | (static_cast<uint64_t>(scaled) << 52));
}

// x = m 2^e with 0.5 <= |m| < 1 for a normal x; +0 gives 0 and e = 0.
static inline double SplitMantissa(double x, int32_t* e) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  if ((bits << 1) == 0) {
    *e = 0;
    return x;
  }
  *e = static_cast<int32_t>((bits >> 52) & 0x7FF) - 1022;
  return std::bit_cast<double>((bits & ~(0x7FFull << 52)) | (1022ull << 52));
}

static inline bool IsNan(double x) { return x != x; }

// Both tails of the beta distribution: lower = I_x(a, b), upper =
// 1 - I_x(a, b), each computed without cancellation where the fraction
// gives it directly, and the density at x.
struct BetaTails {
  double lower;
  double upper;
  double density;
};

// ComputeIncompleteBeta with the complement 1 - x given by the caller,
// exact where the caller can form it without rounding (t^2 / (t^2 + df) and
// df / (t^2 + df), say). The statuses are those of ComputeIncompleteBeta;
// with -1 both tails are -1.0.
int32_t ComputeIncompleteBetaTails(double x, double complement, double a, double b, BetaTails* tails);

// The start values of a Poisson mixture of incomplete beta values
// I_x(a0 + i, b) with weights w(j0 + i) = e^-l l^(j0+i) / Gamma(j0 + i + 1).
struct BetaMixtureStart {
  double x;
  double a0;          // the beta parameter at the start index
  double b;
  double j0;          // the start index; may be a half integer
  double lambda;      // l
  double weight;      // w(j0)
  double betaTerm;    // x^a0 (1-x)^b / (a0 B(a0, b)) = I_x(a0, b) - I_x(a0 + 1, b)
  double base;        // the part of the total that the sum is added to
  double tolerance;   // relative to |base + sum|
};

// The sum over i != 0 of w(j0 + i) (I_x(a0 + i, b) - I_x(a0, b)), going up
// from j0 and down to index 0 together until both directions add less than
// tolerance times |base + sum| in the same step. Status 1 when 1000 steps do
// not reach that.
int32_t SumPoissonBetaMixture(const BetaMixtureStart* start, double* sum);

// For Student's t with df degrees of freedom too large for the incomplete
// beta (df / 2 above LargestBetaParameter) and x >= 0: the normal deviate z
// with 1 - Phi(z) = P(T > x) to a few ulps wherever that tail is a normal
// double (Hill's deviate); +infinity where the tail is 0. An IEEE infinite
// df gives x itself.
double ComputeLargeDfTDeviate(double x, double df);
