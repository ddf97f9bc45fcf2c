// The producers of the fitted-model item cache and the row builders of its
// one data pass.
//
// Only RequestModelItem calls the producers (through the design context's
// producer slots when RegisterModelItemProducers has bound them). Every
// block they return comes from the design context's pass allocator; a block
// that cannot be had is reported through the host and the producer answers
// null. Dimensions are read from the design context's item-cache block:
// q = fitColumnCount design columns, p = fitResponseCount responses, and
// the packed cross-product matrices have order q + p, responses last.
#pragma once

#include <cstdint>

#include "design/design_context.h"
#include "estimation/item_cache.h"

struct DesignItemCache;

// Slots of DesignItemCache::itemProducers.
enum ModelItemProducerSlot : int32_t {
  ProducerCrossProducts = 0,
  ProducerCholeskyFactor = 1,
  ProducerEstimates = 2,
  ProducerSweptResponseBlock = 3,
  ProducerRawResponseBlock = 4,
  ProducerLinearFunctions = 5
};

using ModelItemProducerFn = void* (*)(DesignContext* dc);
using LinearFunctionProducerFn = LinearFunctionResult* (*)(DesignContext* dc, const CoefficientMatrix* L,
                                                           int32_t index, const char* options);

// The one pass over the observations: sets q, then returns the packed X'WX,
// X'WY, Y'WY of order q + p. With a column map, design column c goes to
// column map[c] - 1 (map entries count columns from 1; an entry below 1
// drops the column) and q is the largest entry, at least 0. A cross-product
// matrix of more than 2104533974.06 bytes ends the procedure (172/405,
// 1012).
void* AccumulateCrossProducts(DesignContext* dc);
// Row-wise Cholesky factor of item 0 (same size guard).
void* ProduceCholeskyFactor(DesignContext* dc);
// p rows of q coefficients, from the response rows of item 1.
void* ProduceEstimatesBlock(DesignContext* dc);
// Packed p x p response blocks of item 1 (residual) and item 0 (raw).
void* ProduceSweptResponseBlock(DesignContext* dc);
void* ProduceRawResponseBlock(DesignContext* dc);
// L G L', its rank, L b and the hypothesis sums of squares for the letters
// of `options` ('d', 's', 'e', 'v'). The record is zero-filled: the fields
// of letters not asked for stay 0. Null when item 1 or 2 cannot be had, L
// is null, or index names no response.
LinearFunctionResult* ProduceLinearFunctionItems(DesignContext* dc, const CoefficientMatrix* L, int32_t index,
                                                 const char* options);

// Row builders: add the products of the current observation, weighted by
// `weight`, to the packed matrix of order block->fitColumnCount +
// block->fitResponseCount, every column and response less its shift in
// `shift` (laid out as DesignItemCache::columnShift; null: the columns as
// they are). The dense builder needs a row buffer of
// (design columns + p) doubles, plus q more with a column map; it adds
// nothing and returns 0 when a value or the weight is missing or the weight
// is 0, and counts the observation only when it added it. The level
// builders take each effect's one column and multiplier from the model
// description's effect state, count every row, and add nothing for a row
// with a missing value or a zero weight; they need a buffer of 2 x the
// effects doubles, where they list the row's contributing columns. All
// return 1 when the row was added.
int32_t AddDenseRowProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                            double* matrix, double weight, const double* shift);
int32_t AddMappedLevelRowProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md,
                                  double* row, double* matrix, double weight, const double* shift);
int32_t AddLevelRowProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                            double* matrix, double weight, const double* shift);

using CrossProductRowFn = int32_t (*)(DesignContext* dc, const DesignItemCache* block, ModelDescription* md,
                                      double* row, double* matrix, double weight, const double* shift);

// The row builder of the cross-product pass over `dc` (q already set) and
// the doubles of the row buffer it needs (0 for a model without effects).
CrossProductRowFn CrossProductRowBuilder(const DesignContext* dc, int64_t* rowDoubles);

// How the cross-product passes read an observation's weight and
// responses: the cache's callbacks, or the default ones, which a single
// fetch of the design serves (the union of their masks, the same values).
struct CacheObservationReader {
  DesignWeightFn weigh;
  DesignResponseFn respond;
  bool oneFetch;
};
CacheObservationReader MakeCacheObservationReader(const DesignItemCache* cache);

// The current observation's weight (0 at or below the cache's threshold)
// and responses, into *weight and cache->responseValues: false when the
// observation is not usable.
bool ReadCacheObservation(DesignContext* dc, DesignItemCache* cache, const CacheObservationReader& reader,
                          double* weight);

// The current observation's row x of q design columns (mapped) and p
// responses less `shift` (null: as they are), whose weighted outer product
// w x x' the builders add: false when a value of it is missing. `row` is
// the dense builder's buffer (CrossProductRowBuilder's size), unused by the
// level builders' models.
bool CrossProductRowVector(DesignContext* dc, ModelDescription* md, double* row, double* x, const double* shift);
