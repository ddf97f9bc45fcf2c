// The fitted-model item cache: the request dispatcher, the producers, the
// row builders of the cross-product pass and the in-place inversion of a
// packed lower triangle.
//
// Every block here comes from the design context's pass allocator (the
// analysis's per-response work pool). Request 3 releases the blocks that
// request 10 filed like the cache's own, so they must come from there too.
// A block that cannot be had is reported (HostReportNoMemory) and the
// request answers null without filing anything; its caller turns that
// into 1016.
#include "estimation/item_cache.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
#include "common/missing_value_codes.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/design_row.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/item_producers.h"
#include "estimation/row_blocks.h"
#include "estimation/shifted_columns.h"
#include "host/matrix_services.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"

namespace {

// Relative pivot tolerance: a diagonal times this, 2^-53 x 1e7.
constexpr double kRelativeTolerance = 1.110223024625157e-09;
constexpr double kToleranceCap = 1e-4;
constexpr double kGeneratorTolerance = 1e-08;
// Byte size above which the packed cross-product matrix is refused.
constexpr double kLargestPackedBytes = 2104533974.06;
constexpr uint32_t kToleranceFloorFlag = 2;
constexpr int32_t kSizeMessageGroup = 172;
constexpr int32_t kSizeMessageNumber = 405;

inline int64_t RowStart(int64_t i) { return i * (i + 1) / 2; }
inline int64_t DiagonalIndex(int64_t i) { return RowStart(i) + i; }
inline int64_t PackedBytes(int64_t n) { return 8 * RowStart(n); }

// Models of at most this many effects have each observation's contributing
// columns listed once for its pairs.
constexpr uint32_t kMostListedEffects = 256;

HostAllocator* CacheAllocator(const DesignContext* dc) { return dc->environment->passAllocator; }

// A block of at least 8 bytes, so that an empty matrix is not mistaken for
// a failure; null after a reported shortage.
void* TakeCacheBlock(DesignContext* dc, int64_t bytes, uint32_t flags) {
  if (bytes < 8) bytes = 8;
  return AllocateReported(CacheAllocator(dc), bytes, flags);
}

void ReleaseCacheBlock(DesignContext* dc, void* block) {
  if (block != nullptr) AllocatorFree(CacheAllocator(dc), block, -1);
}

double* TakeDoubles(DesignContext* dc, int64_t count) {
  return static_cast<double*>(TakeCacheBlock(dc, 8 * count, AllocArray));
}

double* CopyDoubles(DesignContext* dc, const double* source, int64_t count) {
  double* copy = TakeDoubles(dc, count);
  if (copy != nullptr && count > 0) std::memcpy(copy, source, 8 * static_cast<size_t>(count));
  return copy;
}

int32_t FitColumns(const DesignContext* dc) { return dc->itemCache.fitColumnCount; }
int32_t FitResponses(const DesignContext* dc) { return dc->itemCache.fitResponseCount; }
int64_t FitOrder(const DesignContext* dc) { return static_cast<int64_t>(FitColumns(dc)) + FitResponses(dc); }

// Ends the procedure when a packed matrix of order n would be too large.
void GuardPackedSize(int64_t n) {
  const auto order = static_cast<double>(n);
  if (4.0 * order * (order + 1.0) > kLargestPackedBytes) {
    HostPutMessage(kSizeMessageGroup, kSizeMessageNumber);
    HostEndProcedure(RcOutputFailure, 0);
  }
}

// The pivot tolerance of a column whose reference diagonal (its sum of
// squares, about its mean when the model has an intercept) is `reference`:
// the rule min(1e-4, d x 2^-53 x 1e7) taken on the column scaled to a
// reference diagonal of 1, then carried back to the column's own units, so
// that neither the origin nor the units of a column decide whether it is
// swept. Never below 0: the host's sweep reads a negative tolerance as a
// bound on |d|, which would sweep a pivot whose diagonal is negative
// rounding noise.
double PivotTolerance(double reference) {
  if (!(reference > 0.0)) return 0.0;
  return std::fmin(kToleranceCap, kRelativeTolerance) * reference;
}

// Private codes of the item list: the sums as the pass formed them, and
// their sweep with the reference diagonals. RequestModelItem answers null
// for them; they are reached through the functions of item_cache.h.
constexpr uint32_t kShiftedSumsItem = 0x100;
constexpr uint32_t kShiftedSweepItem = 0x101;
// The map back of the shifted sweep (a ShiftTransform), filed with item 12.
constexpr uint32_t kShiftTransformItem = 0x102;

// A centred sum of squares below this fraction (0x3D20000000000000) of the
// uncentred one it is taken from is rounding noise: the column is constant.
constexpr double kRelativeZeroSs = 2.842170943040402e-14;

// ---- the item list ----------------------------------------------------------

ModelItem* FindItem(const DesignContext* dc, uint32_t code) {
  for (ModelItem* item = dc->itemCache.modelItems; item != nullptr; item = item->next) {
    if (item->itemCode == code) return item;
  }
  return nullptr;
}

// A zero-filled entry, not yet in the list.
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

// Takes an entry whose producer failed out of the list and releases it.
void DropItem(DesignContext* dc, ModelItem* item) {
  for (ModelItem** link = &dc->itemCache.modelItems; *link != nullptr; link = &(*link)->next) {
    if (*link == item) {
      *link = item->next;
      break;
    }
  }
  ReleaseCacheBlock(dc, item);
}

void ReleaseTransformArrays(DesignContext* dc, ShiftTransform* t) {
  for (void* block : {static_cast<void*>(t->columnStart), static_cast<void*>(t->entryRow),
                      static_cast<void*>(t->entryValue), static_cast<void*>(t->rowStart),
                      static_cast<void*>(t->rowColumn), static_cast<void*>(t->rowValue),
                      static_cast<void*>(t->targets)}) {
    ReleaseCacheBlock(dc, block);
  }
}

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

// Takes the entry of `code` out of the list and releases it with its data.
void UnfileItem(DesignContext* dc, uint32_t code) {
  ModelItem* item = FindItem(dc, code);
  if (item == nullptr) return;
  void* data = item->itemData;
  DropItem(dc, item);
  ReleaseItemData(dc, code, data);
}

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

void* StoreItem(DesignContext* dc, uint32_t code, void* data) {
  ModelItem* item = FindItem(dc, code);
  if (item == nullptr) return AppendItem(dc, code, data) != nullptr ? data : nullptr;
  if (item->itemData != data) {
    ReleaseItemData(dc, code, item->itemData);
    item->itemData = data;
  }
  return data;
}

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

void* MakeRestoredCrossProducts(DesignContext* dc);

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

// The data of a code that a producer makes: filed on first request. The
// entry is appended before the producer runs, so the list keeps the order
// of first requests; it is taken out again when the producer fails.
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

// ---- the sums about the provisional values ----------------------------------------

// The sums the sweep starts from and their shift (null when the columns
// were taken as they are): the pass's shifted sums, or a caller's item 0.
const double* SweepSource(DesignContext* dc, const double** shift) {
  *shift = nullptr;
  if (const ModelItem* sums = FindItem(dc, kShiftedSumsItem)) {
    *shift = dc->itemCache.columnShift;
    return static_cast<const double*>(sums->itemData);
  }
  if (const ModelItem* filed = FindItem(dc, ItemCrossProducts)) return static_cast<const double*>(filed->itemData);
  const auto* sums = static_cast<const double*>(ProducedItem(dc, kShiftedSumsItem));
  if (sums != nullptr) *shift = dc->itemCache.columnShift;
  return sums;
}

// Item 0: the sums of the columns as they are.
void* MakeRestoredCrossProducts(DesignContext* dc) {
  const auto* sums = static_cast<const double*>(ProducedItem(dc, kShiftedSumsItem));
  if (sums == nullptr) return nullptr;
  const int64_t n = FitOrder(dc);
  double* restored = CopyDoubles(dc, sums, RowStart(n));
  const double* c = dc->itemCache.columnShift;
  if (restored == nullptr || c == nullptr) return restored;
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

// The reference diagonal of each of the n columns of M (packed, as the
// sweep starts from it): its sum of squares about its weighted mean when
// the model has an intercept in column 0, about 0 otherwise (and for
// column 0). A centred sum that is rounding noise of the sum it is taken
// from leaves the uncentred one: such a column is constant, and is then
// judged against its own size, which its remainder after the intercept
// cannot reach.
void ReferenceDiagonals(const double* M, int64_t n, bool intercept, double* reference) {
  const double w = n > 0 ? M[0] : 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double raw = M[DiagonalIndex(i)];
    reference[i] = raw;
    if (!intercept || i == 0 || !(w > 0.0)) continue;
    const double sum = M[RowStart(i)];
    const double centred = raw - sum * (sum / w);
    if (centred > raw * kRelativeZeroSs) reference[i] = centred;
  }
}

// The swept matrix of the shifted columns (packed order n = q + p, q
// design columns) carried back to the columns as they are: G = M G~ M' and,
// in each response row, b = M b~ + c_y e_0; the residual block does not
// change. False after a shortage.
bool ShiftBackSwept(DesignContext* dc, double* A, int32_t q, int32_t p, const ShiftTransform* t, const double* shift) {
  if (t->identity != 0 || q < 1) return true;
  double* work = TakeDoubles(dc, ShiftBackWork(t));
  if (work == nullptr) return false;
  ShiftBackPacked(t, A, work);
  ReleaseCacheBlock(dc, work);
  for (int32_t k = 0; k < p; ++k) {
    double* row = A + RowStart(static_cast<int64_t>(q) + k);
    ShiftBackVector(t, row, row, k == 0 ? t->responseShift : (t->carried != 0 ? shift[q + k] : 0.0));
  }
  return true;
}

// The map back of the sweep just made (`swept` the pivot flags, the
// generator that of the shifted columns when `shifted`, rewritten into
// that of the columns as they are), or the identity without shifts. Null
// after a shortage.
ShiftTransform* MakeTransformItem(DesignContext* dc, const double* sums, const double* shift, const int32_t* swept,
                                  double* generator, int64_t stride, bool shifted, const double* reference,
                                  const double* tolerances) {
  auto* t = static_cast<ShiftTransform*>(TakeCacheBlock(dc, sizeof(ShiftTransform), AllocZeroed));
  if (t == nullptr) return nullptr;
  const ShiftPlan* plan = shift != nullptr && dc->itemCache.columnMap == nullptr ? RequestShiftPlan(dc) : nullptr;
  const int32_t q = FitColumns(dc);
  bool ok = shift == nullptr || dc->itemCache.columnMap != nullptr || plan != nullptr;
  double* raw = ok && plan != nullptr && shifted ? TakeDoubles(dc, q) : nullptr;
  double* unit = raw != nullptr ? TakeDoubles(dc, q) : nullptr;
  ok = ok && (plan == nullptr || !shifted || unit != nullptr);
  if (ok && unit != nullptr) {
    ok = RestoredDiagonals(plan, shift, FitResponses(dc), sums, q, CacheAllocator(dc), raw);
    for (int32_t i = 0; i < q; ++i) {
      unit[i] = reference[i] > 0 && tolerances[i] > 0 ? tolerances[i] / reference[i] : kRelativeTolerance;
    }
  }
  const GeneratorTest test{raw, unit};
  if (ok) {
    ok = MakeShiftTransform(CacheAllocator(dc), q, plan, plan != nullptr ? shift : nullptr, FitResponses(dc), swept,
                            generator, stride, shifted, raw != nullptr ? &test : nullptr, t);
  }
  ReleaseCacheBlock(dc, raw);
  ReleaseCacheBlock(dc, unit);
  if (!ok) {
    ReleaseItemData(dc, kShiftTransformItem, t);
    return nullptr;
  }
  return t;
}

// ---- items 1 and 12 -------------------------------------------------------------

EstimabilityRecord* NewEstimabilityRecord(DesignContext* dc, int64_t n) {
  auto* record = static_cast<EstimabilityRecord*>(TakeCacheBlock(dc, sizeof(EstimabilityRecord), AllocZeroed));
  if (record == nullptr) return nullptr;
  // The generator is addressed with the model's column count as its stride,
  // which a column map can make larger than n.
  const int64_t columns = dc->modelDescription->designColumnCount;
  const int64_t side = columns > n ? columns : n;
  record->model = dc->modelDescription;
  record->generator = static_cast<double*>(TakeCacheBlock(dc, 8 * side * side, AllocZeroed));
  record->pivotSwept = static_cast<int32_t*>(TakeCacheBlock(dc, 4 * n, AllocZeroed));
  record->tolerance = kGeneratorTolerance;
  if (record->generator == nullptr || record->pivotSwept == nullptr) {
    ReleaseItemData(dc, ItemSweepRecord, record);
    return nullptr;
  }
  return record;
}

// Sweeps a copy of the sums (about the provisional values) on the design
// pivots 0..q-1 in order, each with the tolerance of its reference
// diagonal, and files what is missing of: the swept copy with the
// reference diagonals (the shifted sweep), the copy carried back to the
// columns as they are (item 1), the estimability record (item 12) with the
// map back.
void* SweptItem(DesignContext* dc, uint32_t code) {
  ModelItem* found = FindItem(dc, code);
  if (found != nullptr) return found->itemData;
  const double* shift = nullptr;
  const double* sums = SweepSource(dc, &shift);
  if (sums == nullptr) return nullptr;
  const int32_t q = FitColumns(dc);
  const int32_t p = FitResponses(dc);
  const auto n = static_cast<int32_t>(FitOrder(dc));
  const bool fileCopy = FindItem(dc, ItemSweptCrossProducts) == nullptr;
  const bool fileRecord = FindItem(dc, ItemSweepRecord) == nullptr;
  const bool fileShifted = FindItem(dc, kShiftedSweepItem) == nullptr;

  // The shifted sweep's block: the swept copy, then the n reference
  // diagonals, then the n pivot tolerances (working space).
  double* shifted = TakeDoubles(dc, RowStart(n) + 2 * static_cast<int64_t>(n));
  if (shifted != nullptr) std::memcpy(shifted, sums, 8 * static_cast<size_t>(RowStart(n)));
  double* copy = fileCopy ? TakeDoubles(dc, RowStart(n)) : nullptr;
  EstimabilityRecord* record = fileRecord ? NewEstimabilityRecord(dc, n) : nullptr;
  char* status = static_cast<char*>(TakeCacheBlock(dc, n, AllocArray));
  double* work = TakeDoubles(dc, n);
  ModelItem* copyItem = fileCopy ? NewItem(dc, ItemSweptCrossProducts, copy) : nullptr;
  ModelItem* recordItem = fileRecord ? NewItem(dc, ItemSweepRecord, record) : nullptr;
  ModelItem* shiftedItem = fileShifted ? NewItem(dc, kShiftedSweepItem, shifted) : nullptr;
  const bool recordMade = !fileRecord || (record != nullptr && recordItem != nullptr);
  const bool copyFiled = !fileCopy || (copy != nullptr && copyItem != nullptr);
  const bool shiftedFiled = !fileShifted || shiftedItem != nullptr;
  if (shifted == nullptr || status == nullptr || work == nullptr || !recordMade || !copyFiled || !shiftedFiled) {
    ReleaseCacheBlock(dc, shifted);
    ReleaseCacheBlock(dc, copy);
    ReleaseItemData(dc, ItemSweepRecord, record);
    ReleaseCacheBlock(dc, status);
    ReleaseCacheBlock(dc, work);
    ReleaseCacheBlock(dc, copyItem);
    ReleaseCacheBlock(dc, recordItem);
    ReleaseCacheBlock(dc, shiftedItem);
    return nullptr;
  }
  if (fileCopy) LinkItem(dc, copyItem);
  if (fileRecord) LinkItem(dc, recordItem);
  if (fileShifted) LinkItem(dc, shiftedItem);

  double* reference = shifted + RowStart(n);
  double* tolerances = reference + n;
  ReferenceDiagonals(sums, n, q > 0 && ModelHasInterceptColumn(dc->modelDescription), reference);
  const auto columns = static_cast<int32_t>(dc->modelDescription->designColumnCount);
  const SweepDependencyRecord dependencies{&columns, record != nullptr ? record->generator : nullptr, reference};
  const bool floorOn = (dc->itemCache.itemFlags & kToleranceFloorFlag) != 0;
  std::memset(status, '0', static_cast<size_t>(n));
  for (int32_t i = 0; i < q; ++i) {
    double tol = PivotTolerance(reference[i]);
    if (floorOn) tol = std::fmax(tol, dc->itemCache.toleranceFloor);
    tolerances[i] = tol;
    const int32_t swept =
        SweepAndRecordPivot(shifted, i, n, status, work, tol, record != nullptr ? &dependencies : nullptr);
    if (swept != 0 && record != nullptr) record->pivotSwept[i] = 1;
  }
  ReleaseCacheBlock(dc, status);
  ReleaseCacheBlock(dc, work);
  // The map back: made with the record (whose generator it rewrites into
  // the columns' as they are), else the one filed with it.
  bool ok = true;
  const ModelItem* filedTransform = FindItem(dc, kShiftTransformItem);
  const ShiftTransform* transform = filedTransform != nullptr && record == nullptr
                                        ? static_cast<const ShiftTransform*>(filedTransform->itemData)
                                        : nullptr;
  if (transform == nullptr) {
    const EstimabilityRecord* held =
        record != nullptr ? record : static_cast<const EstimabilityRecord*>(FindItem(dc, ItemSweepRecord)->itemData);
    ShiftTransform* made = MakeTransformItem(dc, sums, shift, held->pivotSwept, held->generator, columns,
                                             record != nullptr, reference, tolerances);
    ok = made != nullptr && StoreItem(dc, kShiftTransformItem, made) != nullptr;
    if (made != nullptr && !ok) ReleaseItemData(dc, kShiftTransformItem, made);
    transform = ok ? made : nullptr;
  }
  if (ok && copy != nullptr) {
    std::memcpy(copy, shifted, 8 * static_cast<size_t>(RowStart(n)));
    ok = ShiftBackSwept(dc, copy, q, p, transform, shift);
  }
  if (!fileShifted) ReleaseCacheBlock(dc, shifted);
  if (!ok) {
    // Nothing half made stays filed.
    if (fileCopy) UnfileItem(dc, ItemSweptCrossProducts);
    if (fileRecord) UnfileItem(dc, ItemSweepRecord);
    if (fileShifted) UnfileItem(dc, kShiftedSweepItem);
    return nullptr;
  }
  return FindItem(dc, code)->itemData;
}

// ---- the cross-product pass --------------------------------------------------

// Whether the cross-products are formed from whole design rows (full-rank
// codings or constructed effects) rather than each effect's one column.
bool UsesDenseRows(const ModelDescription* md) {
  return (md->modelFlags & ModelFullRank) != 0 || md->constructedCount > 0;
}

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

// How the level builders take the columns of one observation: the column
// map, and the shifts with their plan (both null: the columns as they
// are) and the covariate values the shifted products are formed of.
struct LevelFrame {
  const int32_t* map;
  const ShiftPlan* plan;
  const double* shift;
  const double* covariates;
};

LevelFrame LevelFrameOf(const DesignContext* dc, const DesignItemCache* block) {
  const bool shifted = block->columnShift != nullptr && block->shiftPlan != nullptr;
  return LevelFrame{block->columnMap, shifted ? block->shiftPlan : nullptr, shifted ? block->columnShift : nullptr,
                    dc->covariateValues};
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

// The contributing effects' columns and values of the current observation,
// in effect order, listed once for the pairs of AddListedProducts: false
// when a contributing value is missing (the observation adds nothing).
// *increasing tells whether the columns rise strictly.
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

// The observation's terms of the packed matrix that fall in its packed rows
// lo..hi - 1: its listed columns' pairs, then the response rows (each
// response less its shift ys[k] when ys is given), with weight w, added
// into `part`, which holds the packed elements from RowStart(lo) on. Every
// element's terms come in the same order whatever the rows, so parts added
// apart give the whole matrix's sums to the bit.
void AddListedProductsInRows(const int64_t* columns, const double* values, uint32_t count, bool increasing,
                             const double* y, const double* ys, int32_t q, int32_t p, double* part, int64_t lo,
                             int64_t hi, double w) {
  const int64_t first = RowStart(lo);
  for (uint32_t e = 0; e < count; ++e) {
    const int64_t ce = columns[e];
    if (increasing && (ce < lo || ce >= hi)) continue;
    const double wae = w * values[e];
    if (increasing) {
      // Every other column of the pairs is below ce: no term is doubled.
      double* row = part + (RowStart(ce) - first);
      for (uint32_t f = 0; f <= e; ++f) row[columns[f]] += wae * values[f];
      continue;
    }
    for (uint32_t f = 0; f <= e; ++f) {
      const int64_t cf = columns[f];
      const int64_t target = cf <= ce ? ce : cf;
      if (target < lo || target >= hi) continue;
      // Two effects mapped onto one column add their cross term twice.
      const double twice = f < e && cf == ce ? 2.0 : 1.0;
      double* at = part + (cf <= ce ? RowStart(ce) + cf : RowStart(cf) + ce) - first;
      *at += twice * (wae * values[f]);
    }
  }
  for (int32_t k = 0; k < p; ++k) {
    const int64_t r = static_cast<int64_t>(q) + k;
    if (r < lo || r >= hi) continue;
    double* row = part + (RowStart(r) - first);
    const double wy = w * (ys != nullptr ? y[k] - ys[k] : y[k]);
    for (uint32_t e = 0; e < count; ++e) row[columns[e]] += wy * values[e];
    for (int32_t j = 0; j <= k; ++j) row[q + j] += wy * (ys != nullptr ? y[j] - ys[j] : y[j]);
  }
}

// All of the observation's terms of the packed matrix of q + p rows.
inline void AddListedProducts(const int64_t* columns, const double* values, uint32_t count, bool increasing,
                              const double* y, const double* ys, int32_t q, int32_t p, double* matrix, double w) {
  AddListedProductsInRows(columns, values, count, increasing, y, ys, q, p, matrix, 0, static_cast<int64_t>(q) + p,
                          w);
}

// The responses' shifts of a design with shifts, else null.
inline const double* ResponseShift(const DesignItemCache* cache) {
  return cache->columnShift != nullptr ? cache->columnShift + cache->fitColumnCount : nullptr;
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

bool ResponsesMissing(const double* y, int32_t p) {
  for (int32_t k = 0; k < p; ++k) {
    if (IsMissingValue(y[k])) return true;
  }
  return false;
}

// `row`, when given, holds 2 x the effects doubles: a longer model's
// columns and values are listed there (its products of shifted covariates
// formed once per observation, not once per pair).
int32_t AddLevelProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, const int32_t* map,
                         double* row, double* matrix, double w) {
  ++dc->observationCount;
  const int32_t q = block->fitColumnCount;
  const int32_t p = block->fitResponseCount;
  const double* y = block->responseValues;
  LevelFrame frame = LevelFrameOf(dc, block);
  frame.map = map;
  const double* ys = ResponseShift(block);
  if (IsMissingValue(w) || w == 0.0) return 0;
  if (md->modelEffectCount <= kMostListedEffects) {
    int64_t columns[kMostListedEffects];
    double values[kMostListedEffects];
    uint32_t count = 0;
    bool increasing = true;
    if (!ListLevelColumns(dc, md, frame, columns, values, &count, &increasing) || ResponsesMissing(y, p)) return 0;
    AddListedProducts(columns, values, count, increasing, y, ys, q, p, matrix, w);
    return 1;
  }
  if (row != nullptr) {
    double* values = row;
    auto* columns = reinterpret_cast<int64_t*>(row + md->modelEffectCount);
    uint32_t count = 0;
    bool increasing = true;
    if (!ListLevelColumns(dc, md, frame, columns, values, &count, &increasing) || ResponsesMissing(y, p)) return 0;
    AddListedProducts(columns, values, count, increasing, y, ys, q, p, matrix, w);
    return 1;
  }
  // A longer model asks EffectColumn each time.
  int64_t ce = 0, cf = 0;
  double ae = 0.0, af = 0.0;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (EffectColumn(dc, md, frame, e, &ce, &ae) && IsMissingValue(ae)) return 0;
  }
  if (ResponsesMissing(y, p)) return 0;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (!EffectColumn(dc, md, frame, e, &ce, &ae)) continue;
    for (uint32_t f = 0; f <= e; ++f) {
      if (!EffectColumn(dc, md, frame, f, &cf, &af)) continue;
      const double twice = f < e && cf == ce ? 2.0 : 1.0;
      matrix[GetPackedIndex(static_cast<int32_t>(ce), static_cast<int32_t>(cf))] += twice * (w * ae * af);
    }
  }
  for (int32_t k = 0; k < p; ++k) {
    const int64_t r = static_cast<int64_t>(q) + k;
    double* sums = matrix + RowStart(r);
    const double yk = ys != nullptr ? y[k] - ys[k] : y[k];
    for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
      if (EffectColumn(dc, md, frame, e, &ce, &ae)) sums[ce] += w * yk * ae;
    }
    for (int32_t j = 0; j <= k; ++j) sums[q + j] += w * yk * (ys != nullptr ? y[j] - ys[j] : y[j]);
  }
  return 1;
}

}  // namespace

