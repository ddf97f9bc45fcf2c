// The block reader, the hand-over to the work pool and the reduction in
// block order (see row_blocks.h for the protocol).
#include "estimation/row_blocks.h"

#include <cstring>

#include "common/allocation.h"
#include "common/settings.h"
#include "design/data_access.h"
#include "design/design_context.h"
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
};

void ReduceBlocks(const RowBlockPass* pass, RowBlock* blocks, int32_t count) {
  for (int32_t b = 0; b < count; ++b) pass->routines->reduce(pass, &blocks[b]);
}

int32_t RunBlockWork(void*, void* item) {
  const auto* work = static_cast<const BlockWork*>(item);
  const RowBlockPass* pass = work->blocks[0].pass;
  if (work->reduce) {
    ReduceBlocks(pass, work->blocks, work->count);
  } else {
    pass->routines->decode(pass, work->blocks);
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
    if (status < 0) {
      RecordAccessFailure(pass->designs[0], status);
      return false;
    }
  }
  for (int32_t d = 0; d < pass->designCount; ++d) {
    DesignContext* dc = pass->designs[d];
    uint8_t* record = slot + pass->recordOffsets[d];
    if (binding == nullptr && FetchRecordBytes(dc, record) == 0) return false;
    if (!FindRecordLevels(dc, record, reinterpret_cast<int32_t*>(slot + pass->levelOffsets[d]))) return false;
  }
  ++block->rows;
  return true;
}

// The reading side of a pass.
struct BlockReader {
  const RowBlockPass* pass;
  void* binding;  // BindAllRecords', or null
  HostAllocator* allocator;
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
  block->slots = static_cast<uint8_t*>(AllocateZeroedIn(reader->allocator, pass->slotBytes * kRowBlockRows));
  if (block->slots != nullptr && block->scratch == nullptr) {
    block->scratch = pass->routines->makeScratch(pass, reader->allocator);
  }
  if (block->slots == nullptr || block->scratch == nullptr) {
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

int32_t BlockThreads() {
  int32_t threads = 0;
  int32_t cpuCount = 1;
  GetThreadOptions(&threads, &cpuCount);
  if (threads == 0 || cpuCount <= 1) return 1;
  return cpuCount < kMostBlockThreads ? cpuCount : kMostBlockThreads;
}

}  // namespace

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
  const int64_t bytes = bytesPerRow * kRowBlockRows;
  void* block = AllocateReported(allocator, bytes > 8 ? bytes : 8, AllocArray);
  if (block == nullptr) *ok = false;
  return block;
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
  const int32_t threads = BlockThreads();
  // A single group when the pass cannot have a pool.
  const int32_t groups = threads > 1 ? kBlockGroups : 1;
  const int32_t ringBlocks = groups * threads;
  auto* blocks = static_cast<RowBlock*>(
      AllocateZeroedIn(allocator, static_cast<int64_t>(sizeof(RowBlock)) * ringBlocks));
  auto* work = static_cast<BlockWork*>(
      AllocateZeroedIn(allocator, static_cast<int64_t>(sizeof(BlockWork)) * (ringBlocks + groups)));
  if (blocks == nullptr || work == nullptr) {
    ReleaseParts(allocator, {blocks, work});
    return RcNoMemory;
  }
  for (int32_t b = 0; b < ringBlocks; ++b) {
    blocks[b].pass = pass;
    work[b] = BlockWork{false, &blocks[b], 1};
  }
  BlockWork* reduceWork = work + ringBlocks;  // one per group

  DesignContext* model = pass->designs[0];
  const DesignRewindFn rewind =
      model->rewindCallback != nullptr ? CallbackFunction<DesignRewindFn>(model->rewindCallback) : &RewindReader;
  BlockReader reader{pass, BindAllRecords(pass), allocator, false, true};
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
      if (pending > 0) zpudlwt(&pool);
      for (int32_t b = 0; b < filled; ++b) EnqueuePoolWork(&pool, &work[group * threads + b]);
      if (pending > 0) {
        RowBlock* done = blocks + pendingGroup * threads;
        if (pass->routines->reduceOnPool) {
          reduceWork[pendingGroup] = BlockWork{true, done, pending};
          EnqueuePoolWork(&pool, &reduceWork[pendingGroup]);
        } else {
          ReduceBlocks(pass, done, pending);
        }
      }
      pending = filled;
      pendingGroup = group;
      group = (group + 1) % groups;
    } else {
      for (int32_t b = 0; b < filled; ++b) pass->routines->decode(pass, &current[b]);
      ReduceBlocks(pass, current, filled);
    }
    filled = FillBlocks(&reader, blocks + group * threads, threads);
  }
  if (pending > 0) {
    zpudlwt(&pool);
    ReduceBlocks(pass, blocks + pendingGroup * threads, pending);
  }
  if (pool.running) TerminateWorkPool(&pool);
  if (reader.binding != nullptr) DataSetLib()->DsBindFree(reader.binding);

  for (int32_t b = 0; b < ringBlocks; ++b) {
    if (blocks[b].slots != nullptr) AllocatorFree(allocator, blocks[b].slots, -1);
    if (blocks[b].scratch != nullptr) pass->routines->freeScratch(pass, allocator, blocks[b].scratch);
  }
  ReleaseParts(allocator, {blocks, work});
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
