// Products, quadratic forms, the weighted cross-product update, the
// Cholesky and Gram-Schmidt factorizations and the inversion of a packed
// lower triangle on packed symmetric and dense matrices.
//
// A packed operand's element (k, l) is read from row k when l <= k and down
// column k (steps of one row) when l > k. Every product element is a plain
// sum of products in index order; none of these routines allocates, so the
// products that would want a row buffer accumulate each output row over the
// inner index instead.
#include <cmath>
#include <cstring>

#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/packed_index.h"

namespace {

// Element (k, l) of a packed symmetric matrix, either order.
inline double Packed(const double* S, int64_t k, int64_t l) { return S[PackedIndex(k, l)]; }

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

int32_t AddWeightedOuterProduct(const double* x, int32_t n, double w, double* A) {
  if (HasMissingPattern(w)) return 0;
  for (int32_t i = 0; i < n; ++i) {
    if (HasMissingPattern(x[i])) return 0;
  }
  if (w == 0.0) return 0;
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    double* row = A + RowStart(i);
    AddScaledVectorChecked(row, row, x, i + 1, w * x[i]);
  }
  return 1;
}

double FactorCholeskyRow(int32_t n, double* A, double tol) {
  if (n < 0) return 0.0;
  double* rowN = A + RowStart(n);
  double r = 0.0;
  for (int32_t j = 0; j <= n; ++j) {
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
  // Norms below these count as zero: the first guards the pre-scaling
  // against underflow, the second marks a column as dependent.
  constexpr double kTinyColumn = 1.491668147e-154;
  constexpr double kDependent = 1.110223024625157e-13;

  for (int32_t j = 0; j < p; ++j) {
    const double s = ComputeScaledNorm(n, p, A + j);
    if (s > kTinyColumn) {
      R[RowStart(j) + j] = s;
      for (int64_t i = 0; i < n; ++i) Q[i * p + j] = A[i * p + j] / s;
    } else {
      ClearColumn(Q, n, p, j);
    }
  }

  int32_t dependent = 0;
  for (int32_t j = 0; j < p; ++j) {
    const double t = ComputeScaledNorm(n, p, Q + j);
    if (t > kDependent) {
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

int32_t FactorQrRows(int32_t k, int32_t p, const double* A, double* Q, double* R) {
  if (k < 1) return 0;
  ClearPacked(R, k);
  constexpr double kTinyRow = 1.491668147e-154;
  constexpr double kDependent = 1.110223024625157e-13;
  const int64_t width = p > 0 ? p : 0;
  for (int32_t j = 0; j < k; ++j) {
    const double* a = A + j * width;
    double* q = Q + j * width;
    const double s = ComputeScaledNorm(p, 1, a);
    if (s > kTinyRow) {
      R[RowStart(j) + j] = s;
      for (int64_t i = 0; i < width; ++i) q[i] = a[i] / s;
    } else if (width > 0) {
      std::memset(q, 0, static_cast<size_t>(width) * sizeof(double));
    }
  }
  int32_t dependent = 0;
  for (int32_t j = 0; j < k; ++j) {
    double* q = Q + j * width;
    const double t = ComputeScaledNorm(p, 1, q);
    if (t > kDependent) {
      R[RowStart(j) + j] *= t;
      for (int64_t i = 0; i < width; ++i) q[i] /= t;
      for (int32_t l = j + 1; l < k; ++l) {
        double* v = Q + l * width;
        double d = 0.0;
        for (int64_t i = 0; i < width; ++i) d += q[i] * v[i];
        R[RowStart(l) + j] = d * R[RowStart(l) + l];
        for (int64_t i = 0; i < width; ++i) v[i] -= d * q[i];
      }
    } else {
      ++dependent;
      for (int32_t l = j; l < k; ++l) R[RowStart(l) + j] = 0.0;
      if (width > 0) std::memset(q, 0, static_cast<size_t>(width) * sizeof(double));
    }
  }
  return dependent;
}

void FormRowSandwich(double* out, const double* X, const double* S, int32_t n, int32_t m, double* work) {
  if (n < 1) return;
  ClearPacked(out, n);
  if (m < 1) return;
  const int64_t width = m;
  // work = X S, a block of rows at a time, so that each packed row of S
  // is read once a block: row a of S holds S(a, b) for b <= a, which
  // enters element a of a row of X S as a dot product and its elements
  // b < a as a scaled row.
  constexpr int32_t kBlock = 8;
  std::memset(work, 0, static_cast<size_t>(n * width) * sizeof(double));
  for (int32_t first = 0; first < n; first += kBlock) {
    const int32_t last = first + kBlock < n ? first + kBlock : n;
    for (int64_t a = 0; a < width; ++a) {
      const double* row = S + RowStart(a);
      for (int32_t h = first; h < last; ++h) {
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
  // out(h, g) = (X S)_h . X_g, g <= h.
  for (int64_t h = 0; h < n; ++h) {
    const double* t = work + h * width;
    double* row = out + RowStart(h);
    for (int64_t g = 0; g <= h; ++g) {
      const double* x = X + g * width;
      double sum = 0.0;
      for (int64_t b = 0; b < width; ++b) sum += t[b] * x[b];
      row[g] = sum;
    }
  }
}
