// The fits of the DOMAIN levels.
//
// A level never subsets the data: its sums are those of every observation
// of the group with the weights outside the level taken as 0, so that the
// strata, the PSUs, their counts, the pooling and the rates stay those of
// the whole sample; so do the observation count of the (n-1)/(n-rank)
// adjustment and the denominator degrees of freedom. The set's counting
// pass (set_passes.h) takes a batch of levels at a time, as many as the
// budget holds of their X'WX records: FitDomainLevels runs it over every
// batch and fits each level from its sums into its own record.
#include "estimation/domain_analysis.h"

#include <cstring>
#include <initializer_list>

#include "common/design_holders.h"
#include "common/fit_set.h"
#include "common/invariant.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "common/tolerances.h"
#include "design/column_names.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "estimation/analysis_support.h"
#include "estimation/estimation_messages.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "estimation/refined_fit.h"
#include "estimation/replicate_variance.h"
#include "estimation/response_analysis.h"
#include "estimation/set_passes.h"
#include "estimation/singular_variances.h"
#include "estimation/taylor_variance.h"
#include "host/bridge_abi.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/packed_index.h"
#include "replication/replication_design.h"

namespace {

const ModelEffect* TermEffect(const ProcedureContext* ctx, int32_t term) {
  const DomainDesign* dd = ctx->domainDesign;
  if (dd == nullptr || dd->description == nullptr || term < 0 ||
      static_cast<uint32_t>(term) >= dd->description->modelEffectCount) {
    return nullptr;
  }
  return &dd->description->modelEffects[term];
}

void ReportLevelWithoutData(const SubsetFit* level) {
  HostPutMessage(MsgGroupProcedure, MsgLevelWithoutData,
                 ArgText(level->record.domainLabel, level->record.domainLabelLength));
}

// The BY-group reader at the start of the current group. The running
// code, 1012 after the host's message for a failed rewind.
int32_t PositionOnGroup(ProcedureContext* ctx) {
  return JoinCode(ctx, HostCallCode(PositionReader(ctx->groupReader, 'B'), kReaderFailure));
}

// ---- the fits from the sums --------------------------------------------------------

// The level's fit from its sums into its record: the sums are filed as the
// emptied item cache's sums about the level's shifts, and the fit is what
// the cache gives from them: the sweep record with its generator copy, the
// fit about the shifts, the generalized inverse and its rank, SSE, y'Wy,
// the sums as the pass formed them (the model test's rows), X'WX bordered
// by the response when the record keeps it, and the estimates. The running
// code.
int32_t FitLevelFromSums(ProcedureContext* ctx, FitRecord* fit, DesignContext* model, LevelSums* sums) {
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
  const bool kept = KeepSweepRecord(ctx, fit, model) && KeepShiftedFit(ctx, fit, model);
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
  CountFitRank(ctx, fit);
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
int32_t FinishLevelFit(ProcedureContext* ctx, DesignContext* model, SubsetFit* level, LevelSums* sums) {
  FitRecord* fit = &level->record;
  if (sums->defaultUsed == 0 || !(sums->defaultWeightSum > 0)) {
    ReportLevelWithoutData(level);
    level->skip = 1;
    return ctx->returnCode;
  }
  if (fit->observationsUsed == 0 || !(fit->weightSum > 0)) return ctx->returnCode;
  FinishResponseSums(fit);
  FitLevelFromSums(ctx, fit, model, sums);
  if (ctx->returnCode <= RcWarning && IsReplicationMethod(ctx)) JoinCode(ctx, ComputeTaylorStatistics(ctx, fit));
  level->fitted = ctx->returnCode <= RcWarning ? 1 : 0;
  return ctx->returnCode;
}

void ReleaseLevelSums(ProcedureContext* ctx, LevelSums* sums, int32_t count) {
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
int32_t RefineLevelFits(ProcedureContext* ctx, DesignContext* model, SubsetFit* const* levels, int32_t count) {
  bool ok = true;
  auto* refined = static_cast<SubsetFit**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(count), &ok));
  auto* sums = static_cast<LevelSums*>(TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(LevelSums)) * count, &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  int32_t m = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (levels[k]->fitted == 0 || levels[k]->record.shifted.rowFactor == nullptr) continue;
    sums[m].rowFactor = levels[k]->record.shifted.rowFactor;
    refined[m++] = levels[k];
  }
  if (m > 0 && PositionOnGroup(ctx) <= RcWarning) {
    const CountMembers members{nullptr, nullptr, nullptr, refined, m, !IsReplicationMethod(ctx), sums};
    CountSetPass(ctx, &members);
  }
  for (int32_t k = 0; k < m && ctx->returnCode <= RcWarning; ++k) FinishLevelFit(ctx, model, refined[k], &sums[k]);
  ReleaseLevelSums(ctx, sums, m);
  AllocatorFree(ctx->workPool, refined, -1);
  return ctx->returnCode;
}

