// The host's sweep operator and the sweep with pivot choice: inverses,
// reversibility, rank and aliased pivots, least-squares fits, and the
// threaded step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "numerics/matrix.h"
#include "qax/services/matrix_lib.h"
#include "tests/numerics_matrix/matrix_host_test.h"
#include "qax/services/workpool_ext.h"

namespace {

using Vec = std::vector<double>;
using Dense = std::vector<Vec>;

Vec Pack(const Dense& full) {
  Vec packed;
  for (size_t i = 0; i < full.size(); ++i) {
    for (size_t j = 0; j <= i; ++j) packed.push_back(full[i][j]);
  }
  return packed;
}

double At(const Vec& packed, int i, int j) {
  return i >= j ? packed[i * (i + 1) / 2 + j] : packed[j * (j + 1) / 2 + i];
}

Dense Unpack(const Vec& packed, int n) {
  Dense full(n, Vec(n));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) full[i][j] = At(packed, i, j);
  }
  return full;
}

Dense Multiply(const Dense& a, const Dense& b) {
  const size_t n = a.size(), m = b[0].size(), p = b.size();
  Dense c(n, Vec(m, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j)
      for (size_t k = 0; k < p; ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}

void ExpectPackedNear(const Vec& actual, const Vec& expected, double tol) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "packed element " << i;
}

void ExpectDenseNear(const Dense& actual, const Dense& expected, double tol) {
  for (size_t i = 0; i < expected.size(); ++i)
    for (size_t j = 0; j < expected[i].size(); ++j) EXPECT_NEAR(actual[i][j], expected[i][j], tol) << i << "," << j;
}

Dense Identity(int n) {
  Dense id(n, Vec(n, 0.0));
  for (int i = 0; i < n; ++i) id[i][i] = 1.0;
  return id;
}

// The SSCP of the columns (1,1,1,1), (1,2,3,4) and their sum: rank 2.
const Dense kLastColumnAliased = {{4, 10, 14}, {10, 30, 40}, {14, 40, 54}};
// The SSCP of (1,1,1,1), twice that, and (1,2,3,4): the middle one is aliased.
const Dense kMiddleColumnAliased = {{4, 8, 10}, {8, 16, 20}, {10, 20, 30}};
// Symmetric Pascal matrix: determinant 1, integer inverse.
const Dense kPascal = {{1, 1, 1, 1}, {1, 2, 3, 4}, {1, 3, 6, 10}, {1, 4, 10, 20}};
const Dense kPascalInverse = {{4, -6, 4, -1}, {-6, 14, -11, 3}, {4, -11, 10, -3}, {-1, 3, -3, 1}};

class SweepTest : public MatrixHostTest {
 protected:
  // SweepPivotRange over every row, by default with the callers' usual
  // options. Without a reference array of the caller's, options with 'd'
  // get one of their own and the others none.
  int32_t SweepAll(Vec& a, int n, std::string& status, double tol = 1.110223024625157e-09,
                   double* logDet = nullptr, const char* options = "dz0", double* reference = nullptr) {
    status.assign(n, '0');
    Vec ownReference(n), work(n);
    if (reference == nullptr && std::string(options).find('d') != std::string::npos) {
      reference = ownReference.data();
    }
    return SweepPivotRange(a.data(), 0, n - 1, n, status.data(), reference, work.data(), tol, logDet, options,
                           nullptr, 0);
  }
};

TEST_F(SweepTest, HostSweepLeavesInverseCoefficientsAndResidual) {
  Vec a = Pack({{4, 2}, {2, 3}});
  std::string status = "00";
  Vec work(2);
  HostSweep(a.data(), 0, 2, status.data(), work.data(), 1e-9);
  // 1/4, the coefficient 2/4, the residual 3 - 2*2/4.
  ExpectPackedNear(a, {0.25, 0.5, 2.0}, 0);
  EXPECT_EQ(status, "10");
  HostSweep(a.data(), 1, 2, status.data(), work.data(), 1e-9);
  ExpectPackedNear(a, Pack({{3.0 / 8, -2.0 / 8}, {-2.0 / 8, 4.0 / 8}}), 1e-15);
  EXPECT_EQ(status, "11");
}

TEST_F(SweepTest, HostSweepLeavesAFailingPivotAlone) {
  struct Case {
    const char* what;
    double diagonal;
    double tol;
    int32_t k;
  };
  const Case cases[] = {
      {"below tolerance", 1e-10, 1e-9, 0},
      {"at tolerance", 1e-9, 1e-9, 0},
      {"negative with a positive tolerance", -4, 1e-9, 0},
      {"magnitude at a negative tolerance", -1e-9, -1e-9, 0},
      {"NaN diagonal", std::numeric_limits<double>::quiet_NaN(), 1e-9, 0},
      {"pivot below 0", 4, 1e-9, -1},
      {"pivot beyond the order", 4, 1e-9, 2},
  };
  for (const Case& c : cases) {
    Vec a = {c.diagonal, 2, 3};
    const Vec before = a;
    std::string status = "00";
    Vec work(2);
    HostSweep(a.data(), c.k, 2, status.data(), work.data(), c.tol);
    EXPECT_EQ(status, "00") << c.what;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::isnan(before[i])) continue;
      EXPECT_EQ(a[i], before[i]) << c.what;
    }
  }
}

