// Score moments of the Taylor-linearization variance: the sampling units
// of the design, which every fit of the set shares, and the whole sample's
// moments.
//
// The score of an observation is z = w (y - x'b) x. A primary sampling
// unit is a cluster, or one observation without a CLUSTER statement. Per
// stratum h the whole sample's score pass (set_passes.h) leaves the unit
// count n_h, the mean of the units' score totals and the rate f_h; strata
// with a single unit may be pooled into an extra slot H. The centered SSCPs
// of the strata are summed, each with its factor, into one p(p+1)/2 matrix
// (the fit's scoreSscp); no more than a bounded number of them is ever
// held, so that the memory does not grow with the number of strata.
#include "estimation/taylor_variance.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "design/combinations.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "estimation/analysis_support.h"
#include "estimation/factor_tests.h"
#include "design/design_row.h"
#include "design/level_tables.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "estimation/estimation_messages.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "estimation/set_passes.h"
#include "estimation/shifted_columns.h"
#include "estimation/sampling_rates.h"
#include "common/design_holders.h"
#include "common/fit_set.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/packed_index.h"
#include "numerics/threaded_rows.h"
#include "estimation/row_blocks.h"

namespace {

int32_t CombinationCount(const DesignContext* dc) {
  const ModelDescription* md = dc->modelDescription;
  return md->modelEffectCount > 0 ? static_cast<int32_t>(md->modelEffects[0].combinationRows) : 0;
}

// Levelizes a STRATA or CLUSTER design over the model's analysis data.
int32_t LevelizeSecondary(ProcedureContext* ctx, DesignContext* dc) {
  DesignContext* model = ctx->modelOptions->design;
  dc->environment->passAllocator = ctx->workPool;
  dc->analysisVarCount = model->analysisVarCount;
  dc->analysisVars = model->analysisVars;
  if (AllObservationsMode(ctx)) {
    dc->modelDescription->modelFlags = static_cast<uint8_t>(dc->modelDescription->modelFlags | ModelNoBuffers);
  }
  // Over all observations the counting pass has just levelized the design
  // in the same way (the same pool, variables and flags, the same data).
  int32_t result = 0;
  const int32_t slot = dc == ctx->strataDesign->design ? 0 : 1;
  if (ctx->levelizedForScores[slot] == dc && AllObservationsMode(ctx)) {
    result = ctx->levelizedForScoresResult[slot];
  } else {
    result = LevelizeModelDesign(dc);
  }
  ctx->levelizedForScores[slot] = nullptr;
  if (result == ZlevNoUsableData) {
    HostPutMessage(MsgGroupProcedure, MsgNoUsableObservations, ArgText(ctx->inputName.text, ctx->inputName.length));
    return AbandonGroup(ctx);
  }
  if (result != ZlevDone) return JoinCode(ctx, ZlevReturnCode(result, ctx->byVariables != nullptr));
  dc->callerData = &ctx->analysisDesigns;
  return 0;
}

// F1 or F2 with clusters, after the score pass that marked them: the
// usable clusters.
void CountUsableClusters(ProcedureContext* ctx, int32_t q) {
  int32_t usable = 0;
  for (int32_t c = 0; c < q; ++c) usable += ctx->noMcar ? ctx->clusterDesignUsable[c] : ctx->clusterUsable[c];
  ctx->clusterDesign->usablePsus = usable;
}

// The level of `tables` whose text is `text` (blank-padded to the same
// width), by bisection of the sorted texts; -1 when there is none.
int32_t FindSortedText(const LevelTables* tables, const char* text) {
  int64_t lo = 0, hi = static_cast<int64_t>(tables->levelCount) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const int c = memcmp(text, tables->sortedTexts[mid], tables->width);
    if (c == 0) return tables->sortedLevels[mid];
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

// The stratum row of each of the q clusters (-1 for none), found through
// the level texts of the strata variables, which the cluster key holds
// too: what CompareSharedLevels decides pair by pair, in time linear in the
// clusters. False when the designs lack that shape (a strata variable
// missing from the cluster key or held twice, tables of other widths,
// texts repeated within a table); every pair is compared then.
bool MapClustersToStrata(ProcedureContext* ctx, const DesignContext* s, const DesignContext* c, int32_t h,
                         int32_t q, int32_t* stratumOf) {
  const ModelDescription* ms = s->modelDescription;
  const ModelDescription* mc = c->modelDescription;
  const ModelEffect& es = ms->modelEffects[0];
  const ModelEffect& ec = mc->modelEffects[0];
  const uint32_t n = es.classVarTotal;
  if (n == 0 || n > kMaxCrossedVariables || es.nestedCount != 0 || es.observedCombinations == nullptr ||
      ec.observedCombinations == nullptr || static_cast<int64_t>(ec.combinationRows) < q) {
    return false;
  }
  bool ok = true;
  auto** maps = static_cast<int32_t**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(n), &ok));
  auto* position = static_cast<uint32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(n), &ok));
  if (!ok) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const VariableRecord& va = ms->classVars[es.classVarList[i]];
    uint32_t found = 0;
    for (uint32_t j = 0; j < ec.classVarTotal; ++j) {
      const VariableRecord& vb = mc->classVars[ec.classVarList[j]];
      if (va.descriptor == nullptr || vb.descriptor == nullptr || va.descriptor->number != vb.descriptor->number) {
        continue;
      }
      position[i] = j;
      ++found;
    }
    if (found != 1) return false;
    const auto* ta = static_cast<const LevelTables*>(va.levels);
    const auto* tb = static_cast<const LevelTables*>(mc->classVars[ec.classVarList[position[i]]].levels);
    if (ta == nullptr || tb == nullptr || ta->sortedTexts == nullptr || ta->width != tb->width) return false;
    for (uint32_t k = 1; k < ta->levelCount; ++k) {
      if (memcmp(ta->sortedTexts[k - 1], ta->sortedTexts[k], ta->width) == 0) return false;
    }
    maps[i] = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(tb->levelCount), &ok));
    if (!ok) return false;
    for (uint32_t level = 0; level < tb->levelCount; ++level) maps[i][level] = FindSortedText(ta, tb->texts[level]);
  }
  int32_t wanted[kMaxCrossedVariables];
  for (int32_t k = 0; k < q; ++k) {
    const int32_t* rb = ec.observedCombinations + static_cast<int64_t>(k) * ec.classVarTotal;
    bool all = true;
    for (uint32_t i = 0; i < n && all; ++i) {
      wanted[i] = maps[i][rb[position[i]]];
      all = wanted[i] >= 0;
    }
    const int32_t row = all ? FindCombinationRow(es.observedCombinations, es.combinationRows, es.crossedCount, 0, wanted)
                            : -1;
    stratumOf[k] = row >= 0 && row < h ? row : -1;
  }
  return true;
}