// The counting and cross-product pass over the `count` levels, then each
// level's fit, in level order. The running code.
int32_t FitBatch(ProcedureContext* ctx, DesignContext* model, SubsetFit* const* levels, int32_t count) {
  bool ok = true;
  auto* sums = static_cast<LevelSums*>(TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(LevelSums)) * count, &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  // The STRATA and CLUSTER designs are as the whole sample's score pass has
  // just levelized them over the same data.
  if (PositionOnGroup(ctx) <= RcWarning) {
    const CountMembers members{nullptr, nullptr, nullptr, levels, count, !IsReplicationMethod(ctx), sums};
    CountSetPass(ctx, &members);
  }
  for (int32_t k = 0; k < count && ctx->returnCode <= RcWarning; ++k) FinishLevelFit(ctx, model, levels[k], &sums[k]);
  ReleaseLevelSums(ctx, sums, count);
  if (ctx->returnCode <= RcWarning) RefineLevelFits(ctx, model, levels, count);
  return ctx->returnCode;
}

// The record of level l of term t, its label and its fit's arrays: those
// of the whole sample's fit (the sandwich of the factor coordinates and S
// only under Taylor linearization), the bridge arrays with a bridge, and
// X'WX bordered by the response when the XPX table or the bridge needs it.
// The level's fit starts with the whole sample's figures that no level
// pass forms (the count of observations unusable for a missing value, the
// degrees of freedom). *tooLong is set, and nothing more made, when the
// label is longer than the DOMAIN text width. The running code.
int32_t MakeLevel(ProcedureContext* ctx, const ModelEffect* term, int32_t t, int32_t l, SubsetFit* level,
                  bool* tooLong) {
  const DomainDesign* dd = ctx->domainDesign;
  const int64_t p = ctx->parameterCount;
  const DesignContext* model = ctx->modelOptions->design;
  const ModelDescription* md = model->modelDescription;
  FitRecord* fit = &level->record;
  fit->domainTerm = t;
  fit->domainLevel = l;
  level->termName = dd->termNames[t];
  level->termLabel = dd->termLabels[t];
  level->skip = 0;
  const int32_t length = BuildCombinationLabel(dd->description, term, l, nullptr);
  bool ok = true;
  auto* text = static_cast<char*>(TakeBlock(ctx->workPool, length + 1, &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  BuildCombinationLabel(dd->description, term, l, text);
  fit->domainLabel = text;
  fit->domainLabelLength = length;
  *tooLong = length > dd->textWidth;
  if (*tooLong) return ctx->returnCode;
  level->label = StringLib()->StrFromText(text, length);
  const FitRecord& sample = ctx->fits.sample.record;
  fit->unusableMissing = sample.unusableMissing;
  fit->denominatorDf = sample.denominatorDf;
  const bool taylor = !IsReplicationMethod(ctx);
  ok = TakeResultArrays(ctx, fit, md) && TakeShiftedFitArrays(ctx, fit, taylor);
  fit->crossProductsInverse = static_cast<double*>(TakeBlock(ctx->workPool, 8 * PackedSize(p), &ok));
  if (taylor) fit->scoreSscp = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (PackedSize(p) > 0 ? PackedSize(p) : 1), &ok));
  if (ok && (ctx->modelOptions->printXpx || BridgeLoaded(ctx->bridge)) && p > 0) {
    fit->crossProducts = static_cast<double*>(TakeBlock(ctx->workPool, 8 * PackedSize(p + 1), &ok));
  }
  if (ok && BridgeLoaded(ctx->bridge)) {
    fit->bridgeArrays[0] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(md->covariateCount), &ok));
    fit->bridgeArrays[1] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(md->covariateCount), &ok));
    fit->bridgeArrays[2] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(md->modelEffectCount), &ok));
    fit->bridgeArrays[3] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(md->modelEffectCount), &ok));
  }
  return ok ? ctx->returnCode : JoinCode(ctx, RcNoMemory);
}

// The set's level records (zero-filled), term after term. False after a
// reported shortage.
bool MakeLevelRecords(ProcedureContext* ctx) {
  DomainDesign* dd = ctx->domainDesign;
  FitSet* set = &ctx->fits;
  bool ok = true;
  set->terms = dd->termCount;
  set->termFirst = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * (static_cast<int64_t>(dd->termCount) + 1), &ok));
  if (!ok) return false;
  int32_t total = 0;
  for (int32_t t = 0; t < dd->termCount; ++t) {
    const ModelEffect* term = TermEffect(ctx, t);
    const int32_t levels = term != nullptr ? static_cast<int32_t>(term->combinationRows) : 0;
    dd->levelCounts[t] = levels;
    set->termFirst[t] = total;
    total += levels;
  }
  set->termFirst[dd->termCount] = total;
  set->levels = static_cast<SubsetFit*>(TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(SubsetFit)) * total, &ok));
  if (!ok) return false;
  set->levelCount = total;
  return true;
}

}  // namespace

