// The fitted-model item cache of a design context.
//
// Every weighted least-squares fit takes its matrices from a list of items
// hung on its design context: the first request of a code runs the item's
// producer and files the result, later requests return the filed item, and
// request 3 drops the whole list. Callers that change what the design
// context delivers (weights, a domain level, a replicate) issue request 3
// before they ask again.
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "numerics/matrix.h"

struct DesignContext;
struct ModelDescription;

enum ModelItemCode : uint32_t {
  ItemCrossProducts = 0,       // packed order q+p: X'WX, X'WY, Y'WY
  ItemSweptCrossProducts = 1,  // item 0 swept on the design pivots
  ItemEstimates = 2,           // p rows of q coefficients
  FreeModelItems = 3,
  ItemCholeskyFactor = 4,
  ItemFactorInverse = 5,
  ItemResidualSscp = 6,        // packed order p
  ItemRawResponseSscp = 7,     // packed order p
  ItemModelSscp = 8,           // packed order p: item 7 - item 6
  ItemLinearFunctions = 9,
  StoreModelItem = 10,
  ItemSweepRecord = 12         // EstimabilityRecord
};

struct ModelItem {
  uint32_t itemCode;
  void* itemData;
  ModelItem* next;
};

struct EstimabilityRecord {
  ModelDescription* model;
  double* generator;    // n x n doubles, used with row stride q
  int32_t* pivotSwept;  // n entries, 1 for a swept design pivot
  double tolerance;     // 1e-08
};

// The rows of linear functions L of the parameters: rowCount rows of q
// doubles, stored one after the other, and the model description whose
// design columns they are over (the CONTRAST builder sets it; the item
// cache does not read it).
struct CoefficientMatrix {
  int32_t rowCount;
  double* rows;
  ModelDescription* model;
};

struct LinearFunctionResult {
  double* hypothesisSscp;  // 's': packed m x m
  int32_t rank;            // 'd': rank of L G L'
  int32_t count;           // 'e'/'v': values per response in estimates
  double* estimates;       // 'e': m rows of k values, L b per response
  double* covariance;      // 'v': packed copy of L G L'
};

// Arguments after the code: 2, 6, 7, 8: int32_t index; 9: (const
// CoefficientMatrix*, int32_t index, const char* options); 10: (uint32_t
// code, void* data); the others none.
void* RequestModelItem(DesignContext* dc, uint32_t code, ...);

int32_t RegisterModelItemProducers(DesignContext* dc);

// What a fit of the cache rests on besides its sums: its item flags (2:
// the sweep's tolerances bounded below by toleranceFloor) and the weight at
// or below which an observation's weight counts as 0.
struct CacheFitRules {
  uint32_t itemFlags;
  double toleranceFloor;
  double weightThreshold;
};
CacheFitRules CacheFitRulesOf(const DesignContext* dc);
// The rules of the fits of a subset of the observations whose weights
// outside it are `threshold`: tolerances bounded below by 1e-33.
CacheFitRules SubsetFitRules(const DesignContext* dc, double threshold);
// Empties the cache and files `rules`, so that the next request fits anew
// under them (the producers bound again).
void UseCacheFitRules(DesignContext* dc, const CacheFitRules& rules);
// zlev, then the producers bound to a design it completed (ZlevDone): the
// design that the analysis asks for model items.
int32_t LevelizeModelDesign(DesignContext* dc);

// ---- the fit about the shifts --------------------------------------
//
// The cross-product pass takes each shifted column less its shift
//  (DesignItemCache::columnShift, laid out as estimation/
// shifted_columns.h says) before it forms the products: a column whole
// (x - c), a product of variables about its variables' values
// ((x - s)(z - t), (x - s)^2, (x - s) times an indicator), the responses
// (y - c_y), so that the sums it leaves are those of X~ = X A and
// Y - 1 c_y: no shift of a variable's origin can cancel their digits. The
// sweep of these sums gives the fit of the shifted columns (b~, G~), every
// decision of it taken relative to each column's sum of squares about its
// mean (its reference diagonal), and item 1 is that fit carried back to
// the columns as they are (b = M b~ + c_y e_0, G = M G~ M'), item 12's
// generator that of the columns as they are. Items 0 and 7 are the sums of
// the columns as they are, restored from the shifted ones.

struct ShiftTransform;

// The sums as the pass left them (packed order q + p), produced by the
// pass on first request; null after a shortage. A caller's item 0 filed by
// request 10 stands for sums of unshifted columns.
const double* RequestShiftedCrossProducts(DesignContext* dc);
// Files `block` (packed order q + p, from the design context's pass
// allocator) as the shifted sums: a refit from sums that the design's row
// builders formed elsewhere (a replicate's, a domain level's), taken about
// `shift` (a whole shift vector of the caller's, laid out as columnShift,
// which must stay while the items are filed; the design's own columnShift
// is left as it is). Null when no entry can be had.
void* StoreShiftedCrossProducts(DesignContext* dc, double* block, const double* shift);