TEST_F(SweepTest, HostSweepWithNegativeToleranceTakesANegativePivot) {
  Vec a = Pack({{-4, 2}, {2, 3}});
  std::string status = "00";
  Vec work(2);
  HostSweep(a.data(), 0, 2, status.data(), work.data(), -1e-9);
  ExpectPackedNear(a, {-0.25, -0.5, 4.0}, 0);
  EXPECT_EQ(status, "10");
}

TEST_F(SweepTest, SweepingAPivotTwiceRestoresIt) {
  const Vec original = Pack(kPascal);
  Vec work(4);

  Vec a = original;
  std::string status = "0000";
  HostSweep(a.data(), 1, 4, status.data(), work.data(), 1e-12);
  HostSweep(a.data(), 3, 4, status.data(), work.data(), 1e-12);
  HostSweep(a.data(), 1, 4, status.data(), work.data(), 1e-12);
  EXPECT_EQ(status, "0001");

  Vec onlyThree = original;
  std::string statusThree = "0000";
  HostSweep(onlyThree.data(), 3, 4, statusThree.data(), work.data(), 1e-12);
  ExpectPackedNear(a, onlyThree, 1e-12);

  HostSweep(a.data(), 3, 4, status.data(), work.data(), 1e-12);
  EXPECT_EQ(status, "0000");
  ExpectPackedNear(a, original, 1e-12);
}

TEST_F(SweepTest, FullSweepGivesTheInverseAndLogDeterminant) {
  struct Case {
    const char* what;
    Dense matrix;
    Dense inverse;
    double logDeterminant;
  };
  const Case cases[] = {
      {"tridiagonal", {{2, -1, 0}, {-1, 2, -1}, {0, -1, 2}},
       {{0.75, 0.5, 0.25}, {0.5, 1.0, 0.5}, {0.25, 0.5, 0.75}}, std::log(4.0)},
      {"Pascal", kPascal, kPascalInverse, 0.0},
      {"diagonal", {{2, 0}, {0, 8}}, {{0.5, 0}, {0, 0.125}}, std::log(16.0)},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.matrix.size());
    Vec a = Pack(c.matrix);
    std::string status;
    double logDet = -1.0;
    EXPECT_EQ(SweepAll(a, n, status, 1.110223024625157e-09, &logDet), n) << c.what;
    EXPECT_EQ(status, std::string(n, '1')) << c.what;
    ExpectPackedNear(a, Pack(c.inverse), 1e-11);
    EXPECT_NEAR(logDet, c.logDeterminant, 1e-12) << c.what;
  }
}

TEST_F(SweepTest, SingularMatrixGivesRankAndZeroedAliasedPivot) {
  struct Case {
    const char* what;
    Dense matrix;
    const char* status;
  };
  const Case cases[] = {
      {"last column the sum of the others", kLastColumnAliased, "110"},
      {"middle column a multiple of the first", kMiddleColumnAliased, "101"},
  };
  for (const Case& c : cases) {
    Vec a = Pack(c.matrix);
    std::string status;
    EXPECT_EQ(SweepAll(a, 3, status), 2) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    const int aliased = static_cast<int>(status.find('0'));
    for (int j = 0; j < 3; ++j) EXPECT_EQ(At(a, aliased, j), 0.0) << c.what << " column " << j;
    // What is left is a generalized inverse: A G A = A.
    const Dense g = Unpack(a, 3);
    ExpectDenseNear(Multiply(Multiply(c.matrix, g), c.matrix), c.matrix, 1e-10);
  }
}

TEST_F(SweepTest, PivotOrderFollowsTheLargestRelativeDiagonal) {
  RecordPivots();
  struct Case {
    const char* what;
    Vec diagonal;
    Vec reference;  // empty: no reference diagonal
    const char* options;
    std::vector<int32_t> order;
  };
  const Case cases[] = {
      {"largest diagonal first", {1, 3, 2}, {}, "0", {1, 2, 0}},
      {"relative to the reference", {2, 3}, {4, 3}, "0", {1, 0}},
      {"reference magnitude", {2, 3}, {-4, 3}, "0", {1, 0}},
      {"near tie keeps the lower row", {1, 1 + 5e-9}, {}, "0", {0, 1}},
      {"beyond the margin", {1, 1 + 2e-8}, {}, "0", {1, 0}},
      {"reference taken from the matrix", {1, 5}, {0, 0}, "d0", {0, 1}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.diagonal.size());
    Dense full(n, Vec(n, 0.0));
    for (int i = 0; i < n; ++i) full[i][i] = c.diagonal[i];
    Vec a = Pack(full);
    Vec reference = c.reference;
    std::string status(n, '1');  // "0" resets it
    Vec work(n);
    offeredPivots.clear();
    const int32_t rank = SweepPivotRange(a.data(), 0, n - 1, n, status.data(),
                                         reference.empty() ? nullptr : reference.data(), work.data(), 1e-9, nullptr,
                                         c.options, nullptr, 0);
    EXPECT_EQ(rank, n) << c.what;
    EXPECT_EQ(offeredPivots, c.order) << c.what;
  }
}

