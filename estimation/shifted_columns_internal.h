// What the files of the shifted columns (shift_plan.cpp, the plan;
// shift_map_back.cpp, the map back and the restored sums) share: the
// release and the growth of their blocks (taken with TakeBlock).
#pragma once

#include <cstdint>
#include <cstring>

#include "common/allocation.h"
#include "host/host_root.h"
#include "numerics/packed_index.h"

inline void Release(HostAllocator* allocator, void* block) {
  if (block != nullptr) AllocatorFree(allocator, block, -1);
}

// *v (used entries) moved into a new block of `capacity` (at least 2) ints
// or doubles; false, *v unchanged, after a reported shortage.
inline bool GrowInts(HostAllocator* a, int32_t** v, int64_t used, int64_t capacity) {
  auto* grown = static_cast<int32_t*>(TakeBlock(a, 4 * (capacity > 2 ? capacity : 2), AllocArray));
  if (grown == nullptr) return false;
  if (used > 0 && *v != nullptr) std::memcpy(grown, *v, 4 * static_cast<size_t>(used));
  Release(a, *v);
  *v = grown;
  return true;
}

inline bool GrowDoubles(HostAllocator* a, double** v, int64_t used, int64_t capacity) {
  auto* grown = static_cast<double*>(TakeBlock(a, 8 * (capacity > 1 ? capacity : 1), AllocArray));
  if (grown == nullptr) return false;
  if (used > 0 && *v != nullptr) std::memcpy(grown, *v, 8 * static_cast<size_t>(used));
  Release(a, *v);
  *v = grown;
  return true;
}