// The item-flag bit that makes a fit of filed sums that loses digits file
// its row factor (FiledRowFactor) for the caller's second pass over the
// sums' observations (estimation/refined_fit.h), which the caller files
// with the same sums again (StoreRefinementSums) before it asks for the
// fit anew. The cache's own sums get their second pass from the cache.
constexpr uint32_t kRowFactorWantedFlag = 4;
// The item-flag bit of fits whose estimates take a step from their scores
// afterwards (Taylor linearization): their second pass is made only where
// the first factor is less sure (FitNeedsRefinement).
constexpr uint32_t kScoreStepFlag = 8;
// Files C (packed order q + 1, from the pass allocator; the cache releases
// it with its items) beside the filed sums. Null when no entry can be had.
void* StoreRefinementSums(DesignContext* dc, double* block);
// The row factor T filed for the caller's pass, and the refined factor R
// of the fit (both packed order q + 1), or null.
const double* FiledRowFactor(const DesignContext* dc);
const double* FiledRefinedFactor(const DesignContext* dc);

// The sweep of the shifted sums: `swept` (packed order q + p, laid out as
// item 1), `reference`, the q + p reference diagonals (the columns'
// weighted sums of squares about their means with an intercept, about 0
// without), `shift` the shift vector the sums were taken about (the
// design's columnShift for the cache's own pass, a caller's for filed
// sums; null for a caller's item 0), and `transform` the map back to the
// columns as they are.
// False after a shortage.
struct ShiftedSweep {
  const double* swept;
  const double* reference;
  const double* shift;
  const ShiftTransform* transform;
};
bool RequestShiftedSweep(DesignContext* dc, ShiftedSweep* out);

// ---- a sweep away from the cache ---------------------------------------
//
// A replicate's refit sweeps the sums its pass formed about a subset's
// shifts as the cache sweeps its own (items 1 and 12, the shifted sweep and
// the map back, with the same arithmetic), on blocks that the caller takes
// once for all of a pass's refits; it files nothing and reads nothing of
// the cache but the shape, so refits may run on any thread.

struct ShiftPlan;
struct ShiftTransformSpace;

// What the sweep of dc's sums rests on besides them: q and p, the
// generator's row stride (the model's design columns) and side (the larger
// of that and q + p), the intercept, the tolerance floor, whether the
// design maps its columns (the shifts are then not carried back) and the
// shift plan (made here) with the work its restored diagonals need.
struct SweepShape {
  int32_t columns;
  int32_t responses;
  int32_t designColumns;
  int64_t generatorSide;
  uint8_t intercept;
  uint8_t toleranceFloorOn;
  uint8_t columnMap;
  double toleranceFloor;
  const ShiftPlan* plan;
  int64_t restoreTerms;
  HostSweepStep step;
};
// False after a reported shortage (the plan). On the procedure's thread.
bool SweepShapeOf(DesignContext* dc, SweepShape* out);

// One sweep's blocks: the swept copy (packed order n = q + p) followed by
// the n reference diagonals and the n tolerances, the generator
// (generatorSide squared), the swept pivots, the sweep's status and work
// (n each), the restored diagonals and the relative tolerances (q each),
// and the work of the restored diagonals.
struct SweepBlocks {
  double* swept;
  double* generator;
  int32_t* pivotSwept;
  char* status;
  double* work;
  double* raw;
  double* unit;
  double* restoreValues;
  int32_t* restoreRows;
};
// False after a reported shortage (nothing kept).
bool TakeSweepBlocks(HostAllocator* allocator, const SweepShape* shape, SweepBlocks* out);
void ReleaseSweepBlocks(HostAllocator* allocator, SweepBlocks* blocks);

// Sweeps `sums` (packed order q + p, formed about `shift`, null: the
// columns as they are) into blocks->swept, with the generator and the swept
// pivots of item 12, and makes the map back into `space` (*out): the
// shifted estimates are row q of the swept copy, the estimates of the
// columns as they are that row carried back by *out (ShiftBackVector, with
// its response shift, unless *out is the identity). False, with *full
// set, when the map has more entries than the space holds.
bool SweepSumsOn(const SweepShape* shape, const double* sums, const double* shift, SweepBlocks* blocks,
                 ShiftTransformSpace* space, ShiftTransform* out, bool* full);

// The diagonal of item 0 (q + p values into `out`) without forming the
// whole matrix: the restored sums of squares of the columns as they are.
// False after a shortage.
bool RequestRestoredDiagonal(DesignContext* dc, double* out);

// Whether the model description's design column 0 is an intercept (a model
// without NOINT), which the shifts of the other columns rest on.
bool ModelHasInterceptColumn(const ModelDescription* md);

// The current observation's shifts (the values the pass takes when this is
// its first observation) into `values` (a whole shift vector, 0 for what
// the design does not shift). `row` is the row buffer of the design's
// builder. False, with zeros, when a value the pass would add is missing.
bool ShiftsOfRow(DesignContext* dc, double* row, double* values);
