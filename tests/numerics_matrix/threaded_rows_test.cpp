// The row-wise kernels on the work pool: the cuts of the rows, the pool's
// start and its absence, and the row sandwich and the rows' Gram-Schmidt
// with threads against the same kernels on the calling thread (the same
// bits) and against independent sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "numerics/matrix.h"
#include "numerics/threaded_rows.h"
#include "tests/numerics_matrix/matrix_host_test.h"

namespace {

using Vec = std::vector<double>;

class ThreadedRowsTest : public MatrixHostTest {
 protected:
  void TearDown() override {
    StopRowThreads(&threads_);
    EXPECT_EQ(qax::workpool::LivePools(), 0u);
    MatrixHostTest::TearDown();
  }
  // A pool of `count` workers, whatever the work.
  void StartPool(int32_t count) {
    StartRowThreads(&threads_, count, kThreadedRowWork);
    ASSERT_EQ(threads_.count, count);
  }
  RowThreads threads_{};
};

struct Range {
  int32_t first, end;
  std::thread::id thread;
};

struct RangeLog {
  std::mutex lock;
  std::vector<Range> ranges;
};

void LogRange(void* argument, int32_t first, int32_t end) {
  auto* log = static_cast<RangeLog*>(argument);
  std::lock_guard<std::mutex> hold(log->lock);
  log->ranges.push_back({first, end, std::this_thread::get_id()});
}

// The ranges cover the rows once, in cuts of about equal cost, all on the
// pool's threads (one row: on the calling thread); without a pool one
// range on the calling thread.
TEST_F(ThreadedRowsTest, RangesCoverTheRowsOnceInSharesOfEqualCost) {
  struct Case {
    int32_t count, threads;
    double fixed, slope;
  };
  const Case cases[] = {{1, 4, 1, 0}, {3, 8, 1, 0}, {100, 4, 1, 0}, {100, 4, 0, 1}, {1000, 8, 1000, 1}, {7, 3, 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " rows, " << c.threads << " threads");
    StartPool(c.threads);
    RangeLog log;
    RunRowRanges(&threads_, c.count, c.fixed, c.slope, &LogRange, &log);
    StopRowThreads(&threads_);
    std::sort(log.ranges.begin(), log.ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    ASSERT_FALSE(log.ranges.empty());
    EXPECT_LE(log.ranges.size(), static_cast<size_t>(std::min(c.count, c.threads)));
    int32_t next = 0;
    auto cost = [&](int32_t h) { return c.fixed + c.slope * h; };
    double total = 0.0;
    for (int32_t h = 0; h < c.count; ++h) total += cost(h);
    const double share = total / std::min(c.count, c.threads);
    for (const Range& r : log.ranges) {
      EXPECT_EQ(r.first, next);
      EXPECT_LT(r.first, r.end);
      EXPECT_EQ(r.thread == std::this_thread::get_id(), c.count == 1);
      double rangeCost = 0.0;
      for (int32_t h = r.first; h < r.end; ++h) rangeCost += cost(h);
      EXPECT_LE(std::fabs(rangeCost - share), cost(c.count - 1)) << r.first << ".." << r.end;
      next = r.end;
    }
    EXPECT_EQ(next, c.count);
  }
  for (RowThreads* serial : {static_cast<RowThreads*>(nullptr), &threads_}) {
    RangeLog log;
    RunRowRanges(serial, 50, 1, 0, &LogRange, &log);
    ASSERT_EQ(log.ranges.size(), 1u);
    EXPECT_EQ(log.ranges[0].first, 0);
    EXPECT_EQ(log.ranges[0].end, 50);
    EXPECT_EQ(log.ranges[0].thread, std::this_thread::get_id());
  }
}

// Small work, one thread asked for, or a pool that does not start: the
// rows run on the calling thread, with nothing to say.
TEST_F(ThreadedRowsTest, WithoutAPoolTheRowsStayOnTheCallingThread) {
  const int unloads = qax::workpool::UnloadCount();
  StartRowThreads(&threads_, 8, kThreadedRowWork / 2);
  EXPECT_EQ(threads_.count, 1);
  StartRowThreads(&threads_, 1, kThreadedRowWork);
  EXPECT_EQ(threads_.count, 1);
  EXPECT_EQ(qax::workpool::UnloadCount(), unloads) << "no extension loaded for serial work";

  qax::workpool::FailNext(qax::workpool::Fault::Create);
  StartRowThreads(&threads_, 8, kThreadedRowWork);
  EXPECT_EQ(threads_.count, 1);
  EXPECT_EQ(qax::workpool::LivePools(), 0u);
  EXPECT_EQ(qax::workpool::UnloadCount(), unloads + 1) << "the extension released";
  RangeLog log;
  RunRowRanges(&threads_, 20, 1, 0, &LogRange, &log);
  ASSERT_EQ(log.ranges.size(), 1u);
  EXPECT_EQ(log.ranges[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(diagnostics().empty());
}

// Rows of n x m with some dependent rows: row 2 of three is 2 x row 0 less
// row 1, and every seventh row is zero.
Vec DependentRows(int32_t n, int32_t m) {
  Vec x(static_cast<size_t>(n) * m);
  for (int32_t h = 0; h < n; ++h) {
    for (int32_t j = 0; j < m; ++j) {
      double& v = x[static_cast<size_t>(h) * m + j];
      if (h % 7 == 6) {
        v = 0.0;
      } else if (h % 3 == 2) {
        v = 2.0 * x[static_cast<size_t>(h - 2) * m + j] - x[static_cast<size_t>(h - 1) * m + j];
      } else {
        v = std::sin(1.0 + 0.37 * h + 1.3 * j) + (h == j ? 1.5 : 0.0);
      }
    }
  }
  return x;
}

struct Shape {
  int32_t rows, width;
};
// One row; fewer rows than threads; one column; rows across several
// blocks of 8 and 16, dependent rows among them.
const Shape kShapes[] = {{1, 1}, {1, 6}, {3, 5}, {9, 1}, {37, 23}, {50, 40}, {70, 33}};

// X S X' one row of X at a time, in the order the kernel documents: row h
// of X S takes S's packed row a for a = 0, 1, ...: element a as a dot
// product begun with S(a, a) x_a, elements b < a as x_a S(a, b) added in;
// then each element of X S X' a sum over b in order from 0.
Vec RowSandwichOneRowAtATime(const Vec& x, const Vec& s, int32_t n, int32_t m) {
  Vec t(static_cast<size_t>(n) * m, 0.0), out(static_cast<size_t>(n) * (n + 1) / 2);
  for (int32_t h = 0; h < n; ++h) {
    const double* xh = x.data() + static_cast<size_t>(h) * m;
    double* th = t.data() + static_cast<size_t>(h) * m;
    for (int32_t a = 0; a < m; ++a) {
      const double* row = s.data() + static_cast<size_t>(a) * (a + 1) / 2;
      double dot = row[a] * xh[a];
      for (int32_t b = 0; b < a; ++b) {
        dot += row[b] * xh[b];
        th[b] += row[b] * xh[a];
      }
      th[a] += dot;
    }
  }
  for (int32_t h = 0; h < n; ++h) {
    for (int32_t g = 0; g <= h; ++g) {
      double sum = 0.0;
      for (int32_t b = 0; b < m; ++b) sum += t[static_cast<size_t>(h) * m + b] * x[static_cast<size_t>(g) * m + b];
      out[static_cast<size_t>(h) * (h + 1) / 2 + g] = sum;
    }
  }
  return out;
}

TEST_F(ThreadedRowsTest, RowSandwichIsTheSameWithThreadsAndIsXSXTransposed) {
  for (const Shape& shape : kShapes) {
    const int32_t n = shape.rows, m = shape.width;
    SCOPED_TRACE(testing::Message() << n << " x " << m);
    const Vec x = DependentRows(n, m);
    Vec s(static_cast<size_t>(m) * (m + 1) / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = std::cos(0.3 * i) + (i % 3 == 0 ? 2.0 : 0.0);
    auto element = [&](int a, int b) { return a >= b ? s[a * (a + 1) / 2 + b] : s[b * (b + 1) / 2 + a]; };
    const size_t packed = static_cast<size_t>(n) * (n + 1) / 2;
    Vec serial(packed, 99.0), threaded(packed, -99.0), work(x.size(), 99.0);
    FormRowSandwich(serial.data(), x.data(), s.data(), n, m, work.data(), nullptr);
    StartPool(8);
    FormRowSandwich(threaded.data(), x.data(), s.data(), n, m, work.data(), &threads_);
    StopRowThreads(&threads_);
    EXPECT_EQ(std::memcmp(serial.data(), threaded.data(), packed * sizeof(double)), 0);
    // Rows taken side by side keep each row's order of sums.
    const Vec alone = RowSandwichOneRowAtATime(x, s, n, m);
    EXPECT_EQ(std::memcmp(serial.data(), alone.data(), packed * sizeof(double)), 0);
    for (int h = 0; h < n; ++h) {
      for (int g = 0; g <= h; ++g) {
        double expected = 0.0;
        for (int a = 0; a < m; ++a) {
          for (int b = 0; b < m; ++b) expected += x[h * m + a] * element(a, b) * x[g * m + b];
        }
        EXPECT_NEAR(threaded[h * (h + 1) / 2 + g], expected, 1e-12 * (1 + std::fabs(expected))) << h << "," << g;
      }
    }
  }
}

// The rows' Gram-Schmidt in blocks, threaded or not, is the columns'
// method on the transpose (one finished column at a time) to the bit.
TEST_F(ThreadedRowsTest, RowGramSchmidtIsTheSameWithThreadsAndIsTheColumnsOfTheTranspose) {
  for (const Shape& shape : kShapes) {
    const int32_t k = shape.rows, p = shape.width;
    SCOPED_TRACE(testing::Message() << k << " x " << p);
    const Vec rows = DependentRows(k, p);
    Vec columns(rows.size());
    for (int h = 0; h < k; ++h) {
      for (int j = 0; j < p; ++j) columns[static_cast<size_t>(j) * k + h] = rows[static_cast<size_t>(h) * p + j];
    }
    const size_t packed = static_cast<size_t>(k) * (k + 1) / 2;
    Vec q(rows.size()), r(packed), qt(rows.size(), 5.0), rt(packed, 5.0), qc(rows.size()), rc(packed);
    const int32_t dependent = FactorQrRows(k, p, rows.data(), q.data(), r.data(), nullptr);
    StartPool(8);
    EXPECT_EQ(FactorQrRows(k, p, rows.data(), qt.data(), rt.data(), &threads_), dependent);
    StopRowThreads(&threads_);
    EXPECT_EQ(FactorQrGramSchmidt(p, k, columns.data(), qc.data(), rc.data()), dependent);
    EXPECT_EQ(std::memcmp(q.data(), qt.data(), q.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(r.data(), rt.data(), r.size() * sizeof(double)), 0);
    for (int h = 0; h < k; ++h) {
      for (int j = 0; j < p; ++j) ASSERT_EQ(q[h * p + j], qc[j * k + h]) << h << " " << j;
    }
    EXPECT_EQ(std::memcmp(r.data(), rc.data(), r.size() * sizeof(double)), 0);
    // The kept rows orthonormal; a dependent row zero.
    for (int h = 0; h < k; ++h) {
      const bool kept = r[h * (h + 1) / 2 + h] != 0.0;
      for (int g = 0; g <= h; ++g) {
        double dot = 0.0;
        for (int j = 0; j < p; ++j) dot += q[h * p + j] * q[g * p + j];
        EXPECT_NEAR(dot, kept && g == h ? 1.0 : 0.0, 1e-12) << h << "," << g;
      }
    }
  }
}

// The Cholesky factor in panels of rows, their columns on the pool: the
// same bits as one row at a time on the calling thread, for orders below,
// at and above a panel and across several, a dependent column among them
// (its residual at the tolerance: a zero diagonal and a zero column below
// it), and L L' giving back A elsewhere.
TEST_F(ThreadedRowsTest, CholeskyInPanelsIsTheSameWithThreadsAndFactorsA) {
  const int32_t orders[] = {1, 5, 32, 33, 70, 101};
  for (const int32_t n : orders) {
    SCOPED_TRACE(testing::Message() << "order " << n);
    // A = B B' + I, its column `dependent` (if any) twice column 0.
    const int32_t dependent = n > 3 ? n / 2 : -1;
    std::vector<Vec> b(static_cast<size_t>(n), Vec(static_cast<size_t>(n)));
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j < n; ++j) b[i][j] = std::sin(0.7 + 1.3 * i + 0.41 * j * j) + (i == j ? 1.5 : 0.0);
    }
    if (dependent >= 0) b[dependent] = b[0];
    if (dependent >= 0) {
      for (double& v : b[dependent]) v *= 2.0;
    }
    Vec a(static_cast<size_t>(n) * (n + 1) / 2), tolerances(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        double v = 0.0;
        for (int32_t l = 0; l < n; ++l) v += b[i][l] * b[j][l];
        a[static_cast<size_t>(i) * (i + 1) / 2 + j] = v;
      }
      tolerances[i] = 1e-9 * a[static_cast<size_t>(i) * (i + 1) / 2 + i];
    }
    Vec serial = a, panels = a, serialResiduals(static_cast<size_t>(n)), panelResiduals(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) serialResiduals[i] = FactorCholeskyRow(i, serial.data(), tolerances[i]);
    StartPool(8);
    const int32_t panel = CholeskyPanelRows(&threads_, n);
    EXPECT_EQ(panel, n > 32 ? 32 : n);
    for (int32_t from = 0; from < n; from += panel) {
      const int32_t to = n - from > panel ? from + panel : n;
      for (int32_t i = from; i < to; ++i) {
        panelResiduals[i] = FactorCholeskyRowFrom(i, panels.data(), from, tolerances[i]);
      }
      FactorCholeskyPanel(panels.data(), from, to, n, &threads_);
    }
    StopRowThreads(&threads_);
    EXPECT_EQ(std::memcmp(serial.data(), panels.data(), serial.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(serialResiduals.data(), panelResiduals.data(), n * sizeof(double)), 0);
    auto l = [&](int32_t i, int32_t j) { return panels[static_cast<size_t>(i) * (i + 1) / 2 + j]; };
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        if (j == dependent) {
          EXPECT_EQ(l(i, j), 0.0) << i << "," << j;
          continue;
        }
        if (i == dependent) continue;
        double back = 0.0;
        for (int32_t m = 0; m <= j; ++m) back += l(i, m) * l(j, m);
        const double want = a[static_cast<size_t>(i) * (i + 1) / 2 + j];
        EXPECT_NEAR(back, want, 1e-10 * (1.0 + std::fabs(want))) << i << "," << j;
      }
    }
  }
}

}  // namespace
