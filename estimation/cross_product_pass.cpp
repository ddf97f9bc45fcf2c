// The cross-product pass (AccumulateCrossProducts): the one data pass of
// the item cache, serial or in row blocks, over the row builders of
// cross_product_rows.cpp.
#include <cstring>

#include "common/allocation.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/cross_product_rows.h"
#include "estimation/item_cache_internal.h"
#include "estimation/item_producers.h"
#include "estimation/row_blocks.h"
#include "estimation/shifted_columns.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"

namespace {

int32_t MappedColumnCount(const DesignContext* dc) {
  const DesignItemCache& cache = dc->itemCache;
  const ModelDescription* md = dc->modelDescription;
  if (cache.columnMap == nullptr) return static_cast<int32_t>(md->designColumnCount);
  int32_t q = 0;
  for (uint32_t c = 0; c < md->designColumnCount; ++c) {
    if (cache.columnMap[c] > q) q = cache.columnMap[c];
  }
  return q;
}

// The first packed row of part t of `parts` over n rows: about equal shares
// of the elements.
int64_t PartFirstRow(int64_t n, int32_t t, int32_t parts) {
  if (t == 0) return 0;
  if (t >= parts) return n;
  const int64_t share = RowStart(n) * t / parts;
  int64_t row = 0;
  while (row < n && RowStart(row + 1) <= share) ++row;
  return row;
}

// ---- the cross-product pass in blocks ------------------------------------------
//
// The blocks decode the rows: each usable row's contributing columns and
// values, listed as the level builders list them, its responses and its
// weight are kept, and the reduction adds their terms to the matrix row
// after row, in row order, as the builders add them: the sums of the
// serial pass, bit for bit, which the replicate sums' pass must match (a
// replicate's estimates are compared with the full sample's). When the
// design reads through ReadNextUsableObservation, its designs are the
// pass's others, and a row that one of them cannot use is left out as that
// callback leaves it out.
//
// With dense rows (constructed effects, a full-rank coding) a block keeps
// each row's whole vector (the dense builder's, shifted) and the reduction
// adds its outer product, row after row, as AddDenseRowProducts adds it;
// the floating-point flags that the update tests are tested once for a run
// of rows, and a flag raised ends the step after the pass as the update
// would end it (ReportFpStatus).

// Rows wider than this are not kept in blocks (the ring would hold
// kRowBlockRows of them per block): their pass stays serial.
constexpr int64_t kWidestDenseBlockRow = 128;
// Doubles of a reduction part's scales: the rows of a run whose flags are
// tested at once.
constexpr int64_t kDenseScaleDoubles = 16384;

struct CrossProductBlocks {
  DesignContext* adder;  // the reduction's copy of dc: it counts the rows
  double* matrix;
  // Whether the pass takes the counting pass's figures on the way
  // (dc->itemCache.counts), and the figures so far.
  bool counting;
  ObservationCounts counts;
  // Each reduction part's copy of its packed rows while it adds to them
  // (parts x partStride doubles), so that the parts' threads never write
  // one cache line.
  int32_t parts;
  int64_t partStride;
  double* partSums;
  // Dense rows: their order (q + p), and per reduction part (at least one)
  // its scales and the flags its updates raised.
  bool dense;
  int64_t order;
  double* scales;
  int32_t* raised;
};

struct CrossProductScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  int64_t* columns;        // kRowBlockRows x effects
  double* values;          // kRowBlockRows x effects
  uint32_t* counts;        // per row, its columns
  uint8_t* terms;          // per row, kAddsTerms | kColumnsRise
  double* responses;       // kRowBlockRows x analysis variables
  double* weights;         // per row
  uint8_t* used;           // per row: 1 when the builder adds it
  int32_t* countMasks;     // counting: per row, the model's fetch status
  uint8_t* othersUsable;   // counting: per row, 1 when the pass's other designs can use it
  double* countWeights;    // counting: per row, the weight fetched (1 without one)
  double* denseRows;       // dense: kRowBlockRows x order, each row's vector
  double* rowBuffer;       // dense: the builder's buffer
};
constexpr uint8_t kAddsTerms = 1;
constexpr uint8_t kColumnsRise = 2;

}  // namespace

