// Positions in a packed symmetric (or lower-triangular) matrix: the lower
// triangle stored row by row, element (i, j), j <= i, at i(i+1)/2 + j; a
// matrix of order n takes n(n+1)/2 doubles. Indexes are 0-based and 64-bit,
// so that an order near 2^31 neither overflows nor needs a cast at the call.
#pragma once

#include <cstdint>

// Position of element (i, 0): the first of row i.
constexpr int64_t RowStart(int64_t i) { return i * (i + 1) / 2; }

// Position of element (i, i).
constexpr int64_t DiagonalIndex(int64_t i) { return RowStart(i) + i; }

// Position of element (i, j) in either order: (j, i) is the same element.
constexpr int64_t PackedIndex(int64_t i, int64_t j) { return i >= j ? RowStart(i) + j : RowStart(j) + i; }

// Number of elements of a packed matrix of order n.
constexpr int64_t PackedSize(int64_t n) { return RowStart(n); }
