// Positions in a packed triangle against the packing written out by hand for
// order 4 (rows 0..3: [0], [1 2], [3 4 5], [6 7 8 9]), and the largest order
// the module sizes, where 32-bit arithmetic would overflow.
#include <gtest/gtest.h>

#include <cstdint>

#include "numerics/packed_index.h"

namespace {

// kOrder4[i][j]: the position of (i, j) in the hand-listed packing; the upper
// half repeats the lower, since (i, j) and (j, i) are one element.
constexpr int64_t kOrder4[4][4] = {
    {0, 1, 3, 6},
    {1, 2, 4, 7},
    {3, 4, 5, 8},
    {6, 7, 8, 9},
};

TEST(PackedIndex, MatchesHandListedPacking) {
  for (int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(RowStart(i), kOrder4[i][0]) << "row " << i;
    EXPECT_EQ(DiagonalIndex(i), kOrder4[i][i]) << "row " << i;
    for (int64_t j = 0; j < 4; ++j) EXPECT_EQ(PackedIndex(i, j), kOrder4[i][j]) << i << "," << j;
  }
  const int64_t sizes[][2] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 10}};
  for (const auto& s : sizes) EXPECT_EQ(PackedSize(s[0]), s[1]) << "order " << s[0];
}

TEST(PackedIndex, LastElementOfLargeOrderIsSizeLessOne) {
  // Order 2^31 - 1: i(i+1) is near 2^62, well past the range of int32_t.
  constexpr int64_t n = 2147483647;
  EXPECT_EQ(PackedSize(n), int64_t{2305843008139952128});
  EXPECT_EQ(DiagonalIndex(n - 1), PackedSize(n) - 1);
  EXPECT_EQ(PackedIndex(0, n - 1), RowStart(n - 1));
  static_assert(PackedIndex(2, 1) == 4 && PackedIndex(1, 2) == 4, "usable in constant expressions");
}

}  // namespace