int32_t FitDomainLevels(ProcedureContext* ctx) {
  DomainDesign* dd = ctx->domainDesign;
  DesignContext* model = ctx->modelOptions->design;
  if (IsReplicationMethod(ctx) && ctx->replication != nullptr) ctx->replication->domainReader = dd->design;
  for (int32_t t = 0; t < dd->termCount; ++t) dd->levelCounts[t] = 0;
  if (!MakeLevelRecords(ctx)) return JoinCode(ctx, RcNoMemory);
  FitSet* set = &ctx->fits;
  bool ok = true;
  auto** order = static_cast<SubsetFit**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(set->levelCount), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  // Every level's record in level order; a label too long for the DOMAIN
  // text width ends the step once the levels before it are fitted.
  int32_t made = 0;
  const SubsetFit* longLabel = nullptr;
  for (int32_t t = 0; t < dd->termCount && longLabel == nullptr; ++t) {
    for (int32_t l = 0; l < dd->levelCounts[t]; ++l) {
      SubsetFit* level = LevelFitOf(set, t, l);
      CHECK_INVARIANT(level != nullptr);
      bool tooLong = false;
      if (MakeLevel(ctx, TermEffect(ctx, t), t, l, level, &tooLong) > RcWarning) return ctx->returnCode;
      if (tooLong) {
        longLabel = level;
        break;
      }
      order[made++] = level;
    }
  }
  const CacheFitRules saved = CacheFitRulesOf(model);
  CacheFitRules rules = SubsetFitRules(model, kStandInWeight * WeightScale(ctx));
  // A level's fit that loses digits files its row factor for the second
  // pass over the level (RefineLevelFits).
  rules.itemFlags |= kRowFactorWantedFlag;
  UseCacheFitRules(model, rules);
  const int64_t bytes = LevelSumsBytes(ctx);
  for (int32_t first = 0; first < made && ctx->returnCode <= RcWarning;) {
    const int32_t count = DomainBatchLength(bytes, made - first);
    CHECK_INVARIANT(count >= 1 && count <= made - first);
    FitBatch(ctx, model, order + first, count);
    first += count;
  }
  // The MODEL design as the whole sample's analysis left it; its item
  // cache is dropped, so a later request fits anew.
  UseCacheFitRules(model, saved);
  if (longLabel != nullptr && ctx->returnCode <= RcWarning) {
    HostPutMessage(MsgGroupProcedure, MsgLabelTooLong,
                   ArgText(longLabel->record.domainLabel, longLabel->record.domainLabelLength), ArgInt(dd->textWidth));
    JoinCode(ctx, RcOutputFailure);
  }
  return ctx->returnCode;
}

int32_t ScoreDomainLevels(ProcedureContext* ctx) {
  FitSet* set = &ctx->fits;
  int32_t count = 0;
  for (int32_t k = 0; k < set->levelCount; ++k) count += set->levels[k].fitted && !set->levels[k].skip ? 1 : 0;
  if (count == 0) return ctx->returnCode;
  bool ok = true;
  auto** levels = static_cast<SubsetFit**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(count), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  int32_t k = 0;
  for (int32_t g = 0; g < set->levelCount; ++g) {
    if (set->levels[g].fitted && !set->levels[g].skip) levels[k++] = &set->levels[g];
  }
  LevelScores scores{levels, count, nullptr};
  if (PositionOnGroup(ctx) > RcWarning) return ctx->returnCode;
  const int32_t code = ScoreSetPass(ctx, nullptr, &scores);
  if (code != RcSuccess) {
    ReleaseLevelScores(ctx, &scores);
    AllocatorFree(ctx->workPool, levels, -1);
    JoinCode(ctx, code);
    return code == RcNoMemory ? ctx->returnCode : AbandonGroup(ctx);
  }
  FinishLevelScoreSscps(ctx, &scores);
  AllocatorFree(ctx->workPool, levels, -1);
  return ctx->returnCode;
}

int32_t AnalyzeDomainLevel(ProcedureContext* ctx, SubsetFit* level, bool* analysed) {
  *analysed = false;
  FitRecord* fit = &level->record;
  if (IsReplicationMethod(ctx)) {
    ZeroSingularVariances(ctx, fit);
    JoinCode(ctx, ComputeReplicateStatistics(ctx, fit));
    *analysed = true;
    return ctx->returnCode;
  }
  if (!level->fitted) {
    ReportLevelWithoutData(level);
    return ctx->returnCode;
  }
  NoteEmptyStrata(ctx);
  NoteSingleUnitStrata(ctx);
  JoinCode(ctx, ComputeTaylorStatistics(ctx, fit));
  *analysed = ctx->returnCode <= RcWarning;
  return ctx->returnCode;
}
