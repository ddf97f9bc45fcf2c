// Estimable hypothesis rows of the Wald test of one model effect.
//
// The rows come from the generating matrix of the estimable functions
// H = (X'WX)- X'WX, row j belonging to design column j, in two stages over
// a working copy of it. Stage 0 pivots the columns of every effect that does
// not contain the tested effect out of the active rows (a Gauss-Jordan step
// per column, the pivot row then dropped), and gives a column of the effect
// whose own row was aliased a row from outside the effect. Stage 3 takes the
// direction of each remaining row outside the effect out of all active rows,
// one such row at a time, so that the effect's rows end orthogonal to the
// rows of the effects that contain it. What is left active among the
// effect's own rows is the hypothesis; their count is its degrees of freedom.
#include "estimation/effect_hypotheses.h"

#include <cmath>

#include "common/allocation.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/settings.h"
#include "estimation/hypothesis_rows.h"
#include "host/module_access.h"
#include "model/effect_relations.h"
#include "model/model_description.h"
#include "numerics/matrix.h"

namespace {

constexpr int32_t kOnlyMode = 3;

// The effect's columns, clipped to the p design columns.
void ColumnSpan(const HypothesisAccessorTable* table, int32_t effect, int32_t p, int32_t* first, int32_t* end) {
  const HypothesisEffectEntry* entry = &table->effects[effect];
  int64_t begin = entry->columnRange(entry, 1);
  int64_t stop = begin + entry->columnRange(entry, 0);
  if (begin > p) begin = p;
  if (stop > p) stop = p;
  if (stop < begin) stop = begin;
  *first = static_cast<int32_t>(begin);
  *end = static_cast<int32_t>(stop);
}

bool Exceeds(double value, double tolerance) { return std::fabs(value) > tolerance; }

// The active rows, ascending, from the flags.
void ListActiveRows(HypothesisAccessorTable* table, const int32_t* flags, int32_t p) {
  table->activeCount = 0;
  for (int32_t r = 0; r < p; ++r) {
    if (flags[r] != 0) table->activeList[table->activeCount++] = r;
  }
}

// Drops the rows whose flag was cleared from the active list.
void DropInactiveRows(HypothesisAccessorTable* table, const int32_t* flags) {
  int32_t kept = 0;
  for (int32_t k = 0; k < table->activeCount; ++k) {
    if (flags[table->activeList[k]] != 0) table->activeList[kept++] = table->activeList[k];
  }
  table->activeCount = kept;
}

// Adds row r (just flagged) to the active list in its place.
void AddActiveRow(HypothesisAccessorTable* table, int32_t r) {
  int32_t k = table->activeCount++;
  for (; k > 0 && table->activeList[k - 1] > r; --k) table->activeList[k] = table->activeList[k - 1];
  table->activeList[k] = r;
}

// First active row of [from, to) whose entry in column j exceeds the
// tolerance; `to` when there is none.
int32_t FindPivotRow(const HypothesisAccessorTable* table, const int32_t* flags, int32_t j, double tolerance,
                     int32_t from, int32_t to) {
  double* const* rows = table->rows;
  for (int32_t k = 0; k < table->activeCount; ++k) {
    const int32_t i = table->activeList[k];
    CHECK_INVARIANT(k == 0 || table->activeList[k - 1] < i);
    if (i >= to) break;
    if (i >= from && flags[i] != 0 && Exceeds(rows[i][j], tolerance)) return i;
  }
  return to;
}

// Makes entry j of row i one, drops row i and clears column j of every
// active row with it; entries at or below the tolerance are set to zero
// instead.
void PivotOnEntry(HypothesisAccessorTable* table, int32_t* flags, int32_t p, int32_t i, int32_t j,
                  double tolerance) {
  double* const* rows = table->rows;
  double* pivot = rows[i];
  CHECK_INVARIANT(flags[i] != 0 && Exceeds(pivot[j], tolerance));
  if (pivot[j] != 1.0) ScaleVector(pivot, pivot, p, 1.0 / pivot[j]);
  flags[i] = 0;
  for (int32_t k = 0; k < table->activeCount; ++k) {
    const int32_t r = table->activeList[k];
    if (flags[r] == 0) continue;
    double* row = rows[r];
    const double a = row[j];
    if (Exceeds(a, tolerance)) {
      AddScaledVectorChecked(row, row, pivot, p, -a);
    } else if (a != 0.0) {
      row[j] = 0.0;
    }
  }
  DropInactiveRows(table, flags);
}

void ProjectRow(const double* pivot, double pivotNorm, double* row, int32_t p, double tolerance) {
  const double t = ComputeDotChecked(pivot, row, p) / pivotNorm;
  if (Exceeds(t, tolerance)) AddScaledVectorChecked(row, row, pivot, p, -t);
}

void ClearUnrelatedColumns(HypothesisAccessorTable* table, int32_t effect) {
  const int32_t p = table->modelCounts(table, 1);
  const int32_t effects = table->modelCounts(table, 0);
  const double tolerance = table->tolerance(table);
  int32_t* flags = table->flags(table);
  double* const* rows = table->rows;

  // With an intercept, effect 0 is the intercept and column 0 its column.
  const int32_t k0 = table->modelFlag(table, 2) != 0 ? 0 : 1;
  if (k0 == 1 && effect != 0 && p > 0) flags[0] = 0;
  ListActiveRows(table, flags, p);
  for (int32_t k = k0; k < effects && table->activeCount > 0; ++k) {
    if (k == effect || table->relation(table, k, effect) == RelationSecondInFirst) continue;
    int32_t first = 0, end = 0;
    ColumnSpan(table, k, p, &first, &end);
    for (int32_t j = first; j < end && table->activeCount > 0; ++j) {
      const int32_t i = FindPivotRow(table, flags, j, tolerance, 0, p);
      if (i < p) PivotOnEntry(table, flags, p, i, j, tolerance);
    }
  }

  int32_t first = 0, end = 0;
  ColumnSpan(table, effect, p, &first, &end);
  for (int32_t j = first; j < end; ++j) {
    if (flags[j] != 0) continue;
    int32_t i = FindPivotRow(table, flags, j, tolerance, 0, first);
    if (i == first) {
      i = FindPivotRow(table, flags, j, tolerance, end, p);
      if (i == p) continue;
    }
    PivotOnEntry(table, flags, p, i, j, tolerance);
    for (int32_t c = 0; c < p; ++c) rows[j][c] = rows[i][c];
    flags[j] = 1;
    AddActiveRow(table, j);
  }

  for (int32_t k = 0; k < table->activeCount; ++k) {
    const int32_t r = table->activeList[k];
    int32_t c = 0;
    while (c < p && !Exceeds(rows[r][c], tolerance)) ++c;
    if (c == p) flags[r] = 0;
  }
  DropInactiveRows(table, flags);
}

// Starts the pool when the options ask for it; false when the rows stay on
// the calling thread.
bool StartPool(HypothesisThreadOptions* threads, int32_t p) {
  if (threads == nullptr) return false;
  if (p < threads->rowThreshold && threads->force == 0) return false;
  if (zpudi(&threads->pool, threads->workerCount, 0, &ProjectRowRange) == 0) return true;
  HostPutMessage(MsgGroupAnalysis, MsgHypothesisPoolFailed);
  TerminateWorkPool(&threads->pool);  // a loaded extension without a pool
  return false;
}

// Takes the pivot out of every active row, in chunks on the pool when
// enough rows are active.
void ProjectOnPool(HypothesisThreadOptions* threads, const double* pivot, double pivotNorm, double tolerance) {
  const int32_t p = threads->columnCount;
  int32_t count = 0;
  for (int32_t r = 0; r < p; ++r) {
    if (threads->flags[r] != 0) threads->activeRows[count++] = r;
  }
  HypothesisJob* job = &threads->job;
  job->tolerance = tolerance;
  job->pivotNorm = pivotNorm;
  job->pivot = pivot;
  job->rows = threads->rows;
  job->columnCount = p;
  job->activeRows = threads->activeRows;
  if (count < threads->rowThreshold) {
    HypothesisWorkItem whole = {0, count, job};
    ProjectRowRange(nullptr, &whole);
    return;
  }
  const int32_t workers = threads->workerCount;
  const int32_t share = count / workers;
  int32_t queued = 0;
  for (int32_t w = 0; w < workers; ++w) {
    HypothesisWorkItem* item = &threads->items[w];
    item->start = w * share;
    item->end = w == workers - 1 ? count : item->start + share;
    item->job = job;
    if (item->start == item->end) continue;
    EnqueuePoolWork(&threads->pool, item);
    ++queued;
  }
  if (queued > 0) zpudlwt(&threads->pool);
}

void ProjectOutsideRows(HypothesisAccessorTable* table, int32_t effect) {
  const int32_t p = table->modelCounts(table, 1);
  const double tolerance = table->tolerance(table);
  int32_t* flags = table->flags(table);
  double* const* rows = table->rows;
  int32_t first = 0, end = 0;
  ColumnSpan(table, effect, p, &first, &end);

  HypothesisThreadOptions* threads = table->threads;
  const bool pooled = StartPool(threads, p);
  ListActiveRows(table, flags, p);
  for (int32_t n = 0; n < table->activeCount; ++n) {
    const int32_t i = table->activeList[n];
    if (flags[i] == 0 || (i >= first && i < end)) continue;
    flags[i] = 0;
    const double* pivot = rows[i];
    const double norm = ComputeDotChecked(pivot, pivot, p);
    if (!(norm > tolerance)) continue;
    if (pooled) {
      ProjectOnPool(threads, pivot, norm, tolerance);
      continue;
    }
    for (int32_t k = 0; k < table->activeCount; ++k) {
      const int32_t r = table->activeList[k];
      if (flags[r] != 0) ProjectRow(pivot, norm, rows[r], p, tolerance);
    }
  }
  if (pooled) TerminateWorkPool(&threads->pool);
}

int64_t ActiveListBytes(const HypothesisThreadOptions* threads) {
  return static_cast<int64_t>(threads->columnCount) * sizeof(int32_t);
}
int64_t WorkItemBytes(const HypothesisThreadOptions* threads) {
  return static_cast<int64_t>(threads->workerCount) * sizeof(HypothesisWorkItem);
}

}  // namespace

