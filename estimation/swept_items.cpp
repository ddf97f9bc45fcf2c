// Items 1 and 12 and the shifted sweep: the sweep of the sums about the
// shifts on the design pivots, each judged against its
// column's reference diagonal, and the map back that carries the sweep to
// the columns as they are.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "design/design_context.h"
#include "estimation/item_cache_internal.h"
#include "estimation/item_producers.h"
#include "estimation/row_blocks.h"
#include "estimation/shifted_columns.h"
#include "host/matrix_services.h"
#include "model/model_description.h"
#include "numerics/matrix.h"

namespace {

constexpr double kToleranceCap = 1e-4;
constexpr double kGeneratorTolerance = 1e-08;
constexpr uint32_t kToleranceFloorFlag = 2;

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

// A centred sum of squares below this fraction (0x3D20000000000000) of the
// uncentred one it is taken from is rounding noise: the column is constant.
constexpr double kRelativeZeroSs = 2.842170943040402e-14;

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

// The relative tolerance each of the q pivots was judged by.
void UnitTolerances(int32_t q, const double* reference, const double* tolerances, double* unit) {
  for (int32_t i = 0; i < q; ++i) {
    unit[i] = reference[i] > 0 && tolerances[i] > 0 ? tolerances[i] / reference[i] : kRelativeTolerance;
  }
}

// Sweeps a copy of `sums` (packed order n = q + p) into `shifted` on the
// design pivots 0..q-1 in order, each with the tolerance of its reference
// diagonal (`reference`, `tolerances`: n each), recording the dependencies
// of the aliased columns in `generator` (row stride `columns`) and the
// swept pivots in `pivotSwept` when they are given; each pivot's step is
// the host's `step`, or with a context its step (the same bits).
void SweepOnPivots(HostSweepStep step, const double* sums, int32_t q, int32_t n, bool intercept, bool floorOn,
                   double floor, int32_t columns, double* shifted, double* reference, double* tolerances, char* status,
                   double* work, double* generator, int32_t* pivotSwept, SweepContext* context = nullptr) {
  std::memcpy(shifted, sums, 8 * static_cast<size_t>(RowStart(n)));
  ReferenceDiagonals(sums, n, intercept, reference);
  const SweepDependencyRecord dependencies{&columns, generator, reference, sums};
  std::memset(status, '0', static_cast<size_t>(n));
  for (int32_t i = 0; i < q; ++i) {
    double tol = PivotTolerance(reference[i]);
    if (floorOn) tol = std::fmax(tol, floor);
    tolerances[i] = tol;
    const SweepDependencyRecord* record = generator != nullptr ? &dependencies : nullptr;
    const int32_t swept = context != nullptr ? SweepAndRecordPivotOn(context, shifted, i, n, status, work, tol, record)
                                             : SweepAndRecordPivotBy(step, shifted, i, n, status, work, tol, record);
    if (swept != 0 && pivotSwept != nullptr) pivotSwept[i] = 1;
  }
}

// The map back of the sweep just made (`swept` the pivot flags, the
// generator that of the shifted columns when `shifted`, rewritten into
// that of the columns as they are), or the identity without shifts. Null
// after a shortage.
ShiftTransform* MakeTransformItem(DesignContext* dc, const double* sums, const double* shift, const int32_t* swept,
                                  double* generator, int64_t stride, bool shifted, const double* reference,
                                  const double* tolerances) {
  auto* t = static_cast<ShiftTransform*>(TakeBlock(CacheAllocator(dc), sizeof(ShiftTransform), AllocZeroed));
  if (t == nullptr) return nullptr;
  const ShiftPlan* plan = shift != nullptr && dc->itemCache.columnMap == nullptr ? RequestShiftPlan(dc) : nullptr;
  const int32_t q = FitColumns(dc);
  bool ok = shift == nullptr || dc->itemCache.columnMap != nullptr || plan != nullptr;
  double* raw = ok && plan != nullptr && shifted ? TakeDoubles(dc, q) : nullptr;
  double* unit = raw != nullptr ? TakeDoubles(dc, q) : nullptr;
  ok = ok && (plan == nullptr || !shifted || unit != nullptr);
  if (ok && unit != nullptr) {
    ok = RestoredDiagonals(plan, shift, FitResponses(dc), sums, q, CacheAllocator(dc), raw);
    UnitTolerances(q, reference, tolerances, unit);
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

EstimabilityRecord* NewEstimabilityRecord(DesignContext* dc, int64_t n) {
  auto* record = static_cast<EstimabilityRecord*>(TakeBlock(CacheAllocator(dc), sizeof(EstimabilityRecord), AllocZeroed));
  if (record == nullptr) return nullptr;
  // The generator is addressed with the model's column count as its stride,
  // which a column map can make larger than n.
  const int64_t columns = dc->modelDescription->designColumnCount;
  const int64_t side = columns > n ? columns : n;
  record->model = dc->modelDescription;
  record->generator = static_cast<double*>(TakeBlock(CacheAllocator(dc), 8 * side * side, AllocZeroed));
  record->pivotSwept = static_cast<int32_t*>(TakeBlock(CacheAllocator(dc), 4 * n, AllocZeroed));
  record->tolerance = kGeneratorTolerance;
  if (record->generator == nullptr || record->pivotSwept == nullptr) {
    ReleaseItemData(dc, ItemSweepRecord, record);
    return nullptr;
  }
  return record;
}

}  // namespace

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
  char* status = static_cast<char*>(TakeBlock(CacheAllocator(dc), n, AllocArray));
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
  const auto columns = static_cast<int32_t>(dc->modelDescription->designColumnCount);
  // A wide design's sweep on the work pool's threads (THREADS on).
  SweepContext context{};
  const int32_t threads = RowBlockThreads();
  const bool threaded = threads > 1 && InitSweepContext(threads, n, 0, 0, &context) == 0;
  SweepOnPivots(HostSweepStepOf(), sums, q, n, q > 0 && ModelHasInterceptColumn(dc->modelDescription),
                (dc->itemCache.itemFlags & kToleranceFloorFlag) != 0, dc->itemCache.toleranceFloor, columns, shifted,
                reference, tolerances, status, work, record != nullptr ? record->generator : nullptr,
                record != nullptr ? record->pivotSwept : nullptr, threaded && !context.serial ? &context : nullptr);
  if (threaded) FreeSweepContext(&context);
  ReleaseCacheBlock(dc, status);
  ReleaseCacheBlock(dc, work);
  const EstimabilityRecord* held =
      record != nullptr ? record : static_cast<const EstimabilityRecord*>(FindItem(dc, ItemSweepRecord)->itemData);
  // Where the normal equations lose digits, the sweep of the refined fit.
  bool ok = RefineShiftedSweep(dc, sums, shift, reference, held->pivotSwept, shifted);
  // The map back: made with the record (whose generator it rewrites into
  // the columns' as they are), else the one filed with it.
  const ModelItem* filedTransform = FindItem(dc, kShiftTransformItem);
  const ShiftTransform* transform = filedTransform != nullptr && record == nullptr
                                        ? static_cast<const ShiftTransform*>(filedTransform->itemData)
                                        : nullptr;
  if (ok && transform == nullptr) {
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

void* ProduceEstimatesBlock(DesignContext* dc) {
  const auto* swept = static_cast<const double*>(SweptItem(dc, ItemSweptCrossProducts));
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

double* EstimatesOf(DesignContext* dc, int32_t index) {
  auto* data = static_cast<double*>(ProducedItem(dc, ItemEstimates, ProducerEstimates, &ProduceEstimatesBlock));
  return data != nullptr ? data + static_cast<int64_t>(index > 0 ? index : 0) * FitColumns(dc) : nullptr;
}

bool SweepShapeOf(DesignContext* dc, SweepShape* out) {
  std::memset(out, 0, sizeof *out);
  const int32_t q = FitColumns(dc);
  out->columns = q;
  out->responses = FitResponses(dc);
  out->designColumns = static_cast<int32_t>(dc->modelDescription->designColumnCount);
  const int64_t n = FitOrder(dc);
  out->generatorSide = out->designColumns > n ? out->designColumns : n;
  out->intercept = q > 0 && ModelHasInterceptColumn(dc->modelDescription) ? 1 : 0;
  out->toleranceFloorOn = (dc->itemCache.itemFlags & kToleranceFloorFlag) != 0 ? 1 : 0;
  out->toleranceFloor = dc->itemCache.toleranceFloor;
  out->columnMap = dc->itemCache.columnMap != nullptr ? 1 : 0;
  if (out->columnMap == 0) {
    out->plan = RequestShiftPlan(dc);
    if (out->plan == nullptr) return false;
  }
  out->restoreTerms = RestoredDiagonalTerms(out->plan);
  out->step = HostSweepStepOf();
  return true;
}

bool TakeSweepBlocks(HostAllocator* allocator, const SweepShape* shape, SweepBlocks* out) {
  std::memset(out, 0, sizeof *out);
  const int64_t n = static_cast<int64_t>(shape->columns) + shape->responses;
  const int64_t q = shape->columns;
  bool ok = true;
  out->swept = static_cast<double*>(TakeBlock(allocator, 8 * (RowStart(n) + 2 * n), &ok));
  out->generator = static_cast<double*>(TakeBlock(allocator, 8 * shape->generatorSide * shape->generatorSide, &ok));
  out->pivotSwept = static_cast<int32_t*>(TakeBlock(allocator, 4 * n, &ok));
  out->status = static_cast<char*>(TakeBlock(allocator, n, &ok));
  out->work = static_cast<double*>(TakeBlock(allocator, 8 * n, &ok));
  out->raw = static_cast<double*>(TakeBlock(allocator, 8 * q, &ok));
  out->unit = static_cast<double*>(TakeBlock(allocator, 8 * q, &ok));
  out->restoreValues = static_cast<double*>(TakeBlock(allocator, 8 * shape->restoreTerms, &ok));
  out->restoreRows = static_cast<int32_t*>(TakeBlock(allocator, 4 * shape->restoreTerms, &ok));
  if (!ok) ReleaseSweepBlocks(allocator, out);
  return ok;
}

void ReleaseSweepBlocks(HostAllocator* allocator, SweepBlocks* blocks) {
  for (void* block : {static_cast<void*>(blocks->swept), static_cast<void*>(blocks->generator),
                      static_cast<void*>(blocks->pivotSwept), static_cast<void*>(blocks->status),
                      static_cast<void*>(blocks->work), static_cast<void*>(blocks->raw),
                      static_cast<void*>(blocks->unit), static_cast<void*>(blocks->restoreValues),
                      static_cast<void*>(blocks->restoreRows)}) {
    if (block != nullptr) AllocatorFree(allocator, block, -1);
  }
  std::memset(blocks, 0, sizeof *blocks);
}

bool SweepSumsOn(const SweepShape* shape, const double* sums, const double* shift, SweepBlocks* blocks,
                 ShiftTransformSpace* space, ShiftTransform* out, bool* full) {
  *full = false;
  const int32_t q = shape->columns;
  const int32_t p = shape->responses;
  const int32_t n = q + p;
  const int64_t side = shape->generatorSide;
  std::memset(blocks->generator, 0, 8 * static_cast<size_t>(side * side));
  std::memset(blocks->pivotSwept, 0, 4 * static_cast<size_t>(n));
  double* reference = blocks->swept + RowStart(n);
  double* tolerances = reference + n;
  SweepOnPivots(shape->step, sums, q, n, shape->intercept != 0, shape->toleranceFloorOn != 0, shape->toleranceFloor,
                shape->designColumns, blocks->swept, reference, tolerances, blocks->status, blocks->work,
                blocks->generator, blocks->pivotSwept);
  const ShiftPlan* plan = shift != nullptr && shape->columnMap == 0 ? shape->plan : nullptr;
  GeneratorTest test{nullptr, nullptr};
  if (plan != nullptr) {
    RestoredDiagonalsOn(plan, shift, p, sums, q, blocks->restoreValues, blocks->restoreRows, blocks->raw);
    UnitTolerances(q, reference, tolerances, blocks->unit);
    test = GeneratorTest{blocks->raw, blocks->unit};
  }
  return MakeShiftTransformIn(space, q, plan, plan != nullptr ? shift : nullptr, p, blocks->pivotSwept,
                              blocks->generator, shape->designColumns, true, plan != nullptr ? &test : nullptr, out,
                              full);
}
