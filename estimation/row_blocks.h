// Passes over the observations in blocks of a fixed row count, decoded on
// the work pool.
//
// The procedure thread alone reads: it moves the reader of the first
// design to each observation and fetches the plain record of every design
// of the pass into the observation's slot of a block (the host is the
// reader's only). The level indexes are found either by the reader there
// (FindRecordLevels), or, on the pool, by the block's decoding: from the
// value caches, which nothing writes while blocks are being decoded, and a
// value not in them formatted in the block's own slot of the pass's format
// pools and looked up by text; the reader keeps what the block found in
// the caches once the block is decoded. A full block is decoded by the pass's
// decode routine on a pool thread, on the block's own scratch (copies of
// the design contexts made by MakeWorkerDesign, the pass's partial
// results), and the blocks' results are then handed to the pass's reduce
// routine block after block in row order (on the pool, one reduction at a
// time, when the pass's reduction calls no host service).
//
// The blocks hold kRowBlockRows observations each (the last one fewer),
// whatever the thread count, and the same blocks are decoded and reduced
// in the same order on the procedure thread when THREADS is off, CPUCOUNT
// is 1, the data fill one block, or no pool can be had: the results do not
// depend on the threads.
//
// Hand-over: the blocks form three groups of T blocks (T threads). The
// procedure thread fills one group while the pool decodes the next and
// reduces the one before (the reduction as a single item, or as one item
// per thread for a pass whose sums split into parts, after the group's
// decodes); it waits with zpudlwt until every item it enqueued has
// finished before it enqueues the group it filled and the reduction of the
// group just decoded, and then fills the group just reduced. A block is
// written by the reader only before it is enqueued, and by the pool only
// between the enqueue and that wait. The workers write nothing shared: they
// read the design contexts, model descriptions and level tables, take the
// level indexes from the slots or look them up in the value caches, never
// storing there (the reader alone stores: while it fills when it finds the
// levels, else only after that wait, before it enqueues again), and write
// only their block's slots, scratch, format slot and misses and, for the
// one reduction, the pass's sums, which nothing else touches during the
// pass. No locks besides the pool's own queue and wait.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "host/host_root.h"

struct DesignContext;
struct FormatPool;

constexpr int32_t kRowBlockRows = 1024;
constexpr int32_t kMostRowBlockDesigns = 4;

struct RowBlockPass;
struct RowBlock;

// What a pass does with its blocks.
struct RowBlockRoutines {
  // On the procedure thread before the pass, once per block of the ring:
  // the block's scratch, or null after a reported shortage.
  void* (*makeScratch)(const RowBlockPass* pass, HostAllocator* allocator);
  // After the pass, for every scratch made (null ones too).
  void (*freeScratch)(const RowBlockPass* pass, HostAllocator* allocator, void* scratch);
  // On a pool thread (or the procedure thread): the block's results, from
  // its slots and scratch alone.
  void (*decode)(const RowBlockPass* pass, RowBlock* block);
  // Block after block in row order: on the procedure thread, or, with
  // reduceOnPool, on a pool thread (one reduction at a time, never beside
  // another of the pass; then it calls no host service).
  void (*reduce)(const RowBlockPass* pass, RowBlock* block);
  bool reduceOnPool;
  // When not null (and reduceOnPool), the pool reduces a group of blocks as
  // `parts` items at once (at most RowBlockThreads()), each adding, block
  // after block in row order, the part of the sums that it alone writes;
  // together the parts do what reduce does to every block, to the bit.
  void (*reduceGroupPart)(const RowBlockPass* pass, RowBlock* blocks, int32_t count, int32_t part, int32_t parts);
};

struct BlockLevelMiss;