namespace {

// The dense builder's row: the design row, mapped, then the responses,
// each column less its shift.
double* DenseRow(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row) {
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
  if (const double* shift = block->columnShift) {
    if (block->shiftPlan != nullptr && block->columnMap == nullptr) ShiftDesignRow(dc, block->shiftPlan, shift, x);
    for (int32_t k = 0; k < p; ++k) x[q + k] -= shift[q + k];
  }
  return x;
}

}  // namespace

int32_t AddDenseRowProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                            double* matrix, double weight) {
  const int32_t n = block->fitColumnCount + block->fitResponseCount;
  if (AddWeightedOuterProduct(DenseRow(dc, block, md, row), n, weight, matrix) == 0) return 0;
  ++dc->observationCount;
  return 1;
}

bool CrossProductRowVector(DesignContext* dc, ModelDescription* md, double* row, double* x) {
  const DesignItemCache* block = &dc->itemCache;
  const int32_t q = block->fitColumnCount;
  const int32_t p = block->fitResponseCount;
  if (UsesDenseRows(md)) {
    const double* dense = DenseRow(dc, block, md, row);
    for (int32_t i = 0; i < q + p; ++i) {
      if (HasMissingPattern(dense[i])) return false;
      x[i] = dense[i];
    }
    return true;
  }
  const LevelFrame frame = LevelFrameOf(dc, block);
  const double* ys = ResponseShift(block);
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
                                  double* matrix, double weight) {
  return AddLevelProducts(dc, block, md, block->columnMap, row, matrix, weight);
}

