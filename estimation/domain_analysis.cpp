// The fits of the DOMAIN levels.
//
// A level never subsets the data: its sums are those of every observation
// of the group with the weights outside the level taken as 0, so that the
// strata, the PSUs, their counts, the pooling and the rates stay those of
// the whole sample; so do the observation count of the (n-1)/(n-rank)
// adjustment and the denominator degrees of freedom. The passes that form
// the sums take a batch of levels at a time (estimation/domain_passes.h):
// FitDomainModels runs the counting and cross-product pass over every
// batch and fits each level from its sums into its own record; the domain
// loop (frame/domain_levels.cpp) then runs, under Taylor linearization,
// the score pass of a batch when it reaches the batch's first level, and
// forms each level's variance, statistics and tests in its turn, so that
// every message of a level comes where its own analysis would give it.
#include "estimation/domain_analysis.h"

#include <cstring>
#include <initializer_list>

#include "common/design_holders.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "design/column_names.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/levelization.h"
#include "estimation/analysis_support.h"
#include "estimation/domain_passes.h"
#include "estimation/estimation_messages.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "estimation/refined_fit.h"
#include "estimation/replicate_variance.h"
#include "estimation/response_analysis.h"
#include "estimation/singular_variances.h"
#include "estimation/taylor_variance.h"
#include "host/bridge_abi.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/packed_index.h"
#include "replication/replication_design.h"

