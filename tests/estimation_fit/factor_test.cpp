// The factor of the shifted cross-products over the swept columns: the
// swept block's Cholesky factor in its rows and columns, zero elsewhere,
// whatever the unswept columns hold and wherever they stand.
#include <cmath>
#include <string>
#include <vector>

#include "estimation/factor_tests.h"
#include "gtest/gtest.h"
#include "numerics/packed_index.h"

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
  FactorShiftedCrossProducts(sums.data(), reference.data(), swept.data(), p, factor.data());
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

}  // namespace