int32_t* GetHypothesisFlags(const HypothesisAccessorTable* table) { return table->request->flags; }

double GetHypothesisTolerance(const HypothesisAccessorTable* table) { return table->request->tolerance; }

int32_t GetEffectColumnRange(const HypothesisEffectEntry* entry, int32_t which) {
  if (which == 0) return static_cast<int32_t>(entry->effect->columnCount);
  if (which == 1) return static_cast<int32_t>(entry->effect->firstColumn);
  return 0;
}

const char* GetEffectName(const HypothesisEffectEntry* entry) { return entry->effect->name; }

int32_t GetModelCounts(const HypothesisAccessorTable* table, int32_t which) {
  if (which == 0) return static_cast<int32_t>(table->model->modelEffectCount);
  if (which == 1) return static_cast<int32_t>(table->model->designColumnCount);
  return 0;
}

int32_t GetModelFlagBit6(const HypothesisAccessorTable* table, int32_t which) {
  if (which != 2) return 0;
  return (table->model->modelFlags & ModelNoIntercept) != 0 ? 1 : 0;
}

int32_t GetEffectRelation(const HypothesisAccessorTable* table, int32_t i, int32_t j) {
  return GetCachedEffectRelation(table->model, i, j);
}

int32_t OpenHypothesisTable(HypothesisAccessorTable* table, HypothesisRequest* request, HostAllocator* allocator) {
  *table = HypothesisAccessorTable{};
  ModelDescription* md = request->model;
  const int32_t p = static_cast<int32_t>(md->designColumnCount);
  const int32_t effects = static_cast<int32_t>(md->modelEffectCount);
  table->flags = &GetHypothesisFlags;
  table->tolerance = &GetHypothesisTolerance;
  table->request = request;
  table->modelCounts = &GetModelCounts;
  table->modelFlag = &GetModelFlagBit6;
  table->relation = &GetEffectRelation;
  table->model = md;

  bool ok = true;
  table->rows = static_cast<double**>(TakeBlock(allocator, static_cast<int64_t>(p) * sizeof(double*), &ok));
  table->effects = static_cast<HypothesisEffectEntry*>(
      TakeBlock(allocator, static_cast<int64_t>(effects) * sizeof(HypothesisEffectEntry), &ok));
  table->activeList = static_cast<int32_t*>(TakeBlock(allocator, static_cast<int64_t>(p) * sizeof(int32_t), &ok));
  if (ok) {
    int32_t threads = 0, cpuCount = 1;
    GetThreadOptions(&threads, &cpuCount);
    if (threads != 0 && cpuCount > 1) {
      auto* options =
          static_cast<HypothesisThreadOptions*>(TakeBlock(allocator, sizeof(HypothesisThreadOptions), &ok));
      if (options != nullptr) {
        table->threads = options;
        options->workerCount = cpuCount;
        options->rowThreshold = HypothesisRowThreshold;
        options->force = 0;
        options->rows = table->rows;
        options->columnCount = p;
        options->flags = request->flags;
        options->activeRows = static_cast<int32_t*>(TakeBlock(allocator, ActiveListBytes(options), &ok));
        options->items = static_cast<HypothesisWorkItem*>(TakeBlock(allocator, WorkItemBytes(options), &ok));
      }
    }
  }
  if (!ok) {
    CloseHypothesisTable(table, allocator);
    return RcNoMemory;
  }
  for (int32_t j = 0; j < p; ++j) table->rows[j] = request->generator + static_cast<int64_t>(j) * p;
  for (int32_t k = 0; k < effects; ++k) {
    HypothesisEffectEntry* entry = &table->effects[k];
    entry->columnRange = &GetEffectColumnRange;
    entry->name = &GetEffectName;
    entry->effect = &md->modelEffects[k];
  }
  return 0;
}

