// The replicate sums and the refits of the replicates from them.
//
// The pass is the cross-product pass of the item cache (the same row
// builders, weight and response callbacks and weight threshold) over the
// model's design context, whose rewind and next callbacks are the
// replicate source's and whose unpack callback decodes the source's
// record. Under BRR and the jackknife the threshold is applied to the
// full-sample weight: the replicate factors are fixed numbers of order 1
// and the threshold is 0, or 1e-37 with NOMCAR.
#include "estimation/replicate_sums.h"

#include <chrono>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/design_holders.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "common/settings.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "estimation/estimation_messages.h"
#include "estimation/factor_tests.h"
#include "estimation/item_cache.h"
#include "estimation/item_producers.h"
#include "estimation/refined_fit.h"
#include "estimation/replicate_sums_internal.h"
#include "estimation/replicate_variance.h"
#include "estimation/shifted_columns.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/packed_index.h"
#include "numerics/threaded_rows.h"
#include "numerics/work_pool.h"
#include "estimation/row_blocks.h"
#include "estimation/cross_product_rows.h"
#include "numerics/missing_values.h"
#include "replication/replicate_records.h"
#include "replication/replicate_units.h"
#include "replication/replication_design.h"
#include "replication/replication_setup.h"

namespace {

// Observations between two looks at the clock in the pass.
constexpr int32_t kClockRows = 4096;
// Rows of a block of the replicate-weight products, and the work items a
// block is cut into: fixed numbers (an item's elements do not depend on the
// threads either).
constexpr int32_t kBlockRows = 512;
constexpr int32_t kProductItems = 16;
// Rows of a dense update whose scales are formed at once.
constexpr int32_t kOuterScaleRows = 64;

// The elements (j, k), k <= j, of the item's rows j: M_r(j, k) += sum over
// the block's rows i, in order, of (w_ir x_ij) x_ik, each term formed as the
// builders form it. The replicates are the inner, contiguous dimension
// (replicateSums holds element e of replicate r at e R + r); four rows are
// taken at a time, each element's terms still added in row order.
__attribute__((target_clones("avx2", "default"))) int32_t AddBlockProducts(void*, void* item) {
  const auto* work = static_cast<const ProductItem*>(item);
  const ReplicateSums* sums = work->sums;
  const int64_t n = sums->order;
  const int64_t R = sums->replicates;
  const ProductBlock* block = work->block;
  const int32_t rows = block->rows;
  double* __restrict t0 = work->weighted;
  double* __restrict t1 = t0 + R;
  double* __restrict t2 = t1 + R;
  double* __restrict t3 = t2 + R;
  int32_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    const double* x0 = block->rowVectors + i * n;
    const double* x1 = x0 + n;
    const double* x2 = x1 + n;
    const double* x3 = x2 + n;
    const double* w0 = block->rowWeights + i * R;
    const double* w1 = w0 + R;
    const double* w2 = w1 + R;
    const double* w3 = w2 + R;
    for (int64_t j = work->first; j < work->end; ++j) {
      for (int64_t r = 0; r < R; ++r) {
        t0[r] = w0[r] * x0[j];
        t1[r] = w1[r] * x1[j];
        t2[r] = w2[r] * x2[j];
        t3[r] = w3[r] * x3[j];
      }
      double* row = sums->replicateSums + RowStart(j) * R;
      for (int64_t k = 0; k <= j; ++k) {
        double* __restrict o = row + k * R;
        const double b0 = x0[k], b1 = x1[k], b2 = x2[k], b3 = x3[k];
        for (int64_t r = 0; r < R; ++r) o[r] = (((o[r] + t0[r] * b0) + t1[r] * b1) + t2[r] * b2) + t3[r] * b3;
      }
    }
  }
  for (; i < rows; ++i) {
    const double* x = block->rowVectors + i * n;
    const double* w = block->rowWeights + i * R;
    for (int64_t j = work->first; j < work->end; ++j) {
      for (int64_t r = 0; r < R; ++r) t0[r] = w[r] * x[j];
      double* row = sums->replicateSums + RowStart(j) * R;
      for (int64_t k = 0; k <= j; ++k) {
        double* __restrict o = row + k * R;
        const double b = x[k];
        for (int64_t r = 0; r < R; ++r) o[r] += t0[r] * b;
      }
    }
  }
  return 0;
}

// The work pool of the replicate-weight products, shared by the subsets. A
// block's items are enqueued only after every item enqueued before has
// finished, so every element takes its subset's blocks in row order, and a
// block is refilled only after its products were added. The first words
// are the pool handle.
struct ProductPool {
  WorkPoolHandle handle;
  int32_t threads;
  bool pending;
  int32_t itemCount;
};

