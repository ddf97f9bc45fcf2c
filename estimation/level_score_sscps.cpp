// The levels' S from their units' sums, once the score pass of a set of
// fits (set_passes.h) has kept them.
#include "estimation/set_passes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/fit_set.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "common/tolerances.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/design_row.h"
#include "design/levelization.h"
#include "design/levelize_pool.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/estimation_messages.h"
#include "estimation/factor_tests.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "estimation/item_producers.h"
#include "estimation/refined_fit.h"
#include "estimation/response_analysis.h"
#include "estimation/row_blocks.h"
#include "estimation/set_pass_rows.h"
#include "estimation/shifted_columns.h"
#include "estimation/taylor_variance.h"
#include "host/bridge_abi.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/packed_index.h"
#include "numerics/threaded_rows.h"

// ---- the levels' S from their units' sums ------------------------------------------

namespace {

// The pooled slot of strata of single observations: the strata merged into
// it (single: a stratum of one observation alone; the neighbour of a lone
// one, which holds more).
struct PooledStrata {
  bool pooled;
  int32_t slot;       // H
  int32_t neighbour;  // the lone single's neighbour, -1 when every merged stratum is single
  int32_t single;     // the lone single, with a neighbour
};

struct LevelSscpWork {
  ProcedureContext* ctx;
  LevelScores* levels;
  // Clusters: each cluster's slot (-1 when it enters no slot) and each
  // slot's cluster count.
  const int32_t* clusterSlot;
  const int32_t* slotClusters;
  PooledStrata pooled;
  // Per range of levels: scratch (mean, d: p; sscp: packed p; an index
  // list as long as the longest level's entries).
  double** means;
  double** sscps;
  double** d;
  int32_t** order;
  std::atomic<int32_t> nextScratch;
  int32_t scratchCount;
};

// Clusters: level k's units taken to its factor coordinates, then per slot
// in slot order the running SSCP of its clusters in cluster order, joined
// with the slot's clusters outside the level (score 0), folded with the
// slot's factor.
void FinishClusterLevel(LevelSscpWork* work, int32_t k, int32_t scratch) {
  ProcedureContext* ctx = work->ctx;
  const LevelScoreStore* s = work->levels->store;
  FitRecord* fit = &work->levels->levels[k]->record;
  const int32_t p = s->p;
  const int64_t packed = PackedSize(p);
  const int64_t first = s->entryStart[k];
  const int32_t used = s->used[k];
  int32_t* order = work->order[scratch];
  double* mean = work->means[scratch];
  double* sscp = work->sscps[scratch];
  double* d = work->d[scratch];
  const ScoreFrame frame = ScoreFrameOf(ctx, fit);
  int32_t listed = 0;
  for (int32_t e = 0; e < used; ++e) {
    double* total = s->values + (first + e) * p;
    ToFactorCoordinates(frame.factor, p, total);
    if (work->clusterSlot[s->units[first + e]] >= 0) order[listed++] = e;
  }
  std::sort(order, order + listed, [&](int32_t a, int32_t b) {
    const int32_t ua = s->units[first + a];
    const int32_t ub = s->units[first + b];
    const int32_t sa = work->clusterSlot[ua];
    const int32_t sb = work->clusterSlot[ub];
    return sa != sb ? sa < sb : ua < ub;
  });
  std::memset(fit->scoreSscp, 0, 8 * static_cast<size_t>(packed));
  for (int32_t g = 0; g < listed;) {
    const int32_t slot = work->clusterSlot[s->units[first + order[g]]];
    int32_t end = g;
    while (end < listed && work->clusterSlot[s->units[first + order[end]]] == slot) ++end;
    const int32_t m = end - g;
    const int32_t n = work->slotClusters[slot];
    const double c = StratumSscpFactor(ctx, fit, slot);
    if (c != 0 && n >= 2) {
      std::memset(sscp, 0, 8 * static_cast<size_t>(packed));
      for (int32_t j = 0; j < m; ++j) {
        AddToLevel(j + 1, s->values + (first + order[g + j]) * p, p, mean, sscp, 1.0, false, d);
      }
      if (m < n) AddWeightedOuterProduct(mean, p, static_cast<double>(m) * (n - m) / n, sscp);
      AddScaledVectorChecked(fit->scoreSscp, fit->scoreSscp, sscp, static_cast<int32_t>(packed), c);
    }
    g = end;
  }
}

// Strata of observations: level k's S holds its units' terms of their
// strata's SSCPs; each stratum's units outside the level (score 0) join
// it as m (n - m)/n mean mean' with the level's own mean, with the factor
// of the stratum's slot, in stratum order; then the pooled slot's part.
void FinishStrataLevel(LevelSscpWork* work, int32_t k, int32_t scratch) {
  ProcedureContext* ctx = work->ctx;
  const LevelScoreStore* s = work->levels->store;
  FitRecord* fit = &work->levels->levels[k]->record;
  const int32_t p = s->p;
  const int64_t packed = PackedSize(p);
  const int64_t first = s->entryStart[k];
  const int32_t used = s->used[k];
  int32_t* order = work->order[scratch];
  for (int32_t e = 0; e < used; ++e) order[e] = e;
  std::sort(order, order + used, [&](int32_t a, int32_t b) { return s->units[first + a] < s->units[first + b]; });
  const StrataDesign* strata = ctx->strataDesign;
  const bool pooled = work->pooled.pooled;
  for (int32_t j = 0; j < used; ++j) {
    const int64_t e = first + order[j];
    const int32_t h = s->units[e];
    const int32_t m = s->counts[e];
    const int32_t n = ctx->stratumCounts[h];
    if (m == 0 || n == 0 || m == n) continue;
    const double c = StratumSscpFactor(ctx, fit, pooled ? strata->remap[h] : h);
    if (c == 0) continue;
    AddWeightedOuterProduct(s->values + e * p, p, c * m * (n - m) / n, fit->scoreSscp);
  }
  if (!pooled) return;
  const int32_t slot = work->pooled.slot;
  double* mean = work->means[scratch];
  double* sscp = work->sscps[scratch];
  double* d = work->d[scratch];
  const double c = StratumSscpFactor(ctx, fit, slot);
  if (work->pooled.neighbour < 0) {
    // The single observations' scores in stratum order, the level's own
    // joined with the others' zeros.
    std::memset(sscp, 0, 8 * static_cast<size_t>(packed));
    int32_t m = 0;
    for (int32_t j = 0; j < used; ++j) {
      const int64_t e = first + order[j];
      const int32_t h = s->units[e];
      if (ctx->stratumUnits[h] != 1 || strata->remap[h] != slot || s->counts[e] == 0) continue;
      AddToLevel(++m, s->values + e * p, p, mean, sscp, 1.0, false, d);
    }
    const int32_t n = ctx->stratumUnits[slot];
    if (m > 0 && m < n) AddWeightedOuterProduct(mean, p, static_cast<double>(m) * (n - m) / n, sscp);
    if (c != 0) AddScaledVectorChecked(fit->scoreSscp, fit->scoreSscp, sscp, static_cast<int32_t>(packed), c);
    return;
  }
  // A lone single's term c_t/(c_t + 1) d d' about its neighbour's mean
  // (the level's mean of the neighbour's units, zeros among them).
  const int32_t t = work->pooled.neighbour;
  const int32_t single = work->pooled.single;
  for (int32_t i = 0; i < p; ++i) d[i] = 0;
  for (int32_t j = 0; j < used; ++j) {
    const int64_t e = first + order[j];
    const int32_t h = s->units[e];
    const double* own = s->values + e * p;
    if (h == single && s->counts[e] > 0) {
      for (int32_t i = 0; i < p; ++i) d[i] += own[i];
    } else if (h == t && s->counts[e] > 0 && ctx->stratumCounts[t] > 0) {
      const double share = static_cast<double>(s->counts[e]) / ctx->stratumCounts[t];
      for (int32_t i = 0; i < p; ++i) mean[i] = share * own[i];
      for (int32_t i = 0; i < p; ++i) d[i] -= mean[i];
    }
  }
  const int32_t ct = ctx->stratumCounts[t];
  const double factor = static_cast<double>(ct) / (ct + 1);
  double* row = sscp;
  for (int32_t i = 0; i < p; ++i) {
    for (int32_t jj = 0; jj <= i; ++jj) row[jj] = factor * d[i] * d[jj];
    row += i + 1;
  }
  if (c != 0) AddScaledVectorChecked(fit->scoreSscp, fit->scoreSscp, sscp, static_cast<int32_t>(packed), c);
}

// Level k's step from its scores (StepFromScores): the sum of its units'
// scores in unit order, a cluster outside every stratum left out, a
// stratum's as its count times its mean.
void StepLevelFromScores(LevelSscpWork* work, int32_t k, int32_t scratch) {
  const ProcedureContext* ctx = work->ctx;
  FitRecord* fit = &work->levels->levels[k]->record;
  if (!TakesScoreStep(ctx, fit)) return;
  const LevelScoreStore* s = work->levels->store;
  const int32_t p = s->p;
  const int64_t first = s->entryStart[k];
  const bool clusters = ctx->clusterDesign != nullptr;
  int32_t* order = work->order[scratch];
  int32_t listed = 0;
  for (int32_t e = 0; e < s->used[k]; ++e) {
    const int32_t u = s->units[first + e];
    if (clusters ? ctx->clusterStratum[u] >= 0 : ctx->stratumCounts[u] != 0 && s->counts[first + e] != 0) {
      order[listed++] = e;
    }
  }
  std::sort(order, order + listed, [&](int32_t a, int32_t b) { return s->units[first + a] < s->units[first + b]; });
  double* step = work->d[scratch];
  for (int32_t i = 0; i < p; ++i) step[i] = 0.0;
  for (int32_t j = 0; j < listed; ++j) {
    const int64_t e = first + order[j];
    const double* value = s->values + e * p;
    const double count = clusters ? 1.0 : static_cast<double>(s->counts[e]);
    for (int32_t i = 0; i < p; ++i) step[i] += count * value[i];
  }
  StepFromScores(fit, p, step);
}

void FinishLevelRange(void* argument, int32_t first, int32_t end) {
  auto* work = static_cast<LevelSscpWork*>(argument);
  const int32_t scratch = work->nextScratch.fetch_add(1);
  if (scratch >= work->scratchCount) return;
  for (int32_t k = first; k < end; ++k) {
    if (work->ctx->clusterDesign != nullptr) {
      FinishClusterLevel(work, k, scratch);
    } else {
      FinishStrataLevel(work, k, scratch);
    }
    StepLevelFromScores(work, k, scratch);
  }
}

// The clusters' slots as the whole sample's moments take them.
bool MakeClusterSlots(ProcedureContext* ctx, LevelSscpWork* work) {
  const int32_t q = ctx->clusterDesign->clusterCount;
  const int32_t slots = ctx->stratumSlots;
  const bool plain = !AllObservationsMode(ctx);
  const bool pooled = ctx->strataPooled != 0;
  bool ok = true;
  auto* slotOf = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(q > 0 ? q : 1), &ok));
  auto* counts = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(slots > 0 ? slots : 1), &ok));
  if (!ok) return false;
  for (int32_t c = 0; c < q; ++c) {
    const int32_t stratum = ctx->clusterStratum[c];
    int32_t slot = -1;
    if (stratum >= 0 && (plain || ctx->clusterObservations[c] != 0)) {
      slot = pooled ? ctx->strataDesign->remap[stratum] : (ctx->stratumUnits[stratum] < 2 ? -1 : stratum);
    }
    slotOf[c] = slot;
    if (slot >= 0) ++counts[slot];
  }
  work->clusterSlot = slotOf;
  work->slotClusters = counts;
  return true;
}