// Adds cluster k to its stratum's counts.
void CountClusterInStratum(ProcedureContext* ctx, int32_t k, int32_t stratum, bool f) {
  CHECK_INVARIANT(stratum >= 0 && stratum < ctx->stratumSlots);
  ctx->stratumCounts[stratum] += ctx->clusterObservations[k];
  if (!f) {
    ++ctx->stratumUnits[stratum];
  } else if (!ctx->noMcar) {
    ctx->stratumUnits[stratum] += ctx->clusterUsable[k];
  } else if (ctx->clusterDesignUsable[k]) {
    ++ctx->stratumUnits[stratum];
  } else {
    ctx->stratumWeightProblems[stratum] += ctx->clusterWeightProblems[k];
  }
}

// Clusters to strata by the levels of the variables they share.
int32_t AssignClusters(ProcedureContext* ctx, int32_t h, int32_t q) {
  const bool f = AllObservationsMode(ctx);
  StrataDesign* strata = ctx->strataDesign;
  if (!strata->strataGiven) {
    int32_t observations = 0;
    for (int32_t c = 0; c < q; ++c) {
      ctx->clusterStratum[c] = 0;
      observations += ctx->clusterObservations[c];
      if (ctx->noMcar && !ctx->clusterDesignUsable[c]) ctx->stratumWeightProblems[0] += ctx->clusterWeightProblems[c];
    }
    ctx->stratumCounts[0] = observations;
    ctx->stratumUnits[0] = f ? ctx->clusterDesign->usablePsus : q;
    if (f && ctx->stratumUnits[0] == 0) --strata->usableStrata;
    return 0;
  }
  DesignContext* s = ctx->analysisDesigns.strata;
  DesignContext* c = ctx->analysisDesigns.cluster;
  for (int32_t k = 0; k < q; ++k) ctx->clusterStratum[k] = -1;
  if (MapClustersToStrata(ctx, s, c, h, q, ctx->clusterStratum)) {
    for (int32_t k = 0; k < q; ++k) {
      if (ctx->clusterStratum[k] >= 0) CountClusterInStratum(ctx, k, ctx->clusterStratum[k], f);
    }
    for (int32_t stratum = 0; stratum < h; ++stratum) {
      if (f && ctx->stratumUnits[stratum] == 0) --strata->usableStrata;
    }
    return 0;
  }
  for (int32_t stratum = 0; stratum < h; ++stratum) {
    for (int32_t k = 0; k < q; ++k) {
      if (ctx->clusterStratum[k] >= 0) continue;
      const int32_t same = CompareSharedLevels(s, c, 0, 0, stratum, k);
      if (same > 1) return AbandonGroup(ctx);
      if (same != 0) continue;
      ctx->clusterStratum[k] = stratum;
      CountClusterInStratum(ctx, k, stratum, f);
    }
    if (f && ctx->stratumUnits[stratum] == 0) --strata->usableStrata;
  }
  return 0;
}

// The pooled stratum's rate: its units over the sum of the merged strata's
// population sizes n_h / f_h; 0 when a merged rate is 0 or less, or when
// that sum does not exceed the units.
struct PooledRate {
  double populationSum = 0;
  bool lost = false;
  void add(int32_t units, double rate) {
    if (rate <= 0) {
      lost = true;
    } else {
      populationSum += units / rate;
    }
  }
  double of(double units) const { return !lost && populationSum > units ? units / populationSum : 0; }
};

// Clusters: pools the strata with a single cluster (one lone stratum joins
// its neighbour).
void PoolSingleClusterStrata(ProcedureContext* ctx, int32_t h) {
  StrataDesign* strata = ctx->strataDesign;
  strata->mergedCount = 0;
  ctx->strataPooled = 0;
  if (h < 2 || ctx->noCollapse) return;
  int32_t* remap = strata->remap;
  ctx->stratumUnits[h] = 0;
  ctx->stratumCounts[h] = 0;
  remap[h] = 0;
  PooledRate pooledRate;
  int32_t single = -1;
  auto join = [&](int32_t k) {
    remap[k] = h;
    ctx->stratumUnits[h] += ctx->stratumUnits[k];
    ctx->stratumCounts[h] += ctx->stratumCounts[k];
    pooledRate.add(ctx->stratumUnits[k], ctx->stratumRates[k]);
    ++strata->mergedCount;
  };
  for (int32_t k = 0; k < h; ++k) {
    if (ctx->stratumUnits[k] == 0) continue;
    if (ctx->stratumUnits[k] == 1) {
      single = k;
      join(k);
    } else {
      remap[k] = k;
    }
  }
  if (strata->mergedCount == 1) {
    const int32_t t = single == 0 ? 1 : single - 1;
    join(t);
    strata->mergedCount = 2;
  }
  if (strata->mergedCount == 0) return;
  remap[h] = h;
  ctx->strataPooled = 1;
  ctx->stratumRates[h] = pooledRate.of(ctx->stratumUnits[h]);
}

}  // namespace

