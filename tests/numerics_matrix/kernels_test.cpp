// Packed-matrix and vector kernels on small cases worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "tests/numerics_matrix/matrix_host_test.h"

namespace {

using Vec = std::vector<double>;

// The size check comes first because the loop indexes both vectors; its ASSERT leaves only this
// helper, not the calling test. A tol of 0 asks for exact equality, which suits cases worked in
// small integers.
void ExpectNear(const Vec& actual, const Vec& expected, double tol = 1e-12) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "element " << i;
}

// Gives a test the matrix host, whose floating-point report throws; the plain TEST cases run with
// no host set up.
class KernelTest : public MatrixHostTest {};

TEST(PackedIndex, EitherOrderOfTheTwoIndexes) {
  struct Case {
    int32_t i, j;
    int64_t index;
  };
  // The lower triangle is stored row by row, so the larger index picks the row: (3, 2) and (2, 3)
  // are both 3 x 4 / 2 + 2 = 8, and (100, 7) is 5050 + 7.
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 2}, {2, 0, 3}, {3, 2, 8}, {2, 3, 8}, {3, 3, 9},
                        {100, 7, 5057}};
  for (const Case& c : cases) EXPECT_EQ(GetPackedIndex(c.i, c.j), c.index) << c.i << "," << c.j;
}

TEST(Products, MultiplyMatrices) {
  const Vec a = {1, 2, 3, 4, 5, 6};     // 2 x 3
  const Vec b = {7, 8, 9, 10, 11, 12};  // 3 x 2
  Vec c(4, -1.0);
  MultiplyMatrices(c.data(), a.data(), b.data(), 2, 3, 2);
  ExpectNear(c, {58, 64, 139, 154}, 0);

  // With no rows or no columns in the result there is nothing to write, so the -1 fill must
  // survive.
  Vec untouched(4, -1.0);
  MultiplyMatrices(untouched.data(), a.data(), b.data(), 0, 3, 2);
  MultiplyMatrices(untouched.data(), a.data(), b.data(), 2, 3, 0);
  ExpectNear(untouched, {-1, -1, -1, -1}, 0);

  // An inner dimension of 0 is different: the result still has 2 x 2 elements, each an empty sum,
  // so they are set to 0.
  MultiplyMatrices(untouched.data(), a.data(), b.data(), 2, 0, 2);
  ExpectNear(untouched, {0, 0, 0, 0}, 0);
}

TEST(Products, SandwichProducts) {
  const Vec x = {1, 2, 3, 4};  // dense 2 x 2
  const Vec s = {2, 1, 3};     // packed [[2,1],[1,3]]
  Vec out(3, 99.0);
  // X S is [[4,7],[10,15]]; times X' that gives 18, 40 and 90 in the packed lower triangle. The 99
  // fill shows that the result is stored, not added.
  FormSandwichProduct(out.data(), x.data(), s.data(), x.data(), 2, 2);
  ExpectNear(out, {18, 40, 90}, 0);  // X S X'

  const Vec identity = {1, 0, 0, 1};
  // The product with the identity is not symmetric: only 4, 10 and 15 are kept, and the 7 above
  // the diagonal is dropped.
  FormSandwichProduct(out.data(), x.data(), s.data(), identity.data(), 2, 2);
  ExpectNear(out, {4, 10, 15}, 0);  // lower triangle of X S

  const Vec xt = {1, 3, 2, 4};  // X' stored, so X'' S X' = X S X'
  FormSandwichProductT(out.data(), xt.data(), s.data(), xt.data(), 2, 2);
  ExpectNear(out, {18, 40, 90}, 0);

  const Vec column = {1, 2};  // 2 x 1: the quadratic form x' S x
  Vec q(1, 99.0);
  FormSandwichProductT(q.data(), column.data(), s.data(), column.data(), 1, 2);
  EXPECT_EQ(q[0], 18.0);
}

