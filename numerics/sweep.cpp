// The sweep with pivot choice: which pivots of a packed symmetric matrix
// are swept, in which order, and what is recorded about those that are not.
//
// The arithmetic of a pivot is the host's (HostSweep), except in the
// threaded mode, where the calling thread prepares the pivot row and column
// and the host work pool updates disjoint row ranges. The threaded step has
// the host's sign convention, so either may carry any step of a sweep.
#include <cmath>
#include <cstring>

#include "common/allocation.h"
#include "host/matrix_services.h"
#include "host/module_access.h"
#include "numerics/matrix.h"
#include "numerics/packed_index.h"
#include "numerics/work_pool.h"

static_assert(sizeof(WorkPoolHandle) == offsetof(SweepContext, threadCount),
              "a SweepContext begins with the work-pool handle");

namespace {

// A later candidate replaces the chosen pivot only when its ratio is larger
// by more than this (0x3E46A09E667F3BCE), so near-ties keep the lower row.
constexpr double kTieMargin = 1.053671212772351e-08;
// Reference values not above this (0x3CA0000000000002) count as 0 with 'f'.
constexpr double kTinyReference = 1.110223024625157e-16;
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr int32_t kThreadedOrder = 250;

// Marks, during one SweepPivotRange, a row that the host declined to sweep;
// it reads as unswept to every sign test and is turned back into '0'.
constexpr char kDeclined = '2';

bool HasOption(const char* options, char letter) { return options != nullptr && std::strchr(options, letter); }

// The kernel's CPU count, 0 when it has none.
int32_t KernelCpuCount() {
  int32_t count = 0;
  int32_t length = 0;
  static constexpr char kKey[] = "host.cpucount";
  if (HostKernel == nullptr || HostKernel->GetConfigValue == nullptr) return 0;
  if (HostKernel->GetConfigValue(kKey, static_cast<int32_t>(sizeof kKey - 1), reinterpret_cast<char*>(&count),
                                 static_cast<int32_t>(sizeof count), &length) < 0 ||
      length != static_cast<int32_t>(sizeof count)) {
    return 0;
  }
  return count;
}

// The candidate row of first..last with the largest diagonal relative to
// its reference value above |tol|, or -1. With floors, a row whose
// diagonal is not above its floor is no candidate.
int32_t ChoosePivot(const double* A, int32_t first, int32_t last, const char* status, const double* reference,
                    const double* floor, double tol) {
  double threshold = std::fabs(tol);
  int32_t pivot = -1;
  for (int32_t i = first; i <= last; ++i) {
    if (status[i] != '0') continue;
    double scale = 1.0;
    if (reference != nullptr) {
      if (reference[i] == 0.0) continue;
      scale = std::fabs(reference[i]);
    }
    const double d = A[DiagonalIndex(i)];
    if (floor != nullptr && !(d > floor[i])) continue;
    double r = d / scale;
    if (tol < 0.0) r = std::fabs(r);
    if (r > threshold) {
      pivot = i;
      threshold = r + kTieMargin;
    }
  }
  return pivot;
}

// SweepPivotRange with optional floors on the remaining diagonals.
int32_t SweepPivots(double* A, int32_t first, int32_t last, int32_t n, char* status, double* referenceDiagonal,
                    const double* floor, double* work, double tol, double* logDeterminant, const char* options,
                    SweepContext* context, int32_t cpuCount) {
  if (first < 0) first = 0;
  if (last > n - 1) last = n - 1;

  SweepContext* ownContext = nullptr;
  if (context == nullptr && n > kThreadedOrder) {
    if (cpuCount < 0) cpuCount = KernelCpuCount();
    if (cpuCount > 1) {
      ownContext = static_cast<SweepContext*>(TakeBlock(SecondAllocator(), sizeof(SweepContext)));
      if (ownContext != nullptr && InitSweepContext(cpuCount, n, 0, 0, ownContext) != 0) {
        ReleaseBlock(SecondAllocator(), ownContext, sizeof(SweepContext));
        ownContext = nullptr;  // without its blocks every step goes to the host
      }
      context = ownContext;
    }
  }

  const double stepTolerance = tol >= 0.0 ? (tol < kSmallestNormal ? tol : kSmallestNormal) : -kSmallestNormal;

  if (logDeterminant != nullptr) *logDeterminant = 0.0;
  if (HasOption(options, '0')) std::memset(status, '0', static_cast<size_t>(n > 0 ? n : 0));
  if (HasOption(options, 'd') && referenceDiagonal != nullptr) {
    const bool dropTiny = HasOption(options, 'f');
    for (int32_t i = 0; i < n; ++i) {
      const double d = A[DiagonalIndex(i)];
      referenceDiagonal[i] = dropTiny && std::fabs(d) <= kTinyReference ? 0.0 : d;
    }
  }

  int32_t swept = 0;
  bool declined = false;
  for (int32_t round = first; round <= last; ++round) {
    const int32_t p = ChoosePivot(A, first, last, status, referenceDiagonal, floor, tol);
    if (p < 0) break;
    const double pivotValue = A[DiagonalIndex(p)];
    const char before = status[p];
    if (context != nullptr) {
      sweep(A, p, status, stepTolerance, context);
    } else {
      HostSweep(A, p, n, status, work, stepTolerance);
    }
    if (status[p] == before) {
      // The host's own test declined a pivot that passed the relative test
      // (a diagonal at or below the smallest normal number): it is not
      // counted, and not offered again.
      status[p] = kDeclined;
      declined = true;
      continue;
    }
    ++swept;
    // |pivot|: a negative tolerance admits negative pivots, and the
    // determinant's magnitude is what the log can carry.
    if (logDeterminant != nullptr) *logDeterminant += std::log(std::fabs(pivotValue));
  }
  if (declined) {
    for (int32_t i = first; i <= last; ++i) {
      if (status[i] == kDeclined) status[i] = '0';
    }
  }

  if (HasOption(options, 'z')) {
    for (int32_t i = first; i <= last; ++i) {
      if (status[i] == '0') ZeroPackedRowAndColumn(A, i, n);
    }
  }

  if (ownContext != nullptr) {
    FreeSweepContext(ownContext);
    ReleaseBlock(SecondAllocator(), ownContext, sizeof(SweepContext));
  }
  return swept;
}

}  // namespace

