// The sums of the cross-product pass about the shifts: the
// shifts the pass takes (the first observation it adds), and the sums of
// the columns as they are restored from the shifted ones (item 0, item 7,
// the diagonal), as item_cache.h describes them.
#include <cstring>

#include "design/data_access.h"
#include "design/design_context.h"
#include "estimation/item_cache_internal.h"
#include "estimation/item_producers.h"
#include "estimation/shifted_columns.h"
#include "host/module_access.h"
#include "model/model_description.h"

namespace {

// Whether the pass shifts anything: a model without a column map whose
// plan takes some column about its variables, or that has an intercept in
// column 0 (the whole columns' shifts and the responses' move to it).
bool ShiftsColumns(const DesignContext* dc) {
  const ShiftPlan* plan = dc->itemCache.shiftPlan;
  return dc->itemCache.columnMap == nullptr && plan != nullptr && (plan->intercept != 0 || plan->anyVariables != 0);
}

int64_t ShiftLength(const DesignContext* dc) {
  return ShiftVectorLength(dc, dc->itemCache.shiftPlan);
}

// The values of the first observation that the pass adds (a usable
// weight above 0, no missing value), into `shift`. A read that fails
// leaves the zeros there: the pass meets the failure itself.
void FindShifts(DesignContext* dc, double* row, double* shift) {
  DesignItemCache* cache = &dc->itemCache;
  const DesignRewindFn rewind =
      dc->rewindCallback != nullptr ? CallbackFunction<DesignRewindFn>(dc->rewindCallback) : &RewindReader;
  const DesignNextFn next =
      dc->nextCallback != nullptr ? CallbackFunction<DesignNextFn>(dc->nextCallback) : &ReadNextDesignRecord;
  const CacheObservationReader reader = MakeCacheObservationReader(cache);
  double weight = 1.0;
  if (rewind(dc) != 0) return;
  while (next(dc) != 0) {
    if (!ReadCacheObservation(dc, cache, reader, &weight) || !(weight > 0.0)) continue;
    if (ShiftsOfRow(dc, row, shift)) return;
  }
  std::memset(shift, 0, 8 * static_cast<size_t>(ShiftLength(dc)));
}

// The filed sums about the shifts, else those of the cache's own
// cross-product pass, filed on first request and taken about the design's
// shift vector.
void* ShiftedSums(DesignContext* dc) {
  if (const ModelItem* filed = FindItem(dc, kShiftedSumsItem)) return filed->itemData;
  void* sums = ProducedItem(dc, kShiftedSumsItem, ProducerCrossProducts, &AccumulateCrossProducts);
  if (sums != nullptr) dc->itemCache.sumsShift = dc->itemCache.columnShift;
  return sums;
}

}  // namespace

bool MakeColumnShift(DesignContext* dc, double* row) {
  DesignItemCache* cache = &dc->itemCache;
  if (RequestShiftPlan(dc) == nullptr) return false;
  const int64_t n = ShiftLength(dc);
  if (cache->columnShift == nullptr || cache->columnShiftSize < n) {
    cache->columnShift = static_cast<double*>(TakeBlock(CacheAllocator(dc), 8 * n, AllocZeroed));
    if (cache->columnShift == nullptr) return false;
    cache->columnShiftSize = n;
  }
  std::memset(cache->columnShift, 0, 8 * static_cast<size_t>(n));
  if (ShiftsColumns(dc)) FindShifts(dc, row, cache->columnShift);
  return true;
}

const double* SweepSource(DesignContext* dc, const double** shift) {
  *shift = nullptr;
  const bool shiftedFiled = FindItem(dc, kShiftedSumsItem) != nullptr;
  if (!shiftedFiled) {
    if (const ModelItem* filed = FindItem(dc, ItemCrossProducts)) return static_cast<const double*>(filed->itemData);
  }
  const auto* sums = static_cast<const double*>(ShiftedSums(dc));
  if (sums != nullptr) *shift = dc->itemCache.sumsShift;
  return sums;
}

