// Which columns the fit takes about their variables, and the fit of a
// covariate crossed with a classification effect whose covariate lies far
// from 0.
//
// The kinds follow from the model's columns alone: a product of variables
// times an indicator is taken about its variables when every lower product
// is an earlier column; otherwise a continuous column is taken whole and a
// class-by-covariate column as it is. The fit's expected values come from
// a direct solve of the normal equations over the covariate as it is,
// carried to the shifted origin by the algebra of the reparameterization.
#include <cmath>
#include <string>
#include <vector>

#include "design/levelization.h"
#include "tests/support/design_fixture.h"
#include "estimation/item_cache.h"
#include "estimation/shifted_columns.h"
#include "model/model_description.h"
#include "tests/support/dense_inverse.h"
#include "tests/support/model_fixture.h"
#include "tests/estimation_items/small_sample.h"

namespace {

using test_support::EffectSpec;

using small_sample::kData;
using small_sample::kRows;
using small_sample::Row;

class ShiftedColumnsTest : public DesignHostTest {
 protected:
  void TearDown() override {
    RequestModelItem(&model_.dc, FreeModelItems);
    FreeDesignContext(&model_.dc, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                      DestroyPassPool);
    DesignHostTest::TearDown();
  }

  // Builds and levelizes y = effects over `text`; false when the design
  // cannot be had.
  bool Levelize(const std::string& text, const std::vector<EffectSpec>& effects, bool intercept,
                const std::vector<std::string>& classes = {"a"}) {
    reader_ = Open("shifted", text);
    model_.Build(reader_,
                 {.weights = {"w"}, .classes = classes, .covariates = {"x", "z"}, .intercept = intercept,
                  .effects = effects},
                 Pool());
    if (!intercept) model_.md.modelFlags |= ModelNoIntercept;
    if (zlev(&model_.dc) != ZlevDone) return false;
    RegisterModelItemProducers(&model_.dc);
    return true;
  }

  HostReader* reader_ = nullptr;
  test_support::ModelFixture model_;
};

constexpr uint8_t N = ShiftNone;
constexpr uint8_t W = ShiftWhole;
constexpr uint8_t V = ShiftVariables;

struct KindCase {
  const char* name;
  std::vector<EffectSpec> effects;
  bool intercept;
  std::vector<uint8_t> kinds;  // per design column
  bool products;               // some column is a product of more than one factor
  bool withB = false;          // over kDataWithB, CLASS a b
};

// kData with a second classification variable b: every (a, b) cell holds
// a row.
constexpr const char* kDataWithB =
    "y,w,a,b,x,z\n"
    "3,1,p,u,2,7\n"
    "5,2,q,u,4,1\n"
    "4,1,p,v,5,3\n"
    "9,1.5,q,v,1,8\n"
    "2,0.5,r,u,3,2\n"
    "7,1,r,v,6,5\n"
    "6,2,q,v,7,4\n"
    "8,0.75,p,u,8,6\n"
    "1,1,r,u,9,9\n";

class ColumnKinds : public ShiftedColumnsTest, public testing::WithParamInterface<KindCase> {};

TEST_P(ColumnKinds, FollowFromTheColumnsTheModelHolds) {
  const KindCase& c = GetParam();
  ASSERT_TRUE(c.withB ? Levelize(kDataWithB, c.effects, c.intercept, {"a", "b"})
                      : Levelize(kData, c.effects, c.intercept));
  const ShiftPlan* plan = RequestShiftPlan(&model_.dc);
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(static_cast<size_t>(plan->columns), c.kinds.size());
  for (size_t j = 0; j < c.kinds.size(); ++j) EXPECT_EQ(plan->kind[j], c.kinds[j]) << "column " << j;
  EXPECT_EQ(plan->products != 0, c.products);
  EXPECT_EQ(plan->intercept != 0, c.intercept);
}

const EffectSpec kA{"a", {}, {"a"}};
const EffectSpec kXByA{"x*a", {"x"}, {"a"}};
const EffectSpec kXWithinA{"x(a)", {"x"}, {}, {"a"}};
const EffectSpec kX{"x", {"x"}};
const EffectSpec kZ{"z", {"z"}};
const EffectSpec kXByZ{"x*z", {"x", "z"}};
const EffectSpec kXByX{"x*x", {"x", "x"}};
// Lists whose order is not the variables' own: a column's description is
// the same whatever the order its effect names them in.
const EffectSpec kZByXByX{"z*x*x", {"z", "x", "x"}};
const EffectSpec kAByB{"a*b", {}, {"a", "b"}};
const EffectSpec kXByBByA{"x*b*a", {"x"}, {"b", "a"}};

INSTANTIATE_TEST_SUITE_P(
    Models, ColumnKinds,
    testing::Values(
        KindCase{"CovariateCrossedWithItsClassEffect", {kA, kXByA}, true, {N, N, N, N, V, V, V}, false},
        KindCase{"CovariateNestedInItsClassEffect", {kA, kXWithinA}, true, {N, N, N, N, V, V, V}, false},
        KindCase{"WithoutTheClassEffect", {kXByA}, true, {N, N, N, N}, false},
        KindCase{"ClassEffectAfterTheProduct", {kXByA, kA}, true, {N, N, N, N, N, N, N}, false},
        KindCase{"CellMeansWithoutIntercept", {kA, kXByA}, false, {N, N, N, V, V, V}, false},
        KindCase{"CrossedCovariatesAfterTheirMains", {kX, kZ, kXByZ}, true, {N, V, V, V}, true},
        KindCase{"ProductWithoutItsMains", {kXByZ}, true, {N, W}, false},
        KindCase{"ProductBeforeItsMains", {kXByZ, kX, kZ}, true, {N, W, V, V}, false},
        KindCase{"SquareAfterTheVariable", {kX, kXByX}, true, {N, V, V}, true},
        KindCase{"SquareWithoutTheVariable", {kXByX}, true, {N, W}, false},
        KindCase{"CovariateWithoutIntercept", {kX, kZ}, false, {N, N}, false},
        KindCase{"FactorsListedOutOfOrder", {kX, kZ, kXByX, kXByZ, kZByXByX}, true, {N, V, V, V, V, V}, true},
        KindCase{"ClassVariablesListedOutOfOrder", {kAByB, kXByBByA}, true,
                 {N, N, N, N, N, N, N, V, V, V, V, V, V}, false, true}),
    [](const testing::TestParamInfo<KindCase>& test) { return std::string(test.param.name); });

// y = a x*a by a direct solve over the rows with x as it is: the estimates
// of the full-rank design (intercept, a=p, a=q, x*a p, q, r).
std::vector<double> DirectEstimates() {
  const int k = 6;
  std::vector<std::vector<double>> xtx(k, std::vector<double>(k, 0.0));
  std::vector<double> xty(k, 0.0);
  for (const Row& r : kRows) {
    const double v[6] = {1.0, r.level == 0 ? 1.0 : 0.0, r.level == 1 ? 1.0 : 0.0, r.level == 0 ? r.x : 0.0,
                         r.level == 1 ? r.x : 0.0, r.level == 2 ? r.x : 0.0};
    for (int i = 0; i < k; ++i) {
      xty[i] += r.w * v[i] * r.y;
      for (int j = 0; j < k; ++j) xtx[i][j] += r.w * v[i] * v[j];
    }
  }
  const auto inverse = test_support::InvertDense(xtx);
  std::vector<double> b(k, 0.0);
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) b[i] += inverse[i][j] * xty[j];
  }
  return b;
}