int32_t SweepPivotRange(double* A, int32_t first, int32_t last, int32_t n, char* status, double* referenceDiagonal,
                        double* work, double tol, double* logDeterminant, const char* options, SweepContext* context,
                        int32_t cpuCount) {
  return SweepPivots(A, first, last, n, status, referenceDiagonal, nullptr, work, tol, logDeterminant, options,
                     context, cpuCount);
}

int32_t SweepVarianceRows(double* A, int32_t n, char* status, double* reference, const double* floor, double* work,
                          double tol, int32_t threads) {
  return SweepPivots(A, 0, n - 1, n, status, reference, floor, work, tol, nullptr, "dz0", nullptr,
                     threads > 1 ? threads : 0);
}

namespace {

// Marks of LeaveOutNegligible in its work array: a coefficient that is not
// recorded, and one left out. Every other entry is a coefficient's own part
// (d_j^2 S_jj), HUGE_VAL once it no longer may be left out.
constexpr double kNotRecorded = -1.0;
constexpr double kLeftOut = -2.0;

// The coefficients d_j = row[j] of aliased column k that its dependency
// does without (see SweepDependencyRecord): on entry work[j] is kNotRecorded
// or d_j^2 S_jj, S the sums the sweep started from; on return the entries
// of the coefficients left out read kLeftOut. `room` is what the tolerance
// leaves beside the column's residual.
void LeaveOutNegligible(const double* row, const double* sums, int32_t k, double room, double* work) {
  double part = 0.0;  // d_T' S_TT d_T of those left out so far
  for (;;) {
    int32_t next = -1;
    for (int32_t j = 0; j < k; ++j) {
      if (work[j] >= 0 && work[j] <= room && (next < 0 || work[j] < work[next])) next = j;
    }
    if (next < 0) return;
    double cross = 0.0;
    for (int32_t s = 0; s < k; ++s) {
      if (work[s] != kLeftOut) continue;
      cross += sums[PackedIndex(next, s)] * row[s];
    }
    const double joined = part + 2.0 * row[next] * cross + work[next];
    if (joined <= room) {
      part = joined;
      work[next] = kLeftOut;
    } else {
      work[next] = HUGE_VAL;
    }
  }
}

}  // namespace

