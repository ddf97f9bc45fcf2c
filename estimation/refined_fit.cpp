// The arithmetic of a fit's second pass in its factor coordinates; see
// refined_fit.h.
#include "estimation/refined_fit.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/fit_record.h"
#include "common/fit_set.h"
#include "common/invariant.h"
#include "common/procedure_context.h"
#include "design/design_context.h"
#include "estimation/analysis_support.h"
#include "estimation/factor_tests.h"
#include "estimation/item_cache.h"
#include "estimation/item_producers.h"
#include "estimation/shifted_columns.h"
#include "numerics/matrix.h"
#include "numerics/packed_index.h"

namespace {

// The scaled condition numbers above which a fit is refined: 2^13, and
// 2^24 for a fit whose estimates take a step from its scores (whose
// inverse and factor are then sure to 2^24 x 2^-53, 1.9e-9, of their size,
// and its estimates, after the step, to about the square of that).
constexpr double kRefineAbove = 8192.0;
constexpr double kRefineAboveWithStep = 16777216.0;

// A swept column's diagonal of C lies within this of 1 when C is the
// product of the fit's own rows in its factor's coordinates: the first
// factor's error is cond(A) x 2^-53 of it, which the sweep's pivot
// tolerance keeps far below this.
constexpr double kUnitDistance = 0.5;

// 2^-20: the least Cholesky pivot of a replicate's C (whose diagonal is
// about its weights' share of the fit's) that is refined.
constexpr double kReplicatePivot = 9.5367431640625e-07;

// 2^-53.
constexpr double kUnitRoundoff = 1.1102230246251565e-16;
// The share of the residuals' root sum of squares that the rounding of the
// fitted values may reach: 1e-8 where the estimates take a step from the
// scores (the scores, and the standard errors, then keep their digits);
// 1e-9, with the rounding bounded over every swept column, where they do
// not (the estimates, a small one beside large fitted values among them,
// keep theirs).
constexpr double kResidualShareWithStep = 1e-8;
constexpr double kResidualShare = 1e-9;

}  // namespace

bool FitNeedsRefinement(const double* sums, const double* swept, const double* reference, const int32_t* pivotSwept,
                        int32_t q, bool scoreStep) {
  // Sums that overflowed have no digits to refine (the fit reports them).
  for (int32_t i = 0; i <= q; ++i) {
    if (!std::isfinite(sums[DiagonalIndex(i)]) || !std::isfinite(swept[DiagonalIndex(i)])) return false;
  }
  double largest = 0.0;
  int32_t rank = 0;
  for (int32_t i = 0; i < q; ++i) {
    if (pivotSwept[i] == 0 || !(reference[i] > 0.0)) continue;
    ++rank;
    const double scaled = swept[DiagonalIndex(i)] * reference[i];
    if (scaled > largest) largest = scaled;
  }
  if (!(largest <= (scoreStep ? kRefineAboveWithStep : kRefineAbove))) return true;
  const double errorSs = std::fmax(swept[DiagonalIndex(q)], 0.0);
  const double modelSs = std::fmax(sums[DiagonalIndex(q)] - errorSs, 0.0);
  const double unsure = kUnitRoundoff * largest * (scoreStep ? 1 : rank);
  const double share = scoreStep ? kResidualShareWithStep : kResidualShare;
  return unsure * unsure * modelSs > share * share * errorSs;
}

void FormRowFactor(const double* sums, const double* reference, const int32_t* pivotSwept, int32_t q, double* factor) {
  // F over the swept columns, as the fit's factor coordinates take it,
  // then theta = F^-1 X'Wy in row q and 1 at its end.
  FactorShiftedCrossProducts(sums, reference, pivotSwept, q, factor, false);
  double* last = factor + RowStart(q);
  std::memcpy(last, sums + RowStart(q), 8 * static_cast<size_t>(q));
  ToFactorCoordinates(factor, q, last);
  last[q] = 1.0;
}

// Plain loops: the checked vector kernels test the floating-point flags at
// every call, which costs more than a short row's products. Each element
// takes one product, so the vector units leave the sums as they are.
__attribute__((target_clones("avx2", "default"))) void AddRowProducts(const double* __restrict v, int32_t n, double w,
                                                                      double* __restrict C) {
  for (int32_t i = 0; i < n; ++i) {
    const double a = w * v[i];
    if (a == 0.0) continue;
    double* __restrict row = C + RowStart(i);
    for (int32_t j = 0; j <= i; ++j) row[j] += a * v[j];
  }
}