int64_t KeptStratumSscpDoubles(const ProcedureContext* ctx) {
  constexpr int64_t kKeptByDefault = int64_t{1} << 22;
  return ctx->keptStratumSscpBound > 0 ? ctx->keptStratumSscpBound : kKeptByDefault;
}

void AddToLevel(int32_t k, const double* z, int32_t p, double* mean, double* sscp, double scale, bool fresh,
                double* d) {
  if (k == 1) {
    memcpy(mean, z, sizeof(double) * static_cast<size_t>(p));
    return;
  }
  const double km1 = k - 1;
  const double factor = km1 / k;
  for (int32_t i = 0; i < p; ++i) {
    d[i] = z[i] - mean[i];
    mean[i] = factor * (mean[i] + z[i] / km1);
  }
  if (sscp == nullptr) return;
  const double weight = factor * scale;
  double* row = sscp;
  for (int32_t i = 0; i < p; ++i) {
    const double di = weight * d[i];
    if (fresh) {
      for (int32_t j = 0; j <= i; ++j) row[j] = 0.0 + di * d[j];
    } else {
      for (int32_t j = 0; j <= i; ++j) row[j] += di * d[j];
    }
    row += i + 1;
  }
}

int32_t CompareSharedLevels(DesignContext* a, DesignContext* b, int32_t effectA, int32_t effectB, int32_t rowA,
                            int32_t rowB) {
  const ModelDescription* ma = a->modelDescription;
  const ModelDescription* mb = b->modelDescription;
  const ModelEffect& ea = ma->modelEffects[effectA];
  const ModelEffect& eb = mb->modelEffects[effectB];
  const ModelEffect* effects[2] = {&ea, &eb};
  const int32_t rows[2] = {rowA, rowB};
  for (int32_t k = 0; k < 2; ++k) {
    if (rows[k] < 0 || static_cast<uint32_t>(rows[k]) >= effects[k]->combinationRows) {
      HostPutMessage(MsgGroupProcedure, MsgCombinationRowRange, ArgInt(rows[k] + 1),
                     ArgInt(effects[k]->combinationRows),
                     ArgText(effects[k]->name, static_cast<int32_t>(strlen(effects[k]->name))));
      return RcOptionError;
    }
  }
  const int32_t* ra = ea.observedCombinations + static_cast<int64_t>(rowA) * ea.classVarTotal;
  const int32_t* rb = eb.observedCombinations + static_cast<int64_t>(rowB) * eb.classVarTotal;
  for (uint32_t i = 0; i < ea.classVarTotal; ++i) {
    const VariableRecord& va = ma->classVars[ea.classVarList[i]];
    for (uint32_t j = 0; j < eb.classVarTotal; ++j) {
      const VariableRecord& vb = mb->classVars[eb.classVarList[j]];
      if (va.descriptor == nullptr || vb.descriptor == nullptr || va.descriptor->number != vb.descriptor->number) {
        continue;
      }
      // The two designs levelize over their own observations, so a level
      // index of one need not be the same level in the other: the formatted
      // texts decide.
      const auto* ta = static_cast<const LevelTables*>(va.levels);
      const auto* tb = static_cast<const LevelTables*>(vb.levels);
      if (ta == nullptr || tb == nullptr) {
        if (ra[i] != rb[j]) return 1;
        continue;
      }
      const char* xa = ta->texts[ra[i]];
      const char* xb = tb->texts[rb[j]];
      const int64_t la = GetTrimmedLength(xa, ta->width);
      const int64_t lb = GetTrimmedLength(xb, tb->width);
      if (la != lb || memcmp(xa, xb, static_cast<size_t>(la)) != 0) return 1;
    }
  }
  return 0;
}

ScoreFrame ScoreFrameOf(const ProcedureContext* ctx, const FitRecord* fit) {
  return {fit->shifted.shiftedEstimates, fit->shifted.columnShift, fit->shifted.shiftedFactor,
          ctx->modelOptions->design->itemCache.shiftPlan};
}

bool ScoresCanBeFormed(const ProcedureContext* ctx, const FitRecord* fit) {
  return ShiftedFitHolds(fit->shifted, ShiftedFactor) && ctx->modelOptions->design->itemCache.shiftPlan != nullptr;
}

void WeightedResidualScore(const DesignContext* dc, double* x, const ScoreFrame& frame, int32_t p, double y, double w,
                           double* z) {
  const double* b = frame.b;
  double fitted = 0;
  ShiftDesignRow(dc, frame.plan, frame.shift, x);
  for (int32_t i = 0; i < p; ++i) fitted += x[i] * b[i];
  const double r = ((y - frame.shift[p]) - fitted) * w;
  for (int32_t i = 0; i < p; ++i) z[i] = x[i] * r;
}


