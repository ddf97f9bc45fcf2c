// Singular parameter variances.
#include "estimation/singular_variances.h"

#include <cmath>

#include "common/procedure_context.h"
#include "estimation/shifted_columns.h"
#include "numerics/matrix.h"

namespace {

// The covariance V~ of the shifted columns' estimates, with the parameter
// i whose variance V declared singular: where b_i is b~_i (row i of the
// map back holds its diagonal alone), row and column i of V~ become 0 as
// V's did, and V~ still agrees with V (V = M V~ M' up to the noise that
// the zeroing removes); otherwise V~ no longer agrees and is dropped. The
// tests and OUTPUT standard errors are then formed from b and V, the fit
// of the identity shift (CoordinatesOf).
bool ZeroShiftedVariance(const ProcedureContext* ctx, FitRecord* fit, int32_t i) {
  const ShiftTransform* t = fit->shifted.shiftTransform;
  if (t == nullptr || fit->shifted.shiftedCovariance == nullptr) return false;
  if (t->identity == 0 && t->rowStart[i + 1] > t->rowStart[i]) return false;
  ZeroPackedRowAndColumn(fit->shifted.shiftedCovariance, i, ctx->parameterCount);
  return true;
}

}  // namespace

// A parameter's variance is singular when the parameter is aliased or its
// variance is below `singular` times its model-based variance (the
// generalized-inverse diagonal times the mean square error); its whole row
// and column of the covariance become 0. A threshold relative to the
// model-based variance keeps the variances of coefficients measured in
// small units.
bool ZeroSingularVariances(ProcedureContext* ctx, FitRecord* fit) {
  bool declared = false;
  if (fit->covariance == nullptr) return declared;
  const int32_t p = ctx->parameterCount;
  const double* g = fit->crossProductsInverse;
  const double mse = fit->errorMs;
  for (int32_t i = 0; i < p; ++i) {
    const int64_t diagonal = GetPackedIndex(i, i);
    const double v = fit->covariance[diagonal];
    if (v != v || v == 0) continue;  // a missing diagonal is left alone; a zero one has nothing to zero
    const double gii = g != nullptr ? g[diagonal] : 1.0;
    const bool aliased = g != nullptr && InverseDiagonalIsZero(ctx, fit, i, gii);
    const double reference = mse == mse && gii == gii ? ctx->singular * gii * mse : ctx->singular;
    if (!aliased && !(v < reference)) continue;
    ZeroPackedRowAndColumn(fit->covariance, i, p);
    if (!aliased) {
      fit->covariance[diagonal] = -0.0;
      declared = true;
      if (ShiftedFitHolds(fit->shifted, ShiftedCovariance) && !ZeroShiftedVariance(ctx, fit, i)) {
        ShiftedFitLoses(&fit->shifted, ShiftedCovariance);
      }
    }
  }
  return declared;
}

bool IsSingularMark(double variance) { return variance == 0 && std::signbit(variance); }

bool InverseDiagonalIsZero(const ProcedureContext*, const FitRecord* fit, int32_t i, double g) {
  const double* scales = ReferenceDiagonalsOf(fit);
  const double scale = scales != nullptr ? scales[i] : 0.0;
  return !((scale > 0 ? g * scale : g) >= 1e-37);
}