void AddRefinementRow(const double* factor, int32_t q, double* v, double w, double* C) {
  ToFactorCoordinates(factor, q + 1, v);
  AddRowProducts(v, q + 1, w, C);
}

namespace {

// C (packed, order q + 1) over the swept columns and the response into L,
// the aliased columns' rows and columns 0.
void SweptBlockOf(const double* C, const int32_t* pivotSwept, int32_t q, double* L) {
  const int64_t n = static_cast<int64_t>(q) + 1;
  for (int64_t i = 0; i < n; ++i) {
    const bool kept = i == q || pivotSwept[i] != 0;
    for (int64_t j = 0; j <= i; ++j) {
      const bool both = kept && (j == q || pivotSwept[j] != 0);
      L[RowStart(i) + j] = both ? C[RowStart(i) + j] : 0.0;
    }
  }
}

}  // namespace

bool CombineRefinement(const double* factor, const double* C, const int32_t* pivotSwept, int32_t q,
                       double* refined, double* work) {
  // L: the Cholesky factor of C over the swept columns and the response
  // (the aliased columns' rows of C are 0: their coordinates are).
  double* L = work;
  SweptBlockOf(C, pivotSwept, q, L);
  for (int32_t i = 0; i < q; ++i) {
    if (pivotSwept[i] == 0) continue;
    if (!(std::fabs(C[DiagonalIndex(i)] - 1.0) <= kUnitDistance)) return false;
    if (!(FactorCholeskyRow(i, L, kUnitDistance) > kUnitDistance)) return false;
  }
  // The response's row: t, and s^2 = e'We - t't, which rounding may leave
  // below 0 for an exact fit (FactorCholeskyRow then leaves s = 0).
  FactorCholeskyRow(q, L, 0.0);
  const double* t = L + RowStart(q);
  for (int32_t i = 0; i <= q; ++i) {
    if (!std::isfinite(t[i])) return false;
  }
  // F L11 (both lower triangular), then L11' theta + t, then s.
  const double* theta = factor + RowStart(q);
  for (int32_t i = 0; i < q; ++i) {
    const double* f = factor + RowStart(i);
    double* r = refined + RowStart(i);
    for (int32_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int32_t k = j; k <= i; ++k) sum += f[k] * L[RowStart(k) + j];
      r[j] = sum;
    }
  }
  double* last = refined + RowStart(q);
  for (int32_t j = 0; j < q; ++j) {
    double sum = t[j];
    for (int32_t i = j; i < q; ++i) sum += L[RowStart(i) + j] * theta[i];
    last[j] = sum;
  }
  last[q] = t[q];
  return true;
}

void ApplyRefinement(const double* refined, const int32_t* pivotSwept, int32_t q, double* swept, double* work) {
  // U = R11^-1 (lower triangular, column by column; an aliased column's
  // rows and columns 0), then G = U'U and b = U' theta on the swept
  // columns.
  double* U = work;
  for (int32_t j = 0; j < q; ++j) {
    for (int32_t i = j; i < q; ++i) {
      const double* r = refined + RowStart(i);
      if (pivotSwept[i] == 0 || pivotSwept[j] == 0 || r[i] == 0.0) {
        U[RowStart(i) + j] = 0.0;
        continue;
      }
      double sum = i == j ? 1.0 : 0.0;
      for (int32_t k = j; k < i; ++k) sum -= r[k] * U[RowStart(k) + j];
      U[RowStart(i) + j] = sum / r[i];
    }
  }
  for (int32_t i = 0; i < q; ++i) {
    if (pivotSwept[i] == 0) continue;
    double* row = swept + RowStart(i);
    for (int32_t j = 0; j <= i; ++j) {
      if (pivotSwept[j] == 0) continue;
      double sum = 0.0;
      for (int32_t k = i; k < q; ++k) sum += U[RowStart(k) + i] * U[RowStart(k) + j];
      row[j] = sum;
    }
  }
  const double* theta = refined + RowStart(q);
  double* b = swept + RowStart(q);
  for (int32_t i = 0; i < q; ++i) {
    if (pivotSwept[i] == 0) continue;
    double sum = 0.0;
    for (int32_t k = i; k < q; ++k) sum += U[RowStart(k) + i] * theta[k];
    b[i] = sum;
  }
  b[q] = theta[q] * theta[q];
}