// Adds the products of the subset's block being filled, and starts filling
// its other one.
void FlushBlock(ProductPool* pool, ReplicateSums* sums) {
  ProductBlock* block = &sums->blocks[sums->filling];
  if (block->rows == 0) return;
  ProductItem* items = sums->items[sums->filling];
  if (pool->threads <= 1) {
    for (int32_t i = 0; i < pool->itemCount; ++i) AddBlockProducts(nullptr, &items[i]);
    block->rows = 0;
    return;
  }
  if (pool->pending) zpudlwt(pool);
  for (int32_t i = 0; i < pool->itemCount; ++i) EnqueuePoolWork(pool, &items[i]);
  pool->pending = true;
  sums->filling = 1 - sums->filling;
  sums->blocks[sums->filling].rows = 0;
}

void FinishBlocks(ProductPool* pool, ReplicateSums* subsets, int32_t count) {
  for (int32_t s = 0; s < count && subsets[s].replicateSums != nullptr; ++s) FlushBlock(pool, &subsets[s]);
  if (pool->pending) zpudlwt(pool);
  pool->pending = false;
  TerminateWorkPool(pool);
}

// ---- the pass -----------------------------------------------------------------

struct SavedModel {
  HostCallback* rewind;
  HostCallback* next;
  HostCallback* unpack;
  void* callerData;
};

int32_t MakeSums(ProcedureContext* ctx, const ReplicationDesign* rep, int64_t order, int64_t shiftLength,
                 const ReplicateSubset* subset, ReplicateSums* sums) {
  const ReplicateObservationFilter* filter = subset->filter;
  bool ok = true;
  std::memset(sums, 0, sizeof *sums);
  const int64_t packed = PackedSize(order);
  sums->filter = filter;
  sums->order = order;
  sums->packed = packed;
  sums->replicates = rep->replicateCount;
  sums->units = rep->unitCount;
  sums->shift = TakeArray<double>(ctx->workPool, shiftLength, &ok);
  // The fit's own shifts, so that its replicates' estimates of the shifted
  // columns are those of the same columns.
  if (ok && subset->shift != nullptr && subset->shiftedEstimates != nullptr && subset->transform != nullptr) {
    std::memcpy(sums->shift, subset->shift, 8 * static_cast<size_t>(shiftLength));
    sums->shiftFound = true;
  }
  if (rep->repWeights) {
    sums->replicateSums = TakeArray<double>(ctx->workPool, packed * rep->replicateCount, &ok);
  } else {
    sums->unitSums = static_cast<double**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(rep->unitCount), &ok));
    if (rep->method == MethodJackknife) {
      const int64_t strata = rep->strataCount > 0 ? rep->strataCount : 1;
      sums->total = static_cast<long double*>(TakeBlock(ctx->workPool, 16 * packed, &ok));
      sums->strataSums = static_cast<long double*>(TakeBlock(ctx->workPool, 16 * packed * strata, &ok));
    }
  }
  return ok ? RcSuccess : RcNoMemory;
}

// The packed matrix of `unit` in the subset, made on first use; null when
// memory ran out (reported).
double* UnitMatrix(ProcedureContext* ctx, ReplicateSums* sums, int32_t unit) {
  double*& matrix = sums->unitSums[unit];
  if (matrix == nullptr) matrix = static_cast<double*>(TakeBlock(ctx->workPool, 8 * sums->packed));
  return matrix;
}