int32_t AddLevelRowProducts(DesignContext* dc, const DesignItemCache* block, ModelDescription* md, double* row,
                            double* matrix, double weight) {
  return AddLevelProducts(dc, block, md, nullptr, row, matrix, weight);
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
  // A longer model whose columns hold products of shifted covariates lists
  // its columns in a buffer (AddLevelProducts).
  if (md->modelEffectCount > kMostListedEffects && cache->shiftPlan != nullptr && cache->shiftPlan->products != 0) {
    *rowDoubles = 2 * static_cast<int64_t>(md->modelEffectCount);
  }
  return cache->columnMap != nullptr ? &AddMappedLevelRowProducts : &AddLevelRowProducts;
}

namespace {

// ---- the cross-product pass in blocks ------------------------------------------
//
// The blocks decode the rows: each usable row's effect state, responses and
// weight are kept, and the serial pass's level builder then adds them to
// the matrix row after row, in row order, on the procedure thread (on a
// copy of the design context that points at the kept values): the sums of
// the serial pass, bit for bit, which the replicate sums' pass must match
// (a replicate's estimates are compared with the full sample's). When the
// design reads through ReadNextUsableObservation, its designs are the
// pass's others, and a row that one of them cannot use is left out as that
// callback leaves it out.

struct CrossProductBlocks {
  DesignContext* adder;  // the procedure thread's copy of dc
  EffectRowState* adderState;
  double* adderResponses;
  CrossProductRowFn builder;
  double* matrix;
  // With the level builders (and a model of at most kMostListedEffects
  // effects) the blocks list each row's contributing columns as the
  // builder lists them, and the reduction adds their terms alone.
  bool listed;
  // Whether the pass takes the counting pass's figures on the way
  // (dc->itemCache.counts), and the figures so far.
  bool counting;
  ObservationCounts counts;
  // Listed: each reduction part's copy of its packed rows while it adds to
  // them (parts x partStride doubles), so that the parts' threads never
  // write one cache line.
  int32_t parts;
  int64_t partStride;
  double* partSums;
};

struct CrossProductScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  EffectRowState* states;  // kRowBlockRows x effects, unless listed
  int64_t* columns;        // listed: kRowBlockRows x effects
  double* values;          // listed: kRowBlockRows x effects
  uint32_t* counts;        // listed: per row, its columns
  uint8_t* terms;          // listed: per row, kAddsTerms | kColumnsRise
  double* responses;       // kRowBlockRows x analysis variables
  double* weights;         // per row
  uint8_t* used;           // per row: 1 when the builder adds it
  int32_t* countMasks;     // counting: per row, the model's fetch status
  uint8_t* othersUsable;   // counting: per row, 1 when the pass's other designs can use it
  double* countWeights;    // counting: per row, the weight fetched (1 without one)
};
constexpr uint8_t kAddsTerms = 1;
constexpr uint8_t kColumnsRise = 2;

