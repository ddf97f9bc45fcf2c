// Products, quadratic forms, the weighted cross-product update, the
// Cholesky and Gram-Schmidt factorizations and the inversion of a packed
// lower triangle on packed symmetric and dense matrices.
//
// A packed operand's element (k, l) is read from row k when l <= k and down
// column k (steps of one row) when l > k. Every product element is a plain
// sum of products in index order; none of these routines allocates, so the
// products that would want a row buffer accumulate each output row over the
// inner index instead.
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/tolerances.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/packed_index.h"
#include "numerics/threaded_rows.h"

namespace {

// Element (k, l) of a packed symmetric matrix, either order.
inline double Packed(const double* S, int64_t k, int64_t l) { return S[PackedIndex(k, l)]; }

// Rows of the outer-product update whose scale is formed at once on the
// stack.
constexpr int32_t kOuterScaleBatch = 64;

void ClearPacked(double* out, int32_t n) {
  if (n > 0) std::memset(out, 0, static_cast<size_t>(RowStart(n)) * sizeof(double));
}

}  // namespace

int64_t GetPackedIndex(int32_t i, int32_t j) { return PackedIndex(i, j); }

void ZeroPackedRowAndColumn(double* A, int32_t i, int32_t n) {
  double* row = A + RowStart(i);
  for (int32_t j = 0; j < i && j < n; ++j) row[j] = 0.0;
  for (int32_t j = i; j < n; ++j) A[RowStart(j) + i] = 0.0;
}

void MultiplyMatrices(double* C, const double* A, const double* B, int32_t n, int32_t p, int32_t m) {
  if (n < 1 || m < 1) return;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < m; ++j) {
      double sum = 0.0;
      for (int64_t k = 0; k < p; ++k) sum += A[i * p + k] * B[k * m + j];
      C[i * m + j] = sum;
    }
  }
}

void FormSandwichProduct(double* out, const double* X, const double* S, const double* Y, int32_t n, int32_t m) {
  ClearPacked(out, n);
  for (int64_t i = 0; i < n; ++i) {
    double* row = out + RowStart(i);
    for (int64_t l = 0; l < m; ++l) {
      double xs = 0.0;  // (X S)[i][l]
      for (int64_t k = 0; k < m; ++k) xs += X[i * m + k] * Packed(S, k, l);
      for (int64_t j = 0; j <= i; ++j) row[j] += xs * Y[j * m + l];
    }
  }
}

void FormSandwichProductT(double* out, const double* X, const double* S, const double* Y, int32_t n, int32_t m) {
  ClearPacked(out, n);
  for (int64_t i = 0; i < n; ++i) {
    double* row = out + RowStart(i);
    for (int64_t l = 0; l < m; ++l) {
      double xs = 0.0;  // (X' S)[i][l]
      for (int64_t k = 0; k < m; ++k) xs += X[k * n + i] * Packed(S, k, l);
      for (int64_t j = 0; j <= i; ++j) row[j] += xs * Y[l * n + j];
    }
  }
}

void FormPackedTripleProduct(double* out, const double* A, const double* B, const double* C, int32_t n) {
  ClearPacked(out, n);
  for (int64_t i = 0; i < n; ++i) {
    double* row = out + RowStart(i);
    for (int64_t l = 0; l < n; ++l) {
      double ab = 0.0;  // (A B)[i][l]
      for (int64_t k = 0; k < n; ++k) ab += Packed(A, i, k) * Packed(B, k, l);
      for (int64_t j = 0; j <= i; ++j) row[j] += ab * Packed(C, l, j);
    }
  }
}

void FormCrossProductPacked(double* C, const double* A, const double* B, int32_t n, int32_t p) {
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int64_t k = 0; k < p; ++k) sum += A[i * p + k] * B[j * p + k];
      C[RowStart(i) + j] = sum;
    }
  }
}

void FormQuadraticForms(const double* S, int32_t n, const double* X, int32_t m, double* out, double* work,
                        int32_t accumulate) {
  if (m < 1) return;
  if (m == 1) {
    double q = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double* row = S + RowStart(i);
      double off = 0.0;
      for (int64_t j = 0; j < i; ++j) off += row[j] * X[j];
      q += X[i] * (row[i] * X[i] + 2.0 * off);
    }
    out[0] = accumulate ? out[0] + q : q;
    return;
  }
  for (int64_t r = 0; r < m; ++r) {
    const double* xr = X + r * n;
    for (int64_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (int64_t j = 0; j < n; ++j) sum += Packed(S, i, j) * xr[j];
      work[i] = sum;
    }
    double* row = out + RowStart(r);
    for (int64_t c = 0; c <= r; ++c) {
      const double q = ComputeDotChecked(work, X + c * n, n);
      row[c] = accumulate ? row[c] + q : q;
    }
  }
}

