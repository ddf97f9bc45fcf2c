// The map between the fit of the shifted columns and the fit of the columns
// as they are, on small plans whose matrix A (X~ = X A) is written out by
// hand: the map back M, its inverse, the restored cross-products, the
// difference of two maps, the rows of linear functions and the packed
// covariance.
//
// The plans: intercept, x, z, x*z (every column about its variables); x and
// x*x (a square); and a, x*a, whose last level's indicator is aliased with
// the intercept less the other levels, so that M moves the shift of the
// last level's slope onto the intercept and the other indicators. Shifts
// are s_x = 2, s_z = 7 (the first observation's values) and c_y = 3.
#include <cmath>
#include <string>
#include <vector>

#include "estimation/item_cache.h"
#include "estimation/shifted_columns.h"
#include "model/model_description.h"
#include "tests/support/design_fixture.h"
#include "tests/support/model_fixture.h"
#include "tests/estimation_items/small_sample.h"

namespace {

using test_support::EffectSpec;
using Matrix = std::vector<std::vector<double>>;

using small_sample::kData;
using small_sample::kRows;
using small_sample::Row;
constexpr double kSx = 2, kSz = 7, kCy = 3;

const EffectSpec kA{"a", {}, {"a"}};
const EffectSpec kXByA{"x*a", {"x"}, {"a"}};
const EffectSpec kX{"x", {"x"}};
const EffectSpec kZ{"z", {"z"}};
const EffectSpec kXByZ{"x*z", {"x", "z"}};
const EffectSpec kXByX{"x*x", {"x", "x"}};

struct PlanCase {
  const char* name;
  std::vector<EffectSpec> effects;
  std::vector<int32_t> swept;                        // pivots of the columns as they are
  std::vector<double> (*columns)(const Row&);        // the design row as it is
  Matrix (*a)(double sx, double sz);                 // A by columns: a[j][i] = A(i, j)
  Matrix m;                                          // M by columns, with the shifts above
  std::vector<double> dependency;                    // the aliased column's on the earlier ones, or empty
};

std::vector<double> CrossedColumns(const Row& r) { return {1, r.x, r.z, r.x * r.z}; }
Matrix CrossedA(double sx, double sz) { return {{1, 0, 0, 0}, {-sx, 1, 0, 0}, {-sz, 0, 1, 0}, {sx * sz, -sz, -sx, 1}}; }

std::vector<double> SquareColumns(const Row& r) { return {1, r.x, r.x * r.x}; }
Matrix SquareA(double sx, double) { return {{1, 0, 0}, {-sx, 1, 0}, {sx * sx, -2 * sx, 1}}; }

std::vector<double> ClassSlopeColumns(const Row& r) {
  std::vector<double> v = {1, 0, 0, 0, 0, 0, 0};
  v[1 + r.level] = 1;
  v[4 + r.level] = r.x;
  return v;
}
Matrix ClassSlopeA(double sx, double) {
  Matrix a(7, std::vector<double>(7, 0.0));
  for (int j = 0; j < 7; ++j) a[j][j] = 1;
  for (int l = 0; l < 3; ++l) a[4 + l][1 + l] = -sx;  // I_l (x - s) = I_l x - s I_l
  return a;
}

const PlanCase kPlans[] = {
    {"CrossedCovariates", {kX, kZ, kXByZ}, {1, 1, 1, 1}, CrossedColumns, CrossedA,
     CrossedA(kSx, kSz), {}},
    {"Square", {kX, kXByX}, {1, 1, 1}, SquareColumns, SquareA, SquareA(kSx, kSz), {}},
    // I_r = 1 - I_p - I_q: the -s_x of I_r in the slope of r moves onto the
    // intercept (-s_x) and the indicators of p and q (+s_x each); the
    // aliased column itself has no entries.
    {"AliasedLevel", {kA, kXByA}, {1, 1, 1, 0, 1, 1, 1}, ClassSlopeColumns, ClassSlopeA,
     {{1, 0, 0, 0, 0, 0, 0},
      {0, 1, 0, 0, 0, 0, 0},
      {0, 0, 1, 0, 0, 0, 0},
      {0, 0, 0, 1, 0, 0, 0},
      {0, -kSx, 0, 0, 1, 0, 0},
      {0, 0, -kSx, 0, 0, 1, 0},
      {-kSx, kSx, kSx, 0, 0, 0, 1}},
     {1, -1, -1}},
};

class ShiftMap : public DesignHostTest, public testing::WithParamInterface<PlanCase> {
 protected:
  void TearDown() override {
    RequestModelItem(&model_.dc, FreeModelItems);
    FreeDesignContext(&model_.dc, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                      DestroyPassPool);
    if (pool_ != nullptr) HostPoolDestroy(pool_);
    DesignHostTest::TearDown();
  }

