// Observed level combinations: collection in key order, the row look-up
// and the indicator columns.
#include <vector>

#include "design/combinations.h"
#include "tests/support/design_fixture.h"

namespace {

// Checks how distinct level combinations are gathered in a tree, flattened into a sorted row table
// and looked up again. The first test takes the whole path from AddLevelCombination through
// StoreCombinationRows to FindCombinationRow; the others hand the look-up a table built by hand.
// The row number found is what picks the column in FillObservedColumns.
class CombinationsTest : public DesignHostTest {};

TEST_F(CombinationsTest, RowsComeInNestingThenCrossedOrderWithCrossedLevelsFirst) {
  HostAllocator* pool = Pool();
  LevelTree tree = nullptr;
  LevelNode* spare = nullptr;
  uint32_t rows = 0;
  // Effect A(B): one crossed (A) and one nesting (B) variable; (A, B) pairs.
  const int32_t seen[][2] = {{2, 0}, {0, 1}, {1, 0}, {2, 0}, {0, 0}, {1, 1}, {0, 1}};
  // Seven pairs go in, but {2, 0} and {0, 1} come twice, so the tree ends with 5 rows.
  for (const auto& ab : seen) {
    ASSERT_EQ(AddLevelCombination(pool, &tree, &ab[0], 1, &ab[1], 1, &spare, &rows), RcSuccess);
  }
  ASSERT_EQ(rows, 5u);
  int32_t* table = nullptr;
  ASSERT_EQ(StoreCombinationRows(pool, &tree, 1, 1, rows, &table), RcSuccess);
  // Sorted by B, then A; each row holds A first.
  const std::vector<int32_t> expected = {0, 0, 1, 0, 2, 0, 0, 1, 1, 1};
  EXPECT_EQ(std::vector<int32_t>(table, table + 10), expected);
  for (int32_t r = 0; r < 5; ++r) {
    EXPECT_EQ(FindCombinationRow(table, rows, 1, 1, table + 2 * r), r);
  }
  // An absent combination gives the row count, here 5, and not -1.
  const int32_t absent[] = {2, 1};
  EXPECT_EQ(FindCombinationRow(table, rows, 1, 1, absent), 5);
}

TEST_F(CombinationsTest, LookUpOverLongerTables) {
  // Every crossed pair (a, b) with a < 9 and b < 7 except b == 3: 54 rows.
  std::vector<int32_t> table;
  for (int32_t a = 0; a < 9; ++a) {
    for (int32_t b = 0; b < 7; ++b) {
      if (b == 3) continue;
      table.push_back(a);
      table.push_back(b);
    }
  }
  const auto R = static_cast<uint32_t>(table.size() / 2);
  for (uint32_t r = 0; r < R; ++r) {
    ASSERT_EQ(FindCombinationRow(table.data(), R, 2, 0, table.data() + 2 * r), static_cast<int32_t>(r));
  }
  // {4, 3} falls in the gap between row 26, {4, 2}, and row 27, {4, 4}; {9, 0} lies past the last
  // row, 53.
  const int32_t absent[] = {4, 3};
  EXPECT_EQ(FindCombinationRow(table.data(), R, 2, 0, absent), static_cast<int32_t>(R));
  const int32_t beyond[] = {9, 0};
  EXPECT_EQ(FindCombinationRow(table.data(), R, 2, 0, beyond), static_cast<int32_t>(R));
}

TEST(CombinationRow, EdgeCases) {
  const int32_t one[] = {3};
  EXPECT_EQ(FindCombinationRow(nullptr, 0, 0, 0, nullptr), 0) << "no class variables: the single row";
  EXPECT_EQ(FindCombinationRow(nullptr, 0, 1, 0, one), -1) << "no table";
  EXPECT_EQ(FindCombinationRow(one, 0, 1, 0, one), 0) << "an empty table is never read";
  EXPECT_EQ(FindCombinationRow(one, 1, 1, 0, one), 0);
  const int32_t two[] = {1, 3};
  const int32_t two2[] = {2};
  EXPECT_EQ(FindCombinationRow(two, 2, 1, 0, two2), 2);
}

TEST(ObservedColumns, OneIndicatorCarryingTheMultiplier) {
  double block[4] = {0, 0, 0, 0};
  EXPECT_EQ(FillObservedColumns(block, 4, 2, 2.5), 1);
  EXPECT_EQ(block[2], 2.5);
  // Column 4 is one past the block, the same value the look-up gives for an absent combination, so
  // nothing may be written.
  EXPECT_EQ(FillObservedColumns(block, 4, 4, 1.0), 0);
  EXPECT_EQ(FillObservedColumns(block, 4, -1, 1.0), 0);
  EXPECT_EQ(block[0] + block[1] + block[3], 0.0);
}

}  // namespace
