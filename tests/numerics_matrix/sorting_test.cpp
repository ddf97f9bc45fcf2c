// The module's in-place sort: ascending doubles, any order through a
// comparison, the lengths around the powers of two where the gaps change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "numerics/sorting.h"

namespace {

TEST(Sorting, DoublesAscending) {
  const std::vector<std::vector<double>> cases = {
      {},
      {3.5},
      {2, 1},
      {1, 2, 3},
      {3, 2, 1},
      {5, -1, 5, 0, -1, 5},           // repeats stay, each in its run
      {1e300, -1e300, 1e-300, 0, -1e-300},
      {9, 8, 7, 6, 5, 4, 3, 2, 1},    // 9: one past a power of two
  };
  for (const auto& c : cases) {
    std::vector<double> v = c;
    SortAscending(v.data(), static_cast<int32_t>(v.size()));
    std::vector<double> expected = c;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(v, expected) << c.size() << " values";
  }
}

TEST(Sorting, EveryLengthUpTo70InReverseAndInterleavedOrder) {
  for (int32_t n = 0; n <= 70; ++n) {
    std::vector<int32_t> reverse(static_cast<size_t>(n));
    std::vector<int32_t> interleaved(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      reverse[static_cast<size_t>(i)] = n - i;
      interleaved[static_cast<size_t>(i)] = (i * 37) % (n + 1);  // all alike where 37 divides n + 1
    }
    for (std::vector<int32_t>* v : {&reverse, &interleaved}) {
      std::vector<int32_t> expected = *v;
      std::sort(expected.begin(), expected.end());
      ShellSort(v->data(), n, [](int32_t a, int32_t b) { return a < b; });
      EXPECT_EQ(*v, expected) << "n " << n;
    }
  }
}

// The comparison decides the order: descending, and records by one field.
TEST(Sorting, TheComparisonDecidesTheOrder) {
  std::vector<int32_t> v = {4, 9, 1, 7, 7, 0};
  ShellSort(v.data(), 6, [](int32_t a, int32_t b) { return a > b; });
  EXPECT_EQ(v, (std::vector<int32_t>{9, 7, 7, 4, 1, 0}));

  struct Column {
    int32_t key;
    int32_t index;
  };
  Column columns[] = {{3, 0}, {1, 1}, {2, 2}, {0, 3}};
  ShellSort(columns, 4, [](const Column& a, const Column& b) { return a.key < b.key; });
  const int32_t order[] = {3, 1, 2, 0};
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(columns[i].index, order[i]) << i;
}

}  // namespace