bool SolveInFactorCoordinates(const double* C, const double* refined, const int32_t* pivotSwept, int32_t q,
                              double* estimates, double* work) {
  double* L = work;
  SweptBlockOf(C, pivotSwept, q, L);
  for (int32_t i = 0; i < q; ++i) {
    if (pivotSwept[i] == 0) continue;
    if (!(FactorCholeskyRow(i, L, kReplicatePivot) > kReplicatePivot)) return false;
  }
  // t = L11^-1 c, the response row of the factor (its diagonal not needed).
  const double* c = C + RowStart(q);
  for (int32_t i = 0; i < q; ++i) {
    const double* row = L + RowStart(i);
    if (pivotSwept[i] == 0) {
      estimates[i] = 0.0;
      continue;
    }
    double sum = c[i];
    for (int32_t k = 0; k < i; ++k) sum -= row[k] * estimates[k];
    estimates[i] = sum / row[i];
  }
  FromFactorCoordinates(L, q, estimates);
  FromFactorCoordinates(refined, q, estimates);
  for (int32_t i = 0; i < q; ++i) {
    if (!std::isfinite(estimates[i])) return false;
  }
  return true;
}

void FromFactorCoordinates(const double* factor, int32_t q, double* v) {
  for (int32_t i = q - 1; i >= 0; --i) {
    const double d = factor[DiagonalIndex(i)];
    if (d == 0.0) {
      v[i] = 0.0;
      continue;
    }
    double sum = v[i];
    for (int32_t k = i + 1; k < q; ++k) sum -= factor[RowStart(k) + i] * v[k];
    v[i] = sum / d;
  }
}

void RowFactorOfRefined(const double* refined, int32_t q, double* factor) {
  std::memcpy(factor, refined, 8 * static_cast<size_t>(PackedSize(static_cast<int64_t>(q) + 1)));
  factor[DiagonalIndex(q)] = 1.0;
}

void ShiftBackFactorVariances(const ShiftTransform* t, const double* factor, const double* S, int32_t p, double* V,
                              double* work) {
  if (t == nullptr || t->columns != p) return;
  double* u = work;
  double* w = work + p;
  double* y = w + p;
  for (int32_t k = 0; k < t->targetCount; ++k) {
    const int32_t i = t->targets[k];
    for (int32_t j = 0; j < p; ++j) u[j] = j == i ? 1.0 : 0.0;
    RowOnShiftedColumns(t, u, u);
    ToFactorCoordinates(factor, p, u);
    for (int32_t j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int32_t m = 0; m < p; ++m) sum += S[PackedIndex(j, m)] * u[m];
      w[j] = sum;
    }
    std::memcpy(y, w, 8 * static_cast<size_t>(p));
    FromFactorCoordinates(factor, p, y);
    ShiftBackVector(t, y, y, 0.0);
    double diagonal = 0.0;
    for (int32_t j = 0; j < p; ++j) diagonal += u[j] * w[j];
    for (int32_t j = 0; j < p; ++j) V[PackedIndex(i, j)] = j == i ? diagonal : y[j];
  }
}

void AddRefinementObservation(DesignContext* dc, double* row, const double* factor, const double* shift, double w,
                              double* v, double* C) {
  if (!(w > 0.0) || !CrossProductRowVector(dc, dc->modelDescription, row, v, shift)) return;
  AddRefinementRow(factor, dc->itemCache.fitColumnCount, v, w, C);
}