int32_t SweepAndRecordPivot(double* A, int32_t k, int32_t n, char* status, double* work, double tol,
                            const SweepDependencyRecord* record) {
  return SweepAndRecordPivotBy(HostSweepStepOf(), A, k, n, status, work, tol, record);
}

HostSweepStep HostSweepStepOf() { return MatrixLib()->Sweep; }

namespace {

// What SweepAndRecordPivot records and zeroes once the step is taken.
int32_t RecordSweptPivot(double* A, int32_t k, int32_t n, const char* status, double* work, double tol,
                         const SweepDependencyRecord* record) {
  const int32_t m = record != nullptr ? *record->columnCount : 0;
  // Columns beyond the record's matrix are not recorded.
  const bool recorded = record != nullptr && k < m;
  if (status[k] == '1') {
    if (recorded) record->dependencies[static_cast<int64_t>(k) * m + k] = 1.0;
    return 1;
  }
  if (recorded) {
    const double* row = A + RowStart(k);
    const double* reference = record->referenceDiagonal;
    const double* sums = record->crossProducts;
    for (int32_t j = 0; j < k; ++j) {
      const double size = reference != nullptr ? std::fabs(row[j]) * std::sqrt(reference[j]) * std::sqrt(reference[k])
                                               : std::fabs(row[j]);
      work[j] = size > tol ? (sums != nullptr ? row[j] * row[j] * sums[DiagonalIndex(j)] : 0.0) : kNotRecorded;
    }
    // The column was aliased with its remaining diagonal at most tol.
    const double room = tol - std::fmax(row[k], 0.0);
    if (sums != nullptr && room > 0) LeaveOutNegligible(row, sums, k, room, work);
    for (int32_t j = 0; j < k; ++j) {
      if (work[j] >= 0) record->dependencies[static_cast<int64_t>(j) * m + k] = row[j];
    }
  }
  if (n >= 1) ZeroPackedRowAndColumn(A, k, n);
  return 0;
}

}  // namespace

int32_t SweepAndRecordPivotBy(HostSweepStep step, double* A, int32_t k, int32_t n, char* status, double* work,
                              double tol, const SweepDependencyRecord* record) {
  step(A, k, n, status, work, tol);
  return RecordSweptPivot(A, k, n, status, work, tol, record);
}

int32_t SweepAndRecordPivotOn(SweepContext* context, double* A, int32_t k, int32_t n, char* status, double* work,
                              double tol, const SweepDependencyRecord* record) {
  sweep(A, k, status, tol, context);
  return RecordSweptPivot(A, k, n, status, work, tol, record);
}

int32_t InitSweepContext(int32_t threads, int32_t n, int32_t minimumRows, int32_t force, SweepContext* context) {
  context->order = n;
  context->seconds = 0.0;
  if (minimumRows == 0) minimumRows = kThreadedOrder;
  const int64_t columns = n > 0 ? n : 0;
  // Fewer than one thread cannot share the rows, forced or not.
  if (threads < 1 || (!force && (threads < 2 || n < minimumRows))) {
    context->serial = 1;
    context->workColumns =
        static_cast<double*>(TakeBlock(SecondAllocator(), (columns > 0 ? columns : 1) * sizeof(double)));
    return context->workColumns != nullptr ? 0 : RcNoMemory;
  }

  context->serial = 0;
  const int64_t itemBytes = static_cast<int64_t>(threads) * sizeof(SweepWorkItem);
  const int64_t columnBytes = (columns > 0 ? 2 * columns : 1) * sizeof(double);
  context->items = static_cast<SweepWorkItem*>(TakeBlock(SecondAllocator(), itemBytes));
  context->workColumns = static_cast<double*>(TakeBlock(SecondAllocator(), columnBytes));
  if (context->items == nullptr || context->workColumns == nullptr) {
    ReleaseBlock(SecondAllocator(), context->items, itemBytes);
    ReleaseBlock(SecondAllocator(), context->workColumns, columnBytes);
    context->items = nullptr;
    context->workColumns = nullptr;
    return RcNoMemory;
  }
  context->threadCount = threads;

  // Item i ends at sqrt(i + 1) times a common length, so that each item
  // holds about the same number of packed elements (row i has i + 1).
  const double unit = std::floor(std::sqrt(1.0 / threads) * n);
  int32_t start = 0;
  for (int32_t i = 0; i < threads; ++i) {
    int64_t end = static_cast<int64_t>(std::floor(std::sqrt(static_cast<double>(i + 1)) * unit));
    if (i == threads - 1 || end > n) end = n;
    if (end < start) end = start;
    SweepWorkItem& item = context->items[i];
    item.firstRow = start;
    item.endRow = static_cast<int32_t>(end);
    item.order = n;
    start = item.endRow;
  }
  zpudi(context, threads, WorkPoolFailuresFatal, &SweepRowRange);
  return 0;
}

