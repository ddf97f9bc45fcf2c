// The factor of the shifted cross-products over the swept columns: the
// swept block's Cholesky factor in its rows and columns, zero elsewhere,
// whatever the unswept columns hold and wherever they stand; scores and
// covariances taken into the factor's coordinates, with threads and
// without.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "estimation/factor_tests.h"
#include "gtest/gtest.h"
#include "numerics/packed_index.h"
#include "numerics/threaded_rows.h"
#include "tests/support/hosted_test.h"

namespace {

struct SweptCase {
  const char* name;
  std::vector<int32_t> swept;
};

class ShiftedFactor : public testing::TestWithParam<SweptCase> {};

TEST_P(ShiftedFactor, IsTheSweptBlocksCholeskyFactorSpreadOverTheColumns) {
  const std::vector<int32_t>& swept = GetParam().swept;
  const int32_t p = static_cast<int32_t>(swept.size());
  // Packed X'X of p columns over 12 rows; the unswept columns are filled
  // with large values the factor must not see.
  std::vector<std::vector<double>> x(12, std::vector<double>(p));
  for (int r = 0; r < 12; ++r) {
    for (int32_t c = 0; c < p; ++c) {
      x[r][c] = swept[c] != 0 ? std::sin(1.0 + r * (c + 1.7)) + (c == r ? 2.0 : 0.0) : 1e150;
    }
  }
  std::vector<double> sums(RowStart(p)), reference(p);
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      double s = 0;
      for (int r = 0; r < 12; ++r) s += x[r][i] * x[r][j];
      sums[RowStart(i) + j] = s;
    }
    reference[i] = sums[RowStart(i) + i];
  }
  // The swept block's factor by the textbook column-by-column form.
  std::vector<int32_t> kept;
  for (int32_t i = 0; i < p; ++i) {
    if (swept[i] != 0) kept.push_back(i);
  }
  const size_t s = kept.size();
  std::vector<std::vector<double>> l(s, std::vector<double>(s, 0.0));
  for (size_t j = 0; j < s; ++j) {
    double d = sums[RowStart(kept[j]) + kept[j]];
    for (size_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(d);
    for (size_t i = j + 1; i < s; ++i) {
      double v = sums[RowStart(kept[i]) + kept[j]];
      for (size_t k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
      l[i][j] = v / l[j][j];
    }
  }
  std::vector<double> factor(RowStart(p), -7.0);
  FactorShiftedCrossProducts(sums.data(), reference.data(), swept.data(), p, factor.data(), false);
  std::vector<double> expected(RowStart(p), 0.0);
  for (size_t i = 0; i < s; ++i) {
    for (size_t j = 0; j <= i; ++j) expected[RowStart(kept[i]) + kept[j]] = l[i][j];
  }
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      const double want = expected[RowStart(i) + j];
      const double got = factor[RowStart(i) + j];
      if (want == 0.0) {
        EXPECT_EQ(got, 0.0) << "(" << i << ", " << j << ")";
      } else {
        EXPECT_NEAR(got, want, 1e-12 * std::fabs(want)) << "(" << i << ", " << j << ")";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ShiftedFactor,
    testing::Values(SweptCase{"AllSwept", {1, 1, 1, 1, 1, 1}}, SweptCase{"AliasedBetween", {1, 0, 1, 1, 0, 0, 1}},
                    SweptCase{"FirstAndLastAliased", {0, 1, 1, 0, 1, 0}},
                    SweptCase{"RunsOfAliased", {1, 0, 0, 0, 1, 1, 0, 0, 1}}, SweptCase{"OneSwept", {0, 0, 1, 0}},
                    SweptCase{"NoneSwept", {0, 0, 0}}),
    [](const testing::TestParamInfo<SweptCase>& test) { return std::string(test.param.name); });

// A packed lower factor of order p whose column `aliased` (when in range)
// is zero, row and diagonal, as the factor of an aliased column is.
std::vector<double> FactorWithAliasedColumn(int32_t p, int32_t aliased) {
  std::vector<double> f(RowStart(p));
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      const bool zero = i == aliased || j == aliased;
      f[RowStart(i) + j] = zero ? 0.0 : i == j ? 1.0 + 0.1 * i : 0.3 * std::sin(1.0 + 2.1 * i + 0.7 * j);
    }
  }
  return f;
}

class FactorCoordinates : public HostedTest {};

// Rows taken a few at a time are each row alone, to the bit, and solve
// F z = x: a row's element of an aliased column is 0.
TEST_F(FactorCoordinates, RowsAtOnceAreEachRowAloneAndSolveTheFactor) {
  struct Case {
    int32_t k, p, aliased;
  };
  const Case cases[] = {{1, 1, -1}, {3, 6, 2}, {4, 6, 0}, {5, 13, 12}, {9, 13, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << " rows of " << c.p);
    const std::vector<double> f = FactorWithAliasedColumn(c.p, c.aliased);
    std::vector<double> x(static_cast<size_t>(c.k) * c.p);
    for (size_t e = 0; e < x.size(); ++e) x[e] = std::cos(0.9 * e) + 0.5;
    std::vector<double> together = x, alone = x;
    ToFactorCoordinatesRows(f.data(), c.p, together.data(), c.k);
    for (int32_t h = 0; h < c.k; ++h) ToFactorCoordinates(f.data(), c.p, alone.data() + static_cast<size_t>(h) * c.p);
    EXPECT_EQ(std::memcmp(together.data(), alone.data(), x.size() * sizeof(double)), 0);
    for (int32_t h = 0; h < c.k; ++h) {
      const double* z = together.data() + static_cast<size_t>(h) * c.p;
      for (int32_t i = 0; i < c.p; ++i) {
        if (i == c.aliased) {
          EXPECT_EQ(z[i], 0.0);
          continue;
        }
        double fz = 0.0;
        for (int32_t j = 0; j <= i; ++j) fz += f[RowStart(i) + j] * z[j];
        EXPECT_NEAR(fz, x[static_cast<size_t>(h) * c.p + i], 1e-13) << h << "," << i;
      }
    }
  }
}

