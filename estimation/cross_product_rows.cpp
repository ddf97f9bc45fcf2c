// The row builders of the cross-product pass: the dense builder over whole
// design rows, the level builders over each effect's one column, and the
// reading of an observation's weight and responses.
#include <cstring>

#include "design/data_access.h"
#include "design/design_context.h"
#include "design/design_row.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/cross_product_rows.h"
#include "estimation/item_producers.h"
#include "estimation/shifted_columns.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"

namespace {

// Whether the cross-products are formed from whole design rows (full-rank
// codings or constructed effects) rather than each effect's one column.
bool UsesDenseRows(const ModelDescription* md) {
  return (md->modelFlags & ModelFullRank) != 0 || md->constructedCount > 0;
}

// The column and value of effect e in the current observation, the value
// less its shift (when the frame has shifts); false when the effect
// contributes nothing (its row lies outside its columns, or the map drops
// its column).
// Inlined: the level builders ask it for every effect of every row.
__attribute__((always_inline)) inline bool EffectColumn(const DesignContext* dc, const ModelDescription* md,
                                                        const LevelFrame& frame, uint32_t e, int64_t* column,
                                                        double* value) {
  const ModelEffect& effect = md->modelEffects[e];
  const uint32_t row = md->effectState[e].combinationRow;
  if (row >= effect.columnCount) return false;
  int64_t c = static_cast<int64_t>(effect.firstColumn) + row;
  if (frame.map != nullptr) {
    if (c >= md->designColumnCount) return false;
    c = static_cast<int64_t>(frame.map[c]) - 1;
    if (c < 0) return false;
  }
  *column = c;
  *value = md->effectState[e].multiplier;
  if (frame.shift != nullptr) {
    *value = ShiftedColumnValue(dc, frame.plan, frame.shift, frame.covariates, static_cast<int32_t>(c), *value);
  }
  return true;
}

}  // namespace

bool ListLevelColumns(const DesignContext* dc, const ModelDescription* md, const LevelFrame& frame, int64_t* columns,
                      double* values, uint32_t* count, bool* increasing) {
  int64_t ce = 0;
  double ae = 0.0;
  *count = 0;
  *increasing = true;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (!EffectColumn(dc, md, frame, e, &ce, &ae)) continue;
    if (IsMissingValue(ae)) return false;
    if (*count > 0 && columns[*count - 1] >= ce) *increasing = false;
    columns[*count] = ce;
    values[*count] = ae;
    ++*count;
  }
  return true;
}

namespace {

// `row` holds 2 x the effects doubles: the observation's contributing
// columns and values are listed there once (a product of shifted
// covariates formed once per observation, not once per pair), and its
// terms taken from the list, in time linear in the products of its
// contributing columns.
int32_t AddLevelProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, const int32_t* map,
                         double* row, double* matrix, double w, const double* shift) {
  ++dc->observationCount;
  const int32_t q = block->fitColumnCount;
  const int32_t p = block->fitResponseCount;
  const double* y = block->responseValues;
  LevelFrame frame = LevelFrameOf(dc, block, shift);
  frame.map = map;
  if (IsMissingValue(w) || w == 0.0) return 0;
  double* values = row;
  auto* columns = reinterpret_cast<int64_t*>(row + md->modelEffectCount);
  uint32_t count = 0;
  bool increasing = true;
  if (!ListLevelColumns(dc, md, frame, columns, values, &count, &increasing) || ResponsesMissing(y, p)) return 0;
  AddListedProducts(columns, values, count, increasing, y, ResponseShift(block, shift), q, p, matrix, w);
  return 1;
}

}  // namespace

double* DenseRow(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                 const double* shift) {
  const auto columns = static_cast<int32_t>(md->designColumnCount);
  const int32_t q = block->fitColumnCount;
  const int32_t p = block->fitResponseCount;
  BuildDesignRow(dc, nullptr, nullptr, row);
  double* x = row;
  if (block->columnMap != nullptr) {
    x = row + columns;
    for (int32_t c = 0; c < q; ++c) x[c] = 0.0;
    for (int32_t c = 0; c < columns; ++c) {
      const int32_t target = block->columnMap[c] - 1;
      if (target >= 0) x[target] += row[c];
    }
  }
  for (int32_t k = 0; k < p; ++k) x[q + k] = block->responseValues[k];
  if (shift != nullptr) {
    if (block->shiftPlan != nullptr && block->columnMap == nullptr) ShiftDesignRow(dc, block->shiftPlan, shift, x);
    for (int32_t k = 0; k < p; ++k) x[q + k] -= shift[q + k];
  }
  return x;
}

