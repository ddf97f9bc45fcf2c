// The block reader, the hand-over to the work pool and the reduction in
// block order (see row_blocks.h for the protocol).
#include "estimation/row_blocks.h"

#include <cstring>

#include "common/allocation.h"
#include "common/settings.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/format_pool.h"
#include "design/level_tables.h"
#include "design/observation_fetch.h"
#include "design/observation_record.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/work_pool.h"

namespace {

// More threads than this share the blocks of this many: the ring's memory
// stays bounded whatever CPUCOUNT says.
constexpr int32_t kMostBlockThreads = 32;

// The first words are the pool handle.
struct BlockPool {
  WorkPoolHandle handle;
  bool running;
};

// Groups of blocks in the ring: one being filled, one being decoded, one
// being reduced on the pool.
constexpr int32_t kBlockGroups = 3;

// A pool item: the decode of one block, or the reduction of a group's
// blocks in order.
struct BlockWork {
  bool reduce;
  RowBlock* blocks;
  int32_t count;
  int32_t part;   // a reduction's part of parts (0 of 1: the whole)
  int32_t parts;
};

void ReduceBlocks(const RowBlockPass* pass, RowBlock* blocks, int32_t count) {
  for (int32_t b = 0; b < count; ++b) pass->routines->reduce(pass, &blocks[b]);
}

}  // namespace

// A value that a block formatted for want of a cached level, and the level
// its text found.
constexpr uint32_t kWidestPooledRaw = 32;
struct BlockLevelMiss {
  int32_t design;
  uint32_t k;
  int32_t level;
  uint8_t raw[kWidestPooledRaw];
};

