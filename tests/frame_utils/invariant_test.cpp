// CHECK_INVARIANT: in the checked builds a broken invariant stops the
// process with its condition, file and line; in the others the condition
// is never evaluated.
#include "common/invariant.h"

#include <gtest/gtest.h>

namespace {

int Count(int* calls) { return ++*calls; }

#if defined(TALVORN_CHECK_INVARIANTS)

TEST(InvariantCheck, ABrokenInvariantStopsTheProcessNamingItsConditionAndPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CHECK_INVARIANT(1 + 1 == 3), "Invariant broken at .*invariant_test\\.cpp:[0-9]+: 1 \\+ 1 == 3");
}

TEST(InvariantCheck, AHeldInvariantIsEvaluatedOnceAndGoesOn) {
  int calls = 0;
  CHECK_INVARIANT(Count(&calls) == 1);
  EXPECT_EQ(calls, 1);
}

#else

TEST(InvariantCheck, OutsideTheCheckedBuildsTheConditionIsNeverEvaluated) {
  int calls = 0;
  CHECK_INVARIANT(Count(&calls) == 0);  // false, and yet no stop
  EXPECT_EQ(calls, 0);
}

#endif

}  // namespace