namespace {

// The whole sample's score pass over the reader's units (counts, running
// means, the moments' targets), with what the first pass of clusters
// marks. The pass's code.
int32_t RunSampleScores(ProcedureContext* ctx, SubsetFit* sample, DesignContext* reader, int32_t* counts,
                        double* means, const UnitMoments& moments, int32_t totals, int32_t markClusters) {
  SampleScores scores{&sample->record,
                      reader,
                      counts,
                      means,
                      moments,
                      totals,
                      reader == ctx->analysisDesigns.strata ? ctx->stratumWeightProblems : ctx->clusterWeightProblems,
                      markClusters};
  return ScoreSetPass(ctx, &scores, nullptr);
}

// The designs the score passes read: STRATA always, CLUSTER when given,
// the MODEL design, and DOMAIN over all observations.
void BindAnalysisDesigns(ProcedureContext* ctx) {
  ProcedureContext::AnalysisDesigns& a = ctx->analysisDesigns;
  a.cluster = ClusterOf(ctx);
  a.strata = ctx->strataDesign->design;
  a.model = ctx->modelOptions->design;
  a.domain = AllObservationsMode(ctx) ? DomainOf(ctx) : nullptr;
}

// The per-stratum arrays of the `slots` strata (h given, and the pooled
// one) and the blocks of the scores' SSCPs. The strata's SSCPs are kept
// side by side only while they take little memory, so that it does not
// grow with the strata: with clusters each stratum's is formed in turn in
// one block; with observations as the units, beyond
// KeptStratumSscpDoubles, a second score pass folds them, the pooled
// slot's formed in one block. False after a reported shortage.
bool TakeStratumArrays(ProcedureContext* ctx, SubsetFit* sample, int32_t h, int32_t slots) {
  FitRecord* fit = &sample->record;
  TaylorMoments* moments = &sample->moments;
  StrataDesign* strata = ctx->strataDesign;
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  bool ok = true;
  moments->unitMeans = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(slots) * p, &ok));
  ctx->stratumUnits = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(slots), &ok));
  ctx->stratumCounts = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(slots), &ok));
  ctx->stratumRates = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(slots), &ok));
  ctx->stratumPopulation = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(slots), &ok));
  strata->remap = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(h + 1), &ok));
  ctx->stratumWeightProblems = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(slots), &ok));
  const int64_t block = packed > 0 ? packed : 1;
  moments->stratumSscpKept =
      ctx->analysisDesigns.cluster == nullptr && static_cast<int64_t>(slots) * block <= KeptStratumSscpDoubles(ctx);
  if (moments->stratumSscpKept) {
    moments->stratumSscp = static_cast<double*>(TakeBlock(ctx->workPool, 8 * slots * block, &ok));
    fit->scoreSscp = moments->stratumSscp;
  } else {
    fit->scoreSscp = static_cast<double*>(TakeBlock(ctx->workPool, 8 * block, &ok));
    moments->stratumSscp = ctx->analysisDesigns.cluster != nullptr || slots > h
                               ? static_cast<double*>(TakeBlock(ctx->workPool, 8 * block, &ok))
                               : nullptr;
  }
  if (!ok) return false;
  for (int32_t k = 0; k <= h; ++k) strata->remap[k] = k < h ? k : 0;
  return true;
}

// Observations as the units: the strata's SSCPs, when they are kept, are
// formed in this pass; else it counts the units, and a second one forms
// their scores and folds them (FoldObservationStrata). The running code.
int32_t ScoreObservationUnits(ProcedureContext* ctx, SubsetFit* sample, int32_t h) {
  TaylorMoments* moments = &sample->moments;
  StrataDesign* strata = ctx->strataDesign;
  const bool kept = moments->stratumSscpKept != 0;
  const UnitMoments unit{true, kept ? moments->stratumSscp : nullptr, nullptr, nullptr, false, !kept};
  const int32_t rc =
      RunSampleScores(ctx, sample, ctx->analysisDesigns.strata, ctx->stratumCounts, moments->unitMeans, unit, 0, 0);
  JoinCode(ctx, rc);
  if (rc > RcWarning) return rc == RcNoMemory ? rc : AbandonGroup(ctx);
  for (int32_t k = 0; k < h; ++k) {
    ctx->stratumUnits[k] = ctx->stratumCounts[k];
    if (AllObservationsMode(ctx) && ctx->stratumUnits[k] == 0) --strata->usableStrata;
  }
  return ctx->returnCode;
}