bool ListsColumns(const DesignContext* dc, CrossProductRowFn builder) {
  return (builder == &AddLevelRowProducts || builder == &AddMappedLevelRowProducts) &&
         dc->modelDescription->modelEffectCount <= kMostListedEffects;
}

// The pass's designs: dc, then the designs that its next callback requires
// usable. 0 when the pass cannot run in blocks.
int32_t CrossProductDesigns(DesignContext* dc, DesignContext** designs) {
  int64_t rowDoubles = 0;
  const CrossProductRowFn builder = CrossProductRowBuilder(dc, &rowDoubles);
  if (rowDoubles != 0 || builder == &AddDenseRowProducts || !MakeCacheObservationReader(&dc->itemCache).oneFetch) {
    return 0;
  }
  // Beyond the listed effects the reduction takes each row's effect state
  // alone: a product of shifted covariates needs the covariates too.
  if (dc->modelDescription->modelEffectCount > kMostListedEffects && dc->itemCache.shiftPlan != nullptr &&
      dc->itemCache.shiftPlan->products != 0) {
    return 0;
  }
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

void FreeCrossProductScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<CrossProductScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator, {scratch->states, scratch->columns, scratch->values, scratch->counts, scratch->terms,
                           scratch->responses, scratch->weights, scratch->used, scratch->countMasks,
                           scratch->othersUsable, scratch->countWeights, scratch});
}

void* MakeCrossProductScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  const DesignContext* dc = pass->designs[0];
  const int64_t effects = dc->modelDescription->modelEffectCount;
  const int64_t responses = dc->analysisVarCount;
  auto* scratch = static_cast<CrossProductScratch*>(AllocateZeroedIn(allocator, sizeof(CrossProductScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  const auto* blocks = static_cast<const CrossProductBlocks*>(pass->argument);
  if (blocks->counting) {
    scratch->countMasks = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
    scratch->othersUsable = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
    scratch->countWeights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  }
  if (blocks->listed) {
    scratch->columns = static_cast<int64_t*>(TakeRowArray(allocator, 8 * effects, &ok));
    scratch->values = static_cast<double*>(TakeRowArray(allocator, 8 * effects, &ok));
    scratch->counts = static_cast<uint32_t*>(TakeRowArray(allocator, 4, &ok));
    scratch->terms = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  } else {
    scratch->states = static_cast<EffectRowState*>(
        TakeRowArray(allocator, static_cast<int64_t>(sizeof(EffectRowState)) * effects, &ok));
  }
  scratch->responses = static_cast<double*>(TakeRowArray(allocator, 8 * responses, &ok));
  scratch->weights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  scratch->used = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  if (!ok) {
    FreeCrossProductScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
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
  const bool listed = blocks->listed;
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
    if (listed) {
      // What the builder would list and skip: a missing or zero weight, a
      // missing contributing value, a missing response.
      const int64_t at = static_cast<int64_t>(i) * effects;
      bool increasing = true;
      const bool adds = !IsMissingValue(weight) && weight != 0.0 &&
                        ListLevelColumns(copy, md, LevelFrameOf(copy, cache), scratch->columns + at,
                                         scratch->values + at, &scratch->counts[i], &increasing) &&
                        !ResponsesMissing(y, cache->fitResponseCount);
      scratch->terms[i] = static_cast<uint8_t>((adds ? kAddsTerms : 0) | (increasing ? kColumnsRise : 0));
    } else if (effects > 0) {
      EffectRowState* kept = scratch->states + static_cast<int64_t>(i) * effects;
      std::memcpy(kept, md->effectState, sizeof(EffectRowState) * effects);
    }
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

void ReduceCrossProductBlock(const RowBlockPass* pass, RowBlock* block) {
  auto* blocks = static_cast<CrossProductBlocks*>(pass->argument);
  const auto* scratch = static_cast<const CrossProductScratch*>(block->scratch);
  if (blocks->counting) CountBlockRows(blocks, scratch, block->rows, blocks->adder->analysisVarCount);
  DesignContext* adder = blocks->adder;
  ModelDescription* md = adder->modelDescription;
  DesignItemCache* cache = &adder->itemCache;
  const uint32_t effects = md->modelEffectCount;
  const uint32_t responses = adder->analysisVarCount;
  if (blocks->listed) {
    // The builder's count and terms, from the lists the block made.
    const int32_t q = cache->fitColumnCount;
    const int32_t p = cache->fitResponseCount;
    for (int32_t i = 0; i < block->rows; ++i) {
      if (scratch->used[i] == 0) continue;
      ++adder->observationCount;
      const uint8_t terms = scratch->terms[i];
      if ((terms & kAddsTerms) == 0) continue;
      const int64_t at = static_cast<int64_t>(i) * effects;
      AddListedProducts(scratch->columns + at, scratch->values + at, scratch->counts[i],
                        (terms & kColumnsRise) != 0, scratch->responses + static_cast<int64_t>(i) * responses,
                        ResponseShift(cache), q, p, blocks->matrix, scratch->weights[i]);
    }
    return;
  }
  for (int32_t i = 0; i < block->rows; ++i) {
    if (scratch->used[i] == 0) continue;
    md->effectState = scratch->states + static_cast<int64_t>(i) * effects;
    cache->responseValues = scratch->responses + static_cast<int64_t>(i) * responses;
    blocks->builder(adder, cache, md, nullptr, blocks->matrix, scratch->weights[i]);
  }
}

// Part `part` of a group's reduction: with lists, the terms in its packed
// rows, added in its own copy of them (and the counts, in part 0);
// without, part 0 reduces it all.
void ReduceCrossProductGroupPart(const RowBlockPass* pass, RowBlock* blocks, int32_t count, int32_t part,
                                 int32_t parts) {
  auto* cb = static_cast<CrossProductBlocks*>(pass->argument);
  if (!cb->listed || parts != cb->parts) {
    if (part == 0) {
      for (int32_t b = 0; b < count; ++b) ReduceCrossProductBlock(pass, &blocks[b]);
    }
    return;
  }
  DesignContext* adder = cb->adder;
  const DesignItemCache* cache = &adder->itemCache;
  const uint32_t effects = adder->modelDescription->modelEffectCount;
  const uint32_t responses = adder->analysisVarCount;
  const int32_t q = cache->fitColumnCount;
  const int32_t p = cache->fitResponseCount;
  const int64_t n = static_cast<int64_t>(q) + p;
  const int64_t lo = PartFirstRow(n, part, parts);
  const int64_t hi = PartFirstRow(n, part + 1, parts);
  const int64_t first = RowStart(lo);
  const auto size = static_cast<size_t>(RowStart(hi) - first);
  double* mine = cb->partSums + part * cb->partStride;
  if (size > 0) std::memcpy(mine, cb->matrix + first, 8 * size);
  for (int32_t b = 0; b < count; ++b) {
    const auto* scratch = static_cast<const CrossProductScratch*>(blocks[b].scratch);
    if (part == 0 && cb->counting) CountBlockRows(cb, scratch, blocks[b].rows, responses);
    for (int32_t i = 0; i < blocks[b].rows; ++i) {
      if (scratch->used[i] == 0) continue;
      if (part == 0) ++adder->observationCount;
      const uint8_t terms = scratch->terms[i];
      if ((terms & kAddsTerms) == 0 || size == 0) continue;
      const int64_t at = static_cast<int64_t>(i) * effects;
      AddListedProductsInRows(scratch->columns + at, scratch->values + at, scratch->counts[i],
                              (terms & kColumnsRise) != 0, scratch->responses + static_cast<int64_t>(i) * responses,
                              ResponseShift(cache), q, p, mine, lo, hi, scratch->weights[i]);
    }
  }
  if (size > 0) std::memcpy(cb->matrix + first, mine, 8 * size);
}

constexpr RowBlockRoutines kCrossProductRoutines{&MakeCrossProductScratch, &FreeCrossProductScratch,
                                                 &DecodeCrossProductBlock, &ReduceCrossProductBlock, true,
                                                 &ReduceCrossProductGroupPart};

int32_t BlockCrossProducts(DesignContext* const* designs, int32_t count, double* matrix) {
  DesignContext* dc = designs[0];
  HostAllocator* allocator = CacheAllocator(dc);
  int64_t rowDoubles = 0;
  const CrossProductRowFn builder = CrossProductRowBuilder(dc, &rowDoubles);
  CrossProductBlocks blocks{MakeWorkerDesign(dc, allocator), nullptr, nullptr, builder, matrix,
                            ListsColumns(dc, builder), dc->analysisVarCount >= 1, ObservationCounts{}, 0, 0, nullptr};
  blocks.counts.weighted = dc->weightVars != nullptr ? 1 : 0;
  dc->itemCache.counts = ObservationCounts{};
  if (blocks.adder == nullptr) return RcNoMemory;
  if (blocks.listed && RowBlockThreads() > 1) {
    // Each part's rows, whole cache lines apart.
    const int32_t parts = RowBlockThreads();
    const int64_t n = static_cast<int64_t>(MappedColumnCount(dc)) + dc->itemCache.fitResponseCount;
    int64_t widest = 0;
    for (int32_t t = 0; t < parts; ++t) {
      const int64_t size = RowStart(PartFirstRow(n, t + 1, parts)) - RowStart(PartFirstRow(n, t, parts));
      if (size > widest) widest = size;
    }
    blocks.partStride = (widest + 7) / 8 * 8 + 8;
    blocks.partSums = static_cast<double*>(AllocateReported(allocator, 8 * blocks.partStride * parts, AllocArray));
    if (blocks.partSums != nullptr) blocks.parts = parts;
  }
  blocks.adderState = blocks.adder->modelDescription->effectState;
  blocks.adderResponses = blocks.adder->itemCache.responseValues;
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
  if (blocks.partSums != nullptr) AllocatorFree(allocator, blocks.partSums, -1);
  dc->observationCount = blocks.adder->observationCount;
  // The copy's own blocks, not the kept values it pointed at last.
  blocks.adder->modelDescription->effectState = blocks.adderState;
  blocks.adder->itemCache.responseValues = blocks.adderResponses;
  FreeWorkerDesign(blocks.adder, allocator);
  return code;
}

}  // namespace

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
void FindProvisionalValues(DesignContext* dc, double* row, double* shift) {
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
    if (ProvisionalValuesOfRow(dc, row, shift)) return;
  }
  std::memset(shift, 0, 8 * static_cast<size_t>(ShiftLength(dc)));
}

// The shifts of this pass: the values of the first observation it adds,
// found again for every fit (a domain level's values may lie far from the
// whole sample's first). The array itself is the design's, made once.
// False after a reported shortage.
bool MakeColumnShift(DesignContext* dc, double* row) {
  DesignItemCache* cache = &dc->itemCache;
  if (RequestShiftPlan(dc) == nullptr) return false;
  const int64_t n = ShiftLength(dc);
  if (cache->columnShift == nullptr || cache->columnShiftSize < n) {
    cache->columnShift = static_cast<double*>(TakeCacheBlock(dc, 8 * n, AllocZeroed));
    if (cache->columnShift == nullptr) return false;
    cache->columnShiftSize = n;
  }
  // The values are read with no shift in place.
  double* shift = cache->columnShift;
  cache->columnShift = nullptr;
  std::memset(shift, 0, 8 * static_cast<size_t>(n));
  if (ShiftsColumns(dc)) FindProvisionalValues(dc, row, shift);
  cache->columnShift = shift;
  return true;
}

}  // namespace

void* AccumulateCrossProducts(DesignContext* dc) {
  DesignItemCache* cache = &dc->itemCache;
  ModelDescription* md = dc->modelDescription;
  cache->fitColumnCount = MappedColumnCount(dc);
  const int64_t q = cache->fitColumnCount;
  const int64_t p = cache->fitResponseCount;
  GuardPackedSize(q + p);
  auto* matrix = static_cast<double*>(TakeCacheBlock(dc, PackedBytes(q + p), AllocZeroed));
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
  const int32_t designCount = CrossProductDesigns(dc, designs);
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
      builder(dc, cache, md, row, matrix, weight);
    }
  }
  ReleaseCacheBlock(dc, row);
  return matrix;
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

