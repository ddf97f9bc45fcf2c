// The factor coordinates of a fit and the Wald tests taken in them; see
// factor_tests.h.
#include "estimation/factor_tests.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/procedure_context.h"
#include "common/return_codes.h"
#include "estimation/shifted_columns.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"

namespace {

inline int64_t RowStart(int64_t i) { return i * (i + 1) / 2; }

// Relative tolerance of the factor's residual diagonals (the model test's).
constexpr double kFactorTolerance = 1e-12;

// x := F'^-1 x in place: back substitution.
void FromFactorCoordinates(const double* factor, int32_t p, double* x) {
  for (int32_t i = p - 1; i >= 0; --i) {
    const double d = factor[RowStart(i) + i];
    if (d == 0.0) {
      x[i] = 0.0;
      continue;
    }
    double v = x[i];
    for (int32_t j = i + 1; j < p; ++j) v -= factor[RowStart(j) + i] * x[j];
    x[i] = v / d;
  }
}

// Relative size below which a row of L N counts as lying in the span of L.
constexpr double kSpanTolerance = 1e-10;

double Dot(const double* a, const double* b, int32_t p) {
  double s = 0.0;
  for (int32_t j = 0; j < p; ++j) s += a[j] * b[j];
  return s;
}

// The k rows of L (on the columns as they are) on the shifted columns, into
// `out` (k x p): L M, or L itself when M keeps the rows' span (every row of
// L N lies in it: an effect whose columns hold their own lower products, a
// spline's or a polynomial's powers), for L M and L then state the same
// hypothesis, and L keeps the digits that L M's rows, nearly parallel
// combinations of far larger coefficients, would lose. Work from `pool`.
bool HypothesisOnShiftedColumns(const ShiftTransform* t, const double* rows, int32_t k, int32_t p,
                                HostAllocator* pool, double* out) {
  const int64_t kp = static_cast<int64_t>(k) * p;
  auto* basis = static_cast<double*>(AllocateNonEmpty(pool, 8 * kp));
  auto* u = static_cast<double*>(AllocateNonEmpty(pool, 8 * int64_t{p}));
  if (basis == nullptr || u == nullptr) return false;
  // An orthonormal basis of the rows' span (modified Gram-Schmidt, twice).
  int32_t m = 0;
  for (int32_t h = 0; h < k; ++h) {
    double* v = basis + static_cast<int64_t>(m) * p;
    std::memcpy(v, rows + static_cast<int64_t>(h) * p, 8 * static_cast<size_t>(p));
    const double size = std::sqrt(Dot(v, v, p));
    for (int32_t pass = 0; pass < 2; ++pass) {
      for (int32_t b = 0; b < m; ++b) {
        const double* w = basis + static_cast<int64_t>(b) * p;
        const double c = Dot(v, w, p);
        for (int32_t j = 0; j < p; ++j) v[j] -= c * w[j];
      }
    }
    const double rest = std::sqrt(Dot(v, v, p));
    if (!(rest > kSpanTolerance * size)) continue;
    for (int32_t j = 0; j < p; ++j) v[j] /= rest;
    ++m;
  }
  bool kept = true;
  for (int32_t h = 0; h < k && kept; ++h) {
    RowShiftPart(t, rows + static_cast<int64_t>(h) * p, u);
    const double size = std::sqrt(Dot(u, u, p));
    if (size == 0.0) continue;
    for (int32_t pass = 0; pass < 2; ++pass) {
      for (int32_t b = 0; b < m; ++b) {
        const double* w = basis + static_cast<int64_t>(b) * p;
        const double c = Dot(u, w, p);
        for (int32_t j = 0; j < p; ++j) u[j] -= c * w[j];
      }
    }
    kept = !(std::sqrt(Dot(u, u, p)) > kSpanTolerance * size);
  }
  for (int32_t h = 0; h < k; ++h) {
    const double* l = rows + static_cast<int64_t>(h) * p;
    double* row = out + static_cast<int64_t>(h) * p;
    if (kept) {
      std::memcpy(row, l, 8 * static_cast<size_t>(p));
    } else {
      RowOnShiftedColumns(t, l, row);
    }
  }
  return true;
}

}  // namespace

void ToFactorCoordinates(const double* factor, int32_t p, double* z) {
  for (int32_t i = 0; i < p; ++i) {
    const double* row = factor + RowStart(i);
    const double d = row[i];
    if (d == 0.0) {
      z[i] = 0.0;
      continue;
    }
    double v = z[i];
    for (int32_t j = 0; j < i; ++j) v -= row[j] * z[j];
    z[i] = v / d;
  }
}

