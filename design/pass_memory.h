// Blocks of the levelization's pools and allocators.
#pragma once

#include <cstdint>

#include "common/allocation.h"
#include "host/module_access.h"

// A block of `size` bytes, or null for a size of 0. A block that cannot be
// had is reported with its byte count and clears *ok; the caller returns
// its out-of-memory code once it has made every block it needs.
inline void* TakeBlock(HostAllocator* allocator, int64_t size, uint32_t flags, bool* ok) {
  if (size <= 0) return nullptr;
  void* block = AllocateReported(allocator, size, flags);
  if (block == nullptr) *ok = false;
  return block;
}