namespace {

enum DomainMessage : int32_t {
  MsgNoCurrentLevel = 43,      // the replication design has no current domain level
  MsgLabelTooLong = 451,       // level label: longer than the DOMAIN text width
  MsgLevelWithoutData = 2031   // level label: no usable observation in the level
};

double WeightScale(const ProcedureContext* ctx) { return ctx->weightScale > 0 ? ctx->weightScale : 1.0; }

bool AllObservationsMode(const ProcedureContext* ctx) { return ctx->directInput || ctx->noMcar; }

bool ReplicationMethod(const ProcedureContext* ctx) {
  return ctx->varianceMethod == VarianceJackknife || ctx->varianceMethod == VarianceBrr;
}

DesignContext* StrataOf(const ProcedureContext* ctx) {
  return ctx->strataDesign != nullptr ? ctx->strataDesign->design : nullptr;
}
DesignContext* ClusterOf(const ProcedureContext* ctx) {
  return ctx->clusterDesign != nullptr ? ctx->clusterDesign->design : nullptr;
}

const ModelEffect* TermEffect(const ProcedureContext* ctx, int32_t term) {
  const DomainDesign* dd = ctx->domainDesign;
  if (dd == nullptr || dd->description == nullptr || term < 0 ||
      static_cast<uint32_t>(term) >= dd->description->modelEffectCount) {
    return nullptr;
  }
  return &dd->description->modelEffects[term];
}

// The level's label: "var=value" for each variable of the term.
int32_t BuildLevelLabel(const ProcedureContext* ctx, const ModelEffect* term, int32_t level, char* text) {
  return BuildCombinationLabel(ctx->domainDesign->description, term, level, text);
}

// The designs of the level, for the score pass and the level's tables.
void SelectLevel(ProcedureContext* ctx, int32_t term, int32_t level) {
  ctx->domainTerm = term;
  ctx->domainLevel = level;
  ctx->analysisDesigns.term = term;
  ctx->analysisDesigns.level = level;
  ctx->analysisDesigns.domain = ctx->domainDesign->design;
  ctx->analysisDesigns.strata = StrataOf(ctx);
  ctx->analysisDesigns.cluster = ClusterOf(ctx);
  ctx->analysisDesigns.model = ctx->modelOptions->design;
  ctx->domainInProgress = ctx->domainDesign->design;
}

void ReportLevelWithoutData(const DomainLevel* level) {
  HostPutMessage(MsgGroupProcedure, MsgLevelWithoutData, ArgText(level->labelText, level->labelLength));
}

// The BY-group reader at the start of the current group. The running
// code, 1012 after the host's status.
int32_t PositionOnGroup(ProcedureContext* ctx) {
  const int32_t status = DataSetLib()->DsPosition(ctx->groupReader, 'B');
  if (status >= 0) return ctx->returnCode;
  HostPutStatusMessage(0, status);
  return JoinCode(ctx, RcOutputFailure);
}

// Outside plain mode the STRATA and CLUSTER designs are levelized again
// over the MODEL design's analysis variables (the OUTPUT rows levelize the
// MODEL design anew). The running code.
int32_t RelevelizeSecondaries(ProcedureContext* ctx, DesignContext* model) {
  if (!AllObservationsMode(ctx)) return ctx->returnCode;
  for (DesignContext* dc : {StrataOf(ctx), ClusterOf(ctx)}) {
    if (dc == nullptr) continue;
    dc->environment->passAllocator = ctx->workPool;
    dc->analysisVarCount = model->analysisVarCount;
    dc->analysisVars = model->analysisVars;
    dc->modelDescription->modelFlags = static_cast<uint8_t>(dc->modelDescription->modelFlags | ModelNoBuffers);
    const int32_t result = LevelizeModelDesign(dc);
    if (result != ZlevDone) return JoinCode(ctx, ZlevReturnCode(result, ctx->byVariables != nullptr));
    dc->callerData = &ctx->analysisDesigns;
  }
  return ctx->returnCode;
}

// Before a score pass over the data, which may come after OUTPUT rows: the
// reader at the group's start and the designs it reads beside the MODEL
// design levelized as the pass needs them. The running code.
int32_t PrepareDomainPass(ProcedureContext* ctx, DesignContext* model) {
  if (PositionOnGroup(ctx) > RcWarning) return ctx->returnCode;
  return RelevelizeSecondaries(ctx, model);
}

// ---- the fits from the sums --------------------------------------------------------

// The MODEL design's item cache as the level fits need it: emptied, and
// with the tolerance floor and weight threshold of the fits of a level
// (whose observations outside the level weigh 1e-37 x the weight scale).
struct LevelFitCache {
  uint32_t flags;
  double floor;
  double threshold;
};

void SetUpLevelFits(ProcedureContext* ctx, DesignContext* model, LevelFitCache* saved) {
  DesignItemCache& cache = model->itemCache;
  *saved = LevelFitCache{cache.itemFlags, cache.toleranceFloor, cache.weightThreshold};
  RequestModelItem(model, FreeModelItems);
  RegisterModelItemProducers(model);
  cache.itemFlags |= 2 | kRowFactorWantedFlag;
  cache.toleranceFloor = 1e-33;
  cache.weightThreshold = kDomainOutsideWeight * WeightScale(ctx);
}

// Puts the MODEL design back as the whole-sample analysis left it; its
// item cache is dropped, so a later request fits anew.
void EndLevelFits(DesignContext* model, const LevelFitCache* saved) {
  DesignItemCache& cache = model->itemCache;
  RequestModelItem(model, FreeModelItems);
  cache.itemFlags = saved->flags;
  cache.toleranceFloor = saved->floor;
  cache.weightThreshold = saved->threshold;
  RegisterModelItemProducers(model);
}

// The level's fit from its sums into the context's current fit (the
// level's record): the sums are filed as the emptied item cache's sums
// about the level's shifts, and the fit is what the cache gives from them:
// the sweep record with its generator copy, the fit about the shifts, the
// generalized inverse and its rank, SSE, y'Wy, the sums as the pass formed
// them (the model test's rows), X'WX bordered by the response when the
// record keeps it, and the estimates. The running code.
int32_t FitLevelFromSums(ProcedureContext* ctx, DesignContext* model, DomainLevelSums* sums) {
  FitRecord* fit = ctx->fit;
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  RequestModelItem(model, FreeModelItems);
  if (StoreShiftedCrossProducts(model, sums->crossProducts, sums->shift) == nullptr) {
    return JoinCode(ctx, RcNoMemory);
  }
  // The cache releases the sums with its items.
  sums->crossProducts = nullptr;
  if (sums->refinementSums != nullptr) {
    if (StoreRefinementSums(model, sums->refinementSums) == nullptr) return JoinCode(ctx, RcNoMemory);
    sums->refinementSums = nullptr;
  }
  const bool kept = KeepSweepRecord(ctx, model) && KeepShiftedFit(ctx, model);
  const auto* swept = kept ? static_cast<const double*>(RequestModelItem(model, ItemSweptCrossProducts)) : nullptr;
  const double* shiftedSums = swept != nullptr ? RequestShiftedCrossProducts(model) : nullptr;
  // The sums of the columns as they are only for the X'X table.
  const auto* cross = shiftedSums != nullptr && fit->crossProducts != nullptr
                          ? static_cast<const double*>(RequestModelItem(model, ItemCrossProducts))
                          : shiftedSums;
  const auto* b = cross != nullptr && p > 0 ? static_cast<const double*>(RequestModelItem(model, ItemEstimates, -1))
                                            : nullptr;
  const auto* residual =
      cross != nullptr ? static_cast<const double*>(RequestModelItem(model, ItemResidualSscp, -1)) : nullptr;
  const auto* raw = residual != nullptr ? static_cast<const double*>(RequestModelItem(model, ItemRawResponseSscp, -1))
                                        : nullptr;
  if (raw == nullptr || shiftedSums == nullptr || (p > 0 && b == nullptr)) return JoinCode(ctx, RcNoMemory);
  EffectTestRecord* modelTest = &fit->effectTests[fit->effectTestCount - 1];
  if (packed > 0) {
    memcpy(fit->crossProductsInverse, swept, static_cast<size_t>(8 * packed));
    memcpy(modelTest->hypothesis->rows, shiftedSums, static_cast<size_t>(8 * packed));
    memcpy(fit->estimates, b, static_cast<size_t>(8 * p));
  }
  if (fit->crossProducts != nullptr) memcpy(fit->crossProducts, cross, static_cast<size_t>(8 * PackedSize(p + 1)));
  CountFitRank(ctx);
  // The fit statistics decide when the error SS counts as 0.
  fit->errorSs = residual[0] > 0 ? residual[0] : 0;
  fit->uncorrectedSs = raw[0];
  return ctx->returnCode;
}

// After the counting pass: whether the level has data (624/2031 when it
// has none, and it is skipped), and its fit. Under Taylor linearization a
// level whose used count by its refit's rule is 0, where the replication
// methods' rule finds data, is not fitted: its analysis says so in its
// turn. Under the replication methods the fit statistics follow (the
// ANOVA part; the variance comes from the replicates). The running code.
int32_t FinishLevelFit(ProcedureContext* ctx, DesignContext* model, DomainLevel* level, DomainLevelSums* sums) {
  FitRecord* fit = &level->fit;
  const bool replicated = ReplicationMethod(ctx);
  if (sums->defaultUsed == 0 || !(sums->defaultWeightSum > 0)) {
    ReportLevelWithoutData(level);
    level->skip = 1;
    return ctx->returnCode;
  }
  if (fit->observationsUsed == 0 || !(fit->weightSum > 0)) return ctx->returnCode;
  FinishResponseSums(fit);
  ctx->fit = fit;
  FitLevelFromSums(ctx, model, sums);
  if (ctx->returnCode <= RcWarning && replicated) JoinCode(ctx, ComputeTaylorStatistics(ctx, 1));
  UseSampleFit(ctx);
  level->fitted = ctx->returnCode <= RcWarning ? 1 : 0;
  return ctx->returnCode;
}

void ReleaseLevelSums(ProcedureContext* ctx, DomainLevelSums* sums, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    for (void* block : {static_cast<void*>(sums[k].crossProducts), static_cast<void*>(sums[k].shift),
                        static_cast<void*>(sums[k].refinementSums), static_cast<void*>(sums[k].refinementRow)}) {
      if (block != nullptr) AllocatorFree(ctx->workPool, block, -1);
    }
  }
  AllocatorFree(ctx->workPool, sums, -1);
}