// The pool's work items (the same cut of the packed rows for every
// subset), the subsets' blocks and the threads.
int32_t MakePool(ProcedureContext* ctx, ReplicateSums* subsets, int32_t count, ProductPool* pool) {
  std::memset(pool, 0, sizeof *pool);
  const int64_t n = subsets[0].order;
  const int64_t packed = subsets[0].packed;
  const int64_t replicates = subsets[0].replicates;
  bool ok = true;
  for (int32_t s = 0; s < count; ++s) {
    for (int32_t b = 0; b < 2; ++b) {
      subsets[s].blocks[b].rowVectors = TakeArray<double>(ctx->workPool, n * kBlockRows, &ok);
      subsets[s].blocks[b].rowWeights = TakeArray<double>(ctx->workPool, replicates * kBlockRows, &ok);
      subsets[s].items[b] = static_cast<ProductItem*>(
          TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(ProductItem)) * kProductItems, &ok));
    }
  }
  if (!ok) return RcNoMemory;
  // Packed row j holds j + 1 elements: item t ends at the first row whose
  // elements reach t + 1 shares of the whole.
  int64_t row = 0;
  for (int32_t t = 0; t < kProductItems && row < n; ++t) {
    const int64_t share = packed * (t + 1) / kProductItems;
    int64_t end = row + 1;
    while (end < n && RowStart(end) < share) ++end;
    if (t == kProductItems - 1) end = n;
    for (int32_t s = 0; s < count; ++s) {
      for (int32_t b = 0; b < 2; ++b) {
        ProductItem& item = subsets[s].items[b][pool->itemCount];
        item.sums = &subsets[s];
        item.block = &subsets[s].blocks[b];
        item.first = static_cast<int32_t>(row);
        item.end = static_cast<int32_t>(end);
        item.weighted = TakeArray<double>(ctx->workPool, 4 * replicates, &ok);
      }
    }
    if (!ok) return RcNoMemory;
    ++pool->itemCount;
    row = end;
  }
  int32_t threads = 0;
  int32_t cpuCount = 1;
  GetThreadOptions(&threads, &cpuCount);
  pool->threads = 1;
  if (threads != 0 && cpuCount > 1 && pool->itemCount > 1) {
    const int32_t wanted = cpuCount < pool->itemCount ? cpuCount : pool->itemCount;
    // A pool that cannot be had leaves the serial order, which gives the
    // same sums.
    if (zpudi(pool, wanted, 0, &AddBlockProducts) == 0) {
      pool->threads = wanted;
    } else {
      TerminateWorkPool(pool);
    }
  }
  return RcSuccess;
}

// The current record's row vector, less the subset's shifts, and its
// replicate weights into the subset's block being filled; `x` holds the
// row vector of the columns as they are, formed by the first subset that
// takes the record (*formed then set).
void AddBlockRow(ProductPool* pool, ReplicateSums* sums, const ReplicationDesign* rep, double threshold, double* x,
                 bool* formed, DesignContext* model, ModelDescription* md, double* row, bool* usable) {
  const ShiftPlan* plan = model->itemCache.shiftPlan;
  const int64_t q = model->itemCache.fitColumnCount;
  ProductBlock* block = &sums->blocks[sums->filling];
  const int32_t at = block->rows;
  double* target = block->rowVectors + at * sums->order;
  if (!*formed) {
    *usable = CrossProductRowVector(model, md, row, x, nullptr);
    *formed = true;
  }
  if (!*usable) return;
  std::memcpy(target, x, 8 * static_cast<size_t>(sums->order));
  ShiftDesignRow(model, plan, sums->shift, target);
  for (int64_t i = q; i < sums->order; ++i) target[i] -= sums->shift[i];
  if (sums->factor != nullptr) ToFactorCoordinates(sums->factor, static_cast<int32_t>(sums->order), target);
  ++block->rows;
  double* weights = block->rowWeights + static_cast<int64_t>(at) * sums->replicates;
  for (int32_t r = 0; r < sums->replicates; ++r) {
    const double w = rep->repWeightValues[r];
    weights[r] = w <= threshold ? 0.0 : w;
  }
  if (block->rows == kBlockRows) FlushBlock(pool, sums);
}

// ---- the source pass in blocks ---------------------------------------------------
//
// BRR, Fay and the jackknife over the whole sample alone (no DOMAIN level,
// no refined fit, its shifts known): the blocks read the MODEL design's
// records and the replicate reader's, and decode them on the pool as the
// source and the model's fetch of its record would (the reader's fetch,
// its use, design level, stratum, weight and record; the model's fetch of
// that record through UnpackUtilityRecord; the builder's list or dense row
// about the subset's shifts). The procedure's thread then takes the rows
// in row order as the serial pass takes them: the units in the order the
// source meets them, the progress notes, and each row's products added to
// its unit's matrix. A dense row's update tests the flags as
// AddWeightedOuterProduct tests them, and a flag raised ends the step
// after the pass, once the pool has stopped.

struct SourceBlocks {
  ProcedureContext* ctx;
  ReplicationDesign* rep;
  ReplicateSums* sums;
  HostCallback* unpack;   // UnpackUtilityRecord's entry
  bool clusterReader;     // the reader is the CLUSTER design's
  bool dense;
  int64_t order;          // q + p
  int64_t rowDoubles;     // the builder's buffer
  int32_t code;           // RcSuccess, or the failure that ended the pass
  int32_t raised;         // the floating-point flags of the dense updates
  ProgressClock* clock;
};

