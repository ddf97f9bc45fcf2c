// The arithmetic of a fit's second pass in its factor coordinates, on
// factors and sums whose results are worked out by hand in the comments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "estimation/refined_fit.h"
#include "numerics/packed_index.h"

namespace {

// R (packed order 3) = [2; 1 3; 4 5 6]: R11 R11' = [4 2; 2 10], whose
// inverse is [10 -2; -2 4] / 36; b = R11'^-1 (4, 5) = (7/6, 5/3); the error
// SS is 6^2.
const std::vector<double> kRefined{2, 1, 3, 4, 5, 6};

TEST(RefinedFit, TheSweptMatrixTakesTheInverseTheEstimatesAndTheErrorOfTheFactor) {
  std::vector<double> swept(6, -99.0);
  std::vector<double> work(3);
  const int32_t pivots[2] = {1, 1};
  ApplyRefinement(kRefined.data(), pivots, 2, swept.data(), work.data());
  EXPECT_NEAR(swept[0], 10.0 / 36, 1e-16);
  EXPECT_NEAR(swept[1], -2.0 / 36, 1e-16);
  EXPECT_NEAR(swept[2], 4.0 / 36, 1e-16);
  EXPECT_NEAR(swept[3], 7.0 / 6, 4e-16);
  EXPECT_NEAR(swept[4], 5.0 / 3, 4e-16);
  EXPECT_EQ(swept[5], 36.0);
}

TEST(RefinedFit, AnAliasedColumnKeepsWhatTheSweepLeftThere) {
  // The same fit with an aliased column between its two: R = [2; 0 0; 1 0 3;
  // 4 0 5 6].
  const std::vector<double> refined{2, 0, 0, 1, 0, 3, 4, 0, 5, 6};
  std::vector<double> swept(10, -99.0);
  std::vector<double> work(6);
  const int32_t pivots[3] = {1, 0, 1};
  ApplyRefinement(refined.data(), pivots, 3, swept.data(), work.data());
  EXPECT_NEAR(swept[DiagonalIndex(0)], 10.0 / 36, 1e-16);
  EXPECT_NEAR(swept[RowStart(2)], -2.0 / 36, 1e-16);
  EXPECT_NEAR(swept[DiagonalIndex(2)], 4.0 / 36, 1e-16);
  EXPECT_NEAR(swept[RowStart(3)], 7.0 / 6, 4e-16);
  EXPECT_NEAR(swept[RowStart(3) + 2], 5.0 / 3, 4e-16);
  EXPECT_EQ(swept[DiagonalIndex(3)], 36.0);
  for (int64_t e : {RowStart(1), DiagonalIndex(1), RowStart(2) + 1, RowStart(3) + 1}) {
    EXPECT_EQ(swept[e], -99.0) << e;
  }
}

TEST(RefinedFit, TheSecondPassOfAWellConditionedFitGivesItsFactorAgain) {
  // Rows [x1 x2 y] with weights; the sums and the second pass's C are
  // formed as the program forms them, and the refined factor's product is
  // the sums to rounding.
  const double rows[5][3] = {{1, 2, 3}, {2, -1, 1}, {0, 1, 2}, {3, 1, -1}, {1, 1, 1}};
  const double weights[5] = {1, 2, 0.5, 1, 3};
  std::vector<double> sums(6, 0.0);
  for (int k = 0; k < 5; ++k) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j <= i; ++j) sums[RowStart(i) + j] += weights[k] * rows[k][i] * rows[k][j];
    }
  }
  const double reference[2] = {sums[0], sums[2]};
  const int32_t pivots[2] = {1, 1};
  std::vector<double> factor(6), C(6, 0.0), refined(6), work(6);
  FormRowFactor(sums.data(), reference, pivots, 2, factor.data());
  for (int k = 0; k < 5; ++k) {
    double v[3] = {rows[k][0], rows[k][1], rows[k][2]};
    AddRefinementRow(factor.data(), 2, v, weights[k], C.data());
  }
  // C is I over the columns and 0 beside them, but for rounding.
  EXPECT_NEAR(C[0], 1.0, 1e-14);
  EXPECT_NEAR(C[1], 0.0, 1e-14);
  EXPECT_NEAR(C[2], 1.0, 1e-14);
  EXPECT_NEAR(C[3], 0.0, 1e-13);
  EXPECT_NEAR(C[4], 0.0, 1e-13);
  ASSERT_TRUE(CombineRefinement(factor.data(), C.data(), pivots, 2, refined.data(), work.data()));
  // R R' = the sums.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) {
      double product = 0.0;
      for (int k = 0; k <= j; ++k) product += refined[RowStart(i) + k] * refined[RowStart(j) + k];
      EXPECT_NEAR(product, sums[RowStart(i) + j], 1e-13 * std::fabs(sums[DiagonalIndex(i)])) << i << "," << j;
    }
  }
}

