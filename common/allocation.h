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
  return AllocateZeroedIn(allocator, size > 8 ? size : 8);
}

// A block of at least 8 bytes of a kernel pool (the pools that worker
// threads take from), or null. Nothing is reported: a worker's shortage is
// the caller's to turn into its fallback or its code.
inline void* AllocateKernelBlock(HostKernelPool* pool, int64_t size) {
  return HostKernel->PoolAllocate(pool, size > 8 ? size : 8);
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
  if (block != nullptr) AllocatorFree(allocator, block, size > 8 ? size : 8);
}

// The scratch of one computation: blocks of one allocator taken as a run
// (TakeNonEmpty's rule: a shortage is reported once and clears ok, the
// rest of the run is null) and released together by ReleaseScratch, so
// that a pool kept for the whole step does not hold every test's arrays
// until the step ends. Holds up to kScratchBlocks blocks; a run that asks
// for more gets null for the rest, as from a shortage, without a report
// (a fault of the caller's, which its tests show).
constexpr int32_t kScratchBlocks = 16;
struct ScratchBlocks {
  HostAllocator* allocator;
  bool ok;
  int32_t count;
  void* blocks[kScratchBlocks];
  int64_t sizes[kScratchBlocks];
};

inline ScratchBlocks StartScratch(HostAllocator* allocator) {
  ScratchBlocks s{};
  s.allocator = allocator;
  s.ok = true;
  return s;
}

// A zero-filled block of at least 8 bytes of the run, or null.
inline void* TakeScratch(ScratchBlocks* s, int64_t size) {
  if (s->count == kScratchBlocks) s->ok = false;
  void* block = TakeNonEmpty(s->allocator, size, &s->ok);
  if (block == nullptr) return nullptr;
  s->blocks[s->count] = block;
  s->sizes[s->count] = size;
  ++s->count;
  return block;
}

// Releases every block of the run, the last taken first.
inline void ReleaseScratch(ScratchBlocks* s) {
  while (s->count > 0) {
    --s->count;
    ReleaseNonEmpty(s->allocator, s->blocks[s->count], s->sizes[s->count]);
  }
}
