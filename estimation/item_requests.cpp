// The fitted-model item cache's request dispatcher, the binding of the
// producers and the producers that only copy or combine other items (4, 5,
// 6, 8). The item list and the filing of items is in item_cache.cpp, the
// cross-product pass in cross_product_pass.cpp and cross_product_rows.cpp,
// the sums about the shifts in shifted_sums.cpp, the sweep of items 1 and
// 12 and item 2 in swept_items.cpp, request 9 in linear_function_items.cpp.
#include "estimation/item_cache.h"

#include <cstdarg>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "design/design_context.h"
#include "design/levelization.h"
#include "estimation/item_cache_internal.h"
#include "estimation/item_producers.h"
#include "estimation/shifted_columns.h"
#include "host/matrix_services.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"

namespace {

// ---- items 5 and 8, made by the request itself ------------------------------------

void* MakeFactorInverse(DesignContext* dc) {
  const auto* factor = static_cast<const double*>(RequestModelItem(dc, ItemCholeskyFactor));
  double* copy = factor != nullptr ? CopyDoubles(dc, factor, RowStart(FitOrder(dc))) : nullptr;
  double* work = copy != nullptr ? TakeDoubles(dc, FitColumns(dc)) : nullptr;
  if (work == nullptr) {
    ReleaseCacheBlock(dc, copy);
    return nullptr;
  }
  InvertPackedTriangle(copy, FitColumns(dc), work, kRelativeTolerance);
  ReleaseCacheBlock(dc, work);
  return copy;
}

void* MakeModelSscp(DesignContext* dc) {
  const auto* residual = static_cast<const double*>(RequestModelItem(dc, ItemResidualSscp, -1));
  const auto* raw = residual != nullptr ? static_cast<const double*>(RequestModelItem(dc, ItemRawResponseSscp, -1))
                                        : nullptr;
  const int64_t count = RowStart(FitResponses(dc));
  double* model = raw != nullptr ? TakeDoubles(dc, count) : nullptr;
  if (model == nullptr) return nullptr;
  for (int64_t i = 0; i < count; ++i) model[i] = raw[i] - residual[i];
  return model;
}

// ---- producers through their slots -------------------------------------------

ModelItemProducerFn ProducerOf(uint32_t code, int32_t* slot) {
  switch (code) {
    case ItemCrossProducts: *slot = -1; return &MakeRestoredCrossProducts;
    case ItemCholeskyFactor: *slot = ProducerCholeskyFactor; return &ProduceCholeskyFactor;
    case ItemResidualSscp: *slot = ProducerSweptResponseBlock; return &ProduceSweptResponseBlock;
    case ItemRawResponseSscp: *slot = ProducerRawResponseBlock; return &ProduceRawResponseBlock;
    case ItemFactorInverse: *slot = -1; return &MakeFactorInverse;
    case ItemModelSscp: *slot = -1; return &MakeModelSscp;
    default: *slot = -1; return nullptr;
  }
}

// The items of `code` that the request makes through ProducerOf.
void* RequestedItem(DesignContext* dc, uint32_t code) {
  int32_t slot = 0;
  const ModelItemProducerFn direct = ProducerOf(code, &slot);
  return ProducedItem(dc, code, slot, direct);
}

}  // namespace

void* ProduceCholeskyFactor(DesignContext* dc) {
  const auto* cross = static_cast<const double*>(RequestModelItem(dc, ItemCrossProducts));
  if (cross == nullptr) return nullptr;
  const int64_t n = FitOrder(dc);
  GuardPackedSize(n);
  double* factor = CopyDoubles(dc, cross, RowStart(n));
  if (factor == nullptr) return nullptr;
  for (int64_t i = 0; i < n; ++i) {
    FactorCholeskyRow(static_cast<int32_t>(i), factor, cross[DiagonalIndex(i)] * kRelativeTolerance);
  }
  return factor;
}

namespace {

// Packed p x p: element (i, j) is element (q + i, q + j) of the source.
double* CopyResponseBlock(DesignContext* dc, const double* source) {
  if (source == nullptr) return nullptr;
  const int64_t q = FitColumns(dc);
  const int32_t p = FitResponses(dc);
  double* block = TakeDoubles(dc, RowStart(p));
  if (block == nullptr) return nullptr;
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t j = 0; j <= i; ++j) block[RowStart(i) + j] = source[RowStart(q + i) + q + j];
  }
  return block;
}

}  // namespace