TEST(RefinedFit, SumsOfOtherObservationsAreNotCombined) {
  const std::vector<double> factor{1, 0, 1, 0, 0, 1};
  const int32_t pivots[2] = {1, 1};
  std::vector<double> refined(6, -99.0), work(6);
  // A diagonal of 2: not the rows of the factor's fit.
  const std::vector<double> C{2, 0, 1, 0, 0, 1};
  EXPECT_FALSE(CombineRefinement(factor.data(), C.data(), pivots, 2, refined.data(), work.data()));
  EXPECT_EQ(refined[0], -99.0);
}

TEST(RefinedFit, AFitIsRefinedWhenItsScaledInverseIsLargeOrItFitsNearlyExactly) {
  // Sums [4 2; 2 10] bordered by X'Wy = (1, 1) and y'Wy = 100; the inverse
  // [10 -2; -2 4] / 36.
  const std::vector<double> sums{4, 2, 10, 1, 1, 100};
  std::vector<double> swept{10.0 / 36, -2.0 / 36, 4.0 / 36, 0.25, 0.05, 50};
  const int32_t pivots[2] = {1, 1};
  const double reference[2] = {4, 10};
  EXPECT_FALSE(FitNeedsRefinement(sums.data(), swept.data(), reference, pivots, 2, false));
  // The first column's diagonal scaled to 1 gives 10 / 36 x 4e4 > 2^13.
  const double far[2] = {4e4, 10};
  EXPECT_TRUE(FitNeedsRefinement(sums.data(), swept.data(), far, pivots, 2, false));
  // With the step from the scores, 1.1e4 is left to the step.
  EXPECT_FALSE(FitNeedsRefinement(sums.data(), swept.data(), far, pivots, 2, true));
  const double farther[2] = {4e8, 10};
  EXPECT_TRUE(FitNeedsRefinement(sums.data(), swept.data(), farther, pivots, 2, true));
  // An error SS of 1e-30 of the model's: the scores are the residuals' noise.
  swept[5] = 1e-28;
  EXPECT_TRUE(FitNeedsRefinement(sums.data(), swept.data(), reference, pivots, 2, false));
  // Sums that overflowed have nothing to refine.
  std::vector<double> overflowed = sums;
  overflowed[5] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(FitNeedsRefinement(overflowed.data(), swept.data(), far, pivots, 2, false));
}

TEST(RefinedFit, AReplicateTakesItsChangeInTheFactorCoordinates) {
  // C = [2 0; 0 4] with c = (2, 8): C11^-1 c = (1, 2), and R11'^-1 (1, 2)
  // for R11 = [2 0; 1 3]: d2 = 2/3, d1 = (1 - 2/3) / 2 = 1/6.
  const std::vector<double> C{2, 0, 4, 2, 8, 30};
  const int32_t pivots[2] = {1, 1};
  double change[2] = {0, 0};
  std::vector<double> work(6);
  ASSERT_TRUE(SolveInFactorCoordinates(C.data(), kRefined.data(), pivots, 2, change, work.data()));
  EXPECT_NEAR(change[0], 1.0 / 6, 1e-16);
  EXPECT_NEAR(change[1], 2.0 / 3, 2e-16);
  // A replicate that keeps 1e-7 of a direction is left to its sweep.
  const std::vector<double> lost{2, 0, 1e-7, 2, 8, 30};
  EXPECT_FALSE(SolveInFactorCoordinates(lost.data(), kRefined.data(), pivots, 2, change, work.data()));
}

}  // namespace