// X S X' by the row-block kernel against the sums written out here, for
// shapes around its block of 8 rows.
TEST(Products, RowSandwichIsXSXTransposed) {
  // 8 rows fill one block exactly, 9 and 17 leave a single row after one and two blocks, and 1 and
  // 3 never fill one.
  for (const auto& [n, m] : {std::pair{1, 1}, {3, 2}, {8, 5}, {9, 4}, {17, 11}}) {
    Vec x(static_cast<size_t>(n) * m), s(static_cast<size_t>(m) * (m + 1) / 2);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(1.0 + 0.7 * i);
    for (size_t i = 0; i < s.size(); ++i) s[i] = std::cos(0.3 * i) + (i % 3 == 0 ? 2.0 : 0.0);
    auto element = [&](int a, int b) { return a >= b ? s[a * (a + 1) / 2 + b] : s[b * (b + 1) / 2 + a]; };
    // The scratch is filled with 99 too, so a kernel that read it before writing it would miss the
    // expected sums.
    Vec out(static_cast<size_t>(n) * (n + 1) / 2, 99.0), work(static_cast<size_t>(n) * m, 99.0);
    FormRowSandwich(out.data(), x.data(), s.data(), n, m, work.data());
    for (int h = 0; h < n; ++h) {
      for (int g = 0; g <= h; ++g) {
        double expected = 0.0;
        for (int a = 0; a < m; ++a) {
          for (int b = 0; b < m; ++b) expected += x[h * m + a] * element(a, b) * x[g * m + b];
        }
        // The kernel may add in another order than these loops, so the bound is relative, with an
        // absolute part for sums that cancel to near 0.
        EXPECT_NEAR(out[h * (h + 1) / 2 + g], expected, 1e-13 * (1 + std::fabs(expected))) << n << "x" << m;
      }
    }
  }
}

TEST(Products, TripleAndCrossProducts) {
  const Vec a = {2, 1, 3};  // [[2,1],[1,3]]
  const Vec b = {1, 0, 2};  // diag(1, 2)
  Vec out(3, 99.0);
  // A B is [[2,2],[1,6]], and times A it gives 6, 8 and 19.
  FormPackedTripleProduct(out.data(), a.data(), b.data(), a.data(), 2);
  ExpectNear(out, {6, 8, 19}, 0);

  const Vec dense = {1, 2, 3, 4, 5, 6};  // 2 x 3
  // The products of the rows with each other: 1 + 4 + 9 = 14, 4 + 10 + 18 = 32, 16 + 25 + 36 = 77.
  FormCrossProductPacked(out.data(), dense.data(), dense.data(), 2, 3);
  ExpectNear(out, {14, 32, 77}, 0);
}

TEST_F(KernelTest, QuadraticForms) {
  const Vec s = {2, 1, 3};
  const Vec x = {1, 2};
  Vec work(2);
  Vec one = {5.0};
  // The last argument chooses between storing (0) and adding to what is there (1): the 5 is
  // replaced by 18, then 18 more makes 36.
  FormQuadraticForms(s.data(), 2, x.data(), 1, one.data(), work.data(), 0);
  EXPECT_EQ(one[0], 18.0);
  FormQuadraticForms(s.data(), 2, x.data(), 1, one.data(), work.data(), 1);
  EXPECT_EQ(one[0], 36.0);

  const Vec rows = {1, 2, 3, 4};  // two rows of n = 2
  Vec out(3, 0.0);
  FormQuadraticForms(s.data(), 2, rows.data(), 2, out.data(), work.data(), 0);
  // Several rows give a packed triangle; its off-diagonal 40 is the first row times S times the
  // second.
  ExpectNear(out, {18, 40, 90}, 0);
  FormQuadraticForms(s.data(), 2, rows.data(), 2, out.data(), work.data(), 1);
  ExpectNear(out, {36, 80, 180}, 0);

  // With no rows the output is left alone, even in storing mode.
  Vec none = {7.0};
  FormQuadraticForms(s.data(), 2, rows.data(), 0, none.data(), work.data(), 0);
  EXPECT_EQ(none[0], 7.0);
}