TEST_F(ShiftedColumnsTest, ClassByCovariateFitFarFromTheOriginIsTheReparameterizedFit) {
  // x + 2^30 (exact): a level's coefficient is the intercept of its line
  // at the new origin, b_a - d (b_xa - b_xr), the intercept's b_0 - d b_xr;
  // the slopes do not change.
  const double d = 1073741824.0;
  std::string text = "y,w,a,x,z\n";
  const char* levels = "pqr";
  for (const Row& r : kRows) {
    text += std::to_string(r.y) + "," + std::to_string(r.w) + "," + levels[r.level] + "," +
            std::to_string(r.x + d) + ",0\n";
  }
  ASSERT_TRUE(Levelize(text, {kA, kXByA}, true));
  const std::vector<double> b = DirectEstimates();
  const double want[7] = {b[0] - d * b[5], b[1] - d * (b[3] - b[5]), b[2] - d * (b[4] - b[5]), 0.0, b[3], b[4], b[5]};
  const auto* got = static_cast<const double*>(RequestModelItem(&model_.dc, ItemEstimates, -1));
  ASSERT_NE(got, nullptr);
  for (int i = 0; i < 7; ++i) {
    const double scale = i < 3 ? std::fabs(d * b[5]) + std::fabs(d * b[3]) + std::fabs(d * b[4]) : std::fabs(want[i]);
    EXPECT_NEAR(got[i], want[i], 1e-10 * scale) << "estimate " << i;
  }
  const auto* record = static_cast<const EstimabilityRecord*>(RequestModelItem(&model_.dc, ItemSweepRecord));
  ASSERT_NE(record, nullptr);
  const int32_t swept[7] = {1, 1, 1, 0, 1, 1, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(record->pivotSwept[i], swept[i]) << "pivot " << i;
  // Level r = intercept - p - q, whatever the origin of x.
  const double dependency[3] = {1.0, -1.0, -1.0};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(record->generator[i * 7 + 3], dependency[i], 1e-12) << i;
  for (int i = 4; i < 7; ++i) EXPECT_EQ(record->generator[i * 7 + 3], 0.0) << i;
}

}  // namespace