namespace {

// Misses a block remembers for the caches; past them a value is still
// formatted, and kept from a later block.
constexpr int32_t kMostBlockMisses = 512;

// The level of a raw value that the value cache does not have: formatted
// in the block's slot, looked up by text, remembered for the cache.
int32_t FormatBlockLevel(const RowBlockPass* pass, RowBlock* block, int32_t d, uint32_t k, int32_t j,
                         const uint8_t* raw, uint32_t length) {
  const VariableRecord* v = &pass->designs[d]->modelDescription->classVars[k];
  const auto* tables = static_cast<const LevelTables*>(v->levels);
  FormatSlot* slot = &pass->formatPools[d]->slots[block->formatSlot];
  double number = 0;
  if (IsNumericVar(v)) std::memcpy(&number, raw, 8);
  slot->rawValue = number;
  slot->rawText = raw;
  slot->rawTextLength = length;
  // A text that could not be made is never a level; the pass then fails.
  if (ReadTranscodedValue(slot, j) != 0) {
    block->formatFailed = true;
    return -1;
  }
  std::memcpy(block->text, slot->text, v->formattedWidth);
  const int32_t level = FindLevelText(tables, block->text, static_cast<uint8_t>(v->keepLeadingBlanks != 0));
  if (block->missCount < kMostBlockMisses) {
    BlockLevelMiss* miss = &block->misses[block->missCount++];
    miss->design = d;
    miss->k = k;
    miss->level = level;
    std::memcpy(miss->raw, raw, length);
  }
  return level;
}

// Every row's level indexes into its slot, as FindRecordLevels finds them.
void FindBlockLevels(const RowBlockPass* pass, RowBlock* block) {
  const uint8_t* raw[kMostCachedClassVars];
  for (int32_t i = 0; i < block->rows; ++i) {
    uint8_t* slot = block->slots + i * pass->slotBytes;
    for (int32_t d = 0; d < pass->designCount; ++d) {
      const ModelDescription* md = pass->designs[d]->modelDescription;
      auto* levels = reinterpret_cast<int32_t*>(slot + pass->levelOffsets[d]);
      if (LookUpRecordLevels(pass->designs[d], slot + pass->recordOffsets[d], levels, raw)) continue;
      int32_t j = 0;  // the variable's place in the design's format pool
      for (uint32_t k = 0; k < md->classVarCount; ++k) {
        const VariableRecord* v = &md->classVars[k];
        if (v->descriptor == nullptr) continue;
        const int32_t place = j++;
        if (levels[k] == kLevelNotCached) {
          levels[k] = FormatBlockLevel(pass, block, d, k, place, raw[k], static_cast<uint32_t>(RawValueLength(v)));
        }
      }
    }
  }
}

void DecodeBlock(const RowBlockPass* pass, RowBlock* block) {
  if (pass->levelsOnPool) FindBlockLevels(pass, block);
  pass->routines->decode(pass, block);
}

// On the procedure thread, with no block being decoded: what the blocks
// formatted goes into the value caches, and a failed format is recorded as
// the pass's access failure.
void StoreBlockMisses(const RowBlockPass* pass, RowBlock* blocks, int32_t count) {
  if (!pass->levelsOnPool) return;
  for (int32_t b = 0; b < count; ++b) {
    RowBlock* block = &blocks[b];
    for (int32_t m = 0; m < block->missCount; ++m) {
      const BlockLevelMiss& miss = block->misses[m];
      const VariableRecord* v = &pass->designs[miss.design]->modelDescription->classVars[miss.k];
      StoreCachedLevel(static_cast<const LevelTables*>(v->levels), miss.raw, static_cast<uint32_t>(RawValueLength(v)),
                       v->formattedWidth, static_cast<uint8_t>(v->keepLeadingBlanks != 0), miss.level);
    }
    block->missCount = 0;
    if (block->formatFailed) RecordAccessFailure(pass->designs[0], HostStatusFailure);
    block->formatFailed = false;
  }
}

void DestroyFormatPools(RowBlockPass* pass) {
  for (int32_t d = 0; d < pass->designCount; ++d) {
    if (pass->formatPools[d] != nullptr) DestroyFormatPool(&pass->formatPools[d]);
    pass->formatPools[d] = nullptr;
  }
}

// Whether the pool can find the levels: every classification variable has
// a raw value of at most kWidestPooledRaw bytes, and a format pool with
// `slots` slots can be had for each design's variables. *widest is the
// widest formatted width.
bool MakeFormatPools(RowBlockPass* pass, int32_t slots, int64_t* widest) {
  *widest = 8;
  for (int32_t d = 0; d < pass->designCount; ++d) pass->formatPools[d] = nullptr;
  for (int32_t d = 0; d < pass->designCount; ++d) {
    const DesignContext* dc = pass->designs[d];
    const ModelDescription* md = dc->modelDescription;
    int32_t numbers[kMostCachedClassVars];
    uint32_t widths[kMostCachedClassVars];
    int32_t n = 0;
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      const VariableRecord* v = &md->classVars[k];
      if (v->descriptor == nullptr) continue;
      if (n == static_cast<int32_t>(kMostCachedClassVars) || static_cast<uint32_t>(RawValueLength(v)) > kWidestPooledRaw) {
        DestroyFormatPools(pass);
        return false;
      }
      numbers[n] = v->descriptor->number;
      widths[n++] = v->formattedWidth;
      if (v->formattedWidth > *widest) *widest = v->formattedWidth;
    }
    if (n == 0) continue;
    int32_t status = FormatPoolReady;
    pass->formatPools[d] = CreateFormatPool(dc->environment->inputData, numbers, widths, n, slots, &status);
    if (pass->formatPools[d] == nullptr || status != FormatPoolReady) {
      DestroyFormatPools(pass);
      return false;
    }
  }
  return true;
}

int32_t RunBlockWork(void*, void* item) {
  const auto* work = static_cast<const BlockWork*>(item);
  const RowBlockPass* pass = work->blocks[0].pass;
  if (work->reduce && work->parts > 1) {
    pass->routines->reduceGroupPart(pass, work->blocks, work->count, work->part, work->parts);
  } else if (work->reduce) {
    ReduceBlocks(pass, work->blocks, work->count);
  } else {
    DecodeBlock(pass, work->blocks);
  }
  return 0;
}