  // Levelizes y = the case's effects over kData and makes the plan.
  void SetUpPlan() {
    const PlanCase& c = GetParam();
    model_.Build(Open("shiftmap", kData),
                 {.weights = {"w"}, .classes = {"a"}, .covariates = {"x", "z"}, .intercept = true, .effects = c.effects},
                 Pool());
    ASSERT_EQ(zlev(&model_.dc), ZlevDone);
    RegisterModelItemProducers(&model_.dc);
    // The fit, so that the item cache knows its columns and responses.
    ASSERT_NE(RequestModelItem(&model_.dc, ItemEstimates, -1), nullptr);
    plan_ = RequestShiftPlan(&model_.dc);
    ASSERT_NE(plan_, nullptr);
    q_ = plan_->columns;
    ASSERT_EQ(static_cast<size_t>(q_), c.swept.size());
    pool_ = Pool();
  }

  // The shift vector for s_x, s_z and c_y: q zeros (no column is taken
  // whole in these plans), the response, then the plan's variables.
  std::vector<double> ShiftVector(double sx, double sz, double cy) const {
    std::vector<double> shift(static_cast<size_t>(q_), 0.0);
    shift.push_back(cy);
    for (int32_t k = 0; k < plan_->variableCount; ++k) {
      const int32_t covariate = plan_->variables[k].covariate;
      shift.push_back(covariate == 0 ? sx : sz);
    }
    EXPECT_EQ(static_cast<int64_t>(shift.size()), ShiftVectorLength(&model_.dc, plan_));
    return shift;
  }

  // M for `shift`, with the case's dependency of its aliased column.
  ShiftTransform Transform(const std::vector<double>& shift) {
    const PlanCase& c = GetParam();
    generator_.assign(static_cast<size_t>(q_) * q_, 0.0);
    for (int32_t j = 0; j < q_; ++j) {
      if (c.swept[static_cast<size_t>(j)] != 0) continue;
      for (size_t i = 0; i < c.dependency.size(); ++i) generator_[i * q_ + j] = c.dependency[i];
    }
    ShiftTransform t{};
    EXPECT_TRUE(MakeShiftTransform(pool_, q_, plan_, shift.data(), 1, c.swept.data(), generator_.data(), q_, false,
                                   nullptr, &t));
    return t;
  }

  // M v computed from the case's M (by columns).
  std::vector<double> Times(const Matrix& byColumns, const std::vector<double>& v) const {
    std::vector<double> out(static_cast<size_t>(q_), 0.0);
    for (int32_t j = 0; j < q_; ++j) {
      for (int32_t i = 0; i < q_; ++i) out[static_cast<size_t>(i)] += byColumns[j][i] * v[static_cast<size_t>(j)];
    }
    return out;
  }

  std::vector<double> Vector(double first, double step) const {
    std::vector<double> v(static_cast<size_t>(q_));
    for (int32_t i = 0; i < q_; ++i) v[static_cast<size_t>(i)] = first + step * i * (i % 2 == 0 ? 1 : -1);
    return v;
  }