// Variances of linear functions under floors: the pivots, the rank and the
// generalized inverse left.
TEST_F(SweepTest, VarianceRowsBelowTheirFloorsAreNoDirection) {
  RecordPivots();
  const double residue = 1e-18;
  // The third row is b - a: after the first two nothing of it is left.
  const Dense full = {{1, 0, -1}, {0, 1, 1}, {-1, 1, 2}};
  struct Case {
    const char* what;
    Dense matrix;
    Vec floor;
    int32_t rank;
    std::vector<int32_t> order;
    Dense inverse;  // the swept rows' inverse, 0 elsewhere
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"a dependent row", full, {0, 0, 0}, 2, {0, 1}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}},
      // A lone row whose whole variance is rounding passes the relative
      // test (all of it is left) and only its floor stops it.
      {"lone rounding row, no floor", {{residue}}, {0}, 1, {0}, {{1 / residue}}},
      {"lone rounding row under its floor", {{residue}}, {1e-12}, 0, {}, {{0}}},
      {"diagonal rows, the second under its floor", {{4, 0}, {0, 3e-17}}, {1e-9, 1e-9}, 1, {0}, {{0.25, 0}, {0, 0}}},
      {"infinite floor", {{4, 0}, {0, 3}}, {inf, 1e-9}, 1, {1}, {{0, 0}, {0, 1.0 / 3}}},
      {"NaN floor", {{4, 0}, {0, 3}}, {1e-9, nan}, 1, {0}, {{0.25, 0}, {0, 0}}},
      // The floor is of what is left: 2 above a floor of 1 before, 0.5
      // after the first row explains 1.5 of it.
      {"floor of the remaining variance", {{2, std::sqrt(3.0)}, {std::sqrt(3.0), 2}}, {0, 1}, 1, {0},
       {{0.5, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.matrix.size());
    Vec a = Pack(c.matrix);
    Vec reference(n), work(n);
    std::string status(n, '1');
    offeredPivots.clear();
    EXPECT_EQ(SweepVarianceRows(a.data(), n, status.data(), reference.data(), c.floor.data(), work.data(),
                                1.110223024625157e-09, 1),
              c.rank)
        << c.what;
    EXPECT_EQ(offeredPivots, c.order) << c.what;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(reference[i], c.matrix[i][i]) << c.what;
      for (int j = 0; j <= i; ++j) {
        EXPECT_NEAR(At(a, i, j), c.inverse[i][j], 1e-12 * (1 + std::fabs(c.inverse[i][j]))) << c.what << " " << i
                                                                                            << "," << j;
      }
    }
  }
}

TEST_F(SweepTest, ZeroReferenceDiagonalExcludesTheRow) {
  Vec a = Pack({{2, 1, 0}, {1, 3, 1}, {0, 1, 4}});
  Vec reference = {2, 0, 4};
  std::string status;
  EXPECT_EQ(SweepAll(a, 3, status, 1e-9, nullptr, "z0", reference.data()), 2);
  EXPECT_EQ(status, "101");
  // Rows 0 and 2 do not meet, so the swept block is diag(1/2, 1/4).
  ExpectPackedNear(a, {0.5, 0, 0, 0, 0, 0.25}, 1e-15);
}

TEST_F(SweepTest, ReferenceValuesTooSmallAreDroppedWithF) {
  Vec a = Pack({{1e-17, 0}, {0, 2}});
  Vec reference(2);
  std::string status;
  EXPECT_EQ(SweepAll(a, 2, status, 1e-9, nullptr, "dfz0", reference.data()), 1);
  EXPECT_EQ(reference[0], 0.0);
  EXPECT_EQ(reference[1], 2.0);
  EXPECT_EQ(status, "01");
  ExpectPackedNear(a, {0, 0, 0.5}, 0);
}

TEST_F(SweepTest, NegativeToleranceSweepsNegativeDiagonals) {
  const Dense m = {{-2, 0}, {0, 3}};
  Vec a = Pack(m);
  std::string status;
  double logDet = 0.0;
  EXPECT_EQ(SweepAll(a, 2, status, -1e-9, &logDet, "0"), 2);
  ExpectPackedNear(a, {-0.5, 0, 1.0 / 3}, 1e-15);
  EXPECT_NEAR(logDet, std::log(6.0), 1e-14);  // log |det|

  Vec positive = Pack(m);
  EXPECT_EQ(SweepAll(positive, 2, status, 1e-9, nullptr, "z0"), 1);
  EXPECT_EQ(status, "01");
  ExpectPackedNear(positive, {0, 0, 1.0 / 3}, 1e-15);
}