void* MakeRestoredCrossProducts(DesignContext* dc) {
  const auto* sums = static_cast<const double*>(ShiftedSums(dc));
  if (sums == nullptr) return nullptr;
  const int64_t n = FitOrder(dc);
  double* restored = CopyDoubles(dc, sums, RowStart(n));
  // Sums through a column map are never taken about shifts (the plan's
  // columns are the design's, not the map's): they are the sums as they are.
  const double* c = dc->itemCache.sumsShift;
  if (restored == nullptr || c == nullptr || dc->itemCache.columnMap != nullptr) return restored;
  const ShiftPlan* plan = RequestShiftPlan(dc);
  if (plan == nullptr) {
    ReleaseCacheBlock(dc, restored);
    return nullptr;
  }
  double* column = TakeDoubles(dc, 2 * n);
  if (column == nullptr) {
    ReleaseCacheBlock(dc, restored);
    return nullptr;
  }
  RestoreCrossProducts(plan, c, FitResponses(dc), sums, n, restored, column);
  ReleaseCacheBlock(dc, column);
  return restored;
}

void* ProduceRawResponseBlock(DesignContext* dc) {
  // From the shifted sums, without forming the whole of item 0.
  const double* shift = nullptr;
  const double* sums = SweepSource(dc, &shift);
  if (sums == nullptr) return nullptr;
  const ShiftPlan* plan = shift != nullptr ? RequestShiftPlan(dc) : nullptr;
  if (shift != nullptr && plan == nullptr) return nullptr;
  const int64_t q = FitColumns(dc);
  const int32_t p = FitResponses(dc);
  double* block = TakeDoubles(dc, RowStart(p));
  if (block == nullptr) return nullptr;
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j <= i; ++j) block[RowStart(i) + j] = RestoredSum(plan, shift, p, sums, q + i, q + j);
  }
  return block;
}

bool RequestRestoredDiagonal(DesignContext* dc, double* out) {
  const int64_t n = FitOrder(dc);
  if (const ModelItem* filed = FindItem(dc, ItemCrossProducts)) {
    const auto* cross = static_cast<const double*>(filed->itemData);
    for (int64_t i = 0; i < n; ++i) out[i] = cross[DiagonalIndex(i)];
    return true;
  }
  const double* shift = nullptr;
  const double* sums = SweepSource(dc, &shift);
  if (sums == nullptr) return false;
  const ShiftPlan* plan = shift != nullptr ? RequestShiftPlan(dc) : nullptr;
  if (shift != nullptr && plan == nullptr) return false;
  return RestoredDiagonals(plan, shift, FitResponses(dc), sums, n, CacheAllocator(dc), out);
}

bool ShiftsOfRow(DesignContext* dc, double* row, double* values) {
  DesignItemCache* cache = &dc->itemCache;
  ModelDescription* md = dc->modelDescription;
  const ShiftPlan* plan = cache->shiftPlan;
  const int64_t n = ShiftLength(dc);
  std::memset(values, 0, 8 * static_cast<size_t>(n));
  if (!ShiftsColumns(dc)) return true;
  const bool usable = CrossProductRowVector(dc, md, row, values, nullptr);
  if (!usable) {
    std::memset(values, 0, 8 * static_cast<size_t>(n));
    return false;
  }
  // A whole column keeps its value; the others are taken about their
  // variables' values, or not at all. The responses move to the intercept.
  const int32_t q = cache->fitColumnCount;
  for (int32_t j = 0; j < q; ++j) {
    if (plan->kind[j] != ShiftWhole) values[j] = 0.0;
  }
  if (plan->intercept == 0) {
    for (int32_t k = 0; k < cache->fitResponseCount; ++k) values[q + k] = 0.0;
  }
  ShiftVariableValues(dc, plan, cache->fitResponseCount, values);
  return true;
}

const double* RequestShiftedCrossProducts(DesignContext* dc) {
  const double* shift = nullptr;
  return SweepSource(dc, &shift);
}

void* StoreShiftedCrossProducts(DesignContext* dc, double* block, const double* shift) {
  if (StoreItem(dc, kShiftedSumsItem, block) == nullptr) return nullptr;
  dc->itemCache.sumsShift = shift;
  return block;
}

bool ModelHasInterceptColumn(const ModelDescription* md) {
  if (md == nullptr || (md->modelFlags & ModelNoIntercept) != 0 || md->modelEffectCount == 0) return false;
  const ModelEffect& first = md->modelEffects[0];
  return first.parsedEffect == nullptr && first.firstColumn == 0 && first.columnCount == 1 &&
         first.classVarTotal == 0 && first.covariateCount == 0 && first.constructedCount == 0;
}
