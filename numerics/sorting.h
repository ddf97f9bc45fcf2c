// In-place sorting of small arrays for the module, which has no library
// sort of its own (no heap, no exceptions): the gap-halving Shell sort.
//
// Gaps are the powers of two below the smallest power of two not below n,
// largest first; each pass is an insertion sort over the gap. No memory is
// taken. The sort is not stable: elements that `before` leaves unordered
// (0 and -0 among doubles) may change places, always the same way for the
// same input, so that a result is reproducible. Cost is below n^2 and near
// n^1.5 on the short lists it serves (knots, factors of a product).
//
// ShellSortBySwaps sorts what the caller reaches by index (records whose
// size is known only at run time, or parallel arrays) with the gaps n/2,
// n/4, ..., 1. Its gaps are not ShellSort's: elements left unordered keep
// the places these gaps give them, which the order of a classification
// variable's levels of equal frequency shows.
#pragma once

#include <cstdint>

// Sorts v[0..n) so that no element stands after one it is `before`; before(a,
// b) is a strict weak order.
template <typename T, typename Before>
void ShellSort(T* v, int32_t n, Before before) {
  int32_t gap = 1;
  while (gap < n) gap *= 2;
  for (gap /= 2; gap > 0; gap /= 2) {
    for (int32_t i = gap; i < n; ++i) {
      const T held = v[i];
      int32_t j = i;
      for (; j >= gap && before(held, v[j - gap]); j -= gap) v[j] = v[j - gap];
      v[j] = held;
    }
  }
}

// Sorts n doubles ascending (none may be a NaN).
inline void SortAscending(double* v, int32_t n) {
  ShellSort(v, n, [](double a, double b) { return a < b; });
}

// Sorts the elements [0, n) reached by index: outOfOrder(j, k) for j < k tells
// whether element j must come after element k; swap(j, k) exchanges them.
template <typename OutOfOrder, typename Swap>
void ShellSortBySwaps(int64_t n, OutOfOrder outOfOrder, Swap swap) {
  for (int64_t gap = n / 2; gap >= 1; gap /= 2) {
    for (int64_t i = gap; i < n; ++i) {
      for (int64_t j = i - gap; j >= 0 && outOfOrder(j, j + gap); j -= gap) swap(j, j + gap);
    }
  }
}