TEST_F(SweepTest, PivotTheHostDeclinesIsNotCountedNorOfferedAgain) {
  // The ratio test passes (1e-310 against itself) but the diagonal is below
  // the smallest normal number, which the host's own test refuses.
  RecordPivots();
  Vec a = Pack({{1e-310, 0}, {0, 2}});
  std::string status;
  EXPECT_EQ(SweepAll(a, 2, status), 1);
  EXPECT_EQ(status, "01");
  EXPECT_EQ(offeredPivots, (std::vector<int32_t>{0, 1}));
  ExpectPackedNear(a, {0, 0, 0.5}, 0);
}

TEST_F(SweepTest, SweptRangeGivesTheLeastSquaresFit) {
  // x = 1..5, y = (1,3,2,5,4): x-bar = y-bar = 3, Sxx = 10, Sxy = 8, Syy = 10,
  // so slope 0.8, intercept 0.6, residual SS 10 - 64/10 = 3.6, and the
  // inverse of [[5,15],[15,55]] is [[55,-15],[-15,5]]/50.
  Vec a = Pack({{5, 15, 15}, {15, 55, 53}, {15, 53, 55}});
  std::string status = "000";
  Vec reference(3), work(3);
  EXPECT_EQ(SweepPivotRange(a.data(), 0, 1, 3, status.data(), reference.data(), work.data(), 1.110223024625157e-09,
                            nullptr, "dz0", nullptr, 0),
            2);
  EXPECT_EQ(status, "110");
  ExpectPackedNear(a, {1.1, -0.3, 0.1, 0.6, 0.8, 3.6}, 1e-12);
}

TEST_F(SweepTest, WeightedFitOfTwoResponsesMatchesClosedForm) {
  const Vec x = {1, 2, 4, 5, 7};
  const Vec w = {1, 2, 0.5, 1.5, 1};
  const Vec y1 = {2.1, 3.9, 8.2, 9.8, 14.5};
  const Vec y2 = {1, 0, 3, -1, 2};
  const int n = 4;  // intercept, x, y1, y2

  Vec a(n * (n + 1) / 2, 0.0);
  for (size_t i = 0; i < x.size(); ++i) {
    const double row[] = {1.0, x[i], y1[i], y2[i]};
    ASSERT_EQ(AddWeightedOuterProduct(row, n, w[i], a.data()), 1);
  }

  std::string status(n, '0');
  Vec work(n);
  for (int k = 0; k < 2; ++k) {
    const double tol = std::fmin(1e-4, At(a, k, k) * 1.110223024625157e-09);
    EXPECT_EQ(SweepAndRecordPivot(a.data(), k, n, status.data(), work.data(), tol, nullptr), 1);
  }

  // Weighted simple regression in centred form.
  double sw = 0, swx = 0, swx2 = 0, swy1 = 0, swy2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sw += w[i];
    swx += w[i] * x[i];
    swx2 += w[i] * x[i] * x[i];
    swy1 += w[i] * y1[i];
    swy2 += w[i] * y2[i];
  }
  const double xbar = swx / sw;
  double sxx = 0, sxy1 = 0, sxy2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxx += w[i] * (x[i] - xbar) * (x[i] - xbar);
    sxy1 += w[i] * (x[i] - xbar) * (y1[i] - swy1 / sw);
    sxy2 += w[i] * (x[i] - xbar) * (y2[i] - swy2 / sw);
  }
  const double slope1 = sxy1 / sxx, slope2 = sxy2 / sxx;
  const double intercept1 = swy1 / sw - slope1 * xbar, intercept2 = swy2 / sw - slope2 * xbar;
  double rss1 = 0, rss2 = 0, cross = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double e1 = y1[i] - intercept1 - slope1 * x[i];
    const double e2 = y2[i] - intercept2 - slope2 * x[i];
    rss1 += w[i] * e1 * e1;
    rss2 += w[i] * e2 * e2;
    cross += w[i] * e1 * e2;
  }
  const double det = sw * swx2 - swx * swx;

  const double tol = 1e-11;
  EXPECT_NEAR(At(a, 0, 0), swx2 / det, tol);
  EXPECT_NEAR(At(a, 1, 0), -swx / det, tol);
  EXPECT_NEAR(At(a, 1, 1), sw / det, tol);
  EXPECT_NEAR(At(a, 2, 0), intercept1, tol);
  EXPECT_NEAR(At(a, 2, 1), slope1, tol);
  EXPECT_NEAR(At(a, 3, 0), intercept2, tol);
  EXPECT_NEAR(At(a, 3, 1), slope2, tol);
  EXPECT_NEAR(At(a, 2, 2), rss1, tol);
  EXPECT_NEAR(At(a, 3, 2), cross, tol);
  EXPECT_NEAR(At(a, 3, 3), rss2, tol);
}

