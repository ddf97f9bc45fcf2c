// Probability and special functions and their quantiles.
//
// All routines are pure functions of doubles. Those that return an int32_t
// status give 0 on success and nonzero on failure and write their results
// through out-parameters; a caller turns a failure into the standard missing
// value. The only floating-point error they report is the overflow of
// ComputeExpChecked (and of a power-of-two scaling beyond the double range),
// which goes to the host and ends the step.
//
// The t and F distribution functions take a noncentrality parameter; the
// procedure always passes 0.
#pragma once

#include <cstdint>

// --- Special functions -----------------------------------------------------

// e to the x. Above 709.78271289339 the host is told of an overflow and the
// step ends; below -708.3964185 the result is 0.
double ComputeExpChecked(double x);

// log(1 + x).
double ComputeLog1p(double x);

// log Gamma(x) for x > 0; -99.0 for x <= 2.225073858507202e-308.
double ComputeLogGamma(double x);

// The remainder of Stirling's series for log Gamma at x (x large):
// 1/(12x) - 1/(360x^3) + 1/(1260x^5) - 1/(1680x^7) + 1/(1188x^9) - 691/(360360x^11).
double ComputeStirlingTail(double x);

// log B(a, b); 99.0 when a <= 0 or b <= 0.
double ComputeLogBeta(double a, double b);

// The regularised incomplete beta function I_x(a, b) and the beta density
// x^(a-1) (1-x)^(b-1) / B(a, b). Status: 0 success; -1 a bad argument or no
// result (value -1.0, density 0); 1 a or b above 2147483647 (outputs
// untouched).
int32_t ComputeIncompleteBeta(double x, double a, double b, double* value, double* density);

// --- Normal, t and F distribution functions --------------------------------

// Phi(x), the standard normal distribution function.
double ComputeNormalCdf(double x);

// erf(x).
double ComputeErf(double x);

// log Phi(x), log(1 - Phi(x)) and log phi(x). Status 1 when the Mills ratio
// that serves the far tail fails.
int32_t ComputeNormalLogTails(double x, double* logLower, double* logUpper, double* logDensity);

// The Mills ratio (1 - Phi(x)) / phi(x). Status 1 when the continued
// fraction (x >= 5) has not settled within 100 steps; *ratio holds the last
// value either way.
int32_t ComputeMillsRatio(double x, double* ratio);

// Library surface: no caller in the step (its tests use it).
// P(F <= f) for F with df1 and df2 degrees of freedom and noncentrality nc.
// *p is 0 unless a result is stored. Status 1 for df1 <= 0, df2 <= 0,
// nc < 0, f < 0 or a failed evaluation.
int32_t ComputeNoncentralFCdf(double f, double df1, double df2, double nc, double* p);

// P(T <= t) for T with df degrees of freedom and noncentrality nc. *p is the
// standard missing value unless a result is stored.
int32_t ComputeNoncentralTCdf(double t, double df, double nc, double* p);

// The upper tails of the central F and t, the p-values of the tests:
// P(F > f) and P(T > t), computed as tails (never as 1 minus a distribution
// function), so that a small probability keeps its relative precision down
// to the smallest normal double (below it the result is 0 or a subnormal
// number that has lost digits). *p is the standard
// missing value unless a result is stored. Status 1 for a NaN argument,
// a degrees of freedom not above 0, f < 0 or a failed evaluation.
//
// A denominator df2 (or a t df) beyond the incomplete beta's range, 2 x
// 2147483647, is served by the limit forms of large degrees of freedom; the
// F then needs a whole numerator df1 of at most 1e6 (status 1 otherwise).
int32_t ComputeFUpperTail(double f, double df1, double df2, double* p);
int32_t ComputeTUpperTail(double t, double df, double* p);

// One parity part of the series of the noncentral t distribution function:
// the Poisson-weighted incomplete beta values I_y(k'/2 + 0.5, df/2) with
// y = t^2 / (t^2 + df) and weights exp(-l) l^(k'/2) / Gamma(k'/2 + 1),
// l = nc^2 / 2, over the k' of k's parity. *startTerm is half the value at
// k' = k times the total weight of the parity (1 for even k,
// erf(|nc| / sqrt 2) for odd k); *sum is half the weighted differences of
// the other values from it. Status 1 on failure.
int32_t SumNoncentralTSeries(int32_t k, double t, double df, double nc, double* sum, double* startTerm,
                             double tolerance);