int32_t CrossProductDesigns(DesignContext* dc, DesignContext** designs, bool denseRows) {
  int64_t rowDoubles = 0;
  const CrossProductRowFn builder = CrossProductRowBuilder(dc, &rowDoubles);
  const int64_t order = static_cast<int64_t>(dc->itemCache.fitColumnCount) + dc->itemCache.fitResponseCount;
  if (builder == &AddDenseRowProducts && (!denseRows || order > kWidestDenseBlockRow)) return 0;
  if (!MakeCacheObservationReader(&dc->itemCache).oneFetch) return 0;
  int32_t count = 0;
  designs[count++] = dc;
  const DesignNextFn next =
      dc->nextCallback != nullptr ? CallbackFunction<DesignNextFn>(dc->nextCallback) : &ReadNextDesignRecord;
  if (next == &ReadNextUsableObservation) {
    auto* const* list = static_cast<DesignContext* const*>(dc->callerData);
    for (int32_t k = 0; k < 3; ++k) {
      if (list[k] != nullptr) designs[count++] = list[k];
    }
  } else if (next != &ReadNextDesignRecord) {
    return 0;
  }
  return RowBlocksApply(designs, count) ? count : 0;
}

namespace {

void FreeCrossProductScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<CrossProductScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator, {scratch->columns, scratch->values, scratch->counts, scratch->terms,
                           scratch->responses, scratch->weights, scratch->used, scratch->countMasks,
                           scratch->othersUsable, scratch->countWeights, scratch->denseRows, scratch->rowBuffer,
                           scratch});
}

void* MakeCrossProductScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  const DesignContext* dc = pass->designs[0];
  const int64_t effects = dc->modelDescription->modelEffectCount;
  const int64_t responses = dc->analysisVarCount;
  auto* scratch = static_cast<CrossProductScratch*>(TakeBlock(allocator, sizeof(CrossProductScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  const auto* blocks = static_cast<const CrossProductBlocks*>(pass->argument);
  if (blocks->counting) {
    scratch->countMasks = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
    scratch->othersUsable = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
    scratch->countWeights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  }
  if (blocks->dense) {
    int64_t rowDoubles = 0;
    CrossProductRowBuilder(dc, &rowDoubles);
    scratch->denseRows = static_cast<double*>(TakeRowArray(allocator, 8 * blocks->order, &ok));
    scratch->rowBuffer = static_cast<double*>(TakeBlock(allocator, 8 * rowDoubles, &ok));
  }
  scratch->columns = static_cast<int64_t*>(TakeRowArray(allocator, 8 * effects, &ok));
  scratch->values = static_cast<double*>(TakeRowArray(allocator, 8 * effects, &ok));
  scratch->counts = static_cast<uint32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->terms = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  scratch->responses = static_cast<double*>(TakeRowArray(allocator, 8 * responses, &ok));
  scratch->weights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  scratch->used = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  if (!ok) {
    FreeCrossProductScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
}

// Row i's vector (the dense builder's, of the copy's fetch, whose responses
// are y) and whether its outer product adds terms, as AddWeightedOuterProduct
// decides it.
void DecodeDenseRow(DesignContext* copy, CrossProductScratch* scratch, int32_t i, double* y, double weight,
                    int64_t order) {
  DesignItemCache* cache = &copy->itemCache;
  double* ownResponses = cache->responseValues;
  cache->responseValues = y;
  const double* x = DenseRow(copy, cache, copy->modelDescription, scratch->rowBuffer, cache->columnShift);
  cache->responseValues = ownResponses;
  double* kept = scratch->denseRows + static_cast<int64_t>(i) * order;
  bool adds = !HasMissingPattern(weight) && weight != 0.0;
  for (int64_t k = 0; k < order; ++k) {
    kept[k] = x[k];
    adds = adds && !HasMissingPattern(x[k]);
  }
  scratch->terms[i] = adds ? kAddsTerms : 0;
}

// The serial pass's fetches of each row of the block: the other designs'
// (all usable), then ReadCacheObservation's one fetch.
void DecodeCrossProductBlock(const RowBlockPass* pass, RowBlock* block) {
  auto* scratch = static_cast<CrossProductScratch*>(block->scratch);
  DesignContext* copy = scratch->copies[0];
  const ModelDescription* md = copy->modelDescription;
  const DesignItemCache* cache = &copy->itemCache;
  const uint32_t effects = md->modelEffectCount;
  const uint32_t responses = copy->analysisVarCount;
  const auto* blocks = static_cast<const CrossProductBlocks*>(pass->argument);
  const bool weighted = copy->weightVars != nullptr;
  for (int32_t i = 0; i < block->rows; ++i) {
    scratch->used[i] = 0;
    // The model's fetch first: the counting pass makes it of every row (the
    // other designs' fetches touch only their own copies).
    double weight = 1.0;
    double* y = scratch->responses + static_cast<int64_t>(i) * responses;
    const int32_t mask = FetchRecordObservation(copy, BlockRecord(block, i, 0), BlockLevels(block, i, 0), y,
                                                weighted ? &weight : nullptr, nullptr);
    bool usable = true;
    for (int32_t d = 1; d < pass->designCount && usable; ++d) {
      usable = FetchRecordObservation(scratch->copies[d], BlockRecord(block, i, d), BlockLevels(block, i, d), nullptr,
                                      nullptr, nullptr) == 0;
    }
    if (blocks->counting) {
      scratch->countMasks[i] = mask;
      scratch->othersUsable[i] = usable ? 1 : 0;
      scratch->countWeights[i] = weight;
    }
    if (!usable) continue;
    if ((mask & kUnusableBits) != 0) continue;
    if (weight <= cache->weightThreshold) weight = 0.0;
    scratch->used[i] = 1;
    scratch->weights[i] = weight;
    if (blocks->dense) {
      DecodeDenseRow(copy, scratch, i, y, weight, blocks->order);
      continue;
    }
    // What the builder would list and skip: a missing or zero weight, a
    // missing contributing value, a missing response.
    const int64_t at = static_cast<int64_t>(i) * effects;
    bool increasing = true;
    const bool adds = !IsMissingValue(weight) && weight != 0.0 &&
                      ListLevelColumns(copy, md, LevelFrameOf(copy, cache, cache->columnShift), scratch->columns + at,
                                       scratch->values + at, &scratch->counts[i], &increasing) &&
                      !ResponsesMissing(y, cache->fitResponseCount);
    scratch->terms[i] = static_cast<uint8_t>((adds ? kAddsTerms : 0) | (increasing ? kColumnsRise : 0));
  }
}

// The counting pass's sums of the block's rows, in row order, as it takes
// them: with the model alone ([0]) and over all observations ([1]).
void CountBlockRows(CrossProductBlocks* blocks, const CrossProductScratch* scratch, int32_t rows,
                    uint32_t responses) {
  ObservationCounts& c = blocks->counts;
  const bool weighted = c.weighted != 0;
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t m = 0; m < 2; ++m) {
      switch (CountOfRow(scratch->countMasks[i], scratch->othersUsable[i] != 0, weighted, m == 1)) {
        case CountUsed: {
          const double w = scratch->countWeights[i];
          ++c.used[m];
          if (w > c.largestWeight[m]) c.largestWeight[m] = w;
          c.weightSum[m] += w;
          const double y = scratch->responses[static_cast<int64_t>(i) * responses];
          if (c.originSet[m] == 0) {
            c.responseOrigin[m] = y;
            c.originSet[m] = 1;
          }
          c.responseSum[m] += w * (y - c.responseOrigin[m]);
          break;
        }
        case CountBadWeight:
          ++c.unusable[m];
          ++c.unusableWeight[m];
          break;
        case CountUnusableMissing:
          ++c.unusable[m];
          ++c.unusableMissing[m];
          break;
        default:
          ++c.unusable[m];
          break;
      }
    }
  }
}

// The dense rows' terms that fall in packed rows lo..hi - 1, with the
// scales and flags of reduction part `slot`: runs of rows, each one's
// scales and short rows first, then its long rows with the flags cleared
// and tested around them.
void AddDenseBlockTerms(CrossProductBlocks* cb, const CrossProductScratch* scratch, int32_t rows, double* part,
                        int64_t lo, int64_t hi, int32_t slot) {
  const int64_t n = cb->order;
  const int64_t width = hi - lo;
  double* scales = cb->scales + slot * kDenseScaleDoubles;
  const int64_t run = kDenseScaleDoubles / width > 0 ? kDenseScaleDoubles / width : 1;
  int32_t raised = 0;
  for (int32_t first = 0; first < rows; first += static_cast<int32_t>(run)) {
    const int32_t end = first + run < rows ? first + static_cast<int32_t>(run) : rows;
    for (int32_t i = first; i < end; ++i) {
      if (scratch->used[i] == 0 || (scratch->terms[i] & kAddsTerms) == 0) continue;
      const double* x = scratch->denseRows + static_cast<int64_t>(i) * n;
      double* a = scales + (i - first) * width;
      const double w = scratch->weights[i];
      for (int64_t r = lo; r < hi; ++r) a[r - lo] = w * x[r];
      AddOuterProductRows(x, a, static_cast<int32_t>(n), part, static_cast<int32_t>(lo), static_cast<int32_t>(hi),
                          false);
    }
    ClearFpStatus();
    for (int32_t i = first; i < end; ++i) {
      if (scratch->used[i] == 0 || (scratch->terms[i] & kAddsTerms) == 0) continue;
      AddOuterProductRows(scratch->denseRows + static_cast<int64_t>(i) * n, scales + (i - first) * width,
                          static_cast<int32_t>(n), part, static_cast<int32_t>(lo), static_cast<int32_t>(hi), true);
    }
    raised |= RaisedFpStatus();
  }
  cb->raised[slot] |= raised;
}

// The block's terms that fall in packed rows lo..hi - 1, from the lists it
// made, added into `part` (the packed elements from RowStart(lo) on), and,
// with `count`, the builder's count of its rows and the counting pass's
// figures; `slot` is the reduction part's (dense rows).
void AddBlockTerms(CrossProductBlocks* cb, const CrossProductScratch* scratch, int32_t rows, double* part, int64_t lo,
                   int64_t hi, bool count, int32_t slot) {
  DesignContext* adder = cb->adder;
  const DesignItemCache* cache = &adder->itemCache;
  const uint32_t effects = adder->modelDescription->modelEffectCount;
  const uint32_t responses = adder->analysisVarCount;
  if (count && cb->counting) CountBlockRows(cb, scratch, rows, responses);
  if (cb->dense) {
    // The dense builder counts the rows it adds.
    for (int32_t i = 0; i < rows && count; ++i) {
      if (scratch->used[i] != 0 && (scratch->terms[i] & kAddsTerms) != 0) ++adder->observationCount;
    }
    if (lo < hi) AddDenseBlockTerms(cb, scratch, rows, part, lo, hi, slot);
    return;
  }
  for (int32_t i = 0; i < rows; ++i) {
    if (scratch->used[i] == 0) continue;
    if (count) ++adder->observationCount;
    const uint8_t terms = scratch->terms[i];
    if ((terms & kAddsTerms) == 0 || lo == hi) continue;
    const int64_t at = static_cast<int64_t>(i) * effects;
    AddListedProductsInRows(scratch->columns + at, scratch->values + at, scratch->counts[i],
                            (terms & kColumnsRise) != 0, scratch->responses + static_cast<int64_t>(i) * responses,
                            ResponseShift(cache, cache->columnShift), cache->fitColumnCount, cache->fitResponseCount, part, lo, hi,
                            scratch->weights[i]);
  }
}

void ReduceCrossProductBlock(const RowBlockPass* pass, RowBlock* block) {
  auto* cb = static_cast<CrossProductBlocks*>(pass->argument);
  const DesignItemCache* cache = &cb->adder->itemCache;
  const int64_t n = static_cast<int64_t>(cache->fitColumnCount) + cache->fitResponseCount;
  AddBlockTerms(cb, static_cast<const CrossProductScratch*>(block->scratch), block->rows, cb->matrix, 0, n, true, 0);
}

// Part `part` of a group's reduction: the terms in its packed rows, added
// in its own copy of them (and the counts, in part 0); without the parts'
// copies, part 0 reduces it all.
void ReduceCrossProductGroupPart(const RowBlockPass* pass, RowBlock* blocks, int32_t count, int32_t part,
                                 int32_t parts) {
  auto* cb = static_cast<CrossProductBlocks*>(pass->argument);
  if (parts != cb->parts) {
    if (part == 0) {
      for (int32_t b = 0; b < count; ++b) ReduceCrossProductBlock(pass, &blocks[b]);
    }
    return;
  }
  const DesignItemCache* cache = &cb->adder->itemCache;
  const int64_t n = static_cast<int64_t>(cache->fitColumnCount) + cache->fitResponseCount;
  const int64_t lo = PartFirstRow(n, part, parts);
  const int64_t hi = PartFirstRow(n, part + 1, parts);
  const int64_t first = RowStart(lo);
  const auto size = static_cast<size_t>(RowStart(hi) - first);
  double* mine = cb->partSums + part * cb->partStride;
  if (size > 0) std::memcpy(mine, cb->matrix + first, 8 * size);
  for (int32_t b = 0; b < count; ++b) {
    AddBlockTerms(cb, static_cast<const CrossProductScratch*>(blocks[b].scratch), blocks[b].rows, mine, lo, hi,
                  part == 0, part);
  }
  if (size > 0) std::memcpy(cb->matrix + first, mine, 8 * size);
}

constexpr RowBlockRoutines kCrossProductRoutines{&MakeCrossProductScratch, &FreeCrossProductScratch,
                                                 &DecodeCrossProductBlock, &ReduceCrossProductBlock, true,
                                                 &ReduceCrossProductGroupPart};

int32_t BlockCrossProducts(DesignContext* const* designs, int32_t count, double* matrix) {
  DesignContext* dc = designs[0];
  HostAllocator* allocator = CacheAllocator(dc);
  CrossProductBlocks blocks{MakeWorkerDesign(dc, allocator), matrix, dc->analysisVarCount >= 1, ObservationCounts{},
                            0, 0, nullptr, false, 0, nullptr, nullptr};
  blocks.counts.weighted = dc->weightVars != nullptr ? 1 : 0;
  dc->itemCache.counts = ObservationCounts{};
  if (blocks.adder == nullptr) return RcNoMemory;
  if (RowBlockThreads() > 1) {
    // Each part's rows, whole cache lines apart.
    const int32_t parts = RowBlockThreads();
    const int64_t n = static_cast<int64_t>(MappedColumnCount(dc)) + dc->itemCache.fitResponseCount;
    int64_t widest = 0;
    for (int32_t t = 0; t < parts; ++t) {
      const int64_t size = RowStart(PartFirstRow(n, t + 1, parts)) - RowStart(PartFirstRow(n, t, parts));
      if (size > widest) widest = size;
    }
    blocks.partStride = (widest + 7) / 8 * 8 + 8;
    blocks.partSums = static_cast<double*>(TakeBlock(allocator, 8 * blocks.partStride * parts, AllocArray));
    if (blocks.partSums != nullptr) blocks.parts = parts;
  }
  int64_t rowDoubles = 0;
  blocks.dense = CrossProductRowBuilder(dc, &rowDoubles) == &AddDenseRowProducts;
  blocks.order = static_cast<int64_t>(dc->itemCache.fitColumnCount) + dc->itemCache.fitResponseCount;
  if (blocks.dense) {
    const int64_t slots = blocks.parts > 0 ? blocks.parts : 1;
    bool ok = true;
    blocks.scales = static_cast<double*>(TakeBlock(allocator, 8 * kDenseScaleDoubles * slots, &ok));
    blocks.raised = static_cast<int32_t*>(TakeBlock(allocator, 4 * slots, &ok));
    if (!ok) {
      ReleaseParts(allocator, {blocks.scales, blocks.raised, blocks.partSums});
      FreeWorkerDesign(blocks.adder, allocator);
      return RcNoMemory;
    }
    std::memset(blocks.raised, 0, 4 * static_cast<size_t>(slots));
  }
  blocks.adder->observationCount = 0;
  RowBlockPass pass{};
  for (int32_t d = 0; d < count; ++d) pass.designs[d] = designs[d];
  pass.designCount = count;
  pass.routines = &kCrossProductRoutines;
  pass.argument = &blocks;
  const int32_t code = RunRowBlocks(&pass, allocator);
  bool read = code == RcSuccess;
  for (int32_t d = 0; d < count; ++d) read = read && designs[d]->accessStatus == 0;
  if (blocks.counting && read) {
    dc->itemCache.counts = blocks.counts;
    dc->itemCache.counts.taken = 1;
    for (int32_t d = 1; d < count; ++d) dc->itemCache.counts.checked[d - 1] = designs[d];
    dc->itemCache.counts.checkedCount = count - 1;
  }
  int32_t raised = 0;
  for (int32_t t = 0; blocks.raised != nullptr && t < (blocks.parts > 0 ? blocks.parts : 1); ++t) {
    raised |= blocks.raised[t];
  }
  ReleaseParts(allocator, {blocks.partSums, blocks.scales, blocks.raised});
  dc->observationCount = blocks.adder->observationCount;
  FreeWorkerDesign(blocks.adder, allocator);
  // Ends the step, as the dense builder's update ends it.
  if (code == RcSuccess) ReportFpStatus(raised);
  return code;
}

}  // namespace