void LayOutSlots(RowBlockPass* pass) {
  int64_t at = 0;
  for (int32_t d = 0; d < pass->designCount; ++d) {
    const DesignContext* dc = pass->designs[d];
    pass->recordOffsets[d] = at;
    at += RoundUp8(dc->environment->plainPlan.size);
    pass->levelOffsets[d] = at;
    at += RoundUp8(4 * static_cast<int64_t>(dc->modelDescription->classVarCount));
  }
  pass->slotBytes = at > 0 ? at : 8;
}

// One binding for the plain records of every design of the pass, at their
// offsets in a slot; null when the pass has one design (its own binding
// serves) or the host refuses (then each design fetches with its own).
void* BindAllRecords(const RowBlockPass* pass) {
  if (pass->designCount < 2) return nullptr;
  DesignContext* model = pass->designs[0];
  int32_t slots = 0;
  for (int32_t d = 0; d < pass->designCount; ++d) slots += PlainRecordSlotCount(pass->designs[d]);
  void* binding = nullptr;
  // Checked by hand: a refusal is no failure of the pass, which falls back
  // to the designs' own bindings.
  if (DataSetLib()->DsBindInit(model->environment->inputData, slots, &binding) < 0) return nullptr;
  bool ok = true;
  for (int32_t d = 0; d < pass->designCount && ok; ++d) {
    // A design's own binding of the same slots has just been made: a
    // failure here is left to the fallback, not recorded as the pass's.
    DesignContext probe = *pass->designs[d];
    probe.accessStatus = 0;
    ok = BindPlainRecordAt(&probe, binding, pass->recordOffsets[d]);
  }
  if (ok && DataSetLib()->DsBindDone(binding) >= 0) return binding;
  DataSetLib()->DsBindFree(binding);
  return nullptr;
}

// The current observation into the block's next slot: false when one of its
// fetches failed (recorded), and the slot is not kept.
bool ReadSlot(const RowBlockPass* pass, void* binding, RowBlock* block) {
  uint8_t* slot = block->slots + block->rows * pass->slotBytes;
  if (binding != nullptr) {
    const int32_t status = DataSetLib()->DsFetchBound(binding, slot);
    if (!AccessSucceeded(pass->designs[0], status)) return false;
  }
  for (int32_t d = 0; d < pass->designCount; ++d) {
    DesignContext* dc = pass->designs[d];
    uint8_t* record = slot + pass->recordOffsets[d];
    if (binding == nullptr && FetchRecordBytes(dc, record) == 0) return false;
    if (!pass->levelsOnPool &&
        !FindRecordLevels(dc, record, reinterpret_cast<int32_t*>(slot + pass->levelOffsets[d]))) {
      return false;
    }
  }
  ++block->rows;
  return true;
}

// The reading side of a pass.
struct BlockReader {
  const RowBlockPass* pass;
  void* binding;  // BindAllRecords', or null
  HostAllocator* allocator;
  int64_t textBytes;  // of a block's text, with levelsOnPool
  bool more;      // the data may hold more observations
  bool ok;        // every block had its memory
};

// A block's slots and scratch, made when it is first filled: a pass over
// few rows makes only the blocks it fills.
bool EquipBlock(BlockReader* reader, RowBlock* block) {
  if (block->slots != nullptr) return true;
  const RowBlockPass* pass = reader->pass;
  // Zeroed: the bytes of a record that no variable fills read as 0, as in
  // the designs' own row buffers.
  block->slots = static_cast<uint8_t*>(TakeBlock(reader->allocator, pass->slotBytes * kRowBlockRows));
  if (block->slots != nullptr && block->scratch == nullptr) {
    block->scratch = pass->routines->makeScratch(pass, reader->allocator);
  }
  bool levelsMade = true;
  if (pass->levelsOnPool) {
    block->misses = static_cast<BlockLevelMiss*>(TakeBlock(
        reader->allocator, static_cast<int64_t>(sizeof(BlockLevelMiss)) * kMostBlockMisses, AllocArray));
    block->text = static_cast<char*>(TakeBlock(reader->allocator, reader->textBytes, AllocArray));
    levelsMade = block->misses != nullptr && block->text != nullptr;
  }
  if (block->slots == nullptr || block->scratch == nullptr || !levelsMade) {
    reader->ok = false;
    reader->more = false;
    return false;
  }
  return true;
}