PooledStrata PooledStrataOf(const ProcedureContext* ctx) {
  PooledStrata pooled{false, 0, -1, -1};
  const StrataDesign* strata = ctx->strataDesign;
  if (ctx->clusterDesign != nullptr || ctx->strataPooled == 0 || strata->remap == nullptr) return pooled;
  pooled.pooled = true;
  pooled.slot = strata->levelCount;
  for (int32_t k = 0; k < strata->levelCount; ++k) {
    if (strata->remap[k] != pooled.slot) continue;
    if (ctx->stratumUnits[k] == 1) {
      pooled.single = k;
    } else {
      pooled.neighbour = k;
    }
  }
  if (pooled.neighbour < 0) pooled.single = -1;
  return pooled;
}

}  // namespace

int32_t FinishLevelScoreSscps(ProcedureContext* ctx, LevelScores* levels) {
  if (levels->count == 0 || levels->store == nullptr) return ctx->returnCode;
  const LevelScoreStore* s = levels->store;
  const int32_t p = s->p;
  const int64_t packed = PackedSize(p);
  LevelSscpWork work{};
  work.ctx = ctx;
  work.levels = levels;
  if (ctx->clusterDesign != nullptr) {
    if (!MakeClusterSlots(ctx, &work)) return JoinCode(ctx, RcNoMemory);
  } else {
    work.pooled = PooledStrataOf(ctx);
  }
  int64_t longest = 1;
  double entries = 0;
  for (int32_t k = 0; k < levels->count; ++k) {
    if (s->used[k] > longest) longest = s->used[k];
    entries += s->used[k];
  }
  RowThreads threads;
  StartRowThreads(&threads, RowBlockThreads(), entries * static_cast<double>(packed));
  work.scratchCount = threads.count > 1 ? threads.count : 1;
  bool ok = true;
  work.means = static_cast<double**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(work.scratchCount), &ok));
  work.sscps = static_cast<double**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(work.scratchCount), &ok));
  work.d = static_cast<double**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(work.scratchCount), &ok));
  work.order = static_cast<int32_t**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(work.scratchCount), &ok));
  for (int32_t k = 0; k < work.scratchCount && ok; ++k) {
    work.means[k] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (static_cast<int64_t>(p) + 1), &ok));
    work.sscps[k] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (packed + 1), &ok));
    work.d[k] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (static_cast<int64_t>(p) + 1), &ok));
    work.order[k] = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * longest, &ok));
  }
  if (!ok) {
    StopRowThreads(&threads);
    return JoinCode(ctx, RcNoMemory);
  }
  work.nextScratch.store(0);
  RunRowRanges(&threads, levels->count, 1.0, 0.0, &FinishLevelRange, &work);
  StopRowThreads(&threads);
  ReleaseLevelScores(ctx, levels);
  return ctx->returnCode;
}

void ReleaseLevelScores(ProcedureContext* ctx, LevelScores* levels) {
  LevelScoreStore* s = levels->store;
  if (s == nullptr) return;
  for (void* block : {static_cast<void*>(s->entryStart), static_cast<void*>(s->tableStart),
                      static_cast<void*>(s->used), static_cast<void*>(s->overflowed), static_cast<void*>(s->table),
                      static_cast<void*>(s->units), static_cast<void*>(s->counts), static_cast<void*>(s->values)}) {
    if (block != nullptr) AllocatorFree(ctx->workPool, block, -1);
  }
  AllocatorFree(ctx->workPool, s, -1);
  levels->store = nullptr;
}
