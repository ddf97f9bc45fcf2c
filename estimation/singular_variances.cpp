// Singular parameter variances.
#include "estimation/singular_variances.h"

#include <cmath>

#include "common/procedure_context.h"
#include "estimation/shifted_columns.h"

namespace {

// The covariance V~ of the shifted columns' estimates, with the parameter
// i whose variance V declared singular: where b_i is b~_i (row i of the
// map back holds its diagonal alone), row and column i of V~ become 0 as
// V's did, and V~ still agrees with V (V = M V~ M' up to the noise that
// the zeroing removes); otherwise V~ no longer agrees and is dropped. The
// tests and OUTPUT standard errors are then formed from V itself, about
// the columns as they are.
bool ZeroShiftedVariance(ProcedureContext* ctx, int64_t i) {
  const ShiftTransform* t = ctx->shiftTransform;
  if (t == nullptr || ctx->centredCovariance == nullptr) return false;
  if (t->identity == 0 && t->rowStart[i + 1] > t->rowStart[i]) return false;
  const int64_t p = ctx->parameterCount;
  double* row = ctx->centredCovariance + i * (i + 1) / 2;
  for (int64_t j = 0; j <= i; ++j) row[j] = 0;
  for (int64_t k = i + 1; k < p; ++k) ctx->centredCovariance[k * (k + 1) / 2 + i] = 0;
  return true;
}

}  // namespace

// A parameter's variance is singular when the parameter is aliased or its
// variance is below `singular` times its model-based variance (the
// generalized-inverse diagonal times the mean square error); its whole row
// and column of the covariance become 0. A threshold relative to the
// model-based variance keeps the variances of coefficients measured in
// small units.
bool ZeroSingularVariances(ProcedureContext* ctx) {
  bool declared = false;
  if (ctx->covariance == nullptr) return declared;
  const int64_t p = ctx->parameterCount;
  const double* g = ctx->crossProductsInverse;
  const double mse = ctx->errorMs;
  for (int64_t i = 0; i < p; ++i) {
    double* row = ctx->covariance + i * (i + 1) / 2;
    const double v = row[i];
    if (v != v || v == 0) continue;  // a missing diagonal is left alone; a zero one has nothing to zero
    const double gii = g != nullptr ? g[i * (i + 1) / 2 + i] : 1.0;
    const bool aliased = g != nullptr && InverseDiagonalIsZero(ctx, static_cast<int32_t>(i), gii);
    const double reference = mse == mse && gii == gii ? ctx->singular * gii * mse : ctx->singular;
    if (!aliased && !(v < reference)) continue;
    for (int64_t j = 0; j <= i; ++j) row[j] = 0;
    for (int64_t k = i + 1; k < p; ++k) ctx->covariance[k * (k + 1) / 2 + i] = 0;
    if (!aliased) {
      row[i] = -0.0;
      declared = true;
      if (ctx->centredCovarianceReady != 0 && !ZeroShiftedVariance(ctx, i)) ctx->centredCovarianceReady = 0;
    }
  }
  return declared;
}

bool IsSingularMark(double variance) { return variance == 0 && std::signbit(variance); }

bool InverseDiagonalIsZero(const ProcedureContext* ctx, int32_t i, double g) {
  const double scale = ctx->columnScales != nullptr ? ctx->columnScales[i] : 0.0;
  return !((scale > 0 ? g * scale : g) >= 1e-37);
}