// Fills up to `count` blocks; the number filled (the last may be short).
// reader->more turns false at the end of the data.
int32_t FillBlocks(BlockReader* reader, RowBlock* blocks, int32_t count) {
  const RowBlockPass* pass = reader->pass;
  int32_t filled = 0;
  for (; filled < count && reader->more; ++filled) {
    RowBlock* block = &blocks[filled];
    if (!EquipBlock(reader, block)) break;
    block->rows = 0;
    while (block->rows < kRowBlockRows) {
      if (ReadNextDesignRecord(pass->designs[0]) == 0) {
        reader->more = false;
        break;
      }
      ReadSlot(pass, reader->binding, block);
    }
    if (block->rows == 0) break;
  }
  return filled;
}

}  // namespace

int32_t RowBlockThreads() {
  int32_t threads = 0;
  int32_t cpuCount = 1;
  GetThreadOptions(&threads, &cpuCount);
  if (threads == 0 || cpuCount <= 1) return 1;
  return cpuCount < kMostBlockThreads ? cpuCount : kMostBlockThreads;
}

bool RowBlocksApply(DesignContext* const* designs, int32_t count) {
  DesignContext* model = designs[0];
  if (model->rewindCallback != nullptr && CallbackFunction<DesignRewindFn>(model->rewindCallback) != &RewindReader) {
    return false;
  }
  for (int32_t d = 0; d < count; ++d) {
    DesignContext* dc = designs[d];
    if (dc->environment == nullptr || dc->environment->inputData != model->environment->inputData ||
        !RecordFetchApplies(dc)) {
      return false;
    }
  }
  return true;
}

void* TakeRowArray(HostAllocator* allocator, int64_t bytesPerRow, bool* ok) {
  return TakeBlock(allocator, bytesPerRow * kRowBlockRows, ok);
}

void ReleaseParts(HostAllocator* allocator, std::initializer_list<void*> parts) {
  for (void* part : parts) {
    if (part != nullptr) AllocatorFree(allocator, part, -1);
  }
}

bool MakeBlockCopies(const RowBlockPass* pass, HostAllocator* allocator, DesignContext** copies) {
  bool ok = true;
  for (int32_t d = 0; d < pass->designCount; ++d) {
    copies[d] = MakeWorkerDesign(pass->designs[d], allocator);
    ok = ok && copies[d] != nullptr;
  }
  return ok;
}

void FreeBlockCopies(const RowBlockPass* pass, HostAllocator* allocator, DesignContext** copies) {
  for (int32_t d = 0; d < pass->designCount; ++d) FreeWorkerDesign(copies[d], allocator);
}

