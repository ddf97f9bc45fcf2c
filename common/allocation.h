// Blocks of the host allocators for module code. A block that cannot be had
// is reported with its byte count (HostReportNoMemory) and answered with
// null; the caller turns the null into its out-of-memory code (1016).
#pragma once

#include <cstdint>

#include "host/module_access.h"

// `n` rounded up to a multiple of 8: slots of records and nodes.
inline int64_t RoundUp8(int64_t n) { return (n + 7) & ~int64_t{7}; }

// `size` bytes of `allocator` with `flags`, or null after the report.
inline void* AllocateReported(HostAllocator* allocator, int64_t size, uint32_t flags) {
  void* block = AllocatorAlloc(allocator, size, flags);
  if (block == nullptr) HostReportNoMemory(size);
  return block;
}

// A zero-filled block of the main allocator, or null after the report.
inline void* AllocateZeroed(int64_t size) { return AllocateReported(MainAllocator(), size, AllocZeroed); }

// A zero-filled block of `allocator`, or null after the report.
inline void* AllocateZeroedIn(HostAllocator* allocator, int64_t size) {
  return AllocateReported(allocator, size, AllocZeroed);
}

// A zero-filled block of at least 8 bytes, so that an empty array is never
// taken for a failure; null after the report.
inline void* AllocateNonEmpty(HostAllocator* allocator, int64_t size) {
  return AllocateZeroedIn(allocator, size > 0 ? size : 8);
}

// A block of at least 8 bytes of a kernel pool (the pools that worker
// threads take from), or null. Nothing is reported: a worker's shortage is
// the caller's to turn into its fallback or its code.
inline void* AllocateKernelBlock(HostKernelPool* pool, int64_t size) {
  return HostKernel->PoolAllocate(pool, size > 0 ? size : 8);
}

// AllocateNonEmpty for a run of blocks checked once: a block that cannot be
// had is null after the report and clears *ok, which nothing here sets;
// once *ok is false the rest of the run is null and asks for nothing, so a
// shortage is reported once. The caller makes every block of the run, then
// tests *ok.
inline void* TakeNonEmpty(HostAllocator* allocator, int64_t size, bool* ok) {
  if (!*ok) return nullptr;
  void* block = AllocateNonEmpty(allocator, size);
  if (block == nullptr) *ok = false;
  return block;
}

// Releases a block of AllocateNonEmpty or TakeNonEmpty that was asked for
// with `size` bytes, telling the allocator the size it has; null: nothing.
inline void ReleaseNonEmpty(HostAllocator* allocator, void* block, int64_t size) {
  if (block != nullptr) AllocatorFree(allocator, block, size > 0 ? size : 8);
}