void FreeSweepContext(SweepContext* context) {
  const int64_t columns = context->order > 0 ? context->order : 0;
  if (context->serial) {
    ReleaseBlock(SecondAllocator(), context->workColumns, (columns > 0 ? columns : 1) * sizeof(double));
    context->workColumns = nullptr;
    return;
  }
  ReleaseBlock(SecondAllocator(), context->workColumns, (columns > 0 ? 2 * columns : 1) * sizeof(double));
  ReleaseBlock(SecondAllocator(), context->items,
                  static_cast<int64_t>(context->threadCount) * sizeof(SweepWorkItem));
  context->workColumns = nullptr;
  context->items = nullptr;
  TerminateWorkPool(context);
}

void sweep(double* A, int32_t k, char* status, double tol, SweepContext* context) {
  const int32_t n = context->order;
  if (context->serial) {
    HostSweep(A, k, n, status, context->workColumns, tol);
    HostStepNotify();
    return;
  }
  if (k < 0 || k >= n) {
    HostDiagPrintf("sweep: invalid k: %i", ArgInt(k));
    return;
  }
  const double d = A[DiagonalIndex(k)];
  // The host's pivot test, written so that a NaN diagonal fails it.
  if (!(tol >= 0.0 ? d > tol : std::fabs(d) > -tol)) return;

  const double start = HostClock();
  double* b = context->workColumns;
  double* s = context->workColumns + n;
  const bool pivotWasSwept = status[k] == '1';
  const double reciprocal = 1.0 / d;
  A[DiagonalIndex(k)] = reciprocal;
  status[k] = pivotWasSwept ? '0' : '1';

  double* rowK = A + RowStart(k);
  for (int32_t j = 0; j < k; ++j) {
    const double v = rowK[j];
    const double scaled = v * reciprocal;
    b[j] = v;
    s[j] = (status[j] == '1') == pivotWasSwept ? scaled : -scaled;
    rowK[j] = -scaled;
  }
  b[k] = 0.0;
  s[k] = 0.0;
  for (int32_t j = k + 1; j < n; ++j) {
    double& element = A[RowStart(j) + k];
    const double v = element;
    b[j] = (status[j] == '1') == pivotWasSwept ? v : -v;
    element = s[j] = v * reciprocal;
  }

  for (int32_t i = 0; i < context->threadCount; ++i) {
    SweepWorkItem& item = context->items[i];
    item.pivot = k;
    item.matrix = A;
    item.scaledColumn = s;
    item.pivotRow = b;
    EnqueuePoolWork(context, &item);
  }
  zpudlwt(context);
  context->seconds += HostClock() - start;
  HostStepNotify();
}

// A plain loop in each row: each element takes one product and one
// difference, so the vector units leave it as it is.
__attribute__((target_clones("avx2", "default"))) int32_t SweepRowRange(void* /*poolArgument*/, void* workItem) {
  const SweepWorkItem* item = static_cast<const SweepWorkItem*>(workItem);
  const double* b = item->pivotRow;
  const double* s = item->scaledColumn;
  for (int32_t i = item->firstRow; i < item->endRow; ++i) {
    if (i == item->pivot) continue;
    double* row = item->matrix + RowStart(i);
    const double si = s[i];
    // The host's step leaves such a row alone (a -0 stays -0).
    if (si == 0.0) continue;
    for (int32_t j = 0; j <= i; ++j) row[j] -= b[j] * si;
  }
  return 0;
}