void FactorSandwich(const double* factor, const double* S, int32_t p, double* out, double* work) {
  // A = F'^-1 S, column by column into work (column c at c * p); then,
  // out being symmetric, its column r is F'^-1 (row r of A).
  double* x = work + static_cast<int64_t>(p) * p;
  for (int32_t c = 0; c < p; ++c) {
    double* column = work + static_cast<int64_t>(c) * p;
    for (int32_t r = 0; r < p; ++r) column[r] = S[r >= c ? RowStart(r) + c : RowStart(c) + r];
    FromFactorCoordinates(factor, p, column);
  }
  for (int32_t r = 0; r < p; ++r) {
    for (int32_t c = 0; c < p; ++c) x[c] = work[static_cast<int64_t>(c) * p + r];
    FromFactorCoordinates(factor, p, x);
    for (int32_t i = r; i < p; ++i) out[RowStart(i) + r] = x[i];
  }
}

void FactorShiftedCrossProducts(const double* sums, const double* reference, const int32_t* pivotSwept, int32_t p,
                                double* factor) {
  // Only the swept columns have factor rows, and the others are 0 in every
  // row, so the swept block is factored alone, packed at the front of
  // `factor`: a fit of many aliased columns costs the cube of its rank, not
  // of p. Leaving out the zero terms changes no dot product's sum.
  int32_t s = 0;
  for (int32_t i = 0; i < p; ++i) {
    if (pivotSwept[i] == 0) continue;
    int32_t b = 0;
    for (int32_t j = 0; j <= i; ++j) {
      if (pivotSwept[j] != 0) factor[RowStart(s) + b++] = sums[RowStart(i) + j];
    }
    FactorCholeskyRow(s, factor, reference[i] > 0 ? reference[i] * kFactorTolerance : 0.0);
    ++s;
  }
  // Spread it over the order p from the end: element (i, j) goes to
  // RowStart(i) + j from RowStart(a) + b (a, b its rows in the block, at
  // most i, j), and every element not yet moved lies before both.
  for (int32_t i = p - 1; i >= 0; --i) {
    if (pivotSwept[i] != 0) --s;
    int32_t b = s + 1;
    for (int32_t j = i; j >= 0; --j) {
      const bool inBlock = pivotSwept[i] != 0 && pivotSwept[j] != 0;
      if (inBlock) --b;
      factor[RowStart(i) + j] = inBlock ? factor[RowStart(s) + b] : 0.0;
    }
  }
}

int32_t FactorWaldTest(const ProcedureContext* ctx, const double* rows, int32_t k, bool shiftedRows,
                       double tolerance, HostAllocator* pool, double* statistic, int32_t* rank, int32_t* tested) {
  const int32_t p = ctx->parameterCount;
  *rank = 0;
  *tested = 0;
  *statistic = StandardMissingValue();
  if (k < 1 || p < 1) return RcSuccess;
  const int64_t kp = static_cast<int64_t>(k) * p;
  // N' (p x k, row-major), its orthonormal Q (p x k), the QR factor's R,
  // Q' theta, Q' S_theta Q and the sweep's arrays.
  auto* nt = static_cast<double*>(AllocateNonEmpty(pool, 8 * kp));
  auto* q = static_cast<double*>(AllocateNonEmpty(pool, 8 * kp));
  auto* r = static_cast<double*>(AllocateNonEmpty(pool, 8 * RowStart(k)));
  auto* t = static_cast<double*>(AllocateNonEmpty(pool, 8 * int64_t{k}));
  auto* m = static_cast<double*>(AllocateNonEmpty(pool, 8 * RowStart(k)));
  auto* status = static_cast<char*>(AllocateNonEmpty(pool, k));
  auto* reference = static_cast<double*>(AllocateNonEmpty(pool, 8 * int64_t{k}));
  auto* work = static_cast<double*>(AllocateNonEmpty(pool, 8 * (int64_t{k} > p ? k : p)));
  auto* shifted = shiftedRows ? nullptr : static_cast<double*>(AllocateNonEmpty(pool, 8 * kp));
  int32_t code = RcNoMemory;
  if (nt != nullptr && q != nullptr && r != nullptr && t != nullptr && m != nullptr && status != nullptr &&
      reference != nullptr && work != nullptr && (shiftedRows || shifted != nullptr) &&
      (shiftedRows || HypothesisOnShiftedColumns(ctx->fit->shifted.shiftTransform, rows, k, p, pool, shifted))) {
    code = RcSuccess;
    const double* onShifted = shiftedRows ? rows : shifted;
    for (int32_t h = 0; h < k; ++h) {
      // The row on the shifted columns (L M), then n = that row times
      // F'^-1, solved as F n' = (L M)'.
      std::memcpy(work, onShifted + static_cast<int64_t>(h) * p, 8 * static_cast<size_t>(p));
      ToFactorCoordinates(ctx->fit->shifted.centredFactor, p, work);
      for (int32_t j = 0; j < p; ++j) nt[static_cast<int64_t>(j) * k + h] = work[j];
    }
    *tested = k - FactorQrGramSchmidt(p, k, nt, q, r);
    MultiplyMatrices(work, ctx->fit->shifted.thetaEstimates, q, 1, p, k);
    std::memcpy(t, work, 8 * static_cast<size_t>(k));
    FormSandwichProductT(m, q, ctx->fit->shifted.thetaCovariance, q, k, p);
    *rank = SweepPivotRange(m, 0, k - 1, k, status, reference, work, tolerance, nullptr, "dz0", nullptr, 0);
    if (*rank > 0) {
      double value = 0.0;
      FormSandwichProductT(&value, t, m, t, 1, k);
      *statistic = value;
    }
  }
  return code;
}