// Clusters as the units: their totals in one pass, which over all
// observations also marks which clusters hold a usable observation and
// which have usable design values; then each cluster's stratum. The
// running code.
int32_t ScoreClusterUnits(ProcedureContext* ctx, SubsetFit* sample, int32_t h) {
  TaylorMoments* moments = &sample->moments;
  DesignContext* cluster = ctx->analysisDesigns.cluster;
  const int32_t p = ctx->parameterCount;
  if (LevelizeSecondary(ctx, cluster) != 0) return ctx->returnCode;
  const int32_t q = CombinationCount(cluster);
  ctx->clusterDesign->clusterCount = q;
  ctx->clusterDesign->usablePsus = q;
  if (8.0 * q * p > 2104533974.06) return JoinCode(ctx, RcNoMemory);
  bool ok = true;
  moments->clusterTotals = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(q) * p, &ok));
  ctx->clusterStratum = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(q), &ok));
  ctx->clusterObservations = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(q), &ok));
  ctx->clusterWeightProblems = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(q), &ok));
  ctx->clusterUsable = static_cast<uint8_t*>(TakeBlock(ctx->workPool, q, &ok));
  ctx->clusterDesignUsable = static_cast<uint8_t*>(TakeBlock(ctx->workPool, q, &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  const int32_t mark = AllObservationsMode(ctx) ? q : 0;
  const UnitMoments unit{false, nullptr, nullptr, nullptr, false, false};
  const int32_t rc =
      RunSampleScores(ctx, sample, cluster, ctx->clusterObservations, moments->clusterTotals, unit, 1, mark);
  if (mark > 0 && rc == RcOutputFailure && ctx->modelOptions->design->accessStatus != 0) {
    // A failed read of the MODEL design, as the marking reports it.
    return JoinCode(ctx, ZlevReturnCode(ZlevAccessFailed, ctx->byVariables != nullptr));
  }
  if (mark > 0) CountUsableClusters(ctx, q);
  JoinCode(ctx, rc);
  if (rc > RcWarning) return rc == RcNoMemory ? rc : AbandonGroup(ctx);
  AssignClusters(ctx, h, q);
  return ctx->returnCode;
}

// The sampling rates of the h strata from TOTAL= or RATE= (a value or a
// data set), when the finite population correction applies. The running
// code.
int32_t ApplySamplingRates(ProcedureContext* ctx, int32_t h) {
  if (ctx->totalGiven) {
    if (ctx->totalDataSet != nullptr) {
      if (JoinCode(ctx, ReadRateTotalDataSet(ctx)) > RcWarning) return ctx->returnCode;
    } else {
      for (int32_t k = 0; k < h; ++k) ctx->stratumPopulation[k] = ctx->totalValue;
    }
  } else if (ctx->rateGiven) {
    if (ctx->rateDataSet != nullptr) {
      if (JoinCode(ctx, ReadRateTotalDataSet(ctx)) > RcWarning) return ctx->returnCode;
    } else {
      for (int32_t k = 0; k < h; ++k) ctx->stratumRates[k] = ctx->rateValue;
    }
  }
  if (!ctx->fpcApplied) return ctx->returnCode;
  if (JoinCode(ctx, ComputeSamplingRates(ctx)) > RcWarning) return ctx->returnCode;
  if (h > 1 && ctx->weightVariable == nullptr) {
    for (int32_t k = 1; k < h; ++k) {
      if (ctx->stratumRates[k] != ctx->stratumRates[k - 1]) {
        HostPutMessage(MsgGroupProcedure, MsgRatesDiffer);
        break;
      }
    }
  }
  return ctx->returnCode;
}

}  // namespace

int32_t AccumulateResidualScores(ProcedureContext* ctx, SubsetFit* sample) {
  if (!ScoresCanBeFormed(ctx, &sample->record)) return JoinCode(ctx, RcOutputFailure);
  BindAnalysisDesigns(ctx);
  ProcedureContext::AnalysisDesigns& a = ctx->analysisDesigns;
  StrataDesign* strata = ctx->strataDesign;
  if (LevelizeSecondary(ctx, a.strata) != 0) return ctx->returnCode;
  const int32_t h = strata->strataGiven ? CombinationCount(a.strata) : 1;
  if (h < 1) {
    HostPutMessage(MsgGroupProcedure, MsgNoStratumLevel);
    return AbandonGroup(ctx);
  }
  strata->levelCount = h;
  strata->orderCode = 'M';
  strata->usableStrata = h;
  const int32_t slots = h > 1 && !ctx->noCollapse ? h + 1 : h;
  ctx->stratumSlots = slots;
  if (!TakeStratumArrays(ctx, sample, h, slots)) return JoinCode(ctx, RcNoMemory);
  const int32_t scored = a.cluster == nullptr ? ScoreObservationUnits(ctx, sample, h) : ScoreClusterUnits(ctx, sample, h);
  if (scored > RcWarning) return scored;
  for (int32_t k = 0; k < h; ++k) {
    if (ctx->stratumUnits[k] != 0 || AllObservationsMode(ctx)) continue;
    HostPutMessage(MsgGroupProcedure, MsgEmptyStratum, ArgInt(k));
    ctx->stopGroup = 0;
    return JoinCode(ctx, RcEmptyStratum);
  }
  if (ctx->fpcApplied && ApplySamplingRates(ctx, h) > RcWarning) return ctx->returnCode;
  if (a.cluster != nullptr) PoolSingleClusterStrata(ctx, h);
  return ctx->returnCode;
}

double StratumUnitRatio(const ProcedureContext* ctx, int32_t h) {
  const StrataDesign* strata = ctx->strataDesign;
  const int32_t levels = strata != nullptr ? strata->levelCount : 1;
  const bool pooled = ctx->strataPooled != 0 && strata != nullptr && strata->remap != nullptr;
  int32_t last = pooled ? levels : levels - 1;
  if (last > ctx->stratumSlots - 1) last = ctx->stratumSlots - 1;
  if (h < 0 || h > last || (pooled && strata->remap[h] != h)) return 0;
  const int32_t units = ctx->stratumUnits[h];
  if (units < 2) return 0;
  return static_cast<double>(units) / (units - 1.0);
}

double StratumSscpFactor(const ProcedureContext* ctx, const FitRecord* fit, int32_t h) {
  const double ratio = StratumUnitRatio(ctx, h);
  if (ratio == 0) return 0;
  double c = ratio * TaylorVarianceAdjustment(ctx, fit);
  if (ctx->fpcApplied != 0) c *= 1.0 - ctx->stratumRates[h];
  return c;
}

void FoldStratumSscp(ProcedureContext* ctx, FitRecord* fit, int32_t h, const double* sscp) {
  const double c = StratumSscpFactor(ctx, fit, h);
  const auto packed = static_cast<int32_t>(PackedSize(ctx->parameterCount));
  if (c != 0) AddScaledVectorChecked(fit->scoreSscp, fit->scoreSscp, sscp, packed, c);
}