void AddOuterProductRows(const double* x, const double* a, int32_t n, double* part, int32_t lo, int32_t hi,
                         bool longRows) {
  const int64_t first = RowStart(lo);
  int32_t from = lo;
  int32_t to = hi < n ? hi : n;
  if (longRows && from < kShortOuterRows) from = kShortOuterRows;
  if (!longRows && to > kShortOuterRows) to = kShortOuterRows;
  for (int32_t i = from; i < to; ++i) {
    // The checked update passes over a zero x[i] and a zero scale alike.
    const double scale = a[i - lo];
    if (x[i] == 0.0 || scale == 0.0) continue;
    AddScaledVectorUnchecked(part + (RowStart(i) - first), x, i + 1, scale);
  }
}

int32_t AddWeightedOuterProduct(const double* x, int32_t n, double w, double* A) {
  double scales[kOuterScaleBatch];
  if (HasMissingPattern(w)) return 0;
  for (int32_t i = 0; i < n; ++i) {
    if (HasMissingPattern(x[i])) return 0;
  }
  if (w == 0.0) return 0;
  // In batches of rows, so that no buffer is needed: the rows' terms do not
  // depend on the batches.
  for (int32_t lo = 0; lo < n; lo += kOuterScaleBatch) {
    const int32_t hi = lo + kOuterScaleBatch < n ? lo + kOuterScaleBatch : n;
    for (int32_t i = lo; i < hi; ++i) scales[i - lo] = w * x[i];
    double* part = A + RowStart(lo);
    AddOuterProductRows(x, scales, n, part, lo, hi, false);
    ClearFpStatus();
    AddOuterProductRows(x, scales, n, part, lo, hi, true);
    ReportFpStatus(RaisedFpStatus());
  }
  return 1;
}

double FactorCholeskyRowFrom(int32_t n, double* A, int32_t from, double tol) {
  if (n < 0) return 0.0;
  double* rowN = A + RowStart(n);
  double r = 0.0;
  for (int32_t j = from; j <= n; ++j) {
    const double* rowJ = A + RowStart(j);
    r = rowN[j] - ComputeDotChecked(rowJ, rowN, j);
    if (j < n) {
      rowN[j] = rowJ[j] == 0.0 ? 0.0 : r / rowJ[j];
    } else {
      rowN[n] = r > tol ? std::sqrt(r) : 0.0;
    }
  }
  return r;
}

double FactorCholeskyRow(int32_t n, double* A, double tol) { return FactorCholeskyRowFrom(n, A, 0, tol); }

namespace {

// Rows of a panel finished on the calling thread before the rows below
// take its columns on the threads: about a tenth of the products stay on
// the calling thread at 1,000 rows.
constexpr int32_t kCholeskyPanelRows = 32;

struct CholeskyPanelJob {
  double* A;
  int32_t from;  // the panel's columns [from, to)
  int32_t to;
  std::atomic<int32_t> raised;
};

// Columns [from, to) of rows to + [first, end), in column order, each
// element as FactorCholeskyRowFrom forms it; the flags of its products
// or-ed into the job's.
void CholeskyPanelRange(void* argument, int32_t first, int32_t end) {
  auto* job = static_cast<CholeskyPanelJob*>(argument);
  int32_t raised = 0;
  for (int32_t n = job->to + first; n < job->to + end; ++n) {
    double* rowN = job->A + RowStart(n);
    for (int32_t j = job->from; j < job->to; ++j) {
      const double* rowJ = job->A + RowStart(j);
      const double r = rowN[j] - ComputeDotNoting(rowJ, rowN, j, &raised);
      rowN[j] = rowJ[j] == 0.0 ? 0.0 : r / rowJ[j];
    }
  }
  job->raised.fetch_or(raised, std::memory_order_relaxed);
}

}  // namespace

int32_t CholeskyPanelRows(const RowThreads* threads, int32_t n) {
  return threads != nullptr && threads->count > 1 && n > kCholeskyPanelRows ? kCholeskyPanelRows : n;
}

void FactorCholeskyPanel(double* A, int32_t from, int32_t to, int32_t n, RowThreads* threads) {
  if (to >= n || from >= to) return;
  CholeskyPanelJob job{A, from, to, {0}};
  // Each later row: to - from products of about (from + to) / 2 terms.
  const double perRow = static_cast<double>(to - from) * (static_cast<double>(from) + to) / 2.0;
  RunRowRanges(threads, n - to, perRow, 0.0, &CholeskyPanelRange, &job);
  ReportFpStatus(job.raised.load(std::memory_order_relaxed));
}

