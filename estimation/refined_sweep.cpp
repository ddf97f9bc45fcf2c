// The item cache's part of a fit's second pass (estimation/refined_fit.h):
// the pass itself over the cache's own observations, and the refined
// factor applied to the shifted sweep, so that every item made from the
// sweep (the inverse, the estimates, the error SS, the map back) is the
// refined fit's.
#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "common/return_codes.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/factor_tests.h"
#include "estimation/item_cache_internal.h"
#include "estimation/item_producers.h"
#include "estimation/refined_fit.h"
#include "estimation/row_blocks.h"
#include "host/module_access.h"
#include "model/model_description.h"

namespace {

// ---- the pass in blocks ------------------------------------------------------------
//
// The blocks decode the rows as the cross-product pass's blocks do (the
// same fetches, the same rows left out) and take each one to the factor
// coordinates there; the reduction adds their products to C row after row,
// in row order.

struct RefinementBlocks {
  const double* factor;
  const double* shift;
  int32_t order;  // q + 1
  double* C;
};

struct RefinementScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  double* rows;       // kRowBlockRows x order
  double* weights;    // per row; 0 for a row that adds nothing
  double* responses;  // kRowBlockRows x analysis variables
};

void FreeRefinementScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<RefinementScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator, {scratch->rows, scratch->weights, scratch->responses, scratch});
}

void* MakeRefinementScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  const auto* blocks = static_cast<const RefinementBlocks*>(pass->argument);
  auto* scratch = static_cast<RefinementScratch*>(TakeBlock(allocator, sizeof(RefinementScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  scratch->rows = static_cast<double*>(TakeRowArray(allocator, 8 * int64_t{blocks->order}, &ok));
  scratch->weights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  scratch->responses = static_cast<double*>(TakeRowArray(allocator, 8 * int64_t{pass->designs[0]->analysisVarCount}, &ok));
  if (!ok) {
    FreeRefinementScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
}

void DecodeRefinementBlock(const RowBlockPass* pass, RowBlock* block) {
  const auto* blocks = static_cast<const RefinementBlocks*>(pass->argument);
  auto* scratch = static_cast<RefinementScratch*>(block->scratch);
  DesignContext* copy = scratch->copies[0];
  ModelDescription* md = copy->modelDescription;
  DesignItemCache* cache = &copy->itemCache;
  double* ownResponses = cache->responseValues;
  const bool weighted = copy->weightVars != nullptr;
  const int64_t order = blocks->order;
  for (int32_t i = 0; i < block->rows; ++i) {
    scratch->weights[i] = 0.0;
    double weight = 1.0;
    double* y = scratch->responses + static_cast<int64_t>(i) * copy->analysisVarCount;
    const int32_t mask = FetchRecordObservation(copy, BlockRecord(block, i, 0), BlockLevels(block, i, 0), y,
                                                weighted ? &weight : nullptr, nullptr);
    bool usable = mask >= 0 && (mask & kUnusableBits) == 0;
    for (int32_t d = 1; d < pass->designCount && usable; ++d) {
      usable = FetchRecordObservation(scratch->copies[d], BlockRecord(block, i, d), BlockLevels(block, i, d), nullptr,
                                      nullptr, nullptr) == 0;
    }
    if (!usable || !(weight > cache->weightThreshold)) continue;
    double* v = scratch->rows + i * order;
    cache->responseValues = y;
    if (CrossProductRowVector(copy, md, nullptr, v, blocks->shift)) {
      ToFactorCoordinates(blocks->factor, blocks->order, v);
      scratch->weights[i] = weight;
    }
  }
  cache->responseValues = ownResponses;
}

void ReduceRefinementBlock(const RowBlockPass* pass, RowBlock* block) {
  const auto* blocks = static_cast<const RefinementBlocks*>(pass->argument);
  const auto* scratch = static_cast<const RefinementScratch*>(block->scratch);
  for (int32_t i = 0; i < block->rows; ++i) {
    const double w = scratch->weights[i];
    if (w > 0.0) AddRowProducts(scratch->rows + i * int64_t{blocks->order}, blocks->order, w, blocks->C);
  }
}

// The first packed row of part t of `parts` over n rows: about equal
// shares of the elements.
int64_t ShareFirstRow(int64_t n, int32_t t, int32_t parts) {
  if (t >= parts) return n;
  const int64_t share = RowStart(n) * t / parts;
  int64_t row = 0;
  while (row < n && RowStart(row + 1) <= share) ++row;
  return row;
}

// Part `part` of a group's reduction: C's packed rows in its share, each
// element's terms added block after block in row order, as
// ReduceRefinementBlock adds them.
void ReduceRefinementGroupPart(const RowBlockPass* pass, RowBlock* blocks, int32_t count, int32_t part,
                               int32_t parts) {
  const auto* rb = static_cast<const RefinementBlocks*>(pass->argument);
  const int64_t n = rb->order;
  const int64_t lo = ShareFirstRow(n, part, parts);
  const int64_t hi = ShareFirstRow(n, part + 1, parts);
  for (int32_t b = 0; b < count; ++b) {
    const auto* scratch = static_cast<const RefinementScratch*>(blocks[b].scratch);
    for (int32_t i = 0; i < blocks[b].rows; ++i) {
      const double w = scratch->weights[i];
      if (!(w > 0.0)) continue;
      const double* __restrict v = scratch->rows + i * n;
      for (int64_t r = lo; r < hi; ++r) {
        const double a = w * v[r];
        if (a == 0.0) continue;
        double* __restrict row = rb->C + RowStart(r);
        for (int64_t j = 0; j <= r; ++j) row[j] += a * v[j];
      }
    }
  }
}

constexpr RowBlockRoutines kRefinementRoutines{&MakeRefinementScratch, &FreeRefinementScratch, &DecodeRefinementBlock,
                                               &ReduceRefinementBlock, true, nullptr};
// A row of many columns: its products shared out by packed rows.
constexpr RowBlockRoutines kWideRefinementRoutines{&MakeRefinementScratch, &FreeRefinementScratch,
                                                   &DecodeRefinementBlock, &ReduceRefinementBlock, true,
                                                   &ReduceRefinementGroupPart};
// The order from which a row's products are shared out: below it, the
// parts' loops over every row cost more than the products they share.
constexpr int64_t kSharedOrder = 96;

// C of the cache's own observations about `shift`, rows in the
// coordinates of `factor`, into `C` (packed order q + 1, zeroed here):
// the observations and weights of the cache's own cross-product pass,
// read as its serial pass reads them. False when the data could not be
// read again (the status stays in accessStatus for the pass owner) or
// after a shortage.
bool OwnRefinementSums(DesignContext* dc, const double* factor, const double* shift, double* C) {
  DesignItemCache* cache = &dc->itemCache;
  ModelDescription* md = dc->modelDescription;
  const int32_t q = FitColumns(dc);
  const int64_t n = static_cast<int64_t>(q) + 1;
  int64_t rowDoubles = 0;
  CrossProductRowBuilder(dc, &rowDoubles);
  double* row = rowDoubles > 0 ? TakeDoubles(dc, rowDoubles) : nullptr;
  double* v = TakeDoubles(dc, n);
  if ((rowDoubles > 0 && row == nullptr) || v == nullptr) {
    ReleaseCacheBlock(dc, row);
    ReleaseCacheBlock(dc, v);
    return false;
  }
  std::memset(C, 0, 8 * static_cast<size_t>(PackedSize(n)));
  DesignContext* designs[kMostRowBlockDesigns];
  const int32_t designCount = CrossProductDesigns(dc, designs, false);
  if (designCount > 0) {
    ReleaseCacheBlock(dc, row);
    ReleaseCacheBlock(dc, v);
    RefinementBlocks blocks{factor, shift, static_cast<int32_t>(n), C};
    RowBlockPass pass{};
    for (int32_t d = 0; d < designCount; ++d) pass.designs[d] = designs[d];
    pass.designCount = designCount;
    pass.routines = n >= kSharedOrder ? &kWideRefinementRoutines : &kRefinementRoutines;
    pass.argument = &blocks;
    bool read = RunRowBlocks(&pass, CacheAllocator(dc)) == RcSuccess;
    for (int32_t d = 0; d < designCount; ++d) read = read && designs[d]->accessStatus == 0;
    return read;
  }
  const DesignRewindFn rewind =
      dc->rewindCallback != nullptr ? CallbackFunction<DesignRewindFn>(dc->rewindCallback) : &RewindReader;
  const DesignNextFn next =
      dc->nextCallback != nullptr ? CallbackFunction<DesignNextFn>(dc->nextCallback) : &ReadNextDesignRecord;
  const CacheObservationReader reader = MakeCacheObservationReader(cache);
  const uint32_t counted = dc->observationCount;
  bool read = rewind(dc) == 0;
  double weight = 1.0;
  while (read && next(dc) != 0) {
    if (!ReadCacheObservation(dc, cache, reader, &weight) || !(weight > 0.0)) continue;
    if (!CrossProductRowVector(dc, md, row, v, shift)) continue;
    AddRefinementRow(factor, q, v, weight, C);
  }
  dc->observationCount = counted;
  ReleaseCacheBlock(dc, row);
  ReleaseCacheBlock(dc, v);
  return read && dc->accessStatus == 0;
}

}  // namespace

bool RefineShiftedSweep(DesignContext* dc, const double* sums, const double* shift, const double* reference,
                        const int32_t* pivotSwept, double* swept) {
  const int32_t q = FitColumns(dc);
  // Rows through a column map are not formed one by one.
  if (FitResponses(dc) != 1 || q < 1 || dc->itemCache.columnMap != nullptr) return true;
  const int64_t n = static_cast<int64_t>(q) + 1;
  const int64_t packed = PackedSize(n);
  double* work = TakeDoubles(dc, packed);
  if (work == nullptr) return false;
  bool ok = true;
  // Made once for the sums; a sweep made again takes the same factor.
  const ModelItem* filed = FindItem(dc, kRefinedFactorItem);
  const ModelItem* given = FindItem(dc, kRefinementSumsItem);
  const bool own = shift != nullptr && shift == dc->itemCache.columnShift;
  const bool pending = (dc->itemCache.itemFlags & kRowFactorWantedFlag) != 0;
  if (filed == nullptr && (given != nullptr || own || pending) &&
      FitNeedsRefinement(sums, swept, reference, pivotSwept, q, (dc->itemCache.itemFlags & kScoreStepFlag) != 0)) {
    double* factor = TakeDoubles(dc, packed);
    ok = factor != nullptr;
    if (ok) FormRowFactor(sums, reference, pivotSwept, q, factor);
    double* C = nullptr;
    if (ok && given != nullptr) {
      C = static_cast<double*>(given->itemData);
    } else if (ok && own) {
      C = TakeDoubles(dc, packed);
      ok = C != nullptr;
      if (ok && !OwnRefinementSums(dc, factor, shift, C)) {
        ReleaseCacheBlock(dc, C);
        C = nullptr;
      }
    }
    if (ok && C == nullptr && pending && !own) {
      // The caller's pass forms C over the observations of the sums it
      // filed, and files it with them again.
      ok = StoreItem(dc, kRowFactorItem, factor) != nullptr;
      if (ok) factor = nullptr;
    } else if (ok && C != nullptr) {
      double* refined = TakeDoubles(dc, packed);
      ok = refined != nullptr;
      if (ok && CombineRefinement(factor, C, pivotSwept, q, refined, work)) {
        ok = StoreItem(dc, kRefinedFactorItem, refined) != nullptr;
        if (ok) refined = nullptr;
      }
      ReleaseCacheBlock(dc, refined);
      if (C != (given != nullptr ? given->itemData : nullptr)) ReleaseCacheBlock(dc, C);
    }
    ReleaseCacheBlock(dc, factor);
    filed = FindItem(dc, kRefinedFactorItem);
  }
  if (ok && filed != nullptr) {
    ApplyRefinement(static_cast<const double*>(filed->itemData), pivotSwept, q, swept, work);
  }
  ReleaseCacheBlock(dc, work);
  return ok;
}

void* StoreRefinementSums(DesignContext* dc, double* block) { return StoreItem(dc, kRefinementSumsItem, block); }

const double* FiledRowFactor(const DesignContext* dc) {
  const ModelItem* item = FindItem(dc, kRowFactorItem);
  return item != nullptr ? static_cast<const double*>(item->itemData) : nullptr;
}

const double* FiledRefinedFactor(const DesignContext* dc) {
  const ModelItem* item = FindItem(dc, kRefinedFactorItem);
  return item != nullptr ? static_cast<const double*>(item->itemData) : nullptr;
}