int32_t RunRowBlocks(RowBlockPass* pass, HostAllocator* allocator) {
  LayOutSlots(pass);
  const int32_t threads = RowBlockThreads();
  int64_t textBytes = 8;
  // Without a pool the reader finds the levels as it reads.
  pass->levelsOnPool = threads > 1 && MakeFormatPools(pass, kBlockGroups * threads, &textBytes);
  // A single group when the pass cannot have a pool.
  const int32_t groups = threads > 1 ? kBlockGroups : 1;
  const int32_t ringBlocks = groups * threads;
  auto* blocks = static_cast<RowBlock*>(
      TakeBlock(allocator, static_cast<int64_t>(sizeof(RowBlock)) * ringBlocks));
  // A group's reduction: one item, or one per thread.
  const int32_t reduceParts =
      pass->routines->reduceGroupPart != nullptr && pass->routines->reduceOnPool ? threads : 1;
  auto* work = static_cast<BlockWork*>(
      TakeBlock(allocator, static_cast<int64_t>(sizeof(BlockWork)) * (ringBlocks + groups * reduceParts)));
  if (blocks == nullptr || work == nullptr) {
    ReleaseParts(allocator, {blocks, work});
    DestroyFormatPools(pass);
    return RcNoMemory;
  }
  for (int32_t b = 0; b < ringBlocks; ++b) {
    blocks[b].pass = pass;
    blocks[b].formatSlot = b;
    work[b] = BlockWork{false, &blocks[b], 1, 0, 1};
  }
  BlockWork* reduceWork = work + ringBlocks;  // reduceParts per group

  DesignContext* model = pass->designs[0];
  const DesignRewindFn rewind =
      model->rewindCallback != nullptr ? CallbackFunction<DesignRewindFn>(model->rewindCallback) : &RewindReader;
  BlockReader reader{pass, BindAllRecords(pass), allocator, textBytes, false, true};
  BlockPool pool{};
  bool poolTried = false;
  reader.more = rewind(model) == 0;
  int32_t group = 0;
  int32_t pendingGroup = 0;
  int32_t pending = 0;  // blocks of pendingGroup that the pool decodes
  int32_t filled = FillBlocks(&reader, blocks, threads);
  while (filled > 0) {
    RowBlock* current = blocks + group * threads;
    if (!poolTried && filled > 1) {
      poolTried = true;
      // Without a pool the same blocks are decoded here.
      pool.running = zpudi(&pool, threads, 0, &RunBlockWork) == 0;
      if (!pool.running) TerminateWorkPool(&pool);
    }
    if (pool.running) {
      // Every item enqueued before has finished: the pending group is
      // decoded, the group before it reduced.
      if (pending > 0) {
        zpudlwt(&pool);
        StoreBlockMisses(pass, blocks + pendingGroup * threads, pending);
      }
      for (int32_t b = 0; b < filled; ++b) EnqueuePoolWork(&pool, &work[group * threads + b]);
      if (pending > 0) {
        RowBlock* done = blocks + pendingGroup * threads;
        if (pass->routines->reduceOnPool) {
          for (int32_t part = 0; part < reduceParts; ++part) {
            BlockWork* item = &reduceWork[pendingGroup * reduceParts + part];
            *item = BlockWork{true, done, pending, part, reduceParts};
            EnqueuePoolWork(&pool, item);
          }
        } else {
          ReduceBlocks(pass, done, pending);
        }
      }
      pending = filled;
      pendingGroup = group;
      group = (group + 1) % groups;
    } else {
      for (int32_t b = 0; b < filled; ++b) DecodeBlock(pass, &current[b]);
      StoreBlockMisses(pass, current, filled);
      ReduceBlocks(pass, current, filled);
    }
    filled = FillBlocks(&reader, blocks + group * threads, threads);
  }
  if (pending > 0) {
    zpudlwt(&pool);
    StoreBlockMisses(pass, blocks + pendingGroup * threads, pending);
    ReduceBlocks(pass, blocks + pendingGroup * threads, pending);
  }
  if (pool.running) TerminateWorkPool(&pool);
  if (reader.binding != nullptr) DataSetLib()->DsBindFree(reader.binding);

  for (int32_t b = 0; b < ringBlocks; ++b) {
    if (blocks[b].scratch != nullptr) pass->routines->freeScratch(pass, allocator, blocks[b].scratch);
    ReleaseParts(allocator, {blocks[b].slots, blocks[b].misses, blocks[b].text});
  }
  ReleaseParts(allocator, {blocks, work});
  DestroyFormatPools(pass);
  pass->levelsOnPool = false;
  return reader.ok ? RcSuccess : RcNoMemory;
}

int32_t ReadNextUsableObservation(DesignContext* dc) {
  auto** list = static_cast<DesignContext**>(dc->callerData);
  for (;;) {
    if (ReadNextDesignRecord(dc) != 1) return 0;
    bool usable = true;
    for (int32_t k = 0; k < 3 && usable; ++k) {
      if (list[k] != nullptr) usable = FetchDesignObservation(list[k], nullptr, nullptr, nullptr) == 0;
    }
    if (usable) return 1;
  }
}
