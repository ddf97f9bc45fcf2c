// The item cache's part of a fit's second pass (estimation/refined_fit.h):
// the pass itself over the cache's own observations, and the refined
// factor applied to the shifted sweep, so that every item made from the
// sweep (the inverse, the estimates, the error SS, the map back) is the
// refined fit's.
#include <cmath>
#include <cstring>

#include "design/data_access.h"
#include "design/design_context.h"
#include "estimation/item_cache_internal.h"
#include "estimation/item_producers.h"
#include "estimation/refined_fit.h"
#include "host/module_access.h"

namespace {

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
      FitNeedsRefinement(sums, swept, reference, pivotSwept, q)) {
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