TEST_F(SweepTest, RecordedPivotsGiveTheDependencyOfAnAliasedColumn) {
  const int n = 3;
  Vec a = Pack(kLastColumnAliased);
  const Vec diagonal = {4, 30, 54};
  std::string status(n, '0');
  Vec work(n);
  const int32_t columns = 3;
  Vec dependencies(9, 0.0);
  const SweepDependencyRecord record = {&columns, dependencies.data(), nullptr};
  const int32_t expected[] = {1, 1, 0};
  for (int k = 0; k < n; ++k) {
    const double tol = std::fmin(1e-4, diagonal[k] * 1.110223024625157e-09);
    EXPECT_EQ(SweepAndRecordPivot(a.data(), k, n, status.data(), work.data(), tol, &record), expected[k]) << k;
  }
  EXPECT_EQ(status, "110");
  // Column 2 = 1 x column 0 + 1 x column 1.
  ExpectPackedNear(dependencies, {1, 0, 1, 0, 1, 1, 0, 0, 0}, 1e-12);
  for (int j = 0; j < n; ++j) EXPECT_EQ(At(a, 2, j), 0.0);

  // A record narrower than the matrix takes nothing beyond its columns.
  Vec b = Pack(kLastColumnAliased);
  status.assign(n, '0');
  const int32_t narrow = 2;
  Vec small(4 + 5, -7.0);
  const SweepDependencyRecord narrowRecord = {&narrow, small.data(), nullptr};
  for (int k = 0; k < n; ++k) {
    const double tol = std::fmin(1e-4, diagonal[k] * 1.110223024625157e-09);
    EXPECT_EQ(SweepAndRecordPivot(b.data(), k, n, status.data(), work.data(), tol, &narrowRecord), expected[k]);
  }
  ExpectPackedNear(small, {1, -7, -7, 1, -7, -7, -7, -7, -7}, 0);
}

TEST_F(SweepTest, RecordedDependencyKeepsOnlyCoefficientsAboveTheTolerance) {
  // Pivot 1 of [[1, c], [c, d]] leaves d - c^2, below the tolerance 0.5 in
  // every case; the coefficient c itself is kept only when |c| is above 0.5.
  struct Case {
    double c, d;
    double recorded;
  };
  const Case cases[] = {{0.1, 0.3, 0.0}, {0.8, 0.7, 0.8}, {-0.8, 0.7, -0.8}};
  for (const Case& c : cases) {
    Vec a = {1, c.c, c.d};
    std::string status = "00";
    Vec work(2);
    const int32_t columns = 2;
    Vec dependencies(4, 0.0);
    const SweepDependencyRecord record = {&columns, dependencies.data(), nullptr};
    EXPECT_EQ(SweepAndRecordPivot(a.data(), 0, 2, status.data(), work.data(), 0.5, &record), 1);
    EXPECT_EQ(SweepAndRecordPivot(a.data(), 1, 2, status.data(), work.data(), 0.5, &record), 0);
    EXPECT_NEAR(dependencies[1], c.recorded, 1e-15) << c.c;  // element (0, 1)
    EXPECT_EQ(dependencies[0], 1.0);
    EXPECT_EQ(dependencies[3], 0.0);
  }
}

// The columns 1, x1, x2 = x1 + 1e-4 e, g and z = 1 - g + t1 x1 + t2 x2, an
// exact combination of the others: the dependency of the aliased z as the
// record keeps it, with and without the sums the sweep started from.
struct CollinearCase {
  const char* name;
  double t1, t2;
  bool sums;
  // Which of the coefficients of x1 and x2 the record keeps (1) or leaves
  // out (0); -1 for both: one of the two is kept, the other left out (which
  // one the rounding of their nearly equal parts decides). The
  // intercept's and g's are always kept.
  int keptX1, keptX2;
};

