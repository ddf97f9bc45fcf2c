// The floating-point status test around the BLAS calls: what the call
// raised is reported through the host, overflow first, and the trap masks
// are never changed.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include "numerics/matrix.h"
#include "tests/numerics_matrix/matrix_host_test.h"

namespace {

using Vec = std::vector<double>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kTraps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

class FpFlagTest : public MatrixHostTest {
 protected:
  void TearDown() override {
    // Status flags are sticky and outlive a test, so they are cleared here for the next one.
    EXPECT_EQ(fegetexcept() & kTraps, 0) << "a trap was unmasked";
    std::feclearexcept(FE_ALL_EXCEPT);
    MatrixHostTest::TearDown();
  }

  // The kind reported by the call, or 0 when it returned normally.
  template <typename Call>
  int32_t Reported(Call call) {
    // The host records the kind before it throws; emptying the record first makes the size checks
    // below count this call alone.
    raisedFpKinds_.clear();
    try {
      call();
    } catch (const FpErrorRaised& e) {
      // One call makes one report, even when it raised two kinds.
      EXPECT_EQ(raisedFpKinds_.size(), 1u);
      return e.kind;
    }
    EXPECT_TRUE(raisedFpKinds_.empty());
    return 0;
  }
};

TEST_F(FpFlagTest, DotProductThroughBlasReportsInPriorityOrder) {
  struct Case {
    const char* what;
    Vec x, y;
    int32_t kind;
  };
  // The third elements bring the length to 3, since a dot of 2 skips the test. Infinite operands
  // give inf - inf, which is invalid without overflow.
  const Case cases[] = {
      {"overflow", {1e200, 1e200, 1}, {1e200, 1e200, 1}, HostFpOverflow},
      {"overflow and invalid: overflow only", {1e300, 1e300, 0}, {1e300, -1e300, 0}, HostFpOverflow},
      {"invalid alone", {kInf, kInf, 0}, {1, -1, 0}, HostFpInvalid},
      {"underflow and inexact raise nothing", {1e-200, 1e-200, 1.0 / 3}, {1e-200, 3, 3}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reported([&] { ComputeDotChecked(c.x.data(), c.y.data(), 3); }), c.kind) << c.what;
  }
}

TEST_F(FpFlagTest, ShortDotIsComputedWithoutTheTest) {
  // The same 1e200 x 1e200 overflow as above, but at length 2 the infinity is simply returned.
  const Vec x = {1e200, 1e200};
  double dot = 0.0;
  EXPECT_EQ(Reported([&] { dot = ComputeDotChecked(x.data(), x.data(), 2); }), 0);
  EXPECT_EQ(dot, kInf);
}

TEST_F(FpFlagTest, StridedDotTestsEveryLength) {
  // Length 1 is enough for a report here, unlike the unstrided dot.
  const Vec x = {1e200, 0, 0};
  EXPECT_EQ(Reported([&] { ComputeStridedDotChecked(x.data(), 2, x.data(), 1); }), HostFpOverflow);
}

TEST_F(FpFlagTest, ScaledSumInPlaceThroughBlas) {
  Vec y = {1, 1, 1};
  const Vec x = {1e200, 1, 1};
  EXPECT_EQ(Reported([&] { AddScaledVectorChecked(y.data(), y.data(), x.data(), 3, 1e200); }), HostFpOverflow);

  // Not in place: computed directly, no test.
  Vec dst(3);
  EXPECT_EQ(Reported([&] { AddScaledVectorChecked(dst.data(), y.data(), x.data(), 3, 1e200); }), 0);
  // Infinite whatever the first call left in y[0], as 1 + inf and inf + inf are both inf.
  EXPECT_EQ(dst[0], kInf);
}

TEST_F(FpFlagTest, FlagsRaisedBeforeTheCallAreNotReported) {
  const Vec x = {1, 2, 3};
  // All three kinds are pending on entry; a test that took old flags for the call's own would
  // report overflow for 1 + 4 + 9.
  std::feraiseexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_INVALID);
  EXPECT_EQ(Reported([&] { EXPECT_EQ(ComputeDotChecked(x.data(), x.data(), 3), 14.0); }), 0);
}

TEST_F(FpFlagTest, OuterProductUpdateReportsThroughItsBlasRows) {
  // Row 2 goes to daxpy, where 1e200 x 1e200 overflows.
  Vec a(6, 0.0);
  // Row h of the packed triangle has h + 1 elements, so row 2 is the first longer than the two
  // that are summed directly.
  const Vec x = {1e200, 1, 1e200};
  EXPECT_EQ(Reported([&] { AddWeightedOuterProduct(x.data(), 3, 1.0, a.data()); }), HostFpOverflow);
}

}  // namespace