namespace {

// The stratum of a single unit that the pooling merged with its neighbour
// (both -1 when it merged strata of a single unit alone).
struct LoneUnit {
  int32_t single = -1;
  int32_t neighbour = -1;
};

// The pooled slot's mean and SSCP from its strata's means (a stratum of one
// unit has its unit's score as its mean): the single units' scores in
// stratum order by the running update; or a lone single unit's term
// c_t/(c_t + 1) d d' about its neighbour's mean, added to the neighbour's
// SSCP `source` (null: the second pass folds the neighbour's own terms;
// it may be `pooledSscp` itself).
int32_t FormPooledSscp(ProcedureContext* ctx, SubsetFit* sample, const LoneUnit& lone, double* pooledSscp,
                       const double* source) {
  const StrataDesign* strata = ctx->strataDesign;
  const int32_t h = strata->levelCount;
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  double* means = sample->moments.unitMeans;
  double* pooledMean = means + static_cast<int64_t>(h) * p;
  memset(pooledMean, 0, sizeof(double) * static_cast<size_t>(p));
  bool ok = true;
  auto* d = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(p), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  if (lone.single < 0) {
    memset(pooledSscp, 0, sizeof(double) * static_cast<size_t>(packed));
    int32_t k = 0;
    for (int32_t s = 0; s < h; ++s) {
      if (ctx->stratumUnits[s] != 1 || strata->remap[s] != h) continue;
      AddToLevel(++k, means + static_cast<int64_t>(s) * p, p, pooledMean, pooledSscp, 1.0, false, d);
    }
    ReleaseBlock(ctx->workPool, d, 8 * static_cast<int64_t>(p));
    return ctx->returnCode;
  }
  const int32_t t = lone.neighbour;
  const int32_t ct = ctx->stratumCounts[t];
  const double* zs = means + static_cast<int64_t>(lone.single) * p;
  const double* mt = means + static_cast<int64_t>(t) * p;
  const double factor = static_cast<double>(ct) / (ct + 1);
  for (int32_t i = 0; i < p; ++i) {
    d[i] = zs[i] - mt[i];
    pooledMean[i] = (ct * mt[i] + zs[i]) / (ct + 1);
  }
  double* row = pooledSscp;
  for (int32_t i = 0; i < p; ++i) {
    if (source != nullptr) {
      for (int32_t j = 0; j <= i; ++j) row[j] = source[j] + factor * d[i] * d[j];
      source += i + 1;
    } else {
      for (int32_t j = 0; j <= i; ++j) row[j] = factor * d[i] * d[j];
    }
    row += i + 1;
  }
  ReleaseBlock(ctx->workPool, d, 8 * static_cast<int64_t>(p));
  return ctx->returnCode;
}

// The factor of each stratum's terms where they are folded as a pass comes
// to them: its slot's (the pooled slot's for a merged stratum); h doubles
// of the work pool, null after a reported shortage.
double* SlotFactorsOfStrata(ProcedureContext* ctx, const FitRecord* fit) {
  const int32_t h = ctx->strataDesign->levelCount;
  const bool pooled = ctx->strataPooled != 0;
  bool ok = true;
  auto* factors = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(h), &ok));
  if (!ok) return nullptr;
  for (int32_t k = 0; k < h; ++k) {
    factors[k] = StratumSscpFactor(ctx, fit, pooled ? ctx->strataDesign->remap[k] : k);
  }
  return factors;
}

// The pooled slot's SSCP, formed in the fit's one SSCP block (made when it
// has none yet) from the strata's means once every other term is folded,
// then folded itself.
int32_t FoldPooledSlot(ProcedureContext* ctx, SubsetFit* sample, const LoneUnit& lone) {
  if (ctx->strataPooled == 0) return ctx->returnCode;
  TaylorMoments* moments = &sample->moments;
  if (moments->stratumSscp == nullptr) {
    const int64_t packed = PackedSize(ctx->parameterCount);
    bool ok = true;
    moments->stratumSscp = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (packed > 0 ? packed : 1), &ok));
    if (!ok) return JoinCode(ctx, RcNoMemory);
  }
  if (FormPooledSscp(ctx, sample, lone, moments->stratumSscp, nullptr) > RcWarning) return ctx->returnCode;
  FoldStratumSscp(ctx, &sample->record, ctx->strataDesign->levelCount, moments->stratumSscp);
  return ctx->returnCode;
}