TEST_F(SweepTest, RecordedDependencyLeavesOutCoefficientsTheAliasingRuleCannotTellFromZero) {
  const Vec x1 = {0.3, 1.7, -0.8, 2.4, -1.5, 0.9, 0.1, -2.2};
  const Vec e = {1.0, -2.0, 0.5, 1.5, -1.0, 0.0, 2.0, -0.5};
  const Vec g = {1, 0, 1, 0, 0, 1, 0, 1};
  const int rows = static_cast<int>(x1.size());
  double x1Squares = 0.0;
  for (double v : x1) x1Squares += v * v;
  // z's sum of squares about its mean is about that of 1 - g, 2; the
  // aliasing tolerance 1.1e-9 of it leaves room 2.2e-9 beside a residual
  // of 0. A coefficient t of x1 alone moves z by t^2 sum x1^2.
  const double half = std::sqrt(0.5 * 2.2e-9 / x1Squares);
  const CollinearCase cases[] = {
      // t (x1 - x2) = -1e-10 e: a part of 1e-20, as the rounding of a sweep
      // of nearly collinear columns leaves; each coefficient alone 1e-11.
      {"the rounding of the sweep", 1e-6, -1e-6, true, 0, 0},
      {"the same without the sums", 1e-6, -1e-6, false, 1, 1},
      // t (x1 + x2): either coefficient alone within the room, both not:
      // the smaller part is left out, the other kept.
      {"two parts within the room alone", half, half, true, -1, -1},
      // A coefficient whose part is well above the room is kept.
      {"a dependency the data hold", 0.25, 0.0, true, 1, 0},
  };
  for (const CollinearCase& c : cases) {
    Dense x(rows, Vec(5));
    for (int i = 0; i < rows; ++i) {
      const double x2 = x1[i] + 1e-4 * e[i];
      x[i] = {1.0, x1[i], x2, g[i], 1.0 - g[i] + c.t1 * x1[i] + c.t2 * x2};
    }
    Dense full(5, Vec(5, 0.0));
    for (const Vec& r : x)
      for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b) full[a][b] += r[a] * r[b];
    const Vec sums = Pack(full);
    // The reference diagonals: the intercept's sum, the others' sums of
    // squares about their means.
    Vec reference(5);
    for (int a = 0; a < 5; ++a) {
      double mean = 0.0, squares = 0.0;
      for (const Vec& r : x) mean += r[a] / rows;
      for (const Vec& r : x) squares += (r[a] - mean) * (r[a] - mean);
      reference[a] = a == 0 ? rows : squares;
    }
    Vec a = sums;
    std::string status(5, '0');
    Vec work(5);
    const int32_t columns = 5;
    Vec dependencies(25, 0.0);
    const SweepDependencyRecord record = {&columns, dependencies.data(), reference.data(),
                                          c.sums ? sums.data() : nullptr};
    for (int k = 0; k < 5; ++k) {
      SweepAndRecordPivot(a.data(), k, 5, status.data(), work.data(), 1.110223024625157e-09 * reference[k], &record);
    }
    ASSERT_EQ(status, "11110") << c.name;
    // Column 4 of the record: element (j, 4) at j * 5 + 4.
    EXPECT_NEAR(dependencies[0 * 5 + 4], 1.0, 1e-6) << c.name;
    EXPECT_NEAR(dependencies[3 * 5 + 4], -1.0, 1e-6) << c.name;
    const double t[] = {c.t1, c.t2};
    const bool x1Kept = dependencies[1 * 5 + 4] != 0.0;
    const int kept[] = {c.keptX1 >= 0 ? c.keptX1 : x1Kept ? 1 : 0, c.keptX2 >= 0 ? c.keptX2 : x1Kept ? 0 : 1};
    for (int j = 1; j <= 2; ++j) {
      const double recorded = dependencies[j * 5 + 4];
      if (kept[j - 1] == 0) {
        EXPECT_EQ(recorded, 0.0) << c.name << ": x" << j;
      } else {
        // The sweep of the nearly collinear x1, x2 leaves about 1% of
        // rounding in a coefficient of 1e-6.
        EXPECT_NEAR(recorded, t[j - 1], 5e-2 * std::fabs(t[j - 1])) << c.name << ": x" << j;
      }
    }
  }
}

class ThreadedSweepTest : public SweepTest {};

TEST_F(ThreadedSweepTest, ContextSplitsRowsIntoEqualShares) {
  SweepContext context{};
  const int unloadsBefore = qax::workpool::UnloadCount();
  ASSERT_EQ(InitSweepContext(4, 300, 0, 0, &context), 0);
  EXPECT_EQ(context.serial, 0);
  ASSERT_EQ(context.threadCount, 4);
  // floor(sqrt(1/4) 300) = 150; ends floor(sqrt(i+1) 150), the last at 300.
  const int32_t ends[] = {150, 212, 259, 300};
  int32_t start = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(context.items[i].firstRow, start) << i;
    EXPECT_EQ(context.items[i].endRow, ends[i]) << i;
    start = ends[i];
  }
  EXPECT_NE(context.pool, nullptr);
  EXPECT_EQ(qax::workpool::LivePools(), 1u);
  FreeSweepContext(&context);
  EXPECT_EQ(context.pool, nullptr);
  EXPECT_EQ(qax::workpool::LivePools(), 0u);
  EXPECT_EQ(qax::workpool::UnloadCount() - unloadsBefore, 1);
}