LinearFunctionResult* ProduceLinearFunctionItems(DesignContext* dc, const CoefficientMatrix* L, int32_t index,
                                                 const char* options) {
  if (L == nullptr) return nullptr;
  const auto* swept = static_cast<const double*>(RequestModelItem(dc, ItemSweptCrossProducts));
  if (swept == nullptr) return nullptr;
  const int32_t q = FitColumns(dc);
  const int32_t p = FitResponses(dc);
  // An index past the responses would read beyond the estimates.
  if (index >= p) return nullptr;
  const int32_t k = L->rowCount > 0 ? L->rowCount : 0;
  const int32_t m = index < 0 ? p : 1;
  const int64_t estimateCount = static_cast<int64_t>(m) * k;

  auto* result = static_cast<LinearFunctionResult*>(TakeCacheBlock(dc, sizeof(LinearFunctionResult), AllocZeroed));
  double* lgl = TakeDoubles(dc, RowStart(k));
  double* work = TakeDoubles(dc, q > k ? q : k);
  double* reference = TakeDoubles(dc, k > 0 ? k : 1);
  char* status = static_cast<char*>(TakeCacheBlock(dc, k, AllocArray));
  double* estimates = TakeDoubles(dc, estimateCount);
  bool ok = result != nullptr && lgl != nullptr && work != nullptr && reference != nullptr && status != nullptr &&
            estimates != nullptr;

  if (ok) {
    FormQuadraticForms(swept, q, L->rows, k, lgl, work, 0);
    for (const char* letter = options; ok && letter != nullptr && *letter != '\0'; ++letter) {
      if (*letter == 'e' || *letter == 'v') result->count = static_cast<int32_t>(estimateCount);
      if (*letter == 'v' && result->covariance == nullptr) {
        result->covariance = CopyDoubles(dc, lgl, RowStart(k));
        ok = result->covariance != nullptr;
      }
    }
  }
  const double* coefficients = nullptr;
  if (ok) {
    // A row is passed over when less than kRelativeTolerance of its own
    // variance is left after the rows swept before it, the rows taken in
    // the order of the largest share left, as every Wald test takes them.
    SweepVarianceRows(lgl, k, status, reference, nullptr, work, kRelativeTolerance);
    coefficients = static_cast<const double*>(RequestModelItem(dc, ItemEstimates, index));
    ok = coefficients != nullptr;
  }
  if (ok) {
    for (int32_t r = 0; r < m; ++r) {
      for (int32_t i = 0; i < k; ++i) {
        estimates[static_cast<int64_t>(r) * k + i] = ComputeDotChecked(
            L->rows + static_cast<int64_t>(i) * q, coefficients + static_cast<int64_t>(r) * q, q);
      }
    }
    for (const char* letter = options; ok && letter != nullptr && *letter != '\0'; ++letter) {
      if (*letter == 'd') {
        int32_t rank = 0;
        for (int32_t i = 0; i < k; ++i) rank += status[i] == '1' ? 1 : 0;
        result->rank = rank;
      } else if (*letter == 's' && result->hypothesisSscp == nullptr) {
        result->hypothesisSscp = TakeDoubles(dc, RowStart(m));
        ok = result->hypothesisSscp != nullptr;
        if (ok) FormQuadraticForms(lgl, k, estimates, m, result->hypothesisSscp, work, 0);
      } else if (*letter == 'e') {
        result->count = k;
        if (result->estimates == nullptr) {
          result->estimates = CopyDoubles(dc, estimates, estimateCount);
          ok = result->estimates != nullptr;
        }
      }
    }
  }
  ReleaseCacheBlock(dc, lgl);
  ReleaseCacheBlock(dc, work);
  ReleaseCacheBlock(dc, reference);
  ReleaseCacheBlock(dc, status);
  ReleaseCacheBlock(dc, estimates);
  if (!ok && result != nullptr) {
    ReleaseCacheBlock(dc, result->covariance);
    ReleaseCacheBlock(dc, result->hypothesisSscp);
    ReleaseCacheBlock(dc, result->estimates);
    ReleaseCacheBlock(dc, result);
    result = nullptr;
  }
  return result;
}

