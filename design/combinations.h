// Observed level combinations of a model effect and the effect's columns
// under the observed-combination coding: one indicator column per
// combination that occurs, carrying the product of the effect's covariates.
//
// A combination table has one row per combination of A crossed and B
// nesting classification variables: the A crossed level indexes first, then
// the B nesting ones. Rows are in ascending order of the nesting part, then
// the crossed part, which is the order of the collecting tree's keys.
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "numerics/level_tree.h"

// Node of a collecting tree: the head, then the key: the B nesting level
// indexes, then the A crossed ones.
constexpr int32_t CombinationKeyOffset = static_cast<int32_t>(sizeof(LevelNode));

// Inserts one observation's combination into the collecting tree. The node
// comes from *spare when set, else from `pool` (which holds 24 + 4(A+B)
// bytes per node); a node that is linked uses the spare up and counts one
// more row. RcSuccess, or RcNoMemory after reporting the shortage.
int32_t AddLevelCombination(HostAllocator* pool, LevelTree* tree, const int32_t* crossedLevels, uint32_t crossed,
                            const int32_t* nestedLevels, uint32_t nested, LevelNode** spare, uint32_t* rowCount);

// The table of the tree's combinations in key order, `rowCount` rows of A+B
// entries (crossed first), from `allocator`; null for no rows. RcSuccess or
// RcNoMemory.
int32_t StoreCombinationRows(HostAllocator* allocator, LevelTree* tree, uint32_t crossed, uint32_t nested,
                             uint32_t rowCount, int32_t** rows);

// The row of a combination (A crossed levels, then B nesting ones): 0 for an
// effect without classification variables, -1 without a table, rowCount
// when the combination is not in the table.
int32_t FindCombinationRow(const int32_t* table, uint32_t rowCount, uint32_t crossed, uint32_t nested,
                           const int32_t* wanted);

// The combinations that a collection has put into an effect's tree,
// remembered in a direct-mapped table so that a combination met again
// does not search the tree: the tree's keys, and so the table of rows made
// from it, are the same either way. A slot holds width level indexes (in
// the order its owner chose), or nothing yet; without slots (an effect
// wider than kWidestSeen) nothing is remembered.
struct SeenCombinations {
  int32_t* slots;  // (mask + 1) x width
  uint8_t* filled;
  uint32_t mask;
  uint32_t width;
};
constexpr uint32_t kSeenSlots = 4096;
constexpr uint32_t kWidestSeen = 8;

// True when the key (width level indexes) is in the table; else it is put
// there (the caller then adds it to the tree).
bool SeenLevelKey(SeenCombinations* seen, const int32_t* key);

// Writes the multiplier into column `row` of the effect's block: 1, or 0
// (nothing written) when the row is negative or not below columnCount.
int32_t FillObservedColumns(double* block, uint32_t columnCount, int32_t row, double multiplier);