TEST_F(ThreadedSweepTest, ContextIsSerialBelowItsThresholds) {
  struct Case {
    int32_t threads, n, minimumRows, force;
    uint8_t serial;
  };
  const Case cases[] = {
      {1, 300, 0, 0, 1}, {4, 249, 0, 0, 1}, {4, 250, 0, 0, 0}, {4, 10, 0, 1, 0}, {4, 10, 5, 0, 0}, {0, 10, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SweepContext context{};
    ASSERT_EQ(InitSweepContext(c.threads, c.n, c.minimumRows, c.force, &context), 0);
    EXPECT_EQ(context.serial, c.serial) << c.threads << " " << c.n << " " << c.minimumRows << " " << c.force;
    EXPECT_EQ(context.pool != nullptr, c.serial == 0);
    FreeSweepContext(&context);
  }
}

TEST_F(ThreadedSweepTest, ThreadedStepKeepsTheHostConvention) {
  SweepContext context{};
  ASSERT_EQ(InitSweepContext(3, 4, 0, 1, &context), 0);
  ASSERT_EQ(context.serial, 0);

  // Threaded: sweep 2, then 0, then undo 2; the host: sweep 0 alone.
  Vec a = Pack(kPascal);
  std::string status = "0000";
  const uint64_t stepsBefore = QaxMatrixLibStepCount();
  sweep(a.data(), 2, status.data(), 1e-12, &context);
  sweep(a.data(), 0, status.data(), 1e-12, &context);
  sweep(a.data(), 2, status.data(), 1e-12, &context);
  EXPECT_EQ(status, "1000");
  EXPECT_EQ(QaxMatrixLibStepCount() - stepsBefore, 3u);

  Vec host = Pack(kPascal);
  std::string hostStatus = "0000";
  Vec work(4);
  HostSweep(host.data(), 0, 4, hostStatus.data(), work.data(), 1e-12);
  ExpectPackedNear(a, host, 1e-12);

  // All four pivots threaded: the inverse.
  Vec full = Pack(kPascal);
  status = "0000";
  for (int k = 0; k < 4; ++k) sweep(full.data(), k, status.data(), 1e-12, &context);
  ExpectPackedNear(full, Pack(kPascalInverse), 1e-10);
  FreeSweepContext(&context);

  // The same steps through a serial context give the same bits.
  SweepContext serial{};
  ASSERT_EQ(InitSweepContext(1, 4, 0, 0, &serial), 0);
  ASSERT_EQ(serial.serial, 1);
  Vec serialSteps = Pack(kPascal);
  std::string serialStatus = "0000";
  sweep(serialSteps.data(), 2, serialStatus.data(), 1e-12, &serial);
  sweep(serialSteps.data(), 0, serialStatus.data(), 1e-12, &serial);
  sweep(serialSteps.data(), 2, serialStatus.data(), 1e-12, &serial);
  EXPECT_EQ(serialStatus, "1000");
  ASSERT_EQ(serialSteps.size(), a.size());
  EXPECT_EQ(std::memcmp(serialSteps.data(), a.data(), a.size() * sizeof(double)), 0);
  Vec serialFull = Pack(kPascal);
  serialStatus = "0000";
  for (int k = 0; k < 4; ++k) sweep(serialFull.data(), k, serialStatus.data(), 1e-12, &serial);
  EXPECT_EQ(std::memcmp(serialFull.data(), full.data(), full.size() * sizeof(double)), 0);
  FreeSweepContext(&serial);
}

// A variance matrix of blocks of 10 rows whose entries between blocks are
// -0: a pivot's step leaves the other blocks' rows as the host's step
// leaves them (a -0 stays -0), so that the sweep on threads has the host's
// bits, its rank and pivots.
TEST_F(ThreadedSweepTest, VarianceRowsOnThreadsGiveTheHostsBits) {
  constexpr int n = 300;
  Vec a(static_cast<size_t>(n) * (n + 1) / 2);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      double v = -0.0;
      if (i / 10 == j / 10) v = i == j ? 2.0 + i % 5 : 0.1 + 0.01 * ((i * 7 + j * 3) % 11);
      a[static_cast<size_t>(i) * (i + 1) / 2 + j] = v;
    }
  }
  // Row 39 a copy of row 30 (their block's first and last): a row the sweep
  // leaves out.
  const auto at = [&a](int i, int j) -> double& {
    return i >= j ? a[static_cast<size_t>(i) * (i + 1) / 2 + j] : a[static_cast<size_t>(j) * (j + 1) / 2 + i];
  };
  for (int j = 31; j <= 38; ++j) at(39, j) = at(30, j);
  at(39, 30) = at(30, 30);
  at(39, 39) = at(30, 30);
  Vec floor(n, 1e-9);
  Vec serial = a, threaded = a;
  Vec reference(n), work(n), threadedReference(n), threadedWork(n);
  std::string status(n, '1'), threadedStatus(n, '1');
  const int32_t rank = SweepVarianceRows(serial.data(), n, status.data(), reference.data(), floor.data(), work.data(),
                                         1.110223024625157e-09, 1);
  const int32_t threadedRank = SweepVarianceRows(threaded.data(), n, threadedStatus.data(), threadedReference.data(),
                                                 floor.data(), threadedWork.data(), 1.110223024625157e-09, 4);
  EXPECT_EQ(threadedRank, rank);
  EXPECT_EQ(rank, n - 1);
  EXPECT_EQ(threadedStatus, status);
  EXPECT_EQ(std::memcmp(threaded.data(), serial.data(), serial.size() * sizeof(double)), 0);
  size_t negativeZeros = 0;
  for (double v : serial) negativeZeros += v == 0.0 && std::signbit(v) ? 1 : 0;
  EXPECT_GT(negativeZeros, 0u);
}

