/*
 * Runs the replication design's scan of the cluster reader's observations block by block.
 * DecodeScanBlock reduces each row to a use code and a design level, held in its block's own
 * scratch, and ReduceScanBlock hands these to TakeScannedObservation, which works on the shared
 * ReplicationDesign. The first code other than RcSuccess stays in ScanBlocks and stops further
 * rows from being taken. ScanClustersInBlocks tests whether the pass can run at all, runs it, and
 * turns its outcomes into one return code.
 */
#include "estimation/replicate_scan.h"

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/procedure_context.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "estimation/row_blocks.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "replication/replicate_records.h"
#include "replication/replication_design.h"

namespace {

struct ScanBlocks {
  ReplicationDesign* rep;
  int32_t code;  // RcSuccess, or what ended the scan
};

struct ScanScratch {
  // Indexed as the pass's designs: 0 the model's copy, 1 the cluster reader's.
  DesignContext* copies[kMostRowBlockDesigns];
  int32_t* use;     // 1 used, 0 deleted, < 0 the failure code negated
  int32_t* levels;  // a used row's design level
};

// Also takes the partly filled scratch of a failed MakeScanScratch. The copies are freed first,
// since their array lies inside the scratch.
void FreeScanScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<ScanScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator, {scratch->use, scratch->levels, scratch});
}

void* MakeScanScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  // Zeroed, so that a part not yet taken is null if a later one fails and FreeScanScratch is
  // called.
  auto* scratch = static_cast<ScanScratch*>(AllocateZeroedIn(allocator, sizeof(ScanScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  scratch->use = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->levels = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  if (!ok) {
    FreeScanScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
}

// The reader's fetch of each row as NextUsedReplicateObservation takes it.
void DecodeScanBlock(const RowBlockPass* pass, RowBlock* block) {
  const auto* sb = static_cast<const ScanBlocks*>(pass->argument);
  auto* scratch = static_cast<ScanScratch*>(block->scratch);
  DesignContext* reader = scratch->copies[1];
  for (int32_t i = 0; i < block->rows; ++i) {
    double weight = 0;
    double frequency = StandardMissingValue();
    const int32_t status = FetchRecordObservation(reader, BlockRecord(block, i, 1), BlockLevels(block, i, 1),
                                                  nullptr, &weight, &frequency);
    scratch->use[i] = ReplicateObservationUse(sb->rep, reader, status);
    // Taken before the next fetch moves the reader's copy on. A deleted row (use 0) or a failed
    // one (say use -5) gets level -1 without asking the reader.
    scratch->levels[i] = scratch->use[i] > 0 ? ObservationDesignLevel(reader) : -1;
  }
}

void ReduceScanBlock(const RowBlockPass* pass, RowBlock* block) {
  auto* sb = static_cast<ScanBlocks*>(pass->argument);
  const auto* scratch = static_cast<const ScanScratch*>(block->scratch);
  // The code is tested before each row: if row 3 of 10 fails, rows 4 to 9 and the rows of any
  // later block are not taken, and row 3's code is kept.
  for (int32_t i = 0; i < block->rows && sb->code == RcSuccess; ++i) {
    sb->code = TakeScannedObservation(sb->rep, scratch->use[i], scratch->levels[i]);
  }
}

constexpr RowBlockRoutines kScanRoutines{&MakeScanScratch, &FreeScanScratch, &DecodeScanBlock, &ReduceScanBlock,
                                         false, nullptr};

}  // namespace

int32_t ScanClustersInBlocks(void* argument, ReplicationDesign* rep) {
  auto* ctx = static_cast<ProcedureContext*>(argument);
  DesignContext* reader = rep->clusterReader;
  DesignContext* model = ctx != nullptr && ctx->modelOptions != nullptr ? ctx->modelOptions->design : nullptr;
  if (RowBlockThreads() < 2 || rep->repWeights || reader == nullptr || model == nullptr || reader == model ||
      model->accessStatus != 0 || model->environment == nullptr) {
    return -1;
  }
  if (!ReaderUseLevelsPresent(rep, reader)) return -1;
  // The model's reader moves over the rows; the cluster reader fetches its
  // record of each, as the replicate source's pass in blocks takes them.
  RowBlockPass pass{};
  // The order matters: DecodeScanBlock fetches through index 1.
  pass.designs[0] = model;
  pass.designs[1] = reader;
  pass.designCount = 2;
  if (!RowBlocksApply(pass.designs, pass.designCount)) return -1;
  ScanBlocks blocks{rep, RcSuccess};
  pass.routines = &kScanRoutines;
  pass.argument = &blocks;
  reader->accessStatus = 0;
  // The caller gets the model's observation count back unchanged, on failure too, as it is
  // restored before any result is looked at.
  const int32_t savedCount = model->observationCount;
  const int32_t ran = RunRowBlocks(&pass, model->environment->passAllocator);
  model->observationCount = savedCount;
  // A failure of the block run comes first, then the code a row ended with, and last the model's
  // own access status.
  if (ran != RcSuccess) return ran;
  if (blocks.code != RcSuccess) return blocks.code;
  if (model->accessStatus != 0) return ReplicateAccessFailure(rep);
  return RcSuccess;
}