// F' Z = W in place (Z dense p x p) one row at a time from the last up:
// row i divided by its diagonal (0 for a zero diagonal, taken out of none),
// then taken out of every row above it with F(i, j), a zero F(i, j)
// passed over.
void SolveFromTheLastRow(const std::vector<double>& f, int32_t p, std::vector<double>& z) {
  for (int32_t i = p - 1; i >= 0; --i) {
    double* zi = z.data() + static_cast<size_t>(i) * p;
    const double d = f[RowStart(i) + i];
    if (d == 0.0) {
      for (int32_t c = 0; c < p; ++c) zi[c] = 0.0;
      continue;
    }
    for (int32_t c = 0; c < p; ++c) zi[c] /= d;
    for (int32_t j = 0; j < i; ++j) {
      const double fij = f[RowStart(i) + j];
      if (fij == 0.0) continue;
      double* zj = z.data() + static_cast<size_t>(j) * p;
      for (int32_t c = 0; c < p; ++c) zj[c] -= fij * zi[c];
    }
  }
}

// F'^-1 S F^-1 with its solves' columns on the pool is the same to the bit
// as on the calling thread and as the two solves one row at a time (the
// rows taken out of the rows above several at once keep each element's
// order), gives back S as F' V F on the columns that are not aliased
// (S = F' V F), and is 0 in the aliased column's row and column. Orders
// that four rows do and do not divide; a factor with zeros scattered below
// its diagonal (`holes`), which rows taken out several at once pass over.
TEST_F(FactorCoordinates, FactorSandwichIsTheSameWithThreadsAndGivesBackS) {
  struct Case {
    int32_t p, aliased;
    bool holes;
  };
  const Case cases[] = {{1, -1, false}, {3, -1, false}, {5, 1, false}, {40, 17, false}, {41, 38, true}, {23, -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << c.p);
    const int32_t p = c.p;
    std::vector<double> f = FactorWithAliasedColumn(p, c.aliased);
    if (c.holes) {
      for (int32_t i = 0; i < p; ++i) {
        for (int32_t j = 0; j < i; ++j) {
          if ((3 * i + j) % 7 == 0) f[RowStart(i) + j] = 0.0;
        }
      }
    }
    // S = A A' + I: symmetric, positive definite.
    std::vector<double> a(static_cast<size_t>(p) * p), s(RowStart(p));
    for (size_t e = 0; e < a.size(); ++e) a[e] = std::sin(0.61 * e + 0.2);
    for (int32_t i = 0; i < p; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        double v = i == j ? 1.0 : 0.0;
        for (int32_t l = 0; l < p; ++l) v += a[static_cast<size_t>(i) * p + l] * a[static_cast<size_t>(j) * p + l];
        s[RowStart(i) + j] = v;
      }
    }
    std::vector<double> serial(RowStart(p), 7.0), threaded(RowStart(p), -7.0);
    std::vector<double> work(static_cast<size_t>(p) * (p + 1), 3.0);
    FactorSandwich(f.data(), s.data(), p, serial.data(), work.data(), nullptr);
    RowThreads threads;
    StartRowThreads(&threads, 8, kThreadedRowWork);
    ASSERT_EQ(threads.count, 8);
    FactorSandwich(f.data(), s.data(), p, threaded.data(), work.data(), &threads);
    StopRowThreads(&threads);
    EXPECT_EQ(qax::workpool::LivePools(), 0u);
    EXPECT_EQ(std::memcmp(serial.data(), threaded.data(), serial.size() * sizeof(double)), 0);
    std::vector<double> z(static_cast<size_t>(p) * p);
    for (int32_t r = 0; r < p; ++r) {
      for (int32_t col = 0; col < p; ++col) z[static_cast<size_t>(r) * p + col] = s[PackedIndex(r, col)];
    }
    SolveFromTheLastRow(f, p, z);
    std::vector<double> zt(z.size());
    for (int32_t r = 0; r < p; ++r) {
      for (int32_t col = 0; col < p; ++col) zt[static_cast<size_t>(col) * p + r] = z[static_cast<size_t>(r) * p + col];
    }
    SolveFromTheLastRow(f, p, zt);
    for (int32_t i = 0; i < p; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        ASSERT_EQ(std::memcmp(&serial[RowStart(i) + j], &zt[static_cast<size_t>(i) * p + j], sizeof(double)), 0)
            << i << "," << j;
      }
    }
    auto v = [&](int32_t i, int32_t j) { return threaded[i >= j ? RowStart(i) + j : RowStart(j) + i]; };
    auto factor = [&](int32_t i, int32_t j) { return i >= j ? f[RowStart(i) + j] : 0.0; };
    for (int32_t i = 0; i < p; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        if (i == c.aliased || j == c.aliased) {
          EXPECT_EQ(v(i, j), 0.0) << i << "," << j;
          continue;
        }
        // (F' V F)(i, j), the aliased column's terms all 0.
        double back = 0.0;
        for (int32_t l = 0; l < p; ++l) {
          for (int32_t m = 0; m < p; ++m) back += factor(l, i) * v(l, m) * factor(m, j);
        }
        EXPECT_NEAR(back, s[RowStart(i) + j], 1e-10 * (1.0 + std::fabs(s[RowStart(i) + j]))) << i << "," << j;
      }
    }
  }
}

}  // namespace
