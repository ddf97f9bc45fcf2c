// The fitted-model item cache: the item list, the request dispatcher, the
// binding of the producers and the producers that only copy or combine
// other items (4, 5, 2, 6, 8). The cross-product pass is in
// cross_product_pass.cpp and cross_product_rows.cpp, the sums about the
// shifts in shifted_sums.cpp, the sweep of items 1 and 12 in
// swept_items.cpp, request 9 in linear_function_items.cpp.
#include "estimation/item_cache.h"

#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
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

// Byte size above which the packed cross-product matrix is refused.
constexpr double kLargestPackedBytes = 2104533974.06;
constexpr int32_t kSizeMessageNumber = 405;  // MsgGroupAnalysis

}  // namespace

void GuardPackedSize(int64_t n) {
  const auto order = static_cast<double>(n);
  if (4.0 * order * (order + 1.0) > kLargestPackedBytes) {
    HostPutMessage(MsgGroupAnalysis, kSizeMessageNumber);
    HostEndProcedure(RcOutputFailure, 0);
  }
}

// ---- the item list ----------------------------------------------------------

ModelItem* FindItem(const DesignContext* dc, uint32_t code) {
  for (ModelItem* item = dc->itemCache.modelItems; item != nullptr; item = item->next) {
    if (item->itemCode == code) return item;
  }
  return nullptr;
}

ModelItem* NewItem(DesignContext* dc, uint32_t code, void* data) {
  auto* item = static_cast<ModelItem*>(TakeCacheBlock(dc, sizeof(ModelItem), AllocZeroed));
  if (item == nullptr) return nullptr;
  item->itemCode = code;
  item->itemData = data;
  item->next = nullptr;
  return item;
}

void LinkItem(DesignContext* dc, ModelItem* item) {
  ModelItem** tail = &dc->itemCache.modelItems;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = item;
}

ModelItem* AppendItem(DesignContext* dc, uint32_t code, void* data) {
  ModelItem* item = NewItem(dc, code, data);
  if (item != nullptr) LinkItem(dc, item);
  return item;
}

void DropItem(DesignContext* dc, ModelItem* item) {
  for (ModelItem** link = &dc->itemCache.modelItems; *link != nullptr; link = &(*link)->next) {
    if (*link == item) {
      *link = item->next;
      break;
    }
  }
  ReleaseCacheBlock(dc, item);
}

namespace {

void ReleaseTransformArrays(DesignContext* dc, ShiftTransform* t) {
  for (void* block : {static_cast<void*>(t->columnStart), static_cast<void*>(t->entryRow),
                      static_cast<void*>(t->entryValue), static_cast<void*>(t->rowStart),
                      static_cast<void*>(t->rowColumn), static_cast<void*>(t->rowValue),
                      static_cast<void*>(t->targets)}) {
    ReleaseCacheBlock(dc, block);
  }
}

}  // namespace

void ReleaseItemData(DesignContext* dc, uint32_t code, void* data) {
  if (data == nullptr) return;
  if (code == ItemSweepRecord) {
    auto* record = static_cast<EstimabilityRecord*>(data);
    ReleaseCacheBlock(dc, record->generator);
    ReleaseCacheBlock(dc, record->pivotSwept);
  }
  if (code == kShiftTransformItem) ReleaseTransformArrays(dc, static_cast<ShiftTransform*>(data));
  ReleaseCacheBlock(dc, data);
}

void UnfileItem(DesignContext* dc, uint32_t code) {
  ModelItem* item = FindItem(dc, code);
  if (item == nullptr) return;
  void* data = item->itemData;
  DropItem(dc, item);
  ReleaseItemData(dc, code, data);
}

namespace {

void FreeItemList(DesignContext* dc) {
  ModelItem* item = dc->itemCache.modelItems;
  while (item != nullptr) {
    ModelItem* next = item->next;
    ReleaseItemData(dc, item->itemCode, item->itemData);
    ReleaseCacheBlock(dc, item);
    item = next;
  }
  dc->itemCache.modelItems = nullptr;
}

}  // namespace