// Observations as the units, after the pooling: every stratum's SSCP
// folded into S. Kept SSCPs, the pooled slot's formed beside them, are
// folded in slot order, the first in place (S is its block). Otherwise a
// second score pass forms every observation's score and adds its term of
// its stratum's SSCP with the factor of the slot the stratum falls in (its
// own, or the pooled slot when it was merged); the pooled slot's own part,
// formed from that pass's means, comes last.
int32_t FoldObservationStrata(ProcedureContext* ctx, SubsetFit* sample, const LoneUnit& lone) {
  FitRecord* fit = &sample->record;
  TaylorMoments* moments = &sample->moments;
  const int32_t h = ctx->strataDesign->levelCount;
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  const bool pooled = ctx->strataPooled != 0;
  if (moments->stratumSscpKept) {
    if (pooled) {
      const double* neighbour = lone.single >= 0 ? moments->stratumSscp + lone.neighbour * packed : nullptr;
      if (FormPooledSscp(ctx, sample, lone, moments->stratumSscp + h * packed, neighbour) > RcWarning) {
        return ctx->returnCode;
      }
    }
    double* first = fit->scoreSscp;
    const double c = StratumSscpFactor(ctx, fit, 0);
    for (int64_t i = 0; i < packed; ++i) first[i] = c != 0 ? 0.0 + c * first[i] : 0.0;
    for (int32_t k = 1; k < ctx->stratumSlots; ++k) FoldStratumSscp(ctx, fit, k, moments->stratumSscp + k * packed);
    return ctx->returnCode;
  }
  memset(fit->scoreSscp, 0, sizeof(double) * static_cast<size_t>(packed));
  double* factors = SlotFactorsOfStrata(ctx, fit);
  bool ok = factors != nullptr;
  auto* counts = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(h), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  // The pass repeats the first one's counts.
  const UnitMoments unit{true, nullptr, fit->scoreSscp, factors, true, false};
  const int32_t rc = RunSampleScores(ctx, sample, ctx->analysisDesigns.strata, counts, moments->unitMeans, unit, 0, 0);
  ReleaseBlock(ctx->workPool, counts, 4 * static_cast<int64_t>(h));
  ReleaseBlock(ctx->workPool, factors, 8 * static_cast<int64_t>(h));
  JoinCode(ctx, rc);
  if (rc > RcWarning) return rc == RcNoMemory ? rc : AbandonGroup(ctx);
  return FoldPooledSlot(ctx, sample, lone);
}

}  // namespace

void NoteEmptyStrata(ProcedureContext* ctx) {
  const int32_t h = ctx->strataDesign != nullptr ? ctx->strataDesign->levelCount : 0;
  if (ctx->clusterDesign != nullptr || h < 2 || ctx->noCollapse || ctx->directInput) return;
  for (int32_t k = 0; k < h; ++k) {
    if (ctx->stratumUnits[k] == 0) HostPutMessage(MsgGroupProcedure, MsgEmptyStratum, ArgInt(k));
  }
}

int32_t PoolSingleUnitStrata(ProcedureContext* ctx, SubsetFit* sample) {
  StrataDesign* strata = ctx->strataDesign;
  const int32_t h = strata->levelCount;
  LoneUnit lone;
  // Fewer than two strata leave nothing to pool. The NOCOLLAPSE flag stays
  // as the statement set it: a later BY group with more strata pools its
  // single-unit strata as usual.
  if (h < 2 || ctx->noCollapse) {
    ctx->strataPooled = 0;
    return FoldObservationStrata(ctx, sample, lone);
  }
  strata->mergedCount = 0;
  ctx->stratumCounts[h] = 0;
  ctx->stratumUnits[h] = 0;
  PooledRate pooledRate;
  int32_t single = -1;
  for (int32_t k = 0; k < h; ++k) {
    const int32_t n = ctx->stratumUnits[k];
    if (n == 0) {
      if (!ctx->directInput) {
        HostPutMessage(MsgGroupProcedure, MsgEmptyStratum, ArgInt(k));
        if (!ctx->noMcar) return AbandonGroup(ctx);
      }
      continue;
    }
    if (n == 1) {
      strata->remap[k] = h;
      single = k;
      ++strata->mergedCount;
      ctx->stratumCounts[h] = ctx->stratumUnits[h] = strata->mergedCount;
      pooledRate.add(1, ctx->stratumRates[k]);
    } else {
      strata->remap[k] = k;
    }
  }
  if (strata->mergedCount == 0) {
    ctx->strataPooled = 0;
    return FoldObservationStrata(ctx, sample, lone);
  }
  if (strata->mergedCount == 1) {
    const int32_t t = single == 0 ? 1 : single - 1;
    const int32_t ct = ctx->stratumCounts[t];
    if (ct < 2) {
      HostPutMessage(MsgGroupProcedure, MsgEmptyStratum, ArgInt(t));
      return AbandonGroup(ctx);
    }
    strata->mergedCount = 2;
    strata->remap[t] = h;
    ctx->stratumCounts[h] = ctx->stratumUnits[h] = ct + 1;
    pooledRate.add(ct, ctx->stratumRates[t]);
    lone = LoneUnit{single, t};
  }
  ctx->strataPooled = 1;
  strata->remap[h] = h;
  ctx->stratumRates[h] = pooledRate.of(ctx->stratumUnits[h]);
  return FoldObservationStrata(ctx, sample, lone);
}

namespace {

// Clusters of a stratum whose differences from the running mean are held
// at once for the SSCP's rows on the threads.
constexpr int32_t kHeldDifferences = 32;

// Rows [first, end) of a stratum's SSCP updated by `count` clusters' terms
// in their order: term t adds weights[t] d_t d_t' (d_t the t-th held
// difference), the first term of the stratum writing its rows afresh, as
// AddToLevel adds them one cluster at a time. With `folded` (the stratum's
// last terms) the rows are then folded into S with their factor, as
// FoldStratumSscp folds the whole, the flags that fold raised or-ed into
// the job's.
struct StratumSscpJob {
  double* sscp;
  const double* differences;  // count x p
  const double* weights;
  int32_t count;
  int32_t p;
  bool fresh;  // the first term starts the rows
  double* folded;  // S, or null
  double factor;
  std::atomic<int32_t> raised;
};

// Each element of a row takes one product and one sum a term, so the
// vector units leave the rows as they are.
__attribute__((target_clones("avx2", "default"))) void StratumSscpRange(void* argument, int32_t first, int32_t end) {
  auto* job = static_cast<StratumSscpJob*>(argument);
  for (int32_t i = first; i < end; ++i) {
    double* row = job->sscp + RowStart(i);
    for (int32_t t = 0; t < job->count; ++t) {
      const double* d = job->differences + static_cast<int64_t>(t) * job->p;
      const double di = job->weights[t] * d[i];
      if (t == 0 && job->fresh) {
        for (int32_t j = 0; j <= i; ++j) row[j] = 0.0 + di * d[j];
      } else {
        for (int32_t j = 0; j <= i; ++j) row[j] += di * d[j];
      }
    }
  }
  if (job->folded == nullptr || first >= end) return;
  // The in-place checked update's arithmetic, each element on its own.
  const int64_t from = RowStart(first);
  ClearFpStatus();
  AddScaledVectorUnchecked(job->folded + from, job->sscp + from, static_cast<int32_t>(RowStart(end) - from),
                           job->factor);
  job->raised.fetch_or(RaisedFpStatus(), std::memory_order_relaxed);
}

}  // namespace