void CloseHypothesisTable(HypothesisAccessorTable* table, HostAllocator* allocator) {
  const int32_t p = static_cast<int32_t>(table->model->designColumnCount);
  const int32_t effects = static_cast<int32_t>(table->model->modelEffectCount);
  if (HypothesisThreadOptions* options = table->threads) {
    ReleaseBlock(allocator, options->activeRows, ActiveListBytes(options));
    ReleaseBlock(allocator, options->items, WorkItemBytes(options));
    ReleaseBlock(allocator, options, sizeof(HypothesisThreadOptions));
  }
  ReleaseBlock(allocator, table->rows, static_cast<int64_t>(p) * sizeof(double*));
  ReleaseBlock(allocator, table->effects, static_cast<int64_t>(effects) * sizeof(HypothesisEffectEntry));
  ReleaseBlock(allocator, table->activeList, static_cast<int64_t>(p) * sizeof(int32_t));
  table->activeList = nullptr;
  table->threads = nullptr;
  table->rows = nullptr;
  table->effects = nullptr;
}

void EliminateHypothesisRows(int32_t stage, HypothesisAccessorTable* table, int32_t effect) {
  if (stage == 0) ClearUnrelatedColumns(table, effect);
  if (stage == 3) ProjectOutsideRows(table, effect);
}