TEST_F(KernelTest, ScaledSumsAndDots) {
  const Vec x = {1, 1, 1, 1};
  struct Case {
    int32_t n;
    double a;
    Vec expected;
  };
  // In place (dst == y): n > 2 goes through the BLAS.
  const Case inPlace[] = {{0, 2, {1, 2, 3, 4}}, {2, 2, {3, 4, 3, 4}}, {3, 2, {3, 4, 5, 4}},
                          {4, -1, {0, 1, 2, 3}}, {4, 0, {1, 2, 3, 4}}};
  for (const Case& c : inPlace) {
    Vec y = {1, 2, 3, 4};
    AddScaledVectorChecked(y.data(), y.data(), x.data(), c.n, c.a);
    ExpectNear(y, c.expected, 0);
  }
  const Vec y = {1, 2, 3, 4};
  Vec dst(4, 0.0);
  AddScaledVectorChecked(dst.data(), y.data(), x.data(), 4, 2);
  ExpectNear(dst, {3, 4, 5, 6}, 0);
  // A zero multiplier still has to copy y when dst is another vector; dst holds the previous
  // result here.
  AddScaledVectorChecked(dst.data(), y.data(), x.data(), 4, 0);
  ExpectNear(dst, y, 0);

  Vec longY(20), longDst(20, 0.0), longX(20, 5.0);
  for (int i = 0; i < 20; ++i) longY[i] = i;
  AddScaledVectorChecked(longDst.data(), longY.data(), longX.data(), 20, 0);  // the block copy
  ExpectNear(longDst, longY, 0);

  const Vec u = {1, 2, 3, 4, 5};
  const Vec v = {2, -1, 4, 0.5, 3};
  struct Dot {
    int32_t n;
    double expected;
  };
  // A negative length counts as empty. The running sums are 2, 0, 12, 14 and 29.
  const Dot dots[] = {{0, 0}, {-3, 0}, {1, 2}, {2, 0}, {3, 12}, {5, 29}};
  for (const Dot& d : dots) EXPECT_EQ(ComputeDotChecked(u.data(), v.data(), d.n), d.expected) << "n " << d.n;

  const Vec strided = {1, 9, 2, 9, 3};
  const Vec ones = {1, 1, 1};
  // Stride 2 applies to the first vector alone and steps over the 9s.
  EXPECT_EQ(ComputeStridedDotChecked(strided.data(), 2, ones.data(), 3), 6.0);
  EXPECT_EQ(ComputeStridedDotChecked(strided.data(), 2, ones.data(), 1), 1.0);
  EXPECT_EQ(ComputeStridedDotChecked(strided.data(), 2, ones.data(), 0), 0.0);
}

TEST(VectorKernels, ScalingAndSums) {
  const Vec y = {1, 2, 3};
  const Vec x = {1, -1, 2};
  Vec dst(3, 0.0);
  AddScaledVector(dst.data(), y.data(), x.data(), 3, 0.5);
  ExpectNear(dst, {1.5, 1.5, 4}, 0);
  AddScaledVector(dst.data(), y.data(), x.data(), 3, 0);
  ExpectNear(dst, y, 0);

  // The source comes first and the destination second here, the reverse of AddScaledVector.
  ScaleVectorInto(y.data(), dst.data(), -2, 3);
  ExpectNear(dst, {-2, -4, -6}, 0);
  Vec inPlace = {1, 2, 3};
  ScaleVector(inPlace.data(), inPlace.data(), 3, 3);
  ExpectNear(inPlace, {3, 6, 9}, 0);
  AddConstant(dst.data(), y.data(), 3, 10);
  ExpectNear(dst, {11, 12, 13}, 0);

  EXPECT_EQ(SumVector(y.data(), 3), 6.0);
  EXPECT_EQ(SumVector(y.data(), 0), 0.0);
}

TEST(VectorKernels, LargestMagnitude) {
  const Vec x = {1, -5, 5, 3};
  EXPECT_EQ(FindMaxAbs(x.data(), 4), 5.0);
  EXPECT_EQ(FindMaxAbs(x.data(), 1), 1.0);
  EXPECT_EQ(FindMaxAbs(nullptr, 0), 0.0);

  const Vec s = {1, -7, 2, 9, -3};
  // Stride 2 sees 1, 2 and -3, so neither the -7 nor the 9 counts.
  EXPECT_EQ(FindMaxAbsStrided(s.data(), 2, 3), 3.0);
  EXPECT_EQ(FindMaxAbsStrided(s.data(), 1, 5), 9.0);
  EXPECT_EQ(FindMaxAbsStrided(s.data() + 1, 2, 1), 7.0);
  // An empty vector is not read.
  EXPECT_EQ(FindMaxAbsStrided(nullptr, 2, 0), 0.0);
}