// The levels of the batch whose fits lose digits (their row factor kept)
// fitted again with their second pass: one more counting pass over them,
// which also forms each one's C, and their fits from the sums with it.
// The running code.
int32_t RefineLevelFits(ProcedureContext* ctx, DesignContext* model, DomainLevel* const* levels, int32_t count) {
  bool ok = true;
  auto* refined = static_cast<DomainLevel**>(TakeWork(ctx, 8 * static_cast<int64_t>(count), &ok));
  auto* sums = static_cast<DomainLevelSums*>(TakeWork(ctx, static_cast<int64_t>(sizeof(DomainLevelSums)) * count, &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  int32_t m = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (levels[k]->fitted == 0 || levels[k]->fit.shifted.rowFactor == nullptr) continue;
    sums[m].rowFactor = levels[k]->fit.shifted.rowFactor;
    refined[m++] = levels[k];
  }
  if (m > 0 && PositionOnGroup(ctx) <= RcWarning) CountDomainLevels(ctx, refined, m, !ReplicationMethod(ctx), sums);
  for (int32_t k = 0; k < m && ctx->returnCode <= RcWarning; ++k) {
    SelectLevel(ctx, refined[k]->termIndex, refined[k]->levelIndex);
    FinishLevelFit(ctx, model, refined[k], &sums[k]);
  }
  ReleaseLevelSums(ctx, sums, m);
  AllocatorFree(ctx->workPool, refined, -1);
  return ctx->returnCode;
}

// The counting and cross-product pass over the `count` levels, then each
// level's fit, in level order. The running code.
int32_t FitBatch(ProcedureContext* ctx, DesignContext* model, DomainLevel* const* levels, int32_t count) {
  bool ok = true;
  auto* sums = static_cast<DomainLevelSums*>(TakeWork(ctx, static_cast<int64_t>(sizeof(DomainLevelSums)) * count, &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  // The STRATA and CLUSTER designs are as the whole sample's score pass has
  // just levelized them over the same data.
  if (PositionOnGroup(ctx) <= RcWarning) CountDomainLevels(ctx, levels, count, !ReplicationMethod(ctx), sums);
  for (int32_t k = 0; k < count && ctx->returnCode <= RcWarning; ++k) {
    SelectLevel(ctx, levels[k]->termIndex, levels[k]->levelIndex);
    FinishLevelFit(ctx, model, levels[k], &sums[k]);
  }
  ReleaseLevelSums(ctx, sums, count);
  if (ctx->returnCode <= RcWarning) RefineLevelFits(ctx, model, levels, count);
  return ctx->returnCode;
}

DomainLevel* LevelOf(const ProcedureContext* ctx, int32_t term, int32_t level) {
  if (ctx->domainLevels == nullptr || ctx->domainDesign == nullptr || term < 0 ||
      term >= ctx->domainDesign->termCount || level < 0 || level >= ctx->domainDesign->levelCounts[term]) {
    return nullptr;
  }
  return &ctx->domainLevels[term][level];
}

// The record of level l of term t, its label and its fit's arrays: those
// of the whole sample's fit (the sandwich of the factor coordinates only
// under Taylor linearization), the bridge arrays with a bridge, and X'WX
// bordered by the response when the XPX table or the bridge needs it. The
// level's fit starts with the whole sample's figures that no level pass
// forms (the count of observations unusable for a missing value, the DF=
// degrees of freedom). *tooLong is set, and nothing more made, when the
// label is longer than the DOMAIN text width. The running code.
int32_t MakeLevel(ProcedureContext* ctx, const ModelEffect* term, int32_t t, int32_t l, DomainLevel* level,
                  bool* tooLong) {
  const DomainDesign* dd = ctx->domainDesign;
  const int64_t p = ctx->parameterCount;
  const DesignContext* model = ctx->modelOptions->design;
  const ModelDescription* md = model->modelDescription;
  level->levelIndex = l;
  level->termIndex = t;
  level->termName = dd->termNames[t];
  level->termLabel = dd->termLabels[t];
  level->skip = 0;
  const int32_t length = BuildLevelLabel(ctx, term, l, nullptr);
  bool ok = true;
  level->labelText = static_cast<char*>(TakeWork(ctx, length + 1, &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  BuildLevelLabel(ctx, term, l, level->labelText);
  level->labelLength = length;
  *tooLong = length > dd->textWidth;
  if (*tooLong) return ctx->returnCode;
  level->label = StringLib()->StrFromText(level->labelText, length);
  FitRecord* fit = &level->fit;
  fit->domainLabel = level->labelText;
  fit->domainLabelLength = length;
  fit->unusableMissing = ctx->sampleFit.unusableMissing;
  fit->denominatorDf = ctx->sampleFit.denominatorDf;
  ctx->fit = fit;
  ok = TakeResultArrays(ctx, md) && TakeShiftedFitArrays(ctx, !ReplicationMethod(ctx));
  fit->crossProductsInverse = static_cast<double*>(TakeWork(ctx, 8 * PackedSize(p), &ok));
  if (ok && (ctx->modelOptions->printXpx || BridgeLoaded(ctx->bridge)) && p > 0) {
    fit->crossProducts = static_cast<double*>(TakeWork(ctx, 8 * PackedSize(p + 1), &ok));
  }
  if (ok && BridgeLoaded(ctx->bridge)) {
    fit->bridgeArrays[0] = static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(md->covariateCount), &ok));
    fit->bridgeArrays[1] = static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(md->covariateCount), &ok));
    fit->bridgeArrays[2] = static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(md->modelEffectCount), &ok));
    fit->bridgeArrays[3] = static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(md->modelEffectCount), &ok));
  }
  UseSampleFit(ctx);
  return ok ? ctx->returnCode : JoinCode(ctx, RcNoMemory);
}