int32_t ProjectRowRange(void*, void* item) {
  const auto* range = static_cast<const HypothesisWorkItem*>(item);
  const HypothesisJob* job = range->job;
  for (int32_t k = range->start; k < range->end; ++k) {
    ProjectRow(job->pivot, job->pivotNorm, job->rows[job->activeRows[k]], job->columnCount, job->tolerance);
  }
  return 0;
}

HypothesisResult* BuildEffectHypothesis(int32_t mode, int32_t effect, HypothesisRequest* request,
                                        HostAllocator* allocator) {
  if (mode != kOnlyMode || request == nullptr || request->model == nullptr || allocator == nullptr) return nullptr;
  ModelDescription* md = request->model;
  if (effect < 0 || effect >= static_cast<int32_t>(md->modelEffectCount)) return nullptr;
  const int32_t p = static_cast<int32_t>(md->designColumnCount);

  HypothesisAccessorTable table;
  if (OpenHypothesisTable(&table, request, allocator) != 0) return nullptr;
  EliminateHypothesisRows(0, &table, effect);
  EliminateHypothesisRows(3, &table, effect);
  int32_t first = 0, end = 0;
  ColumnSpan(&table, effect, p, &first, &end);
  CloseHypothesisTable(&table, allocator);

  int32_t rowCount = 0;
  for (int32_t j = first; j < end; ++j) rowCount += request->flags[j] != 0 ? 1 : 0;
  bool ok = true;
  auto* result = static_cast<HypothesisResult*>(TakeBlock(allocator, sizeof(HypothesisResult), &ok));
  const int64_t rowBytes = static_cast<int64_t>(rowCount) * p * sizeof(double);
  double* rows = static_cast<double*>(TakeBlock(allocator, rowBytes, &ok));
  if (!ok) {
    ReleaseBlock(allocator, result, sizeof(HypothesisResult));
    return nullptr;
  }
  result->model = md;
  result->rowCount = rowCount;
  result->rows = rows;
  int32_t out = 0;
  for (int32_t j = first; j < end; ++j) {
    if (request->flags[j] == 0) continue;
    const double* source = request->generator + static_cast<int64_t>(j) * p;
    for (int32_t c = 0; c < p; ++c) rows[static_cast<int64_t>(out) * p + c] = source[c];
    ++out;
  }
  return result;
}

void ReleaseHypothesisRows(HypothesisResult* result, HostAllocator* allocator) {
  if (result == nullptr || result->rows == nullptr) return;
  const int64_t p = result->model != nullptr ? static_cast<int64_t>(result->model->designColumnCount) : 0;
  ReleaseBlock(allocator, result->rows, static_cast<int64_t>(result->rowCount) * p * 8);
  result->rows = nullptr;
}
