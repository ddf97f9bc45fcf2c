// Integration by the trapezoid rule on a transformed variable.
//
// For an integrand analytic on the transformed line the trapezoid sums
// converge geometrically as the step is halved, so two estimates that agree
// to the square root of the tolerance leave the later one good to about the
// tolerance. The terms in u are
//   1  x = u                        f(u)
//   2  x = a + e^u                  f(a + e^u) e^u
//   3  x = (a + b e^u) / (1 + e^u)  f(x) (b - a) e^u / (1 + e^u)^2
// From the start point terms are added to the right and then to the left
// until three successive ones are negligible; each halving then adds the
// midpoints of that range.
//
// With `scaled` the integrand gives log f(x) and every term is kept
// relative to the start term, whose log is returned in scaleExponent.
#include <cmath>

#include "numerics/probability.h"
#include "numerics/probability_internal.h"

namespace {

constexpr double LargestMagnitude = 1.3407807929943e154;  // the square root of the largest double
constexpr double LogLargestMagnitude = 354.8913564;
constexpr int32_t MaxTermsEachWay = 10000;

struct TrapezoidState {
  const IntegrationBlock* block;
  double logOffset;  // subtracted from log terms when scaled
};

// x at u and the log of dx/du; status 1 for an unknown transform.
int32_t MapAbscissa(const IntegrationBlock* block, double u, double* x, double* logJacobian) {
  switch (block->transform) {
    case IntegrateIdentity:
      *x = u;
      *logJacobian = 0;
      return 0;
    case IntegrateShifted:
      *x = block->lower + std::exp(u);
      *logJacobian = u;
      return 0;
    case IntegrateLogistic: {
      // e^u / (1 + e^u)^2 from e^-|u|, so that neither end overflows.
      const double e = std::exp(-std::fabs(u));
      const double share = u >= 0 ? 1 / (1 + e) : e / (1 + e);
      *x = block->lower + (block->upper - block->lower) * share;
      *logJacobian = std::log(block->upper - block->lower) - std::fabs(u) - 2 * ComputeLog1p(e);
      return 0;
    }
    default:
      return 1;
  }
}

// f(x) at u, or log f(x) when scaled; status 1 on any failure.
int32_t EvaluateIntegrand(const IntegrationBlock* block, double u, double* f, double* logJacobian) {
  double x;
  if (MapAbscissa(block, u, &x, logJacobian) != 0) return 1;
  if (!(std::fabs(x) <= LargestMagnitude)) return 1;
  if (block->integrand(x, block->context, f) != 0) return 1;
  return IsNan(*f) ? 1 : 0;
}

// One term at u into *term; status 1 on any failure.
int32_t EvaluateTerm(const TrapezoidState* state, double u, double* term) {
  double f, logJacobian;
  if (EvaluateIntegrand(state->block, u, &f, &logJacobian) != 0) return 1;
  if (state->block->scaled) {
    const double logTerm = f + logJacobian - state->logOffset;
    if (logTerm > LogLargestMagnitude) return 1;
    *term = ComputeExpChecked(logTerm);
  } else {
    if (logJacobian > LogLargestMagnitude) return 1;
    *term = f * std::exp(logJacobian);
  }
  return 0;
}

// Adds the terms at u0 + i h, i = 1, 2, ... (direction +1) or i = -1, -2, ...
// to *sum until three successive terms are negligible; *extent is the last i.
int32_t AddTail(const TrapezoidState* state, double u0, double h, int32_t direction, double* sum,
                int64_t* extent) {
  const double negligible = 0.33333333333333 * state->block->tolerance;
  double last = 0, beforeLast = 0;
  int64_t i = 0;
  for (int32_t n = 1; n <= MaxTermsEachWay; n++) {
    i = direction * n;
    double term;
    if (EvaluateTerm(state, u0 + i * h, &term) != 0) return 1;
    *sum += term;
    if (!(std::fabs(*sum) <= LargestMagnitude)) return 1;
    if (n >= 3 && std::fabs(term) + std::fabs(last) + std::fabs(beforeLast) <= negligible * std::fabs(*sum)) break;
    beforeLast = last;
    last = term;
  }
  *extent = i;
  return 0;
}

// u of the start point x0.
double StartAbscissa(const IntegrationBlock* block) {
  switch (block->transform) {
    case IntegrateShifted:
      return std::log(block->start - block->lower);
    case IntegrateLogistic:
      return std::log((block->start - block->lower) / (block->upper - block->start));
    default:
      return block->start;
  }
}

}  // namespace

int32_t IntegrateTransformed(IntegrationBlock* block, double* value) {
  const double tolerance = block->tolerance;
  if (!(tolerance > 0) || !(block->step > 0)) return 1;
  const double u0 = StartAbscissa(block);
  if (!std::isfinite(u0)) return 1;

  TrapezoidState state{block, 0};
  double startTerm;
  if (block->scaled) {
    // The start term, in log form, sets the scale of every other term.
    double f, logJacobian;
    if (EvaluateIntegrand(block, u0, &f, &logJacobian) != 0) return 1;
    state.logOffset = f + logJacobian;
    if (!std::isfinite(state.logOffset)) return 1;
    block->scaleExponent = state.logOffset;
    startTerm = 1;
  } else {
    if (EvaluateTerm(&state, u0, &startTerm) != 0) return 1;
    if (!(std::fabs(startTerm) >= 1 / (tolerance * 1.7976931348623157e308))) return 1;
  }

  double h = block->step;
  double sum = startTerm;
  int64_t right = 0, left = 0;
  if (AddTail(&state, u0, h, 1, &sum, &right) != 0) return 1;
  if (AddTail(&state, u0, h, -1, &sum, &left) != 0) return 1;
  double estimate = h * sum;

  const double agreement = block->mark == IntegrationFineMark ? std::pow(tolerance, 0.75) : std::sqrt(tolerance);
  for (int32_t halving = 1; halving <= block->maxHalvings; halving++) {
    h = h / 2;
    // Midpoints between the grid points left*2h .. right*2h.
    for (int64_t i = 2 * left + 1; i < 2 * right; i += 2) {
      double term;
      if (EvaluateTerm(&state, u0 + i * h, &term) != 0) return 1;
      sum += term;
    }
    if (!(std::fabs(sum) <= LargestMagnitude)) return 1;
    left *= 2;
    right *= 2;
    const double refined = h * sum;
    const double difference = std::fabs(estimate - refined);
    const double bound = std::fabs(agreement * refined);
    estimate = refined;
    if (block->mode == 0 ? difference < (bound > tolerance ? bound : tolerance) : difference < bound) {
      *value = estimate;
      return 0;
    }
  }
  return 1;
}