  static void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, double tolerance,
                         const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], tolerance * (1 + std::fabs(want[i]))) << what << " " << i;
    }
  }

  test_support::ModelFixture model_;
  const ShiftPlan* plan_ = nullptr;
  int32_t q_ = 0;
  HostAllocator* pool_ = nullptr;
  std::vector<double> generator_;
};

// M by its columns, M e_k, and b = M b~ + c_y e_0 for the first response.
TEST_P(ShiftMap, TheMapBackIsTheHandWrittenM) {
  ASSERT_NO_FATAL_FAILURE(SetUpPlan());
  const std::vector<double> shift = ShiftVector(kSx, kSz, kCy);
  const ShiftTransform t = Transform(shift);
  EXPECT_EQ(t.identity, 0);
  EXPECT_EQ(t.carried, 1);
  EXPECT_EQ(t.responseShift, kCy);
  for (int32_t k = 0; k < q_; ++k) {
    std::vector<double> e(static_cast<size_t>(q_), 0.0), column(static_cast<size_t>(q_));
    e[static_cast<size_t>(k)] = 1;
    ShiftBackVector(&t, e.data(), column.data(), 0.0);
    ExpectNear(column, GetParam().m[static_cast<size_t>(k)], 0, "column " + std::to_string(k));
  }
  const std::vector<double> shifted = Vector(0.5, 1.25);
  std::vector<double> want = Times(GetParam().m, shifted);
  want[0] += kCy;
  std::vector<double> got(static_cast<size_t>(q_));
  ShiftBackVector(&t, shifted.data(), got.data(), t.responseShift);
  ExpectNear(got, want, 1e-15, "b");
}

// Shifting forward what was shifted back gives the vector again, in place
// and not.
TEST_P(ShiftMap, ForwardAfterBackIsTheIdentity) {
  ASSERT_NO_FATAL_FAILURE(SetUpPlan());
  const ShiftTransform t = Transform(ShiftVector(kSx, kSz, kCy));
  for (const std::vector<double>& v : {Vector(1, 0.5), Vector(-3, 7), Vector(1e6, -2.5e5)}) {
    std::vector<double> back(static_cast<size_t>(q_)), again(static_cast<size_t>(q_));
    ShiftBackVector(&t, v.data(), back.data(), 0.0);
    ShiftForwardVector(&t, back.data(), again.data());
    ExpectNear(again, v, 1e-13, "forward of back");
    ShiftForwardVector(&t, back.data(), back.data());
    ExpectNear(back, v, 1e-13, "in place");
  }
}

// The sums of the shifted columns (and the response less c_y), formed in
// the test from the rows, restored: X'WX and X'Wy of the columns as they
// are, formed directly, element by element and as a whole.
TEST_P(ShiftMap, TheRestoredCrossProductsAreXWXFormedDirectly) {
  ASSERT_NO_FATAL_FAILURE(SetUpPlan());
  const std::vector<double> shift = ShiftVector(kSx, kSz, kCy);
  const Matrix a = GetParam().a(kSx, kSz);
  const int64_t n = q_ + 1;
  std::vector<double> sums(static_cast<size_t>(n * (n + 1) / 2), 0.0), direct(sums.size(), 0.0);
  for (const Row& r : kRows) {
    std::vector<double> x = GetParam().columns(r);
    std::vector<double> shifted(static_cast<size_t>(n), 0.0);  // x A, then y - c_y
    for (int32_t j = 0; j < q_; ++j) {
      for (int32_t i = 0; i < q_; ++i) shifted[static_cast<size_t>(j)] += x[static_cast<size_t>(i)] * a[j][i];
    }
    shifted[static_cast<size_t>(q_)] = r.y - kCy;
    x.push_back(r.y);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j <= i; ++j) {
        sums[static_cast<size_t>(i * (i + 1) / 2 + j)] += r.w * shifted[static_cast<size_t>(i)] * shifted[static_cast<size_t>(j)];
        direct[static_cast<size_t>(i * (i + 1) / 2 + j)] += r.w * x[static_cast<size_t>(i)] * x[static_cast<size_t>(j)];
      }
    }
  }
  std::vector<double> restored(sums.size()), work(static_cast<size_t>(2 * n));
  RestoreCrossProducts(plan_, shift.data(), 1, sums.data(), n, restored.data(), work.data());
  ExpectNear(restored, direct, 1e-13, "restored");
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      const double want = direct[static_cast<size_t>(i * (i + 1) / 2 + j)];
      EXPECT_NEAR(RestoredSum(plan_, shift.data(), 1, sums.data(), i, j), want, 1e-13 * (1 + std::fabs(want)))
          << i << "," << j;
    }
  }
  std::vector<double> diagonals(static_cast<size_t>(n));
  ASSERT_TRUE(RestoredDiagonals(plan_, shift.data(), 1, sums.data(), n, pool_, diagonals.data()));
  for (int64_t i = 0; i < n; ++i) {
    const double want = direct[static_cast<size_t>(i * (i + 1) / 2 + i)];
    EXPECT_NEAR(diagonals[static_cast<size_t>(i)], want, 1e-13 * (1 + std::fabs(want))) << i;
  }
}