int32_t InvertPackedTriangle(double* A, int32_t n, double* work, double tol) {
  for (int32_t k = 0; k < n; ++k) {
    double* rowK = A + RowStart(k);
    for (int32_t j = 0; j <= k; ++j) work[j] = rowK[j];
    const double d = rowK[k];
    if (!(std::fabs(d) > tol)) {
      for (int32_t j = k + 1; j < n; ++j) A[RowStart(j) + k] = 0.0;
      continue;
    }
    for (int32_t j = k + 1; j < n; ++j) work[j] = A[RowStart(j) + k];
    for (int32_t i = 0; i < k; ++i) {
      const double ratio = work[i] / d;
      for (int32_t j = k + 1; j < n; ++j) A[RowStart(j) + i] -= work[j] * ratio;
    }
    ScaleVector(rowK, rowK, k, -1.0 / d);
    rowK[k] = 1.0 / d;
    for (int32_t j = k + 1; j < n; ++j) A[RowStart(j) + k] /= d;
  }
  return 0;
}

namespace {

// Column j of a dense n x p matrix.
inline double& At(double* M, int32_t p, int64_t i, int32_t j) { return M[i * p + j]; }

void ScaleColumn(double* M, int32_t n, int32_t p, int32_t j, double divisor) {
  for (int64_t i = 0; i < n; ++i) At(M, p, i, j) /= divisor;
}

void ClearColumn(double* M, int32_t n, int32_t p, int32_t j) {
  for (int64_t i = 0; i < n; ++i) At(M, p, i, j) = 0.0;
}

}  // namespace

int32_t FactorQrGramSchmidt(int32_t n, int32_t p, const double* A, double* Q, double* R) {
  if (p < 1) return 0;
  ClearPacked(R, p);
  // Norms below kTinyNorm and kDependentShare count as zero: the first
  // guards the pre-scaling against underflow, the second marks a column
  // as dependent.

  for (int32_t j = 0; j < p; ++j) {
    const double s = ComputeScaledNorm(n, p, A + j);
    if (s > kTinyNorm) {
      R[RowStart(j) + j] = s;
      for (int64_t i = 0; i < n; ++i) Q[i * p + j] = A[i * p + j] / s;
    } else {
      ClearColumn(Q, n, p, j);
    }
  }

  int32_t dependent = 0;
  for (int32_t j = 0; j < p; ++j) {
    const double t = ComputeScaledNorm(n, p, Q + j);
    if (t > kDependentShare) {
      R[RowStart(j) + j] *= t;
      ScaleColumn(Q, n, p, j, t);
      for (int32_t k = j + 1; k < p; ++k) {
        double d = 0.0;
        for (int64_t i = 0; i < n; ++i) d += At(Q, p, i, j) * At(Q, p, i, k);
        R[RowStart(k) + j] = d * R[RowStart(k) + k];
        for (int64_t i = 0; i < n; ++i) At(Q, p, i, k) -= d * At(Q, p, i, j);
      }
    } else {
      ++dependent;
      for (int32_t k = j; k < p; ++k) R[RowStart(k) + j] = 0.0;
      ClearColumn(Q, n, p, j);
    }
  }
  return dependent;
}