int32_t HypothesisRowRank(const double* rows, int32_t k, int32_t p, double* basis) {
  // The rows kept so far, orthonormal, packed at the front of `basis`; a
  // row that leaves less than kDependent of its norm after them is one of
  // their combinations (the thresholds of FactorQrGramSchmidt).
  constexpr double kTinyRow = 1.491668147e-154;
  constexpr double kDependent = 1.110223024625157e-13;
  int32_t kept = 0;
  for (int32_t h = 0; h < k && p > 0; ++h) {
    double* v = basis + static_cast<int64_t>(kept) * p;
    std::memcpy(v, rows + static_cast<int64_t>(h) * p, 8 * static_cast<size_t>(p));
    const double s = ComputeScaledNorm(p, 1, v);
    if (!(s > kTinyRow)) continue;
    ScaleVector(v, v, p, 1.0 / s);
    for (int32_t j = 0; j < kept; ++j) {
      const double* u = basis + static_cast<int64_t>(j) * p;
      AddScaledVector(v, v, u, p, -ComputeDotChecked(u, v, p));
    }
    const double t = ComputeScaledNorm(p, 1, v);
    if (!(t > kDependent)) continue;
    ScaleVector(v, v, p, 1.0 / t);
    ++kept;
  }
  return kept;
}

int32_t ShiftedWaldTest(const ProcedureContext* ctx, const double* rows, int32_t k, bool shiftedRows,
                        double tolerance, HostAllocator* pool, double* statistic, int32_t* rank, int32_t* tested) {
  const int32_t p = ctx->parameterCount;
  const ShiftTransform* t = ctx->fit->shifted.shiftTransform;
  *rank = 0;
  *tested = 0;
  *statistic = StandardMissingValue();
  if (k < 1 || p < 1) return RcSuccess;
  const int64_t kp = static_cast<int64_t>(k) * p;
  auto* n = static_cast<double*>(AllocateNonEmpty(pool, 8 * kp));
  auto* estimates = static_cast<double*>(AllocateNonEmpty(pool, 8 * int64_t{p}));
  auto* lb = static_cast<double*>(AllocateNonEmpty(pool, 8 * int64_t{k}));
  auto* m = static_cast<double*>(AllocateNonEmpty(pool, 8 * RowStart(k)));
  auto* status = static_cast<char*>(AllocateNonEmpty(pool, k));
  auto* reference = static_cast<double*>(AllocateNonEmpty(pool, 8 * int64_t{k}));
  auto* work = static_cast<double*>(AllocateNonEmpty(pool, 8 * (int64_t{k} > p ? k : p)));
  auto* basis = static_cast<double*>(AllocateNonEmpty(pool, 8 * kp));
  if (n == nullptr || estimates == nullptr || lb == nullptr || m == nullptr || status == nullptr ||
      reference == nullptr || work == nullptr || basis == nullptr) {
    return RcNoMemory;
  }
  if (shiftedRows) {
    std::memcpy(n, rows, 8 * static_cast<size_t>(kp));
  } else if (!HypothesisOnShiftedColumns(t, rows, k, p, pool, n)) {
    return RcNoMemory;
  }
  // L b = (L M) (b~ + c_y e_0).
  std::memcpy(estimates, ctx->fit->shifted.centredEstimates, 8 * static_cast<size_t>(p));
  if (t->carried != 0) estimates[0] += t->responseShift;
  MultiplyMatrices(lb, n, estimates, k, p, 1);
  FormSandwichProduct(m, n, ctx->fit->shifted.centredCovariance, n, k, p);
  *tested = HypothesisRowRank(n, k, p, basis);
  *rank = SweepPivotRange(m, 0, k - 1, k, status, reference, work, tolerance, nullptr, "dz0", nullptr, 0);
  if (*rank > 0) {
    double value = 0.0;
    FormSandwichProductT(&value, lb, m, lb, 1, k);
    *statistic = value;
  }
  return RcSuccess;
}
