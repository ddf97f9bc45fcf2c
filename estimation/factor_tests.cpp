// The factor coordinates of a fit and the Wald tests taken in them; see
// factor_tests.h.
#include "estimation/factor_tests.h"

#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/fit_record.h"
#include "common/invariant.h"
#include "common/procedure_context.h"
#include "common/return_codes.h"
#include "common/tolerances.h"
#include "estimation/row_blocks.h"
#include "estimation/shifted_columns.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/threaded_rows.h"
#include "numerics/packed_index.h"

namespace {


// Relative tolerance of the factor's residual diagonals (the model test's).
constexpr double kFactorTolerance = 1e-12;

// Below this share of its model-based variance (its G-variance times the
// error mean square) a row's remaining design variance is the rounding of
// the arithmetic that formed it: 2^-53 x 1e7, as the fit's pivots.
constexpr double kRoundingShare = 1.110223024625157e-09;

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
// combinations of far larger coefficients, would lose. `basis` holds k x p
// doubles of work, `u` p; neither may be `out`.
void HypothesisOnShiftedColumns(const ShiftTransform* t, const double* rows, int32_t k, int32_t p, double* basis,
                                double* u, double* out) {
  const int64_t kp = static_cast<int64_t>(k) * p;
  // Rows without a shift part (L N = 0: no column of theirs moves with a
  // shift, as a CLASS effect's) are L M already.
  bool moved = false;
  for (int32_t h = 0; h < k && !moved; ++h) {
    RowShiftPart(t, rows + static_cast<int64_t>(h) * p, u);
    for (int32_t j = 0; j < p && !moved; ++j) moved = u[j] != 0.0;
  }
  if (!moved) {
    std::memcpy(out, rows, 8 * static_cast<size_t>(kp));
    return;
  }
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
}

// Rows [first, end) of N: the rows of `source` in factor coordinates, and
// |n|^2 of each.
struct FactorRowsJob {
  const double* source;
  const double* factor;
  int32_t p;
  double* rows;
  double* variances;
};

void FactorRowsRange(void* argument, int32_t first, int32_t end) {
  const FactorRowsJob* job = static_cast<const FactorRowsJob*>(argument);
  const int64_t p = job->p;
  double* rows = job->rows + first * p;
  std::memcpy(rows, job->source + first * p, 8 * static_cast<size_t>((end - first) * p));
  ToFactorCoordinatesRows(job->factor, job->p, rows, end - first);
  for (int32_t h = first; h < end; ++h) job->variances[h] = Dot(job->rows + h * p, job->rows + h * p, job->p);
}

// F' Z = W in place for the columns [first, end) of Z (dense p x p), from
// the last row up: row i of Z is row i of W less the rows below it, scaled
// by the factor's row i (contiguous, as every row of Z and W), then divided
// by its diagonal; an aliased column (a zero diagonal) gets a zero row.
// Each column's arithmetic is its own. With lowerOnly only the rows i >= c
// of each column c are formed (their values as in the whole solve: row i
// takes only the rows below it); the others are left as they were.
struct FactorSolveJob {
  const double* factor;
  double* z;
  int64_t width;
  bool lowerOnly;
};

// The columns of a row each take their own products and differences, so
// the vector units leave them as they are.
__attribute__((target_clones("avx2", "default"))) void FactorSolveColumns(void* argument, int32_t first,
                                                                          int32_t end) {
  const FactorSolveJob* job = static_cast<const FactorSolveJob*>(argument);
  const int64_t width = job->width;
  double* z = job->z;
  const double* factor = job->factor;
  // Rows above `first` (and, in row i, columns beyond i) are wanted only
  // for the whole solve.
  const int64_t top = job->lowerOnly ? first : 0;
  const auto last = [&](int64_t i) -> int64_t { return job->lowerOnly && i + 1 < end ? i + 1 : end; };
  // Row i once every row below it is taken out: divided by its diagonal;
  // false for a zero diagonal, whose row is 0 and taken out of none.
  const auto finish = [&](int64_t i) -> bool {
    double* zi = z + i * width;
    const double d = factor[RowStart(i) + i];
    const int64_t stop = last(i);
    if (d == 0.0) {
      std::memset(zi + first, 0, 8 * static_cast<size_t>(stop - first));
      return false;
    }
    for (int64_t c = first; c < stop; ++c) zi[c] /= d;
    return true;
  };
  // Row j less F(i, j) times row i (nothing for F(i, j) = 0).
  const auto takeOut = [&](int64_t i, int64_t j) {
    const double f = factor[RowStart(i) + j];
    if (f == 0.0) return;
    const double* zi = z + i * width;
    double* zj = z + j * width;
    const int64_t to = last(j);
    for (int64_t c = first; c < to; ++c) zj[c] -= f * zi[c];
  };
  // Four rows at a time: finished among themselves in order, then taken
  // out of each row above them one after the other, as the rows one at a
  // time take them out, so that each element's differences keep their
  // order while the row above is read and written once for the four.
  int64_t i = width - 1;
  for (; i - 3 >= top; i -= 4) {
    bool live[4];
    for (int64_t a = 0; a < 4; ++a) {
      live[a] = finish(i - a);
      if (!live[a]) continue;
      for (int64_t b = a + 1; b < 4; ++b) takeOut(i - a, i - b);
    }
    const double* z0 = z + i * width;
    const double* z1 = z0 - width;
    const double* z2 = z1 - width;
    const double* z3 = z2 - width;
    const double* r0 = factor + RowStart(i);
    const double* r1 = factor + RowStart(i - 1);
    const double* r2 = factor + RowStart(i - 2);
    const double* r3 = factor + RowStart(i - 3);
    for (int64_t j = top; j < i - 3; ++j) {
      const double f0 = live[0] ? r0[j] : 0.0;
      const double f1 = live[1] ? r1[j] : 0.0;
      const double f2 = live[2] ? r2[j] : 0.0;
      const double f3 = live[3] ? r3[j] : 0.0;
      if (f0 != 0.0 && f1 != 0.0 && f2 != 0.0 && f3 != 0.0) {
        double* zj = z + j * width;
        const int64_t to = last(j);
        for (int64_t c = first; c < to; ++c) zj[c] = (((zj[c] - f0 * z0[c]) - f1 * z1[c]) - f2 * z2[c]) - f3 * z3[c];
        continue;
      }
      for (int64_t a = 0; a < 4; ++a) {
        if (live[a]) takeOut(i - a, j);
      }
    }
  }
  for (; i >= top; --i) {
    if (!finish(i)) continue;
    for (int64_t j = top; j < i; ++j) takeOut(i, j);
  }
}

// The columns c_h of the factor coordinates in which the k rows of N
// (the rows `rows` on the shifted columns, times F'^-1) are the unit rows
// e_c, ascending, into `columns`; false when some row is not. Row h solves
// to e_c exactly, as the triangular solve forms it, when it is F's column
// c from the diagonal down with +0 above, entries at a zero diagonal aside
// (the solve sets those to 0 without reading them): its leading +0s stay
// +0, F(c, c) / F(c, c) is 1 and every later entry cancels to +0. A finite
// factor without a negative diagonal is asked for: 0 x inf in the solve
// would make a NaN, +0 / -d a -0. A -0 is refused where the solve could
// keep a sign of zero the unit row lacks.
bool UnitFactorRows(const double* factor, const double* rows, int32_t k, int32_t p, int32_t* columns) {
  for (int64_t i = 0; i < PackedSize(p); ++i) {
    if (!std::isfinite(factor[i])) return false;
  }
  for (int64_t i = 0; i < p; ++i) {
    if (std::signbit(factor[RowStart(i) + i])) return false;
  }
  const auto read = [&](int32_t j) { return factor[RowStart(j) + j] != 0.0; };
  int32_t previous = -1;
  for (int32_t h = 0; h < k; ++h) {
    const double* l = rows + static_cast<int64_t>(h) * p;
    int32_t c = 0;
    while (c < p && (!read(c) || (l[c] == 0.0 && !std::signbit(l[c])))) ++c;
    if (c >= p || c <= previous || l[c] != factor[RowStart(c) + c]) return false;
    for (int32_t j = c + 1; j < p; ++j) {
      if (!read(j)) continue;
      if ((std::signbit(l[j]) && l[j] == 0.0) || l[j] != factor[RowStart(j) + c]) return false;
    }
    columns[h] = c;
    previous = c;
  }
  return true;
}

bool AllFinite(const double* values, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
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

void ToFactorCoordinatesRows(const double* factor, int32_t p, double* Z, int32_t k) {
  // Four rows at a time, so that each row of the factor is read once for
  // them; each row's sums run in the order of ToFactorCoordinates.
  constexpr int32_t kRows = 4;
  const int64_t width = p;
  int32_t h = 0;
  for (; h + kRows <= k; h += kRows) {
    double* z0 = Z + h * width;
    double* z1 = z0 + width;
    double* z2 = z1 + width;
    double* z3 = z2 + width;
    for (int64_t i = 0; i < width; ++i) {
      const double* row = factor + RowStart(i);
      const double d = row[i];
      if (d == 0.0) {
        z0[i] = z1[i] = z2[i] = z3[i] = 0.0;
        continue;
      }
      double v0 = z0[i], v1 = z1[i], v2 = z2[i], v3 = z3[i];
      for (int64_t j = 0; j < i; ++j) {
        const double f = row[j];
        v0 -= f * z0[j];
        v1 -= f * z1[j];
        v2 -= f * z2[j];
        v3 -= f * z3[j];
      }
      z0[i] = v0 / d;
      z1[i] = v1 / d;
      z2[i] = v2 / d;
      z3[i] = v3 / d;
    }
  }
  for (; h < k; ++h) ToFactorCoordinates(factor, p, Z + h * width);
}

void FactorSandwich(const double* factor, const double* S, int32_t p, double* out, double* work,
                    RowThreads* threads) {
  // X = F'^-1 S, then F'^-1 X' (= F'^-1 S F^-1, symmetric), each solve
  // taken for all p right-hand sides at once, its columns shared out.
  const int64_t width = p;
  for (int64_t r = 0; r < width; ++r) {
    for (int64_t c = 0; c < width; ++c) work[r * width + c] = S[PackedIndex(r, c)];
  }
  FactorSolveJob job{factor, work, width, false};
  const double half = width / 2.0;
  RunRowRanges(threads, p, half * width, 0.0, &FactorSolveColumns, &job);
  for (int64_t r = 0; r < width; ++r) {
    for (int64_t c = 0; c < r; ++c) {
      const double v = work[r * width + c];
      work[r * width + c] = work[c * width + r];
      work[c * width + r] = v;
    }
  }
  // Only the lower triangle is kept: column c needs its rows from c down,
  // about (p - c)^2 / 2 multiply-adds.
  job.lowerOnly = true;
  RunRowRanges(threads, p, half * width, -half, &FactorSolveColumns, &job);
  for (int64_t i = 0; i < width; ++i) {
    for (int64_t r = 0; r <= i; ++r) out[RowStart(i) + r] = work[i * width + r];
  }
}

void FactorShiftedCrossProducts(const double* sums, const double* reference, const int32_t* pivotSwept, int32_t p,
                                double* factor, bool threaded) {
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
    ++s;
  }
  // The block's factor, in panels of rows on the work pool's threads.
  RowThreads threads;
  const double rank = s;
  StartRowThreads(&threads, threaded ? RowBlockThreads() : 1, rank * rank * rank / 6.0);
  const int32_t panel = CholeskyPanelRows(&threads, s);
  int32_t column = 0;
  for (int32_t from = 0; from < s; from += panel) {
    const int32_t to = s - from > panel ? from + panel : s;
    for (int32_t b = from; b < to; ++b, ++column) {
      while (pivotSwept[column] == 0) ++column;
      const double tolerance = reference[column] > 0 ? reference[column] * kFactorTolerance : 0.0;
      FactorCholeskyRowFrom(b, factor, from, tolerance);
    }
    FactorCholeskyPanel(factor, from, to, s, &threads);
  }
  StopRowThreads(&threads);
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

namespace {

// The scale of a saturated fit's floors: it has no error mean square to
// measure rounding by, and its design variance (a replicate method's) is
// judged by the sweep's tolerance alone.
constexpr double kNoRoundingScale = -1.0;

// The error mean square times kRoundingShare: what multiplies a row's
// G-variance to give the floor of its design variance; 0 for an exact fit,
// kNoRoundingScale for a fit without error df.
double RoundingVarianceScale(const FitRecord* fit) {
  if (fit->errorDf < 1) return kNoRoundingScale;
  // The error mean square from its sums, as the ANOVA takes it.
  const double mse = fit->errorSs / fit->errorDf;
  return mse > 0 ? kRoundingShare * mse : 0.0;
}

// floor[h] = scale x (model-based variance of row h), infinite where that
// is not positive: a row without model-based variance is no direction, nor
// is any row of an exact fit, whose design variance is rounding alone.
// Under kNoRoundingScale a row with model-based variance has floor 0.
void RoundingFloors(double scale, const double* modelVariances, int32_t k, double* floor) {
  for (int32_t h = 0; h < k; ++h) {
    if (scale == kNoRoundingScale) {
      floor[h] = modelVariances[h] > 0 ? 0.0 : HUGE_VAL;
      continue;
    }
    const double f = scale * modelVariances[h];
    floor[h] = f > 0 ? f : HUGE_VAL;
  }
}

// The floors of the k rows n (k x p) in the coordinates `at`. The
// model-based variance n G~ n' = l G l' (l M = n) is taken as |F^-1 n~'|^2
// in the factor of the fit's shifted columns, n~ the row on them (n itself
// in the fit's shifted coordinates, l M from the columns as they are), as
// FactorWaldTest takes it: G on the columns as they are holds products of
// the shifts, and l G l' for a covariate far from 0 (1e8, its square 1e16)
// cancels every digit. A fit without the factor takes l G l'. work holds
// 2p doubles.
void ShiftedRowRoundingFloors(const ProcedureContext* ctx, const FitRecord* fit, const ShiftedCoordinates& at,
                              const double* rows, int32_t k, double* floor, double* work) {
  const int32_t p = ctx->parameterCount;
  const double scale = RoundingVarianceScale(fit);
  const ShiftedFit& s = fit->shifted;
  const bool factored = ShiftedFitHolds(s, ShiftedFactor);
  const int32_t* pivots = at.shifted ? fit->pivotFlags : nullptr;
  for (int32_t h = 0; h < k; ++h) {
    const double* row = rows + static_cast<int64_t>(h) * p;
    double v = 0.0;
    if (scale != 0 && factored) {
      if (at.shifted) {
        std::memcpy(work, row, 8 * static_cast<size_t>(p));
      } else {
        RowOnShiftedColumns(s.shiftTransform, row, work);
      }
      ToFactorCoordinates(s.shiftedFactor, p, work);
      v = Dot(work, work, p);
    } else if (fit->crossProductsInverse != nullptr && scale != 0) {
      RowOnColumnsAsTheyAre(at.transform, pivots, row, work);
      FormQuadraticForms(fit->crossProductsInverse, p, work, 1, &v, work + p, 0);
    }
    floor[h] = v;
  }
  RoundingFloors(scale, floor, k, floor);
}

}  // namespace

ShiftedCoordinates CoordinatesOf(const FitRecord* fit) {
  const ShiftedFit& s = fit->shifted;
  if (ShiftedFitHolds(s, ShiftedCovariance)) return {s.shiftTransform, s.shiftedEstimates, s.shiftedCovariance, true};
  return {s.identityShift, fit->estimates, fit->covariance, false};
}

namespace {

// A Wald test's arrays for k rows over p columns: the rows of N (k x p),
// their orthonormal Q (k x p), the QR factor's R, N theta or Q theta, the
// variance of those rows, the sweep's arrays, the rows' floors and
// model-based variances, the product block (k x p) and the unit rows'
// columns.
struct WaldArrays {
  double* n;
  double* q;
  double* r;
  double* t;
  double* m;
  char* status;
  double* reference;
  double* floor;
  double* variances;
  double* work;
  double* block;
  int32_t* unit;
};

// Takes the arrays from `scratch`; whether every one was had.
bool TakeWaldArrays(ScratchBlocks* scratch, int32_t k, int32_t p, WaldArrays* a) {
  const int64_t kp = static_cast<int64_t>(k) * p;
  a->n = static_cast<double*>(TakeScratch(scratch, 8 * kp));
  a->q = static_cast<double*>(TakeScratch(scratch, 8 * kp));
  a->r = static_cast<double*>(TakeScratch(scratch, 8 * RowStart(k)));
  a->t = static_cast<double*>(TakeScratch(scratch, 8 * int64_t{k}));
  a->m = static_cast<double*>(TakeScratch(scratch, 8 * RowStart(k)));
  a->status = static_cast<char*>(TakeScratch(scratch, k));
  a->reference = static_cast<double*>(TakeScratch(scratch, 8 * int64_t{k}));
  a->floor = static_cast<double*>(TakeScratch(scratch, 8 * int64_t{k}));
  a->variances = static_cast<double*>(TakeScratch(scratch, 8 * int64_t{k}));
  a->work = static_cast<double*>(TakeScratch(scratch, 8 * (int64_t{k} > p ? k : p)));
  a->block = static_cast<double*>(TakeScratch(scratch, 8 * kp));
  a->unit = static_cast<int32_t*>(TakeScratch(scratch, 4 * int64_t{k}));
  return scratch->ok;
}

// Theta's entries at the unit rows' columns and their variance's (packed,
// k rows), a -0 taken as +0: what the solve, the QR factor and the
// sandwich form for rows that are unit rows in the factor coordinates.
void SelectUnitRows(const ShiftedFit& s, const int32_t* unit, int32_t k, double* t, double* m) {
  for (int32_t h = 0; h < k; ++h) {
    const int32_t c = unit[h];
    for (int32_t g = 0; g <= h; ++g) {
      const double v = s.thetaCovariance[PackedIndex(c, unit[g])];
      m[RowStart(h) + g] = v != 0.0 ? v : 0.0;
    }
  }
  for (int32_t h = 0; h < k; ++h) {
    const double v = s.thetaEstimates[unit[h]];
    t[h] = v != 0.0 ? v : 0.0;
  }
}

}  // namespace

int32_t FactorWaldTest(const ProcedureContext* ctx, const FitRecord* fit, const double* rows, int32_t k,
                       bool shiftedRows, double tolerance, HostAllocator* pool, double* statistic, int32_t* rank, int32_t* tested) {
  const int32_t p = ctx->parameterCount;
  *rank = 0;
  *tested = 0;
  *statistic = StandardMissingValue();
  if (k < 1 || p < 1) return RcSuccess;
  const int64_t kp = static_cast<int64_t>(k) * p;
  ScratchBlocks scratch = StartScratch(pool);
  WaldArrays arrays{};
  if (!TakeWaldArrays(&scratch, k, p, &arrays)) {
    ReleaseScratch(&scratch);
    return RcNoMemory;
  }
  auto [n, q, r, t, m, status, reference, floor, variances, work, block, unit] = arrays;
  // The rows on the shifted columns are read only to form N, before Q is
  // written (and again only once Q is done with): they take Q's block.
  double* shifted = shiftedRows ? nullptr : q;
  if (!shiftedRows) HypothesisOnShiftedColumns(fit->shifted.shiftTransform, rows, k, p, block, work, shifted);
  const double* onShifted = shiftedRows ? rows : shifted;
  const double scale = RoundingVarianceScale(fit);
  // Rows that are unit rows in the factor coordinates (the model test's,
  // the factor's own columns) select entries of theta and of its variance:
  // the solve, the QR factor (R = I, Q = N) and the sandwich would form
  // exactly those, each product by a +0 adding nothing to a sum begun at
  // +0, so long as theta and its variance are finite. `unit` holds the
  // rows' columns and is null for any other rows.
  const ShiftedFit& s = fit->shifted;
  if (!(shiftedRows && UnitFactorRows(s.shiftedFactor, rows, k, p, unit) && AllFinite(s.thetaEstimates, p) &&
        AllFinite(s.thetaCovariance, PackedSize(p)))) {
    unit = nullptr;
  }
  RowThreads threads;
  StartRowThreads(&threads, RowBlockThreads(),
                  unit != nullptr ? 0.0 : static_cast<double>(kp) * (static_cast<double>(p) + k));
  // Row h of N: the row on the shifted columns (L M) times F'^-1, solved
  // as F n' = (L M)'; |n|^2 is the row's model-based variance over the
  // error mean square.
  auto takeRows = [&](const double* source) {
    FactorRowsJob job{source, s.shiftedFactor, p, n, variances};
    const double half = p / 2.0;
    RunRowRanges(&threads, k, half * p, 0.0, &FactorRowsRange, &job);
  };
  auto project = [&](const double* basis) {
    if (unit != nullptr) {
      SelectUnitRows(s, unit, k, t, m);
      return;
    }
    for (int32_t h = 0; h < k; ++h)
      t[h] = Dot(basis + static_cast<int64_t>(h) * p, s.thetaEstimates, p);
    FormRowSandwich(m, basis, s.thetaCovariance, k, p, block, &threads);
  };
  if (unit != nullptr) {
    for (int32_t h = 0; h < k; ++h) {
      variances[h] = 1.0;
      r[RowStart(h) + h] = 1.0;
    }
    *tested = k;
  } else {
    takeRows(onShifted);
    *tested = k - FactorQrRows(k, p, n, q, r, &threads);
  }
  // The statistic does not depend on the basis of the rows' span while
  // the rank of their variance is the span's dimension: it is taken on Q,
  // whose rows keep their digits however nearly dependent the rows of N
  // are. Each row of Q has the model-based variance 1 (0 for a dependent
  // row) times the error mean square.
  for (int32_t h = 0; h < k; ++h) floor[h] = r[RowStart(h) + h] > 0 ? 1.0 : 0.0;
  RoundingFloors(scale, floor, k, floor);
  project(q);
  *rank = SweepVarianceRows(m, k, status, reference, floor, work, tolerance, RowBlockThreads());
  CHECK_INVARIANT(*rank >= 0 && *rank <= k && *tested >= 0 && *tested <= k);
  if (*rank < *tested) {
    // Of lower rank, the statistic depends on which generalized inverse
    // is taken: the sweep's of L V L' over the rows as given (L M exactly,
    // the same linear functions as L b), pivoting on the row of the
    // largest remaining relative variance.
    if (!shiftedRows) {
      for (int32_t h = 0; h < k; ++h) {
        RowOnShiftedColumns(fit->shifted.shiftTransform, rows + static_cast<int64_t>(h) * p,
                            shifted + static_cast<int64_t>(h) * p);
      }
      takeRows(shifted);
    }
    RoundingFloors(scale, variances, k, floor);
    project(n);
    *rank = SweepVarianceRows(m, k, status, reference, floor, work, tolerance, RowBlockThreads());
  }
  StopRowThreads(&threads);
  if (*rank > 0) {
    double value = 0.0;
    FormSandwichProductT(&value, t, m, t, 1, k);
    *statistic = value;
  }
  ReleaseScratch(&scratch);
  return RcSuccess;
}

int32_t HypothesisRowRank(const double* rows, int32_t k, int32_t p, double* basis) {
  // The rows kept so far, orthonormal, packed at the front of `basis`; a
  // row that leaves less than kDependentShare of its norm after them is one of
  // their combinations (the thresholds of FactorQrGramSchmidt).
  int32_t kept = 0;
  for (int32_t h = 0; h < k && p > 0; ++h) {
    double* v = basis + static_cast<int64_t>(kept) * p;
    std::memcpy(v, rows + static_cast<int64_t>(h) * p, 8 * static_cast<size_t>(p));
    const double s = ComputeScaledNorm(p, 1, v);
    if (!(s > kTinyNorm)) continue;
    ScaleVector(v, v, p, 1.0 / s);
    for (int32_t j = 0; j < kept; ++j) {
      const double* u = basis + static_cast<int64_t>(j) * p;
      AddScaledVector(v, v, u, p, -ComputeDotChecked(u, v, p));
    }
    const double t = ComputeScaledNorm(p, 1, v);
    if (!(t > kDependentShare)) continue;
    ScaleVector(v, v, p, 1.0 / t);
    ++kept;
  }
  return kept;
}

int32_t ShiftedWaldTest(const ProcedureContext* ctx, const FitRecord* fit, const ShiftedCoordinates& at,
                        const double* rows, int32_t k, bool shiftedRows, double tolerance, HostAllocator* pool, double* statistic, int32_t* rank,
                        int32_t* tested) {
  const int32_t p = ctx->parameterCount;
  const ShiftTransform* t = at.transform;
  *rank = 0;
  *tested = 0;
  *statistic = StandardMissingValue();
  if (k < 1 || p < 1) return RcSuccess;
  const int64_t kp = static_cast<int64_t>(k) * p;
  ScratchBlocks scratch = StartScratch(pool);
  auto* n = static_cast<double*>(TakeScratch(&scratch, 8 * kp));
  auto* estimates = static_cast<double*>(TakeScratch(&scratch, 8 * int64_t{p}));
  auto* lb = static_cast<double*>(TakeScratch(&scratch, 8 * int64_t{k}));
  auto* m = static_cast<double*>(TakeScratch(&scratch, 8 * RowStart(k)));
  auto* status = static_cast<char*>(TakeScratch(&scratch, k));
  auto* reference = static_cast<double*>(TakeScratch(&scratch, 8 * int64_t{k}));
  auto* floor = static_cast<double*>(TakeScratch(&scratch, 8 * int64_t{k}));
  auto* work = static_cast<double*>(TakeScratch(&scratch, 8 * (2 * int64_t{p} > k ? 2 * int64_t{p} : k)));
  auto* basis = static_cast<double*>(TakeScratch(&scratch, 8 * kp));
  if (!scratch.ok) {
    ReleaseScratch(&scratch);
    return RcNoMemory;
  }
  if (shiftedRows && at.shifted) {
    std::memcpy(n, rows, 8 * static_cast<size_t>(kp));
  } else if (shiftedRows) {
    for (int32_t h = 0; h < k; ++h) {
      RowOnColumnsAsTheyAre(fit->shifted.shiftTransform, fit->pivotFlags, rows + static_cast<int64_t>(h) * p,
                            n + static_cast<int64_t>(h) * p);
    }
  } else {
    HypothesisOnShiftedColumns(t, rows, k, p, basis, work, n);
  }
  // L b = (L M) (b~ + c_y e_0).
  std::memcpy(estimates, at.estimates, 8 * static_cast<size_t>(p));
  if (t->carried != 0) estimates[0] += t->responseShift;
  *tested = HypothesisRowRank(n, k, p, basis);
  RowThreads threads;
  StartRowThreads(&threads, RowBlockThreads(), static_cast<double>(kp) * (static_cast<double>(p) + k));
  for (int32_t pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // Of lower rank, the statistic depends on which generalized inverse
      // is taken: the sweep's over the rows as given, L M exactly (L itself
      // under the identity, which the first pass took).
      if (*rank >= *tested || shiftedRows || t->identity != 0) break;
      for (int32_t h = 0; h < k; ++h) {
        RowOnShiftedColumns(t, rows + static_cast<int64_t>(h) * p, n + static_cast<int64_t>(h) * p);
      }
    }
    MultiplyMatrices(lb, n, estimates, k, p, 1);
    // `basis` is free once the rows' rank is had.
    FormRowSandwich(m, n, at.covariance, k, p, basis, &threads);
    ShiftedRowRoundingFloors(ctx, fit, at, n, k, floor, work);
    *rank = SweepVarianceRows(m, k, status, reference, floor, work, tolerance, RowBlockThreads());
  }
  StopRowThreads(&threads);
  if (*rank > 0) {
    double value = 0.0;
    FormSandwichProductT(&value, lb, m, lb, 1, k);
    *statistic = value;
  }
  ReleaseScratch(&scratch);
  return RcSuccess;
}