namespace {

// Row-wise Gram-Schmidt: the rows of a panel, each finished in turn, are
// taken out of every later row. A later row receives the panel's rows in
// their order, after every earlier panel's and before any later one's: the
// order of the unblocked method, one row j at a time, to the bit.
constexpr int32_t kQrPanelRows = 16;

struct QrRowsJob {
  double* Q;
  double* R;
  int64_t width;
  int32_t panelFirst;
  int32_t panelEnd;
};

// Takes row j (finished) out of row l > j of Q: R(l, j) = d s_l, with
// R(l, l) still s_l, the scale of row l's first pass.
inline void TakeRowOut(const QrRowsJob* job, int32_t j, int32_t l) {
  const double* q = job->Q + j * job->width;
  double* v = job->Q + l * job->width;
  double d = 0.0;
  for (int64_t i = 0; i < job->width; ++i) d += q[i] * v[i];
  job->R[RowStart(l) + j] = d * job->R[RowStart(l) + l];
  for (int64_t i = 0; i < job->width; ++i) v[i] -= d * q[i];
}

// Rows panelEnd + [first, end) less the panel's rows. A dependent panel row
// (its zero diagonal in R: a kept row's is at least kTinyNorm x
// kDependentShare) is taken out of none.
// The rows' differences each take one product, so the vector units leave
// them as they are; the products' sums run in order.
__attribute__((target_clones("avx2", "default"))) void QrPanelRange(void* argument, int32_t first, int32_t end) {
  const QrRowsJob* job = static_cast<const QrRowsJob*>(argument);
  const int64_t width = job->width;
  int32_t l = job->panelEnd + first;
  // Four later rows at a time, each panel row taken out of the four with
  // their products' sums side by side: every row's arithmetic is
  // TakeRowOut's, in the same order.
  for (; l + 4 <= job->panelEnd + end; l += 4) {
    double* v0 = job->Q + l * width;
    double* v1 = v0 + width;
    double* v2 = v1 + width;
    double* v3 = v2 + width;
    for (int32_t j = job->panelFirst; j < job->panelEnd; ++j) {
      if (job->R[RowStart(j) + j] == 0.0) continue;
      const double* q = job->Q + j * width;
      double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
      for (int64_t i = 0; i < width; ++i) {
        const double qi = q[i];
        d0 += qi * v0[i];
        d1 += qi * v1[i];
        d2 += qi * v2[i];
        d3 += qi * v3[i];
      }
      job->R[RowStart(l) + j] = d0 * job->R[RowStart(l) + l];
      job->R[RowStart(l + 1) + j] = d1 * job->R[RowStart(l + 1) + l + 1];
      job->R[RowStart(l + 2) + j] = d2 * job->R[RowStart(l + 2) + l + 2];
      job->R[RowStart(l + 3) + j] = d3 * job->R[RowStart(l + 3) + l + 3];
      for (int64_t i = 0; i < width; ++i) {
        const double qi = q[i];
        v0[i] -= d0 * qi;
        v1[i] -= d1 * qi;
        v2[i] -= d2 * qi;
        v3[i] -= d3 * qi;
      }
    }
  }
  for (; l < job->panelEnd + end; ++l) {
    for (int32_t j = job->panelFirst; j < job->panelEnd; ++j) {
      if (job->R[RowStart(j) + j] != 0.0) TakeRowOut(job, j, l);
    }
  }
}

}  // namespace

int32_t FactorQrRows(int32_t k, int32_t p, const double* A, double* Q, double* R, RowThreads* threads) {
  if (k < 1) return 0;
  ClearPacked(R, k);
  const int64_t width = p > 0 ? p : 0;
  for (int32_t j = 0; j < k; ++j) {
    const double* a = A + j * width;
    double* q = Q + j * width;
    const double s = ComputeScaledNorm(p, 1, a);
    if (s > kTinyNorm) {
      R[RowStart(j) + j] = s;
      for (int64_t i = 0; i < width; ++i) q[i] = a[i] / s;
    } else if (width > 0) {
      std::memset(q, 0, static_cast<size_t>(width) * sizeof(double));
    }
  }
  int32_t dependent = 0;
  QrRowsJob job{Q, R, width, 0, 0};
  for (int32_t first = 0; first < k; first += kQrPanelRows) {
    const int32_t end = first + kQrPanelRows < k ? first + kQrPanelRows : k;
    for (int32_t j = first; j < end; ++j) {
      double* q = Q + j * width;
      const double t = ComputeScaledNorm(p, 1, q);
      if (t > kDependentShare) {
        R[RowStart(j) + j] *= t;
        for (int64_t i = 0; i < width; ++i) q[i] /= t;
        for (int32_t l = j + 1; l < end; ++l) TakeRowOut(&job, j, l);
      } else {
        ++dependent;
        for (int32_t l = j; l < k; ++l) R[RowStart(l) + j] = 0.0;
        if (width > 0) std::memset(q, 0, static_cast<size_t>(width) * sizeof(double));
      }
    }
    job.panelFirst = first;
    job.panelEnd = end;
    RunRowRanges(threads, k - end, static_cast<double>(end - first) * static_cast<double>(width), 0.0, &QrPanelRange,
                 &job);
  }
  return dependent;
}