bool KeepRefinedFit(ProcedureContext* ctx, FitRecord* fit, DesignContext* model) {
  ShiftedFit* kept = &fit->shifted;
  kept->refinedFactor = nullptr;
  kept->rowFactor = nullptr;
  const int32_t p = ctx->parameterCount;
  if (model->itemCache.fitColumnCount != p || model->itemCache.fitResponseCount != 1) return true;
  const double* refined = FiledRefinedFactor(model);
  const double* pending = refined == nullptr ? FiledRowFactor(model) : nullptr;
  if (refined == nullptr && pending == nullptr) return true;
  const int64_t packed = PackedSize(static_cast<int64_t>(p) + 1);
  bool ok = true;
  auto* copy = static_cast<double*>(TakeBlock(ctx->workPool, 8 * packed, &ok));
  if (!ok) return false;
  std::memcpy(copy, refined != nullptr ? refined : pending, 8 * static_cast<size_t>(packed));
  if (pending != nullptr) {
    kept->rowFactor = copy;
    return true;
  }
  kept->refinedFactor = copy;
  if (kept->shiftedFactor != nullptr && kept->thetaEstimates != nullptr && p > 0) {
    // F and theta of the refined fit, theta with the response's own shift
    // joined as the fit's factor coordinates join it.
    CHECK_INVARIANT(kept->shiftTransform != nullptr);
    std::memcpy(kept->shiftedFactor, refined, 8 * static_cast<size_t>(PackedSize(p)));
    std::memcpy(kept->thetaEstimates, refined + RowStart(p), 8 * static_cast<size_t>(p));
    kept->thetaEstimates[0] += kept->shiftTransform->responseShift * kept->shiftedFactor[0];
  }
  return true;
}

bool TakesScoreStep(const ProcedureContext* ctx, const FitRecord* fit) {
  const ShiftedFit* s = &fit->shifted;
  // A refined fit's estimates are as sure as its factor; the step would
  // only add the rounding of the scores' sum, which the square of the
  // columns' condition number magnifies.
  // Under the replication methods the replicates' estimates share the
  // rounding of the fit's sums, which their differences b_r - b cancel: the
  // step would take it out of b alone.
  return ctx->varianceMethod == VarianceTaylor && ctx->parameterCount >= 1 && s->refinedFactor == nullptr &&
         ShiftedFitHolds(*s, ShiftedFactor) && s->shiftTransform != nullptr;
}

void RefineFromScores(ProcedureContext* ctx, SubsetFit* sample) {
  FitRecord* fit = &sample->record;
  const int32_t p = ctx->parameterCount;
  if (!TakesScoreStep(ctx, fit)) return;
  bool ok = true;
  auto* step = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(p), &ok));
  if (!ok) return;
  // The score pass has left the units' sums: the clusters' totals, or the
  // strata's counts and means.
  if (ctx->clusterDesign != nullptr) {
    const int32_t q = ctx->clusterDesign->clusterCount;
    CHECK_INVARIANT(q == 0 || (sample->moments.clusterTotals != nullptr && ctx->clusterStratum != nullptr));
    for (int32_t c = 0; c < q; ++c) {
      if (ctx->clusterStratum[c] < 0) continue;
      const double* total = sample->moments.clusterTotals + static_cast<int64_t>(c) * p;
      for (int32_t i = 0; i < p; ++i) step[i] += total[i];
    }
  } else {
    const int32_t h = ctx->strataDesign->levelCount;
    CHECK_INVARIANT(sample->moments.unitMeans != nullptr && ctx->stratumCounts != nullptr);
    for (int32_t k = 0; k < h; ++k) {
      const double count = ctx->stratumCounts[k];
      if (count == 0) continue;
      const double* mean = sample->moments.unitMeans + static_cast<int64_t>(k) * p;
      for (int32_t i = 0; i < p; ++i) step[i] += count * mean[i];
    }
  }
  StepFromScores(fit, p, step);
  ReleaseBlock(ctx->workPool, step, 8 * static_cast<int64_t>(p));
}

void StepFromScores(FitRecord* fit, int32_t p, double* step) {
  ShiftedFit* s = &fit->shifted;
  CHECK_INVARIANT(ShiftedFitHolds(*s, ShiftedFactor) && s->shiftTransform != nullptr);
  bool moves = false;
  for (int32_t i = 0; i < p; ++i) {
    if (!std::isfinite(step[i])) {
      moves = false;
      break;
    }
    moves = moves || step[i] != 0.0;
  }
  if (moves) {
    for (int32_t i = 0; i < p; ++i) s->thetaEstimates[i] += step[i];
    FromFactorCoordinates(s->shiftedFactor, p, step);
    for (int32_t i = 0; i < p; ++i) s->shiftedEstimates[i] += step[i];
    ShiftBackVector(s->shiftTransform, s->shiftedEstimates, fit->estimates, s->shiftTransform->responseShift);
  }
}
