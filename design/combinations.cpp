// Observed level combinations: collection, tables, look-up and columns.
#include "design/combinations.h"

#include <cstring>

#include "common/allocation.h"
#include "common/invariant.h"
#include "design/design_context.h"
#include "host/module_access.h"

namespace {

// Compares row r of the table with the wanted combination: nesting part
// first, then the crossed part, element by element.
int32_t CompareRow(const int32_t* row, uint32_t crossed, uint32_t nested, const int32_t* wanted) {
  // The nesting entries lie behind the crossed ones in a row but are compared first.
  // FindCombinationRow bisects on this order, so it must stay the same as the order of the tree's
  // keys.
  for (uint32_t k = 0; k < nested; ++k) {
    const int32_t a = row[crossed + k], b = wanted[crossed + k];
    if (a != b) return a < b ? -1 : 1;
  }
  for (uint32_t k = 0; k < crossed; ++k) {
    if (row[k] != wanted[k]) return row[k] < wanted[k] ? -1 : 1;
  }
  return 0;
}

}  // namespace

int32_t AddLevelCombination(HostAllocator* pool, LevelTree* tree, const int32_t* crossedLevels, uint32_t crossed,
                            const int32_t* nestedLevels, uint32_t nested, LevelNode** spare, uint32_t* rowCount) {
  const int32_t keyLength = static_cast<int32_t>(4 * (crossed + nested));
  LevelNode* node = *spare;
  // A combination that was already in the tree leaves its node in *spare, so the next call
  // overwrites that node instead of taking another from the pool.
  if (node == nullptr) {
    const int64_t size = CombinationKeyOffset + keyLength;
    node = static_cast<LevelNode*>(TakeBlock(pool, size, AllocShort));
    if (node == nullptr) return RcNoMemory;
    *spare = node;
  }
  auto* key = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(node) + CombinationKeyOffset);
  // The key puts the nesting levels first, the reverse of a table row, because the tree compares
  // keys from the front.
  if (nested > 0) std::memcpy(key, nestedLevels, 4 * nested);
  if (crossed > 0) std::memcpy(key + nested, crossedLevels, 4 * crossed);
  LevelNode* found = ztrebld(tree, node, keyLength, CombinationKeyOffset, &CompareIntKeys);
  if (found == nullptr) return RcOutputFailure;
  // Getting our own node back means it was linked and now belongs to the tree. The spare must be
  // dropped, or the next call would overwrite a live key.
  if (found == node) {
    ++*rowCount;
    *spare = nullptr;
  }
  return RcSuccess;
}

int32_t StoreCombinationRows(HostAllocator* allocator, LevelTree* tree, uint32_t crossed, uint32_t nested,
                             uint32_t rowCount, int32_t** rows) {
  *rows = nullptr;
  if (rowCount == 0) return RcSuccess;
  const uint32_t width = crossed + nested;
  const int64_t size = static_cast<int64_t>(rowCount) * width * 4;
  auto* table = static_cast<int32_t*>(TakeBlock(allocator, size, AllocArray));
  if (table == nullptr) return RcNoMemory;
  int64_t at = 0;
  const bool whole = VisitTreeNodes(*tree, [&](LevelNode* n) {
    // Stops writes past the table should the tree hold more nodes than were counted.
    if (at == rowCount) return;
    const auto* key = reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(n) + CombinationKeyOffset);
    int32_t* row = table + at * width;
    // Swaps the two parts back: with 1 crossed and 2 nesting variables, key (n0, n1, c0) becomes
    // row (c0, n0, n1).
    if (crossed > 0) std::memcpy(row, key + nested, 4 * crossed);
    if (nested > 0) std::memcpy(row + crossed, key, 4 * nested);
    ++at;
  });
  // The tree holds the rows counted as their combinations were added.
  CHECK_INVARIANT(whole && at == rowCount);
  if (!whole) return RcStructureError;
  *rows = table;
  return RcSuccess;
}

int32_t FindCombinationRow(const int32_t* table, uint32_t rowCount, uint32_t crossed, uint32_t nested,
                           const int32_t* wanted) {
  const uint32_t width = crossed + nested;
  if (width == 0) return 0;
  if (table == nullptr) return -1;
  const auto R = static_cast<int32_t>(rowCount);
  if (R == 0) return R;  // an empty table has no row to test
  // Both end rows are tested before the bisection, so lo and hi are always rows known not to
  // match, and one or two rows need no loop.
  const int32_t g = R - 1;
  if (CompareRow(table + static_cast<int64_t>(g) * width, crossed, nested, wanted) == 0) return g;
  if (CompareRow(table, crossed, nested, wanted) == 0) return 0;
  if (g < 2) return R;
  int32_t lo = 0, hi = g;
  while (lo < hi - 1) {
    const int32_t mid = (lo + hi) / 2;
    const int32_t c = CompareRow(table + static_cast<int64_t>(mid) * width, crossed, nested, wanted);
    if (c == 0) return mid;
    // The middle row sorts before the wanted one, so the search goes on above it. With 5 rows it
    // tests row 2, then row 1 or 3.
    if (c < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return R;
}

int32_t FillObservedColumns(double* block, uint32_t columnCount, int32_t row, double multiplier) {
  if (row < 0 || static_cast<uint32_t>(row) >= columnCount) return 0;
  block[row] = multiplier;
  return 1;
}

bool SeenLevelKey(SeenCombinations* seen, const int32_t* key) {
  if (seen->slots == nullptr || seen->filled == nullptr) return false;
  // Masking replaces a modulo, which needs a slot count that is a power of two.
  const uint32_t slot = CombinationHash(key, seen->width) & seen->mask;
  int32_t* stored = seen->slots + static_cast<size_t>(slot) * seen->width;
  if (seen->filled[slot] && SameLevels(stored, key, seen->width)) return true;
  // A different key in the slot is overwritten; if it comes again, it only costs another tree
  // search. The new key is recorded before the caller inserts it, so a false result must be
  // followed by that insertion.
  std::memcpy(stored, key, 4 * size_t{seen->width});
  seen->filled[slot] = 1;
  return false;
}