// Gauss-Jordan elimination in place, column by column; on a lower triangle
// it leaves the triangle's inverse.
int32_t InvertPackedTriangle(double* A, int32_t n, double* work, double tol) {
  for (int32_t k = 0; k < n; ++k) {
    double* rowK = A + RowStart(k);
    for (int32_t j = 0; j <= k; ++j) work[j] = rowK[j];
    const double d = rowK[k];
    if (!(std::fabs(d) > tol)) {
      for (int32_t j = k + 1; j < n; ++j) A[RowStart(j) + k] = 0.0;
      continue;
    }
    for (int32_t j = k + 1; j < n; ++j) work[j] = A[RowStart(j) + k];
    for (int32_t i = 0; i < k; ++i) {
      const double ratio = work[i] / d;
      for (int32_t j = k + 1; j < n; ++j) A[RowStart(j) + i] -= work[j] * ratio;
    }
    ScaleVector(rowK, rowK, k, -1.0 / d);
    rowK[k] = 1.0 / d;
    for (int32_t j = k + 1; j < n; ++j) A[RowStart(j) + k] /= d;
  }
  return 0;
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

bool ProvisionalValuesOfRow(DesignContext* dc, double* row, double* values) {
  DesignItemCache* cache = &dc->itemCache;
  ModelDescription* md = dc->modelDescription;
  const ShiftPlan* plan = cache->shiftPlan;
  const int64_t n = ShiftLength(dc);
  std::memset(values, 0, 8 * static_cast<size_t>(n));
  if (!ShiftsColumns(dc)) return true;
  double* held = cache->columnShift;
  cache->columnShift = nullptr;
  const bool usable = CrossProductRowVector(dc, md, row, values);
  cache->columnShift = held;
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

void* StoreShiftedCrossProducts(DesignContext* dc, double* block) {
  return StoreItem(dc, kShiftedSumsItem, block);
}

bool RequestShiftedSweep(DesignContext* dc, ShiftedSweep* out) {
  const auto* block = static_cast<const double*>(SweptItem(dc, kShiftedSweepItem));
  if (block == nullptr || SweptItem(dc, ItemSweepRecord) == nullptr) return false;
  const ModelItem* transform = FindItem(dc, kShiftTransformItem);
  if (transform == nullptr) return false;
  const double* shift = nullptr;
  SweepSource(dc, &shift);
  out->swept = block;
  out->reference = block + RowStart(FitOrder(dc));
  out->shift = shift;
  out->transform = static_cast<const ShiftTransform*>(transform->itemData);
  return true;
}

bool ModelHasInterceptColumn(const ModelDescription* md) {
  if (md == nullptr || (md->modelFlags & ModelNoIntercept) != 0 || md->modelEffectCount == 0) return false;
  const ModelEffect& first = md->modelEffects[0];
  return first.parsedEffect == nullptr && first.firstColumn == 0 && first.columnCount == 1 &&
         first.classVarTotal == 0 && first.covariateCount == 0 && first.constructedCount == 0;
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