struct SourceScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  ReplicationDesign rep;   // the model copy's callerData: its recordBuffer the row's record
  char** formatted;        // the model copy's formatted values
  double* records;         // kRowBlockRows x the record's doubles
  double* rowBuffer;
  int32_t* use;            // 1 used, 0 deleted, < 0 the failure code negated
  int32_t* designLevels;
  int32_t* strata;
  uint8_t* adds;           // the model's fetch and the builder take the row
  double* weights;
  double* responses;       // kRowBlockRows x analysis variables
  int64_t* columns;        // kRowBlockRows x effects (level builders)
  double* values;          // kRowBlockRows x effects, or kRowBlockRows x order (dense)
  uint32_t* counts;
  uint8_t* rising;
};

void FreeSourceScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<SourceScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator, {scratch->formatted, scratch->records, scratch->rowBuffer, scratch->use,
                           scratch->designLevels, scratch->strata, scratch->adds, scratch->weights,
                           scratch->responses, scratch->columns, scratch->values, scratch->counts, scratch->rising,
                           scratch});
}

void* MakeSourceScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  const auto* sb = static_cast<const SourceBlocks*>(pass->argument);
  const DesignContext* model = pass->designs[0];
  const ModelDescription* md = model->modelDescription;
  auto* scratch = static_cast<SourceScratch*>(TakeBlock(allocator, sizeof(SourceScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  int64_t formattedBytes = 8 * int64_t{md->classVarCount};
  for (uint32_t k = 0; k < md->classVarCount; ++k) formattedBytes += md->classVars[k].formattedWidth;
  scratch->formatted = static_cast<char**>(TakeBlock(allocator, formattedBytes, &ok));
  scratch->records = static_cast<double*>(TakeRowArray(allocator, ReplicateRecordBytes(sb->rep), &ok));
  scratch->rowBuffer = static_cast<double*>(TakeBlock(allocator, 8 * sb->rowDoubles, &ok));
  scratch->use = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->designLevels = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->strata = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->adds = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  scratch->weights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  scratch->responses = static_cast<double*>(TakeRowArray(allocator, 8 * int64_t{model->analysisVarCount}, &ok));
  const int64_t effects = md->modelEffectCount;
  scratch->values = static_cast<double*>(TakeRowArray(allocator, 8 * (sb->dense ? sb->order : effects), &ok));
  if (!sb->dense) {
    scratch->columns = static_cast<int64_t*>(TakeRowArray(allocator, 8 * effects, &ok));
    scratch->counts = static_cast<uint32_t*>(TakeRowArray(allocator, 4, &ok));
    scratch->rising = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  }
  if (!ok) {
    FreeSourceScratch(pass, allocator, scratch);
    return nullptr;
  }
  char* text = reinterpret_cast<char*>(scratch->formatted + md->classVarCount);
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    scratch->formatted[k] = text;
    text += md->classVars[k].formattedWidth;
  }
  // The model copy reads the rows' records as the model reads the source's.
  scratch->rep = *sb->rep;
  DesignContext* copy = scratch->copies[0];
  copy->callerData = &scratch->rep;
  copy->unpackCallback = sb->unpack;
  copy->formattedValues = scratch->formatted;
  copy->rawValues = nullptr;
  return scratch;
}

// Row i's reader fetch as the source takes it: its use, and for a used
// row its design level, stratum and record.
void DecodeSourceReader(const SourceBlocks* sb, RowBlock* block, SourceScratch* scratch, int32_t i) {
  DesignContext* reader = scratch->copies[1];
  double weight = 0;
  double frequency = StandardMissingValue();
  const int32_t status = FetchRecordObservation(reader, BlockRecord(block, i, 1), BlockLevels(block, i, 1), nullptr,
                                                &weight, &frequency);
  scratch->use[i] = ReplicateObservationUse(sb->rep, reader, status);
  if (scratch->use[i] <= 0) return;
  scratch->designLevels[i] = ObservationDesignLevel(reader);
  scratch->strata[i] = ReaderStratum(sb->rep, reader, sb->clusterReader);
  // The source's record holds the reader's WEIGHT (1 without one).
  const double recorded = reader->weightVars != nullptr && reader->unpackCallback != nullptr ? weight : 1.0;
  if (sb->rep->frequencyRecord == nullptr || reader->frequencyVar == nullptr) frequency = StandardMissingValue();
  FillReplicateRecordAt(sb->rep, reader, scratch->strata[i], recorded, frequency,
                        scratch->records + i * (ReplicateRecordBytes(sb->rep) / 8));
}

void DecodeSourceBlock(const RowBlockPass* pass, RowBlock* block) {
  const auto* sb = static_cast<const SourceBlocks*>(pass->argument);
  auto* scratch = static_cast<SourceScratch*>(block->scratch);
  DesignContext* model = scratch->copies[0];
  ModelDescription* md = model->modelDescription;
  DesignItemCache* cache = &model->itemCache;
  double* ownResponses = cache->responseValues;
  const CacheObservationReader reader = MakeCacheObservationReader(cache);
  const uint32_t effects = md->modelEffectCount;
  const double* shift = sb->sums->shift;
  for (int32_t i = 0; i < block->rows; ++i) {
    scratch->adds[i] = 0;
    DecodeSourceReader(sb, block, scratch, i);
    if (scratch->use[i] <= 0) continue;
    scratch->rep.recordBuffer = scratch->records + i * (ReplicateRecordBytes(sb->rep) / 8);
    double* y = scratch->responses + static_cast<int64_t>(i) * model->analysisVarCount;
    cache->responseValues = y;
    double weight = 1.0;
    const bool usable = ReadCacheObservation(model, cache, reader, &weight);
    scratch->weights[i] = weight;
    if (!usable) continue;
    if (sb->dense) {
      // What AddWeightedOuterProduct tests.
      const double* x = DenseRow(model, cache, md, scratch->rowBuffer, shift);
      double* kept = scratch->values + static_cast<int64_t>(i) * sb->order;
      bool adds = !HasMissingPattern(weight) && weight != 0.0;
      for (int64_t k = 0; k < sb->order; ++k) {
        kept[k] = x[k];
        adds = adds && !HasMissingPattern(x[k]);
      }
      scratch->adds[i] = adds ? 1 : 0;
      continue;
    }
    if (IsMissingValue(weight) || weight == 0.0) continue;
    const int64_t at = static_cast<int64_t>(i) * effects;
    bool increasing = true;
    const bool adds = ListLevelColumns(model, md, LevelFrameOf(model, cache, shift), scratch->columns + at,
                                       scratch->values + at, &scratch->counts[i], &increasing) &&
                      !ResponsesMissing(y, cache->fitResponseCount);
    scratch->rising[i] = increasing ? 1 : 0;
    scratch->adds[i] = adds ? 1 : 0;
  }
  cache->responseValues = ownResponses;
}

// The block's rows in row order, as the serial pass takes them.
void ReduceSourceBlock(const RowBlockPass* pass, RowBlock* block) {
  auto* sb = static_cast<SourceBlocks*>(pass->argument);
  const auto* scratch = static_cast<const SourceScratch*>(block->scratch);
  ReplicationDesign* rep = sb->rep;
  ReplicateSums* sums = sb->sums;
  const DesignItemCache* cache = &pass->designs[0]->itemCache;
  const uint32_t effects = pass->designs[0]->modelDescription->modelEffectCount;
  const uint32_t responses = pass->designs[0]->analysisVarCount;
  const auto n = static_cast<int32_t>(sb->order);
  double scales[kOuterScaleRows];
  for (int32_t i = 0; i < block->rows && sb->code == RcSuccess && rep->sourceStatus == 0; ++i) {
    const int32_t use = scratch->use[i];
    if (use < 0) {
      rep->sourceStatus = -use;
      break;
    }
    if (use == 0) {
      ++rep->deletedObservations;
      continue;
    }
    if (AssignReplicateUnit(rep, scratch->designLevels[i], scratch->strata[i]) == 0) break;
    if (rep->sourceObservations % kClockRows == 0) ReportRows(sb->clock, rep->sourceObservations);
    if (scratch->adds[i] == 0 || rep->currentUnit < 0) continue;
    double* matrix = UnitMatrix(sb->ctx, sums, rep->currentUnit);
    if (matrix == nullptr) {
      sb->code = RcNoMemory;
      break;
    }
    const double w = scratch->weights[i];
    if (sb->dense) {
      const double* x = scratch->values + static_cast<int64_t>(i) * sb->order;
      for (int32_t lo = 0; lo < n; lo += kOuterScaleRows) {
        const int32_t hi = lo + kOuterScaleRows < n ? lo + kOuterScaleRows : n;
        for (int32_t r = lo; r < hi; ++r) scales[r - lo] = w * x[r];
        double* part = matrix + RowStart(lo);
        AddOuterProductRows(x, scales, n, part, lo, hi, false);
        ClearFpStatus();
        AddOuterProductRows(x, scales, n, part, lo, hi, true);
        sb->raised |= RaisedFpStatus();
      }
      continue;
    }
    const int64_t at = static_cast<int64_t>(i) * effects;
    AddListedProducts(scratch->columns + at, scratch->values + at, scratch->counts[i], scratch->rising[i] != 0,
                      scratch->responses + static_cast<int64_t>(i) * responses, ResponseShift(cache, sums->shift),
                      cache->fitColumnCount, cache->fitResponseCount, matrix, w);
  }
}

constexpr RowBlockRoutines kSourceRoutines{&MakeSourceScratch, &FreeSourceScratch, &DecodeSourceBlock,
                                           &ReduceSourceBlock, false, nullptr};

// The pass in blocks when it can run so: 0 or the failure's code, or -1
// when it cannot (nothing read, the model's callbacks as they were).
int32_t GatherSumsInBlocks(ProcedureContext* ctx, ReplicateSums* subsets, int32_t count, ProgressClock* clock) {
  ReplicationDesign* rep = ctx->replication;
  DesignContext* model = ctx->modelOptions->design;
  DesignContext* reader = ReplicateRecordReader(rep);
  const ReplicateSums* sums = &subsets[0];
  if (RowBlockThreads() < 2 || rep->repWeights || count != 1 || sums->filter != nullptr || sums->factor != nullptr ||
      !sums->shiftFound || reader == nullptr || reader == model || model->accessStatus != 0 ||
      !MakeCacheObservationReader(&model->itemCache).oneFetch) {
    return -1;
  }
  if (!ReaderUseLevelsPresent(rep, reader)) return -1;
  RowBlockPass pass{};
  pass.designs[0] = model;
  pass.designs[1] = reader;
  pass.designCount = 2;
  if (!RowBlocksApply(pass.designs, pass.designCount)) return -1;
  HostCallback* unpack = nullptr;
  if (MakeCallbackEntry(reinterpret_cast<void*>(&UnpackUtilityRecord), &unpack) < 0) return RcOutputFailure;
  int64_t rowDoubles = 0;
  const bool dense = CrossProductRowBuilder(model, &rowDoubles) == &AddDenseRowProducts;
  SourceBlocks blocks{ctx, rep, &subsets[0], unpack, reader == rep->clusterReader, dense,
                      static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount,
                      rowDoubles, RcSuccess, 0, clock};
  pass.routines = &kSourceRoutines;
  pass.argument = &blocks;
  ResetReplicateSource(rep);
  reader->accessStatus = 0;
  const int32_t savedCount = model->observationCount;
  const int32_t ran = RunRowBlocks(&pass, model->environment->passAllocator);
  model->observationCount = savedCount;
  HostFreeCallback(unpack);
  if (ran != RcSuccess) return ran;
  if (blocks.code != RcSuccess) return blocks.code;
  for (int32_t d = 0; d < pass.designCount; ++d) {
    if (pass.designs[d]->accessStatus != 0) return ReplicateAccessFailure(rep);
  }
  // Ends the step, as the dense builder's update ends it.
  ReportFpStatus(blocks.raised);
  if (rep->sourceStatus != 0) return rep->sourceStatus;
  return FinishReplicateUnits(rep);
}

// The source pass over every subset. 0, or the code of the failure.
int32_t GatherSums(ProcedureContext* ctx, ReplicateSums* subsets, int32_t count, ProgressClock* clock) {
  ReplicationDesign* rep = ctx->replication;
  DesignContext* model = ctx->modelOptions->design;
  DesignItemCache* cache = &model->itemCache;
  ModelDescription* md = model->modelDescription;

  int64_t rowDoubles = 0;
  const CrossProductRowFn builder = CrossProductRowBuilder(model, &rowDoubles);
  bool ok = true;
  double* row = rowDoubles > 0 ? TakeArray<double>(ctx->workPool, rowDoubles, &ok) : nullptr;
  if (!ok) return RcNoMemory;
  ProductPool pool{};
  if (rep->repWeights && MakePool(ctx, subsets, count, &pool) != RcSuccess) return RcNoMemory;

  const SavedModel saved{model->rewindCallback, model->nextCallback, model->unpackCallback, model->callerData};
  HostCallback* made[3] = {nullptr, nullptr, nullptr};
  if (MakeCallbackEntry(reinterpret_cast<void*>(&RewindReplicateSource), &made[0]) < 0 ||
      MakeCallbackEntry(reinterpret_cast<void*>(&NextReplicateSourceRecord), &made[1]) < 0 ||
      MakeCallbackEntry(reinterpret_cast<void*>(&UnpackUtilityRecord), &made[2]) < 0) {
    for (HostCallback* entry : made) {
      if (entry != nullptr) HostFreeCallback(entry);
    }
    TerminateWorkPool(&pool);
    return RcOutputFailure;
  }
  model->rewindCallback = made[0];
  model->nextCallback = made[1];
  model->unpackCallback = made[2];
  model->callerData = rep;

  const CacheObservationReader reader = MakeCacheObservationReader(cache);
  const int32_t savedCount = model->observationCount;
  double* x = rep->repWeights ? TakeArray<double>(ctx->workPool, subsets[0].order, &ok) : nullptr;
  double* v = TakeArray<double>(ctx->workPool, subsets[0].order, &ok);
  int32_t code = ok ? RcSuccess : RcNoMemory;
  double weight = 1.0;
  if (RewindReplicateSource(model) == 0) {
    while (code == RcSuccess && NextReplicateSourceRecord(model) != 0) {
      if (rep->sourceObservations % kClockRows == 0) ReportRows(clock, rep->sourceObservations);
      if (!ReadCacheObservation(model, cache, reader, &weight)) continue;
      if (!rep->repWeights && rep->currentUnit < 0) continue;
      bool formed = false;
      bool usable = true;
      for (int32_t s = 0; s < count && usable; ++s) {
        ReplicateSums* sums = &subsets[s];
        if (sums->filter != nullptr && sums->filter->keep(sums->filter->argument, rep, rep->recordBuffer) == 0) continue;
        // The subset's first observation with a weight sets its shifts
        // before its sums take any row.
        if (!sums->shiftFound && weight > 0.0) sums->shiftFound = ShiftsOfRow(model, row, sums->shift);
        if (rep->repWeights) {
          AddBlockRow(&pool, sums, rep, cache->weightThreshold, x, &formed, model, md, row, &usable);
          continue;
        }
        double* matrix = UnitMatrix(ctx, sums, rep->currentUnit);
        if (matrix == nullptr) {
          code = RcNoMemory;
          break;
        }
        if (sums->factor != nullptr) {
          AddRefinementObservation(model, row, sums->factor, sums->shift, weight, v, matrix);
        } else {
          builder(model, cache, md, row, matrix, weight, sums->shift);
        }
      }
    }
  }
  FinishBlocks(&pool, subsets, rep->repWeights ? count : 0);
  model->observationCount = savedCount;
  model->rewindCallback = saved.rewind;
  model->nextCallback = saved.next;
  model->unpackCallback = saved.unpack;
  model->callerData = saved.callerData;
  for (HostCallback* entry : made) HostFreeCallback(entry);
  if (code != RcSuccess) return code;
  if (rep->sourceStatus != 0) return rep->sourceStatus;
  return FinishReplicateUnits(rep);
}

// The jackknife's whole-subset and per-stratum sums, in unit order.
void SumStrata(const ReplicationDesign* rep, ReplicateSums* sums) {
  const int64_t m = sums->packed;
  for (int32_t u = 0; u < sums->units; ++u) {
    const double* unit = sums->unitSums[u];
    if (rep->unitRows[u] == 0 || unit == nullptr) continue;
    const int32_t h = UnitStratum(rep, u);
    long double* stratum = h >= 0 ? sums->strataSums + h * m : nullptr;
    for (int64_t e = 0; e < m; ++e) sums->total[e] += unit[e];
    if (stratum != nullptr) {
      for (int64_t e = 0; e < m; ++e) stratum[e] += unit[e];
    }
  }
}

}  // namespace