// A replicate's difference to the full-sample fit, both about the same
// shifts, maps back without the response shift: M (b~_r - b~) = b_r - b.
// Two maps about different shifts: (M_a - M_b) v = M_a v - M_b v, and 0 in
// a row the two hold alike.
TEST_P(ShiftMap, TheBackShiftedDifferenceIsTheDifferenceOfTheBackShiftedEstimates) {
  ASSERT_NO_FATAL_FAILURE(SetUpPlan());
  const ShiftTransform t = Transform(ShiftVector(kSx, kSz, kCy));
  const std::vector<double> full = Vector(2, 0.75), replicate = Vector(2.5, 0.5);
  std::vector<double> difference(static_cast<size_t>(q_)), b(difference), br(difference), mapped(difference);
  for (int32_t i = 0; i < q_; ++i) difference[static_cast<size_t>(i)] = replicate[static_cast<size_t>(i)] - full[static_cast<size_t>(i)];
  ShiftBackVector(&t, full.data(), b.data(), t.responseShift);
  ShiftBackVector(&t, replicate.data(), br.data(), t.responseShift);
  ShiftBackVector(&t, difference.data(), mapped.data(), 0.0);
  std::vector<double> want(static_cast<size_t>(q_));
  for (int32_t i = 0; i < q_; ++i) want[static_cast<size_t>(i)] = br[static_cast<size_t>(i)] - b[static_cast<size_t>(i)];
  ExpectNear(mapped, want, 1e-14, "M (b~_r - b~)");

  const ShiftTransform other = Transform(ShiftVector(4, 1, 5));  // the second observation's values
  std::vector<double> ma(static_cast<size_t>(q_)), mb(ma), got(ma);
  ShiftBackVector(&t, full.data(), ma.data(), 0.0);
  ShiftBackVector(&other, full.data(), mb.data(), 0.0);
  ShiftBackDifference(&t, &other, full.data(), got.data());
  for (int32_t i = 0; i < q_; ++i) want[static_cast<size_t>(i)] = ma[static_cast<size_t>(i)] - mb[static_cast<size_t>(i)];
  ExpectNear(got, want, 1e-14, "(M_a - M_b) v");
  // M is unit upper triangular: its last row is the same in every map.
  EXPECT_EQ(got[static_cast<size_t>(q_ - 1)], 0.0);
}