void* AccumulateCrossProducts(DesignContext* dc) {
  DesignItemCache* cache = &dc->itemCache;
  ModelDescription* md = dc->modelDescription;
  cache->fitColumnCount = MappedColumnCount(dc);
  const int64_t q = cache->fitColumnCount;
  const int64_t p = cache->fitResponseCount;
  GuardPackedSize(q + p);
  auto* matrix = static_cast<double*>(TakeBlock(CacheAllocator(dc), PackedBytes(q + p), AllocZeroed));
  if (matrix == nullptr) return nullptr;

  int64_t rowDoubles = 0;
  const CrossProductRowFn builder = CrossProductRowBuilder(dc, &rowDoubles);
  double* row = nullptr;
  if (rowDoubles > 0) {
    row = TakeDoubles(dc, rowDoubles);
    if (row == nullptr) {
      ReleaseCacheBlock(dc, matrix);
      return nullptr;
    }
  }
  if (!MakeColumnShift(dc, row)) {
    ReleaseCacheBlock(dc, row);
    ReleaseCacheBlock(dc, matrix);
    return nullptr;
  }

  dc->observationCount = 0;
  DesignContext* designs[kMostRowBlockDesigns];
  const int32_t designCount = CrossProductDesigns(dc, designs, true);
  if (designCount > 0) {
    const int32_t code = BlockCrossProducts(designs, designCount, matrix);
    ReleaseCacheBlock(dc, row);
    if (code == RcSuccess) return matrix;
    ReleaseCacheBlock(dc, matrix);
    return nullptr;
  }
  double weight = 1.0;
  const DesignRewindFn rewind =
      dc->rewindCallback != nullptr ? CallbackFunction<DesignRewindFn>(dc->rewindCallback) : &RewindReader;
  const DesignNextFn next =
      dc->nextCallback != nullptr ? CallbackFunction<DesignNextFn>(dc->nextCallback) : &ReadNextDesignRecord;
  const CacheObservationReader reader = MakeCacheObservationReader(cache);
  // A failed rewind leaves its status in accessStatus for the pass owner;
  // the matrix then holds no observation.
  if (rewind(dc) == 0) {
    while (next(dc) != 0) {
      if (!ReadCacheObservation(dc, cache, reader, &weight)) continue;
      builder(dc, cache, md, row, matrix, weight, cache->columnShift);
    }
  }
  ReleaseCacheBlock(dc, row);
  return matrix;
}