int32_t ReplicateSubsetVariances(ProcedureContext* ctx, const ReplicateSubset* subsets, int32_t count) {
  ReplicationDesign* rep = ctx->replication;
  const int32_t p = ctx->parameterCount;
  if (rep == nullptr || ctx->modelOptions == nullptr || ctx->modelOptions->design == nullptr || count < 1 ||
      subsets == nullptr || (rep->method == MethodJackknife && rep->jackknifeCoefficients == nullptr)) {
    return RcOutputFailure;
  }
  for (int32_t s = 0; s < count; ++s) {
    // Every caller gives each subset its estimates and the covariance they
    // add to; the checked builds stop at one without.
    CHECK_INVARIANT(p == 0 || (subsets[s].covariance != nullptr && subsets[s].estimates != nullptr));
    if (p > 0 && (subsets[s].covariance == nullptr || subsets[s].estimates == nullptr)) return RcOutputFailure;
    if (subsets[s].shiftedCovariance != nullptr && p > 0) {
      std::memset(subsets[s].shiftedCovariance, 0, 8 * static_cast<size_t>(PackedSize(p)));
    }
  }
  DesignContext* model = ctx->modelOptions->design;
  const int64_t order =
      static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  const int64_t packed = PackedSize(order);
  const ShiftPlan* plan = RequestShiftPlan(model);
  if (plan == nullptr) return RcNoMemory;
  const int64_t shiftLength = ShiftVectorLength(model, plan);

  ProgressClock clock;
  StartClock(&clock);
  // A refined fit's subset has its sums in the coordinates of its factor
  // too (after every subset's own sums, at shadow[s]).
  const int32_t q = model->itemCache.fitColumnCount;
  int32_t shadows = 0;
  for (int32_t s = 0; s < count; ++s) shadows += RefinedSubset(subsets[s], model, p) ? 1 : 0;
  auto* sums = static_cast<ReplicateSums*>(
      TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(ReplicateSums)) * (count + shadows)));
  auto* shiftedValid = static_cast<bool*>(TakeBlock(ctx->workPool, count));
  auto* shadow = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(count)));
  if (sums == nullptr || shiftedValid == nullptr || shadow == nullptr) return RcNoMemory;
  for (int32_t s = 0; s < count; ++s) shiftedValid[s] = true;
  int32_t code = RcSuccess;
  bool ok = true;
  for (int32_t s = 0, next = count; s < count && code == RcSuccess; ++s) {
    code = MakeSums(ctx, rep, order, shiftLength, &subsets[s], &sums[s]);
    shadow[s] = -1;
    if (code != RcSuccess || !RefinedSubset(subsets[s], model, p)) continue;
    code = MakeSums(ctx, rep, order, shiftLength, &subsets[s], &sums[next]);
    double* factor = TakeArray<double>(ctx->workPool, packed, &ok);
    if (!ok) return RcNoMemory;
    RowFactorOfRefined(subsets[s].refinedFactor, q, factor);
    sums[next].factor = factor;
    shadow[s] = next++;
  }
  if (code == RcSuccess) {
    code = GatherSumsInBlocks(ctx, sums, count + shadows, &clock);
    if (code < 0) code = GatherSums(ctx, sums, count + shadows, &clock);
  }
  if (code != RcSuccess) return code;
  if (rep->method == MethodJackknife && !rep->repWeights) {
    for (int32_t s = 0; s < count + shadows; ++s) SumStrata(rep, &sums[s]);
  }
  code = RefitReplicates(ctx, subsets, sums, shadow, count, shiftedValid, &clock);
  // The cache must not hand the last replicate's fit to a later request of
  // the full sample's: it is dropped, and a later request fits anew (about
  // shifts of its own).
  RequestModelItem(model, FreeModelItems);
  RegisterModelItemProducers(model);
  for (int32_t s = 0; s < count; ++s) {
    if (subsets[s].shiftedValid != nullptr) *subsets[s].shiftedValid = shiftedValid[s] ? 1 : 0;
  }
  return code;
}