// A linear function l b on the shifted columns: (M' l) b~ + l_0 c_y = l b;
// RowShiftPart is M' l - l; and back: the l with l M = M' l, 0 in an aliased
// column.
TEST_P(ShiftMap, ARowOnTheShiftedColumnsAndBack) {
  ASSERT_NO_FATAL_FAILURE(SetUpPlan());
  const PlanCase& c = GetParam();
  const ShiftTransform t = Transform(ShiftVector(kSx, kSz, kCy));
  std::vector<double> l = Vector(1, -0.5);
  for (int32_t j = 0; j < q_; ++j) {
    if (c.swept[static_cast<size_t>(j)] == 0) l[static_cast<size_t>(j)] = 0;
  }
  std::vector<double> onShifted(static_cast<size_t>(q_)), part(onShifted), back(onShifted);
  RowOnShiftedColumns(&t, l.data(), onShifted.data());
  std::vector<double> want(static_cast<size_t>(q_), 0.0);  // M' l by the columns of M
  for (int32_t j = 0; j < q_; ++j) {
    for (int32_t i = 0; i < q_; ++i) want[static_cast<size_t>(j)] += c.m[j][i] * l[static_cast<size_t>(i)];
  }
  ExpectNear(onShifted, want, 1e-15, "M' l");
  RowShiftPart(&t, l.data(), part.data());
  for (int32_t j = 0; j < q_; ++j) want[static_cast<size_t>(j)] -= l[static_cast<size_t>(j)];
  ExpectNear(part, want, 1e-15, "(M - I)' l");

  const std::vector<double> shifted = Vector(0.25, 2);
  std::vector<double> b(static_cast<size_t>(q_));
  ShiftBackVector(&t, shifted.data(), b.data(), t.responseShift);
  double lb = 0, onShiftedB = l[0] * kCy;
  for (int32_t i = 0; i < q_; ++i) {
    lb += l[static_cast<size_t>(i)] * b[static_cast<size_t>(i)];
    onShiftedB += onShifted[static_cast<size_t>(i)] * shifted[static_cast<size_t>(i)];
  }
  EXPECT_NEAR(onShiftedB, lb, 1e-13 * (1 + std::fabs(lb)));

  RowOnColumnsAsTheyAre(&t, c.swept.data(), onShifted.data(), back.data());
  ExpectNear(back, l, 1e-14, "back");
}

// V = M V~ M' of a packed symmetric V~, against the dense product.
TEST_P(ShiftMap, ThePackedCovarianceMapsBackAsMVMTransposed) {
  ASSERT_NO_FATAL_FAILURE(SetUpPlan());
  const PlanCase& c = GetParam();
  const ShiftTransform t = Transform(ShiftVector(kSx, kSz, kCy));
  std::vector<double> packed(static_cast<size_t>(q_) * (q_ + 1) / 2);
  Matrix dense(static_cast<size_t>(q_), std::vector<double>(static_cast<size_t>(q_)));
  for (int32_t i = 0; i < q_; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      const double v = i == j ? 2.0 + i : 0.1 * (i + 1) - 0.05 * j;
      packed[static_cast<size_t>(i) * (i + 1) / 2 + j] = v;
      dense[i][j] = dense[j][i] = v;
    }
  }
  std::vector<double> work(static_cast<size_t>(ShiftBackWork(&t)) + 1);
  ShiftBackPacked(&t, packed.data(), work.data());
  for (int32_t i = 0; i < q_; ++i) {
    for (int32_t j = 0; j <= i; ++j) {
      double want = 0;  // sum over k, l of M(i,k) V(k,l) M(j,l)
      for (int32_t k = 0; k < q_; ++k) {
        for (int32_t m = 0; m < q_; ++m) want += c.m[k][i] * dense[k][m] * c.m[m][j];
      }
      EXPECT_NEAR(packed[static_cast<size_t>(i) * (i + 1) / 2 + j], want, 1e-13 * (1 + std::fabs(want))) << i << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Plans, ShiftMap, testing::ValuesIn(kPlans),
                         [](const testing::TestParamInfo<PlanCase>& test) { return std::string(test.param.name); });

}  // namespace