// Under Taylor linearization the score pass of the batch that starts at
// `first`: it and the levels after it, over every term, that have a fit
// and no score sums yet, as many as the budget of a pass holds. The
// running code.
int32_t ScoreBatchFrom(ProcedureContext* ctx, DomainLevel* first) {
  const DomainDesign* dd = ctx->domainDesign;
  int32_t remaining = 0;
  bool after = false;
  for (int32_t t = 0; t < dd->termCount; ++t) {
    for (int32_t l = 0; l < dd->levelCounts[t]; ++l) {
      DomainLevel* level = &ctx->domainLevels[t][l];
      after = after || level == first;
      if (after && level->fitted && !level->skip && level->unitScores == nullptr) ++remaining;
    }
  }
  const int32_t count = DomainBatchLength(DomainScoreBytes(ctx), remaining);
  bool ok = true;
  auto** batch = static_cast<DomainLevel**>(TakeWork(ctx, 8 * static_cast<int64_t>(count), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  int32_t k = 0;
  after = false;
  for (int32_t t = 0; t < dd->termCount && k < count; ++t) {
    for (int32_t l = 0; l < dd->levelCounts[t] && k < count; ++l) {
      DomainLevel* level = &ctx->domainLevels[t][l];
      after = after || level == first;
      if (after && level->fitted && !level->skip && level->unitScores == nullptr) batch[k++] = level;
    }
  }
  DesignContext* model = ctx->modelOptions->design;
  if (PrepareDomainPass(ctx, model) <= RcWarning) ScoreDomainLevels(ctx, batch, k);
  AllocatorFree(ctx->workPool, batch, -1);
  return ctx->returnCode;
}

}  // namespace

int32_t FitDomainModels(ProcedureContext* ctx) {
  DomainDesign* dd = ctx->domainDesign;
  DesignContext* model = ctx->modelOptions->design;
  bool ok = true;
  ctx->domainLevels = static_cast<DomainLevel**>(TakeWork(ctx, 8 * static_cast<int64_t>(dd->termCount), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  if (ReplicationMethod(ctx) && ctx->replication != nullptr) {
    ctx->replication->domainReader = dd->design;
  }
  // Every level's record in level order; a label too long for the DOMAIN
  // text width ends the step once the levels before it are fitted.
  int32_t total = 0;
  for (int32_t t = 0; t < dd->termCount; ++t) {
    const ModelEffect* term = TermEffect(ctx, t);
    const int32_t levels = term != nullptr ? static_cast<int32_t>(term->combinationRows) : 0;
    dd->levelCounts[t] = 0;
    ctx->domainLevels[t] =
        static_cast<DomainLevel*>(TakeWork(ctx, static_cast<int64_t>(sizeof(DomainLevel)) * levels, &ok));
    if (!ok) return JoinCode(ctx, RcNoMemory);
    dd->levelCounts[t] = levels;
    total += levels;
  }
  auto** order = static_cast<DomainLevel**>(TakeWork(ctx, 8 * static_cast<int64_t>(total), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  int32_t made = 0;
  const DomainLevel* longLabel = nullptr;
  for (int32_t t = 0; t < dd->termCount && longLabel == nullptr; ++t) {
    for (int32_t l = 0; l < dd->levelCounts[t]; ++l) {
      DomainLevel* level = &ctx->domainLevels[t][l];
      bool tooLong = false;
      if (MakeLevel(ctx, TermEffect(ctx, t), t, l, level, &tooLong) > RcWarning) return ctx->returnCode;
      if (tooLong) {
        longLabel = level;
        break;
      }
      order[made++] = level;
    }
  }
  LevelFitCache saved{};
  SetUpLevelFits(ctx, model, &saved);
  const int64_t bytes = DomainLevelSumsBytes(ctx);
  for (int32_t first = 0; first < made && ctx->returnCode <= RcWarning;) {
    const int32_t count = DomainBatchLength(bytes, made - first);
    FitBatch(ctx, model, order + first, count);
    first += count;
  }
  EndLevelFits(model, &saved);
  if (longLabel != nullptr && ctx->returnCode <= RcWarning) {
    HostPutMessage(MsgGroupProcedure, MsgLabelTooLong, ArgText(longLabel->labelText, longLabel->labelLength),
                   ArgInt(dd->textWidth));
    JoinCode(ctx, RcOutputFailure);
  }
  EndDomainLevels(ctx);
  return ctx->returnCode;
}

double* DomainLevelCovariance(ProcedureContext* ctx, int32_t term, int32_t level) {
  DomainLevel* record = LevelOf(ctx, term, level);
  return record != nullptr ? record->fit.covariance : nullptr;
}

double* DomainLevelShiftedCovariance(ProcedureContext* ctx, int32_t term, int32_t level) {
  DomainLevel* record = LevelOf(ctx, term, level);
  return record != nullptr ? record->fit.shifted.shiftedCovariance : nullptr;
}

int32_t DomainLevelCount(ProcedureContext* ctx, int32_t term) {
  if (ctx->domainLevels == nullptr || ctx->domainDesign == nullptr || term < 0 || term >= ctx->domainDesign->termCount) {
    return 0;
  }
  return ctx->domainDesign->levelCounts[term];
}

DomainLevel* PrepareDomainLevel(ProcedureContext* ctx, int32_t term, int32_t level) {
  DomainLevel* record = LevelOf(ctx, term, level);
  if (record == nullptr) return nullptr;
  SelectLevel(ctx, term, level);
  ctx->inDomainAnalysis = 1;
  ctx->fit = &record->fit;
  return record;
}

int32_t AnalyzeDomainTaylor(ProcedureContext* ctx, bool* analysed) {
  *analysed = false;
  DomainLevel* level = LevelOf(ctx, ctx->domainTerm, ctx->domainLevel);
  if (level == nullptr) return JoinCode(ctx, RcOutputFailure);
  if (!level->fitted) {
    ReportLevelWithoutData(level);
    return ctx->returnCode;
  }
  if (level->unitScores == nullptr && ScoreBatchFrom(ctx, level) > RcWarning) return ctx->returnCode;
  // The second pass over the level's observations, when its strata's SSCPs
  // are folded by one, may come after another level's OUTPUT rows.
  if (DomainStrataFolded(ctx) && PrepareDomainPass(ctx, ctx->modelOptions->design) > RcWarning) {
    return ctx->returnCode;
  }
  LoadDomainLevelScores(ctx, level);
  if (ctx->clusterDesign == nullptr) {
    FoldDomainLevelStrata(ctx, level);
  } else {
    ComputeStratumScoreMoments(ctx);
  }
  if (ctx->returnCode <= RcWarning) {
    RefineFromScores(ctx);
    NoteSingleUnitStrata(ctx);
    JoinCode(ctx, ComputeTaylorStatistics(ctx, 1));
    *analysed = ctx->returnCode <= RcWarning;
  }
  return ctx->returnCode;
}

int32_t AnalyzeDomainReplicate(ProcedureContext* ctx) {
  ReplicationDesign* rep = ctx->replication;
  DomainLevel* level = LevelOf(ctx, ctx->domainTerm, ctx->domainLevel);
  if (rep == nullptr || level == nullptr) {
    HostPutMessage(MsgGroupProcedure, MsgNoCurrentLevel);
    return JoinCode(ctx, RcOutputFailure);
  }
  ZeroSingularVariances(ctx);
  rep->currentDomainLevel = level;
  JoinCode(ctx, ComputeReplicateStatistics(ctx));
  return ctx->returnCode;
}

void EndDomainLevels(ProcedureContext* ctx) {
  UseSampleFit(ctx);
  ctx->domainTerm = -1;
  ctx->domainLevel = -1;
  ctx->analysisDesigns.term = -1;
  ctx->analysisDesigns.level = -1;
  ctx->inDomainAnalysis = 0;
  if (ctx->replication != nullptr) ctx->replication->currentDomainLevel = nullptr;
}