void* StoreItem(DesignContext* dc, uint32_t code, void* data) {
  ModelItem* item = FindItem(dc, code);
  if (item == nullptr) return AppendItem(dc, code, data) != nullptr ? data : nullptr;
  if (item->itemData != data) {
    ReleaseItemData(dc, code, item->itemData);
    item->itemData = data;
  }
  return data;
}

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

// slot -1: a maker without a producer slot.
void* RunProducer(DesignContext* dc, int32_t slot, ModelItemProducerFn direct) {
  const HostCallback* entry = slot >= 0 ? dc->itemCache.itemProducers[slot] : nullptr;
  return entry != nullptr ? CallbackFunction<ModelItemProducerFn>(entry)(dc) : direct(dc);
}

ModelItemProducerFn ProducerOf(uint32_t code, int32_t* slot) {
  switch (code) {
    case kShiftedSumsItem: *slot = ProducerCrossProducts; return &AccumulateCrossProducts;
    case ItemCrossProducts: *slot = -1; return &MakeRestoredCrossProducts;
    case ItemEstimates: *slot = ProducerEstimates; return &ProduceEstimatesBlock;
    case ItemCholeskyFactor: *slot = ProducerCholeskyFactor; return &ProduceCholeskyFactor;
    case ItemResidualSscp: *slot = ProducerSweptResponseBlock; return &ProduceSweptResponseBlock;
    case ItemRawResponseSscp: *slot = ProducerRawResponseBlock; return &ProduceRawResponseBlock;
    case ItemFactorInverse: *slot = -1; return &MakeFactorInverse;
    case ItemModelSscp: *slot = -1; return &MakeModelSscp;
    default: *slot = -1; return nullptr;
  }
}

}  // namespace

void* ProducedItem(DesignContext* dc, uint32_t code) {
  ModelItem* item = FindItem(dc, code);
  if (item != nullptr) return item->itemData;
  item = AppendItem(dc, code, nullptr);
  if (item == nullptr) return nullptr;
  int32_t slot = 0;
  const ModelItemProducerFn direct = ProducerOf(code, &slot);
  void* data = RunProducer(dc, slot, direct);
  if (data == nullptr) {
    DropItem(dc, item);
    return nullptr;
  }
  item->itemData = data;
  return data;
}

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

void* ProduceEstimatesBlock(DesignContext* dc) {
  const auto* swept = static_cast<const double*>(RequestModelItem(dc, ItemSweptCrossProducts));
  if (swept == nullptr) return nullptr;
  const int32_t q = FitColumns(dc);
  const int32_t p = FitResponses(dc);
  double* estimates = TakeDoubles(dc, static_cast<int64_t>(p) * q);
  if (estimates == nullptr) return nullptr;
  for (int32_t k = 0; k < p; ++k) {
    const double* responseRow = swept + RowStart(q + k);
    if (q > 0) std::memcpy(estimates + static_cast<int64_t>(k) * q, responseRow, 8 * static_cast<size_t>(q));
  }
  return estimates;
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
      result = ProducedItem(dc, code);
      break;
    case ItemEstimates: {
      const int32_t index = va_arg(args, int);
      auto* data = static_cast<double*>(ProducedItem(dc, code));
      if (data != nullptr) result = data + static_cast<int64_t>(index > 0 ? index : 0) * FitColumns(dc);
      break;
    }
    case ItemResidualSscp:
    case ItemRawResponseSscp:
    case ItemModelSscp: {
      const int32_t index = va_arg(args, int);
      auto* data = static_cast<double*>(ProducedItem(dc, code));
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
    if (HostMakeCallback(producers[s], &slot) < 0) slot = nullptr;
  }
  return 0;
}

int32_t LevelizeModelDesign(DesignContext* dc) {
  const int32_t result = zlev(dc);
  if (result == ZlevDone) RegisterModelItemProducers(dc);
  return result;
}
