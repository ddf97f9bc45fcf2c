// Module memory: one rule for asking and one policy for a block that
// cannot be had.
//
// The rule. A routine asks an allocator that it names (the main or the
// second allocator, or a pool that it or its caller owns) for `size` bytes.
// The block comes back zero-filled and at least 8 bytes long, so that an
// empty array is a block like any other and null means a shortage and
// nothing else. The host's flags are AllocZeroed unless the request is one
// whose flags the host reads (the Hadamard blocks, the long DEBUG text).
// A block is released with the size it was asked for (ReleaseBlock), or
// with its pool.
//
// The policy. A block that cannot be had is reported once, with the byte
// count asked for, and answered with null. The routine that asked returns
// 1016 (RcNoMemory) once it has released what it made, or hands the null to
// a caller that does; nothing below the driver ends the step for want of
// memory. Several blocks asked for together are a run checked once: the
// form with `ok` asks nothing more once *ok is false, so that a shortage is
// reported once, and the caller tests *ok after the last block. A routine
// that keeps a running return code has the shortage joined into it.
//
// Two kinds of block are not reported: one that the caller can do without
// (TakeQuietBlock: a cache, a faster path), and one of the worker threads'
// kernel pools (TakeWorkerBlock), since a worker cannot report; the caller
// turns the null into its fallback or its code.
#pragma once

#include <cstdint>

#include "common/invariant.h"
#include "host/module_access.h"

// `n` rounded up to a multiple of 8: slots of records and nodes.
inline int64_t RoundUp8(int64_t n) { return (n + 7) & ~int64_t{7}; }

// The size a request of `size` bytes is made for: at least 8.
inline int64_t BlockSize(int64_t size) { return size > 8 ? size : 8; }

// The one report of a shortage: the byte count that could not be had.
// RcNoMemory, for the caller to return.
inline int32_t ReportNoMemory(int64_t bytes) {
  HostReportNoMemory(bytes);
  return RcNoMemory;
}

// Exactly `bytes` bytes of `allocator`, or null after the report: the
// request itself, which TakeBlock makes with the rule's size.
inline void* AskAllocator(HostAllocator* allocator, int64_t bytes, uint32_t flags) {
  void* block = AllocatorAlloc(allocator, bytes, flags);
  if (block == nullptr) ReportNoMemory(bytes);
  return block;
}

// A block of `allocator`, or null after the report.
inline void* TakeBlock(HostAllocator* allocator, int64_t size, uint32_t flags = AllocZeroed) {
  return AskAllocator(allocator, BlockSize(size), flags);
}

// TakeBlock as one of a run: null without asking once *ok is false; a
// shortage clears *ok, which nothing here sets.
inline void* TakeBlock(HostAllocator* allocator, int64_t size, bool* ok, uint32_t flags = AllocZeroed) {
  if (!*ok) return nullptr;
  void* block = TakeBlock(allocator, size, flags);
  if (block == nullptr) *ok = false;
  return block;
}

// TakeBlock for a routine that keeps a running return code (a model
// description's, a step's): a shortage joins 1016 into *code.
inline void* TakeBlock(HostAllocator* allocator, int64_t size, int32_t* code) {
  void* block = TakeBlock(allocator, size);
  if (block == nullptr && *code < RcNoMemory) *code = RcNoMemory;
  return block;
}

// TakeBlock for `count` records of type T.
template <typename T>
inline T* TakeArray(HostAllocator* allocator, int64_t count) {
  return static_cast<T*>(TakeBlock(allocator, static_cast<int64_t>(sizeof(T)) * count));
}
template <typename T>
inline T* TakeArray(HostAllocator* allocator, int64_t count, bool* ok) {
  return static_cast<T*>(TakeBlock(allocator, static_cast<int64_t>(sizeof(T)) * count, ok));
}
template <typename T>
inline T* TakeArray(HostAllocator* allocator, int64_t count, int32_t* code) {
  return static_cast<T*>(TakeBlock(allocator, static_cast<int64_t>(sizeof(T)) * count, code));
}

// A block whose shortage is not reported here: one that the caller can do
// without (a cache, a faster path), and goes on without, or one whose
// shortage the caller reports with a message of its own. Null on a
// shortage.
inline void* TakeQuietBlock(HostAllocator* allocator, int64_t size, uint32_t flags = AllocZeroed) {
  return AllocatorAlloc(allocator, BlockSize(size), flags);
}

// Releases a block of TakeBlock asked for with `size` bytes; null: nothing.
inline void ReleaseBlock(HostAllocator* allocator, void* block, int64_t size) {
  if (block != nullptr) AllocatorFree(allocator, block, BlockSize(size));
}

// `block` of the main allocator grown to `newSize` bytes with its contents
// kept (null: a new block), or null after the report with `block` left as
// it was.
inline void* GrowBlock(void* block, int64_t newSize) {
  const int64_t bytes = BlockSize(newSize);
  void* grown = ProcLib()->PoolRealloc(MainAllocator(), block, -1, bytes, AllocRealloc);
  if (grown == nullptr) ReportNoMemory(bytes);
  return grown;
}

// A pool of blocks of `blockSize` bytes, or null after the report; the
// caller destroys it with HostPoolDestroy.
inline HostAllocator* CreateBlockPool(int64_t blockSize, uint32_t flags) {
  HostAllocator* pool = HostPoolCreate(blockSize, flags);
  if (pool == nullptr) ReportNoMemory(blockSize);
  return pool;
}

// A block of at least 8 bytes of a worker threads' kernel pool, or null,
// without a report.
inline void* TakeWorkerBlock(HostKernelPool* pool, int64_t size) {
  return HostKernel->PoolAllocate(pool, BlockSize(size));
}

// The scratch of one computation: blocks of one allocator taken as a run
// and released together by ReleaseScratch, so that a pool kept for the
// whole step does not hold every test's arrays until the step ends. Holds
// up to kScratchBlocks blocks: a run that asks for more is a fault of its
// caller's, which the checked builds stop at and the others answer with
// null, as for a shortage but without a report.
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

// A block of the run, or null.
inline void* TakeScratch(ScratchBlocks* s, int64_t size) {
  CHECK_INVARIANT(s->count < kScratchBlocks || !s->ok);
  if (s->count == kScratchBlocks) s->ok = false;
  void* block = TakeBlock(s->allocator, size, &s->ok);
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
    ReleaseBlock(s->allocator, s->blocks[s->count], s->sizes[s->count]);
  }
}

// The earlier names of the policy, which callers above the replication
// designs still use; the first three ask for `size` bytes exactly.
inline void* AllocateReported(HostAllocator* allocator, int64_t size, uint32_t flags) {
  return AskAllocator(allocator, size, flags);
}
inline void* AllocateZeroed(int64_t size) { return AskAllocator(MainAllocator(), size, AllocZeroed); }
inline void* AllocateZeroedIn(HostAllocator* allocator, int64_t size) {
  return AskAllocator(allocator, size, AllocZeroed);
}
inline void* AllocateNonEmpty(HostAllocator* allocator, int64_t size) { return TakeBlock(allocator, size); }
inline void* AllocateKernelBlock(HostKernelPool* pool, int64_t size) { return TakeWorkerBlock(pool, size); }
inline void* TakeNonEmpty(HostAllocator* allocator, int64_t size, bool* ok) { return TakeBlock(allocator, size, ok); }
inline void ReleaseNonEmpty(HostAllocator* allocator, void* block, int64_t size) {
  ReleaseBlock(allocator, block, size);
}