// One block: `rows` observations, each a slot of pass->slotBytes bytes.
struct RowBlock {
  const RowBlockPass* pass;
  uint8_t* slots;
  int32_t rows;
  void* scratch;  // the pass's, made by makeScratch
  // With levelsOnPool: the block's format slot, the values it formatted
  // for want of a cached level (kept in the caches by the reader once the
  // block is decoded), and whether a format failed.
  int32_t formatSlot;
  BlockLevelMiss* misses;
  int32_t missCount;
  bool formatFailed;
  char* text;  // the widest formatted width of the pass's variables
};

struct RowBlockPass {
  // designs[0] reads (its rewind callback, then ReadNextDesignRecord, move
  // the reader); the others fetch their records of the same observation.
  DesignContext* designs[kMostRowBlockDesigns];
  int32_t designCount;
  // Made by RunRowBlocks: where design d's record and level indexes lie in
  // a slot.
  int64_t recordOffsets[kMostRowBlockDesigns];
  int64_t levelOffsets[kMostRowBlockDesigns];
  int64_t slotBytes;
  // Made by RunRowBlocks: whether the decoding finds the level indexes
  // (from the value caches, which the reader then leaves alone until the
  // block is decoded, and formatPools[d] for design d's values not in
  // them), rather than the reader.
  bool levelsOnPool;
  FormatPool* formatPools[kMostRowBlockDesigns];
  const RowBlockRoutines* routines;
  void* argument;
};

// Design d's record of row i of the block, and its level indexes.
inline const uint8_t* BlockRecord(const RowBlock* block, int32_t i, int32_t d) {
  return block->slots + i * block->pass->slotBytes + block->pass->recordOffsets[d];
}
inline const int32_t* BlockLevels(const RowBlock* block, int32_t i, int32_t d) {
  return reinterpret_cast<const int32_t*>(block->slots + i * block->pass->slotBytes + block->pass->levelOffsets[d]);
}

// The threads a pass's blocks are decoded on: 1 when THREADS is off or
// CPUCOUNT is 1, else CPUCOUNT up to a bound.
int32_t RowBlockThreads();

// kRowBlockRows x bytesPerRow bytes (at least 8) from `allocator`, for a
// block's results per row: null after a reported shortage, which clears
// *ok. ReleaseParts gives back every part that is not null.
void* TakeRowArray(HostAllocator* allocator, int64_t bytesPerRow, bool* ok);
void ReleaseParts(HostAllocator* allocator, std::initializer_list<void*> parts);

// Whether a pass over designs[0] and the others of `count` (fetching their
// records of the same observations) can run in blocks: designs[0] rewinds
// with the default callback, every fetch can be split
// (RecordFetchApplies) and every design reads the same data. The blocks
// read with ReadNextDesignRecord: the caller makes sure that designs[0]'s
// next callback reads so, or leaves out what its callback would skip in
// its decode routine.
bool RowBlocksApply(DesignContext* const* designs, int32_t count);

// A block's copies of the pass's designs (MakeWorkerDesign), one per design
// in order: false after a shortage. FreeBlockCopies releases what was made.
bool MakeBlockCopies(const RowBlockPass* pass, HostAllocator* allocator, DesignContext** copies);
void FreeBlockCopies(const RowBlockPass* pass, HostAllocator* allocator, DesignContext** copies);

// The pass: rewind, then every observation through the blocks. Blocks come
// and their scratch come from `allocator` and are released before the
// return. An observation whose
// record cannot be fetched is left out, its status recorded in its design's
// accessStatus, as the serial passes leave it out; a failed rewind reads
// nothing (accessStatus says so). RcSuccess, or RcNoMemory when the blocks
// cannot be had (nothing read then).
int32_t RunRowBlocks(RowBlockPass* pass, HostAllocator* allocator);

// The next callback of the fit over all observations: the next record whose
// designs in callerData (three, each null or a design context reading the
// same data: CLUSTER, STRATA, DOMAIN) all fetch it with a mask of 0.
// Defined here so that the cross-product pass can tell it, and its list,
// from other callbacks (and run it in blocks).
int32_t ReadNextUsableObservation(DesignContext* dc);