namespace {

// X S a block of rows at a time, so that each packed row of S is read once
// a block; the products X S X' kDotRows rows at a time, so that each row of
// X is read once for them.
constexpr int32_t kSandwichBlock = 8;
constexpr int32_t kDotRows = 4;

struct RowSandwichJob {
  double* out;
  const double* X;
  const double* S;
  int64_t width;
  double* work;
};

// Rows [first, end) of work = X S and of out = X S X'.
// The rows of X S each take one product a term, so the vector units leave
// them as they are; the dot products' sums run in order.
__attribute__((target_clones("avx2", "default"))) void RowSandwichRange(void* argument, int32_t first, int32_t end) {
  const RowSandwichJob* job = static_cast<const RowSandwichJob*>(argument);
  const int64_t width = job->width;
  const double* X = job->X;
  double* work = job->work;
  // Row a of S holds S(a, b) for b <= a, which enters element a of a row
  // of X S as a dot product and its elements b < a as a scaled row.
  std::memset(work + first * width, 0, static_cast<size_t>((end - first) * width) * sizeof(double));
  for (int32_t block = first; block < end; block += kSandwichBlock) {
    const int32_t last = block + kSandwichBlock < end ? block + kSandwichBlock : end;
    for (int64_t a = 0; a < width; ++a) {
      const double* row = job->S + RowStart(a);
      int32_t h = block;
      // Four rows side by side, each row's sums in the order of the one
      // row at a time below.
      for (; h + 4 <= last; h += 4) {
        const double* x0 = X + h * width;
        const double* x1 = x0 + width;
        const double* x2 = x1 + width;
        const double* x3 = x2 + width;
        double* t0 = work + h * width;
        double* t1 = t0 + width;
        double* t2 = t1 + width;
        double* t3 = t2 + width;
        const double xa0 = x0[a], xa1 = x1[a], xa2 = x2[a], xa3 = x3[a];
        double dot0 = row[a] * xa0, dot1 = row[a] * xa1, dot2 = row[a] * xa2, dot3 = row[a] * xa3;
        const int32_t before = static_cast<int32_t>(a);
        for (int32_t b = 0; b < before; ++b) {
          const double rb = row[b];
          dot0 += rb * x0[b];
          dot1 += rb * x1[b];
          dot2 += rb * x2[b];
          dot3 += rb * x3[b];
        }
        // Apart from the sums, so that these run on the vector units.
        for (int32_t b = 0; b < before; ++b) {
          const double rb = row[b];
          t0[b] += rb * xa0;
          t1[b] += rb * xa1;
          t2[b] += rb * xa2;
          t3[b] += rb * xa3;
        }
        t0[a] += dot0;
        t1[a] += dot1;
        t2[a] += dot2;
        t3[a] += dot3;
      }
      for (; h < last; ++h) {
        const double* x = X + h * width;
        double* t = work + h * width;
        const double xa = x[a];
        double dot = row[a] * xa;
        for (int64_t b = 0; b < a; ++b) {
          dot += row[b] * x[b];
          t[b] += row[b] * xa;
        }
        t[a] += dot;
      }
    }
  }
  // out(h, g) = (X S)_h . X_g, g <= h, each a sum over b in order.
  for (int32_t h0 = first; h0 < end; h0 += kDotRows) {
    const int32_t h1 = h0 + kDotRows < end ? h0 + kDotRows : end;
    for (int64_t g = 0; g < h1; ++g) {
      const double* x = X + g * width;
      int64_t h = h0 > g ? h0 : g;
      if (h == h0 && h1 - h0 == kDotRows) {
        const double* t0 = work + h * width;
        const double* t1 = t0 + width;
        const double* t2 = t1 + width;
        const double* t3 = t2 + width;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int64_t b = 0; b < width; ++b) {
          const double xb = x[b];
          s0 += t0[b] * xb;
          s1 += t1[b] * xb;
          s2 += t2[b] * xb;
          s3 += t3[b] * xb;
        }
        job->out[RowStart(h) + g] = s0;
        job->out[RowStart(h + 1) + g] = s1;
        job->out[RowStart(h + 2) + g] = s2;
        job->out[RowStart(h + 3) + g] = s3;
        continue;
      }
      for (; h < h1; ++h) {
        const double* t = work + h * width;
        double sum = 0.0;
        for (int64_t b = 0; b < width; ++b) sum += t[b] * x[b];
        job->out[RowStart(h) + g] = sum;
      }
    }
  }
}

}  // namespace

void FormRowSandwich(double* out, const double* X, const double* S, int32_t n, int32_t m, double* work,
                     RowThreads* threads) {
  if (n < 1) return;
  if (m < 1) {
    ClearPacked(out, n);
    return;
  }
  const double width = m;
  RowSandwichJob job{out, X, S, m, work};
  // Row h: m^2 multiply-adds for X S, (h + 1) m for its products.
  RunRowRanges(threads, n, width * width + width, width, &RowSandwichRange, &job);
}