int32_t ComputeStratumScoreMoments(ProcedureContext* ctx, SubsetFit* sample) {
  FitRecord* fit = &sample->record;
  TaylorMoments* moments = &sample->moments;
  StrataDesign* strata = ctx->strataDesign;
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  const int32_t q = ctx->clusterDesign->clusterCount;
  const int32_t slots = ctx->stratumSlots;
  const bool plain = !ctx->directInput && !ctx->noMcar;
  memset(moments->unitMeans, 0, sizeof(double) * static_cast<size_t>(slots) * static_cast<size_t>(p));
  memset(fit->scoreSscp, 0, sizeof(double) * static_cast<size_t>(packed));
  bool ok = true;
  auto* d = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(p), &ok));
  auto* first = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * (static_cast<int64_t>(slots) + 1), &ok));
  auto* next = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(slots), &ok));
  auto* order = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(q > 0 ? q : 1), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  const bool pooled = ctx->strataPooled != 0;
  // The slot of each cluster's totals, -1 for none.
  auto slotOf = [&](int32_t c) -> int32_t {
    const int32_t slot = ctx->clusterStratum[c];
    if (slot < 0 || (!plain && ctx->clusterObservations[c] == 0)) return -1;
    if (pooled) return strata->remap[slot];
    return ctx->stratumUnits[slot] < 2 ? -1 : slot;
  };
  // The clusters of each slot in their order, so that each slot's SSCP is
  // formed whole in one block and folded before the next.
  for (int32_t c = 0; c < q; ++c) {
    const int32_t slot = slotOf(c);
    if (slot >= 0) ++first[slot + 1];
  }
  for (int32_t slot = 0; slot < slots; ++slot) {
    first[slot + 1] += first[slot];
    next[slot] = first[slot];
  }
  for (int32_t c = 0; c < q; ++c) {
    const int32_t slot = slotOf(c);
    if (slot >= 0) order[next[slot]++] = c;
  }
  // On the threads a stratum's clusters' differences from the running mean
  // are taken in order (O(p) each) and the SSCP's rows updated by them, each
  // element by the clusters in their order as AddToLevel adds them.
  RowThreads threads;
  StartRowThreads(&threads, RowBlockThreads(), static_cast<double>(q) * static_cast<double>(packed));
  double* held = nullptr;
  double weights[kHeldDifferences];
  if (threads.count > 1) {
    held = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(kHeldDifferences) * p, &ok));
    if (!ok) {
      StopRowThreads(&threads);
      return ctx->returnCode = RcNoMemory;
    }
  }
  double* sscp = moments->stratumSscp;
  for (int32_t slot = 0; slot < slots; ++slot) {
    const bool folded = StratumSscpFactor(ctx, fit, slot) != 0;
    double* mean = moments->unitMeans + static_cast<int64_t>(slot) * p;
    const int32_t units = first[slot + 1] - first[slot];
    if (held == nullptr || !folded) {
      for (int32_t k = 1; k <= units; ++k) {
        const int32_t c = order[first[slot] + k - 1];
        AddToLevel(k, moments->clusterTotals + static_cast<int64_t>(c) * p, p, mean, folded ? sscp : nullptr, 1.0,
                   k == 2, d);
      }
    } else if (units > 0) {
      AddToLevel(1, moments->clusterTotals + static_cast<int64_t>(order[first[slot]]) * p, p, mean, nullptr, 1.0,
                 false, d);
      for (int32_t k = 2; k <= units;) {
        const int32_t from = k;
        int32_t count = 0;
        for (; k <= units && count < kHeldDifferences; ++k, ++count) {
          const int32_t c = order[first[slot] + k - 1];
          AddToLevel(k, moments->clusterTotals + static_cast<int64_t>(c) * p, p, mean, nullptr, 1.0, false,
                     held + static_cast<int64_t>(count) * p);
          weights[count] = (k - 1.0) / k * 1.0;
        }
        // The last terms fold the rows as they finish them; a fold's
        // flags are reported before the next stratum's, as the serial
        // fold's are.
        const bool last = k > units;
        StratumSscpJob job{sscp, held, weights, count, p, from == 2, last ? fit->scoreSscp : nullptr,
                           StratumSscpFactor(ctx, fit, slot), {0}};
        RunRowRanges(&threads, p, count + (last ? 1 : 0), count + (last ? 1 : 0), &StratumSscpRange, &job);
        if (last) ReportFpStatus(job.raised.load(std::memory_order_relaxed));
      }
      continue;
    }
    if (folded && units >= 2) FoldStratumSscp(ctx, fit, slot, sscp);
  }
  StopRowThreads(&threads);
  return ctx->returnCode;
}