TEST(VectorKernels, ScaledNormAvoidsOverflowAndUnderflow) {
  struct Case {
    Vec x;
    int32_t stride;
    int32_t n;
    double expected;
  };
  // The squares of 3e200 and 4e200 overflow and those of 3e-200 and 4e-200 underflow to 0, so a
  // plain sum of squares would give inf or 0 in place of the norm.
  const Case cases[] = {
      {{3, 4}, 1, 2, 5},
      {{3, -1, -4}, 2, 2, 5},
      {{3e200, 4e200}, 1, 2, 5e200},
      {{-3e-200, 4e-200}, 1, 2, 5e-200},
      {{0, 0, 0}, 1, 3, 0},
      {{2, 2, 2, 2}, 1, 4, 4},
      // 1e-7 is lost next to sqrt(1e20): the norm is the large value alone.
      {{1e20, 1e-7}, 1, 2, 1e20},
      {{5}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    // The bound scales with the expected norm, so an expected 0 must be met exactly.
    EXPECT_NEAR(ComputeScaledNorm(c.n, c.stride, c.x.data()), c.expected, 1e-15 * c.expected) << c.x[0];
  }
}

TEST_F(KernelTest, WeightedOuterProductUpdate) {
  Vec a(6, 0.0);
  const Vec x = {1, 2, 3};
  // Returns 1 when the update was made. The packed result is 2 x x': 2, then 4 and 8, then 6, 12
  // and 18.
  EXPECT_EQ(AddWeightedOuterProduct(x.data(), 3, 2.0, a.data()), 1);
  ExpectNear(a, {2, 4, 8, 6, 12, 18}, 0);

  const double missing = StandardMissingValue();
  // Any missing element, standard or special, and a missing or zero weight make the update return
  // 0. A missing last element must still leave rows 0 and 1 as they were.
  const struct {
    Vec x;
    double w;
  } unusable[] = {{{1, missing, 3}, 1.0}, {{1, 2, 3}, missing}, {{1, 2, 3}, 0.0}, {{1, 2, MakeMissingValue('A')}, 1}};
  for (const auto& u : unusable) {
    Vec unchanged = a;
    EXPECT_EQ(AddWeightedOuterProduct(u.x.data(), 3, u.w, unchanged.data()), 0);
    ExpectNear(unchanged, a, 0);
  }

  Vec b = {1, 1, 1};
  const Vec zeroFirst = {0, 2};
  EXPECT_EQ(AddWeightedOuterProduct(zeroFirst.data(), 2, 1.0, b.data()), 1);
  ExpectNear(b, {1, 1, 5}, 0);  // row 0 untouched
}

TEST_F(KernelTest, CholeskyRowByRow) {
  // [[4,2,2],[2,5,3],[2,3,6]] = L L' with L = [[2],[1,2],[1,1,2]].
  Vec a = {4, 2, 5, 2, 3, 6};
  // Each row is reduced by the rows above it, so the calls must go from row 0 upwards. The return
  // is the pivot before its square root: 4, 5 - 1 and 6 - 1 - 1.
  for (int32_t row = 0; row < 3; ++row) EXPECT_EQ(FactorCholeskyRow(row, a.data(), 1e-12), 4.0) << row;
  ExpectNear(a, {2, 1, 2, 1, 1, 2}, 1e-15);

  Vec atTolerance = {4};
  // A pivot has to exceed the tolerance: one equal to it is still returned, but its diagonal is
  // stored as 0.
  EXPECT_EQ(FactorCholeskyRow(0, atTolerance.data(), 4.0), 4.0);
  EXPECT_EQ(atTolerance[0], 0.0);

  Vec zeroPivot = {0, 3, 5};
  // Row 0 has a zero pivot, so row 1 cannot divide its 3 by it; that element becomes 0 and takes
  // nothing from the 5.
  FactorCholeskyRow(0, zeroPivot.data(), 0.0);
  EXPECT_EQ(FactorCholeskyRow(1, zeroPivot.data(), 0.0), 5.0);
  ExpectNear(zeroPivot, {0, 0, std::sqrt(5.0)}, 0);

  Vec untouched = {4};
  EXPECT_EQ(FactorCholeskyRow(-1, untouched.data(), 0.0), 0.0);
  EXPECT_EQ(untouched[0], 4.0);
}

TEST(InvertPackedTriangleTest, KnownTriangles) {
  struct Case {
    double a[6];
    double inverse[6];
  };
  // In the first case element (2, 0) is -(3 x 0.5 + 2 x -0.125) / 5 = -0.25. In the second it is
  // -(3 x 0.5) / 5 = -0.3, with no share from the zero diagonal's column.
  const Case cases[] = {
      // [[2], [1, 4], [3, 2, 5]]: forward substitution by hand.
      {{2, 1, 4, 3, 2, 5}, {0.5, -0.125, 0.25, -0.25, -0.1, 0.2}},
      // A zero second diagonal: its column below goes to 0, its row stays.
      {{2, 1, 0, 3, 2, 5}, {0.5, 0.5, 0, -0.3, 0, 0.2}},
      // A negative diagonal is inverted: its magnitude is above tol.
      {{-2, 1, 4, 0, 0, 1}, {-0.5, 0.125, 0.25, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    double a[6], work[3];
    // The inversion overwrites its input, so it works on a copy of the constant case.
    std::memcpy(a, c.a, sizeof a);
    // The return is 0 for the zero diagonal as well.
    EXPECT_EQ(InvertPackedTriangle(a, 3, work, 1.110223024625157e-09), 0);
    for (int e = 0; e < 6; ++e) EXPECT_NEAR(a[e], c.inverse[e], 1e-15) << e;
  }
}

TEST_F(KernelTest, GramSchmidtFactorization) {
  // Columns (3,4,0) and (1,2,5): q0 = (0.6,0.8,0); the second column has
  // 2.2 on q0 and a remainder (-0.32,0.24,5) of norm sqrt(25.16).
  const Vec a = {3, 1, 4, 2, 0, 5};
  // a and q are stored by rows, and r is the upper triangle packed by columns: r00, r01, r11.
  Vec q(6), r(3);
  EXPECT_EQ(FactorQrGramSchmidt(3, 2, a.data(), q.data(), r.data()), 0);
  const double rest = std::sqrt(25.16);
  ExpectNear(r, {5, 2.2, rest}, 1e-14);
  ExpectNear(q, {0.6, -0.32 / rest, 0.8, 0.24 / rest, 0, 5 / rest}, 1e-14);

  // Two equal columns: the second depends on the first.
  const Vec equal = {1, 1, 2, 2, 2, 2};
  // The return counts the dependent columns. Such a column gets zeros in q and a zero diagonal in
  // r, but keeps its coefficients on the earlier columns.
  EXPECT_EQ(FactorQrGramSchmidt(3, 2, equal.data(), q.data(), r.data()), 1);
  ExpectNear(q, {1.0 / 3, 0, 2.0 / 3, 0, 2.0 / 3, 0}, 1e-15);
  EXPECT_NEAR(r[0], 3, 1e-15);
  EXPECT_NEAR(r[1], 3, 1e-14);  // the second column's coefficient on q0
  EXPECT_EQ(r[2], 0.0);

  // A zero column is dependent too.
  const Vec zero = {0, 1, 0, 1};
  // The columns are (0, 0) and (1, 1). The first leaves a zero q0, so the second has coefficient 0
  // on it and keeps its whole norm, sqrt(2).
  EXPECT_EQ(FactorQrGramSchmidt(2, 2, zero.data(), q.data(), r.data()), 1);
  ExpectNear(r, {0, 0, std::sqrt(2.0)}, 1e-15);
}

// The rows' factorization is the columns' of the transpose, to the bit:
// three independent rows, then a combination of the first two and a zero
// row, which are dependent.
TEST_F(KernelTest, RowGramSchmidtIsTheColumnsOfTheTranspose) {
  const int k = 5, p = 4;
  Vec rows = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  // The division by 3 rounds, so row 3 is a combination of rows 0 and 1 only up to rounding, and
  // the factorization must still count it as dependent.
  for (int j = 0; j < p; ++j) rows[3 * p + j] = rows[j] / 3 + rows[p + j];
  Vec columns(static_cast<size_t>(k) * p);
  for (int h = 0; h < k; ++h) {
    for (int j = 0; j < p; ++j) columns[j * k + h] = rows[h * p + j];
  }
  // r holds the packed triangle of 5 vectors, 5 x 6 / 2 = 15 elements, in both layouts.
  Vec q(rows.size()), r(15), qc(rows.size()), rc(15);
  EXPECT_EQ(FactorQrRows(k, p, rows.data(), q.data(), r.data()), 2);
  EXPECT_EQ(FactorQrGramSchmidt(p, k, columns.data(), qc.data(), rc.data()), 2);
  for (int h = 0; h < k; ++h) {
    // Exact equality holds only while both routines do the same operations in the same order; a
    // reordered sum in one of them can break it.
    for (int j = 0; j < p; ++j) EXPECT_EQ(q[h * p + j], qc[j * k + h]) << h << " " << j;
  }
  for (size_t e = 0; e < r.size(); ++e) EXPECT_EQ(r[e], rc[e]) << e;
}

}  // namespace