int32_t AddDenseRowProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                            double* matrix, double weight, const double* shift) {
  const int32_t n = block->fitColumnCount + block->fitResponseCount;
  if (AddWeightedOuterProduct(DenseRow(dc, block, md, row, shift), n, weight, matrix) == 0) return 0;
  ++dc->observationCount;
  return 1;
}

bool CrossProductRowVector(DesignContext* dc, ModelDescription* md, double* row, double* x, const double* shift) {
  const DesignItemCache* block = &dc->itemCache;
  const int32_t q = block->fitColumnCount;
  const int32_t p = block->fitResponseCount;
  if (UsesDenseRows(md)) {
    const double* dense = DenseRow(dc, block, md, row, shift);
    for (int32_t i = 0; i < q + p; ++i) {
      if (HasMissingPattern(dense[i])) return false;
      x[i] = dense[i];
    }
    return true;
  }
  const LevelFrame frame = LevelFrameOf(dc, block, shift);
  const double* ys = ResponseShift(block, shift);
  int64_t column = 0;
  double value = 0.0;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (EffectColumn(dc, md, frame, e, &column, &value) && IsMissingValue(value)) return false;
  }
  for (int32_t k = 0; k < p; ++k) {
    if (IsMissingValue(block->responseValues[k])) return false;
  }
  for (int32_t i = 0; i < q; ++i) x[i] = 0.0;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (EffectColumn(dc, md, frame, e, &column, &value)) x[column] += value;
  }
  for (int32_t k = 0; k < p; ++k) x[q + k] = block->responseValues[k] - (ys != nullptr ? ys[k] : 0.0);
  return true;
}

int32_t AddMappedLevelRowProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                                  double* matrix, double weight, const double* shift) {
  return AddLevelProducts(dc, block, md, block->columnMap, row, matrix, weight, shift);
}

int32_t AddLevelRowProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                            double* matrix, double weight, const double* shift) {
  return AddLevelProducts(dc, block, md, nullptr, row, matrix, weight, shift);
}

CacheObservationReader MakeCacheObservationReader(const DesignItemCache* cache) {
  CacheObservationReader reader;
  reader.weigh = cache->weightCallback != nullptr ? CallbackFunction<DesignWeightFn>(cache->weightCallback)
                                                  : &FetchObservationWeight;
  reader.respond = cache->responseCallback != nullptr ? CallbackFunction<DesignResponseFn>(cache->responseCallback)
                                                      : &FetchObservationValues;
  reader.oneFetch = reader.weigh == &FetchObservationWeight && reader.respond == &FetchObservationValues;
  return reader;
}

bool ReadCacheObservation(DesignContext* dc, DesignItemCache* cache, const CacheObservationReader& reader,
                          double* weight) {
  if (reader.oneFetch) {
    const int32_t mask = FetchDesignObservation(dc, cache->responseValues, weight, nullptr);
    if (mask < 0 || (mask & kUnusableBits) != 0) return false;
    if (*weight <= cache->weightThreshold) *weight = 0.0;
    return true;
  }
  if (reader.weigh(dc, weight, cache->weightCallbackArg) == 0) return false;
  if (*weight <= cache->weightThreshold) *weight = 0.0;
  return reader.respond(dc, cache->responseValues, cache->responseCallbackArg) != 0;
}

CrossProductRowFn CrossProductRowBuilder(const DesignContext* dc, int64_t* rowDoubles) {
  const DesignItemCache* cache = &dc->itemCache;
  const ModelDescription* md = dc->modelDescription;
  *rowDoubles = 0;
  if (UsesDenseRows(md)) {
    const int64_t mapped = cache->columnMap != nullptr ? cache->fitColumnCount : 0;
    *rowDoubles = static_cast<int64_t>(md->designColumnCount) + mapped + cache->fitResponseCount;
    return &AddDenseRowProducts;
  }
  // The level builders list an observation's columns and values there.
  *rowDoubles = 2 * static_cast<int64_t>(md->modelEffectCount);
  return cache->columnMap != nullptr ? &AddMappedLevelRowProducts : &AddLevelRowProducts;
}