void* ProduceSweptResponseBlock(DesignContext* dc) {
  return CopyResponseBlock(dc, static_cast<const double*>(RequestModelItem(dc, ItemSweptCrossProducts)));
}

void* RequestModelItem(DesignContext* dc, uint32_t code, ...) {
  va_list args;
  va_start(args, code);
  void* result = nullptr;
  switch (code) {
    case FreeModelItems:
      FreeItemList(dc);
      break;
    case StoreModelItem: {
      const auto filedCode = static_cast<uint32_t>(va_arg(args, unsigned int));
      void* data = va_arg(args, void*);
      result = StoreItem(dc, filedCode, data);
      break;
    }
    case ItemCrossProducts:
    case ItemCholeskyFactor:
    case ItemFactorInverse:
      result = RequestedItem(dc, code);
      break;
    case ItemEstimates: {
      result = EstimatesOf(dc, va_arg(args, int));
      break;
    }
    case ItemResidualSscp:
    case ItemRawResponseSscp:
    case ItemModelSscp: {
      const int32_t index = va_arg(args, int);
      auto* data = static_cast<double*>(RequestedItem(dc, code));
      if (data != nullptr) result = data + DiagonalIndex(index > 0 ? index : 0);
      break;
    }
    case ItemSweptCrossProducts:
    case ItemSweepRecord:
      result = SweptItem(dc, code);
      break;
    case ItemLinearFunctions: {
      const auto* L = va_arg(args, const CoefficientMatrix*);
      const int32_t index = va_arg(args, int);
      const auto* options = va_arg(args, const char*);
      const HostCallback* entry = dc->itemCache.itemProducers[ProducerLinearFunctions];
      result = entry != nullptr ? CallbackFunction<LinearFunctionProducerFn>(entry)(dc, L, index, options)
                                : ProduceLinearFunctionItems(dc, L, index, options);
      break;
    }
    default:
      break;
  }
  va_end(args);
  return result;
}

int32_t RegisterModelItemProducers(DesignContext* dc) {
  // The plan of the columns' shifts is the design's, made with it (a
  // shortage leaves it to the first pass, which reports it).
  if (dc->itemCache.shiftPlan == nullptr && dc->environment != nullptr && dc->environment->passAllocator != nullptr &&
      dc->modelDescription != nullptr && (dc->modelDescription->modelFlags & ModelKeyDesign) == 0) {
    RequestShiftPlan(dc);
  }
  void* const producers[6] = {
      reinterpret_cast<void*>(&AccumulateCrossProducts),   reinterpret_cast<void*>(&ProduceCholeskyFactor),
      reinterpret_cast<void*>(&ProduceEstimatesBlock),     reinterpret_cast<void*>(&ProduceSweptResponseBlock),
      reinterpret_cast<void*>(&ProduceRawResponseBlock),   reinterpret_cast<void*>(&ProduceLinearFunctionItems)};
  for (int32_t s = 0; s < 6; ++s) {
    HostCallback*& slot = dc->itemCache.itemProducers[s];
    // Binding again (after the fit's callbacks changed) replaces the entry.
    if (slot != nullptr) HostFreeCallback(slot);
    slot = nullptr;
    // A slot the host cannot bind stays empty; requests then call the
    // producer directly.
    MakeCallbackEntry(producers[s], &slot);
  }
  return 0;
}

CacheFitRules CacheFitRulesOf(const DesignContext* dc) {
  const DesignItemCache& cache = dc->itemCache;
  return CacheFitRules{cache.itemFlags, cache.toleranceFloor, cache.weightThreshold};
}

CacheFitRules SubsetFitRules(const DesignContext* dc, double threshold) {
  return CacheFitRules{dc->itemCache.itemFlags | 2u, 1e-33, threshold};
}

void UseCacheFitRules(DesignContext* dc, const CacheFitRules& rules) {
  RequestModelItem(dc, FreeModelItems);
  DesignItemCache& cache = dc->itemCache;
  cache.itemFlags = rules.itemFlags;
  cache.toleranceFloor = rules.toleranceFloor;
  cache.weightThreshold = rules.weightThreshold;
  RegisterModelItemProducers(dc);
}

int32_t LevelizeModelDesign(DesignContext* dc) {
  const int32_t result = zlev(dc);
  if (result == ZlevDone) RegisterModelItemProducers(dc);
  return result;
}