// The integrand of the noncentral t distribution function over x > 0:
// Phi(t sqrt(2x/df) - nc) times the Gamma(df/2) density at x.
struct NoncentralTIntegrandContext {
  double scaledT;         // t sqrt(2 / df)
  double noncentrality;   // nc
  double shapeMinusOne;   // df/2 - 1
  double logGammaShape;   // log Gamma(df/2)
};
// Status 0; 1 only when the log of the density part would leave the double
// range.
int32_t ComputeNoncentralTIntegrand(double x, void* context, double* value);

// The integrand of IntegrateTransformed: f(x) into *value, status 0 or
// nonzero for a failure.
typedef int32_t (*IntegrandFunction)(double x, void* context, double* value);

enum IntegrationTransform : int32_t {
  IntegrateIdentity = 1,     // x = u
  IntegrateShifted = 2,      // x = a + e^u
  IntegrateLogistic = 3      // x = (a + b e^u) / (1 + e^u)
};

// With this value in `mark` the estimates must agree to tolerance^(3/4)
// rather than to its square root.
constexpr int32_t IntegrationFineMark = 1234567;

// The parameter block of IntegrateTransformed.
struct IntegrationBlock {
  IntegrandFunction integrand;
  void* context;
  int32_t transform;     // IntegrationTransform
  int32_t mode;          // 0: |S - S'| < max(|g S'|, tolerance); 1: |S - S'| < |g S'|
  int32_t maxHalvings;
  int32_t mark;          // IntegrationFineMark or anything else
  int32_t scaled;        // nonzero: the integrand gives log f(x); see below
  int32_t reserved;
  double lower;          // a
  double upper;          // b, transform 3 only
  double start;          // the start point in x
  double step;           // the first step in u
  double tolerance;
  // Out when `scaled`: the integral is *value times e to this power, the
  // power being the log of the start term.
  double scaleExponent;
};

// The integral of the block's integrand over the transform's range by the
// trapezoid rule in u, halving the step until two estimates agree. Status
// 1 when the integrand fails, an abscissa or partial sum exceeds
// 1.3407807929943e154, the start term is too small to be significant, or
// more halvings than allowed would be needed.
int32_t IntegrateTransformed(IntegrationBlock* block, double* value);

// --- Quantiles --------------------------------------------------------------

// location + scale times the p-quantile of t with df degrees of freedom; df
// .I (or 2147483647 and above) takes the normal quantile. Never fails: a
// missing or unusable argument gives the standard missing value, p = 0 .M
// and p = 1 .I.
double ComputeTQuantileLocScale(double p, double df, double location, double scale);

// ComputeTQuantileLocScale in two steps, for many locations and scales at
// one (p, df): the quantile once, then each limit from it, equal to what
// ComputeTQuantileLocScale gives bit for bit.
enum TQuantileKind : int32_t { TQuantileMissing, TQuantileMinusInfinity, TQuantilePlusInfinity, TQuantileValue };
struct TQuantile {
  TQuantileKind kind;
  double value;  // TQuantileValue: the quantile of the standard t
};
TQuantile PrepareTQuantile(double p, double df);
double ApplyTQuantile(const TQuantile& q, double location, double scale);

// The p-quantile of the standard normal distribution, p in [0, 1]; the
// standard missing value for any other p.
double ComputeNormalQuantile(double p);

// The p-quantile of the noncentral t. Status 1 on failure.
int32_t ComputeNoncentralTQuantile(double p, double df, double nc, double* x);

// The p-quantile of the central t. Status 1 for p outside (0, 1), df <= 0
// or a failure of the beta quantile; *t is then untouched or 0.
int32_t ComputeTQuantile(double p, double df, double* t);

// x with I_x(a, b) = p. Status 1 on failure, *x then -1.0.
int32_t ComputeBetaQuantile(double p, double a, double b, double* x);