int32_t ReplicateSubsetVariance(ProcedureContext* ctx, const ReplicateObservationFilter* filter,
                                const double* estimates, double* covariance, double* replicateEstimates) {
  FitRecord* sample = &ctx->fits.sample.record;
  const bool whole = covariance == sample->covariance && estimates == sample->estimates;
  ReplicateSubset subset{filter,  estimates, covariance, replicateEstimates, nullptr, 0,      nullptr,
                         nullptr, nullptr,   nullptr,    nullptr,            nullptr, nullptr};
  uint8_t valid = 0;
  if (whole) {
    subset.shift = sample->shifted.columnShift;
    subset.shiftedEstimates = sample->shifted.shiftedEstimates;
    subset.transform = sample->shifted.shiftTransform;
    subset.pivotSwept = sample->pivotFlags;
    subset.shiftedCovariance = sample->shifted.shiftedCovariance;
    subset.shiftedValid = &valid;
    subset.refinedFactor = sample->shifted.refinedFactor;
  }
  const int32_t code = ReplicateSubsetVariances(ctx, &subset, 1);
  if (whole) {
    ShiftedFitLoses(&sample->shifted, ShiftedCovariance);
    if (code == RcSuccess && sample->shifted.shiftedCovariance != nullptr && valid != 0) {
      ShiftedFitGains(&sample->shifted, ShiftedCovariance);
    }
  }
  return code;
}