TEST_F(ThreadedSweepTest, ThreadedStepRejectsBadPivots) {
  SweepContext context{};
  ASSERT_EQ(InitSweepContext(2, 2, 0, 1, &context), 0);
  Vec a = Pack({{1e-12, 0}, {0, 2}});
  const Vec before = a;
  std::string status = "00";
  const uint64_t stepsBefore = QaxMatrixLibStepCount();

  sweep(a.data(), 7, status.data(), 1e-9, &context);
  EXPECT_EQ(diagnostics(), std::vector<std::string>{"sweep: invalid k: 7"});

  sweep(a.data(), 0, status.data(), 1e-9, &context);  // below the tolerance
  EXPECT_EQ(a, before);
  EXPECT_EQ(status, "00");
  EXPECT_EQ(QaxMatrixLibStepCount(), stepsBefore);
  FreeSweepContext(&context);
}

// An SPD band matrix of order 260, above the threaded threshold of 250.
Dense LargeBandMatrix() {
  const int n = 260;
  Dense m(n, Vec(n, 0.0));
  for (int i = 0; i < n; ++i) {
    m[i][i] = 4.0 + (i % 3);
    if (i > 0) m[i][i - 1] = m[i - 1][i] = 1.0;
    if (i > 4) m[i][i - 5] = m[i - 5][i] = 0.5;
  }
  return m;
}

TEST_F(ThreadedSweepTest, LargeSweepRunsThreadedAndGivesTheInverse) {
  struct Case {
    int32_t cpuCount;
    int32_t kernelCount;
    bool threaded;
  };
  const Case cases[] = {{3, 0, true}, {-1, 2, true}, {-1, 0, false}, {1, 0, false}};
  const Dense m = LargeBandMatrix();
  const int n = static_cast<int>(m.size());
  // The serial result that every run, threaded or not, must give bit for bit.
  Vec serial = Pack(m);
  {
    std::string status(n, '0');
    Vec reference(n), work(n);
    ASSERT_EQ(SweepPivotRange(serial.data(), 0, n - 1, n, status.data(), reference.data(), work.data(),
                              1.110223024625157e-09, nullptr, "dz0", nullptr, 1),
              n);
  }
  for (const Case& c : cases) {
    kernelCpuCount = c.kernelCount;
    const int unloadsBefore = qax::workpool::UnloadCount();
    const uint64_t stepsBefore = QaxMatrixLibStepCount();
    Vec a = Pack(m);
    std::string status(n, '0');
    Vec reference(n), work(n);
    EXPECT_EQ(SweepPivotRange(a.data(), 0, n - 1, n, status.data(), reference.data(), work.data(),
                              1.110223024625157e-09, nullptr, "dz0", nullptr, c.cpuCount),
              n);
    EXPECT_EQ(qax::workpool::UnloadCount() - unloadsBefore, c.threaded ? 1 : 0) << c.cpuCount;
    EXPECT_EQ(QaxMatrixLibStepCount() - stepsBefore, c.threaded ? static_cast<uint64_t>(n) : 0u);
    EXPECT_EQ(qax::workpool::LivePools(), 0u);
    ExpectDenseNear(Multiply(m, Unpack(a, n)), Identity(n), 1e-12);
    ASSERT_EQ(a.size(), serial.size());
    EXPECT_EQ(std::memcmp(a.data(), serial.data(), a.size() * sizeof(double)), 0) << c.cpuCount << " " << c.kernelCount;
  }
}

TEST_F(ThreadedSweepTest, PoolThatCannotStartEndsTheStep) {
  qax::workpool::FailNext(qax::workpool::Fault::Create);
  Vec a = Pack(LargeBandMatrix());
  const int n = 260;
  std::string status(n, '0');
  Vec reference(n), work(n);
  expectReleased_ = false;  // the host releases the step's blocks
  try {
    SweepPivotRange(a.data(), 0, n - 1, n, status.data(), reference.data(), work.data(), 1.110223024625157e-09,
                    nullptr, "dz0", nullptr, 2);
    ADD_FAILURE() << "the step went on";
  } catch (const qax::EndProcedureSignal& e) {
    EXPECT_EQ(e.code, 1012);
  }
  EXPECT_EQ(diagnostics(), std::vector<std::string>{"zqpdlCreate failed in zpudi"});
}

}  // namespace
