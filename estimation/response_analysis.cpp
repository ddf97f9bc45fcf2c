// The analysis of one dependent variable of one BY group: the levelized
// designs, the weighted least-squares fit from the item cache, the counts
// and sums of a second pass, the Taylor score moments and the statistics.
#include "estimation/response_analysis.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "design/design_context.h"
#include "estimation/analysis_support.h"
#include "design/design_row.h"
#include "design/effect_columns.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "design/data_access.h"
#include "estimation/effect_hypotheses.h"
#include "estimation/estimation_messages.h"
#include "estimation/factor_tests.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "estimation/refined_fit.h"
#include "estimation/response_setup.h"
#include "estimation/row_blocks.h"
#include "estimation/set_passes.h"
#include "estimation/shifted_columns.h"
#include "estimation/singular_variances.h"
#include "estimation/taylor_variance.h"
#include "estimation/unused_reasons.h"
#include "common/design_holders.h"
#include "common/fit_set.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "common/tolerances.h"
#include "host/bridge_abi.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/packed_index.h"

namespace {

HostArg InputNameArg(const ProcedureContext* ctx) {
  return ArgText(ctx->inputName.text, ctx->inputName.length);
}

// zlev with the analysis's conventions: 1 is "nothing usable" and is
// answered by the caller; the other failures become their return codes.
int32_t Levelize(ProcedureContext* ctx, DesignContext* dc, int32_t* result) {
  dc->environment->passAllocator = ctx->workPool;
  *result = LevelizeModelDesign(dc);
  if (*result == ZlevDone || *result == ZlevNoUsableData) return 0;
  if (*result == ZlevConstructedFailed) return JoinCode(ctx, RcStructureError);
  return JoinCode(ctx, ZlevReturnCode(*result, ctx->byVariables != nullptr));
}


// A secondary design reads the model's analysis variable so that its fetch
// sees the response.
void ShareAnalysisVariables(DesignContext* dc, const DesignContext* model) {
  dc->analysisVarCount = model->analysisVarCount;
  dc->analysisVars = model->analysisVars;
}

// Over every observation, the CLUSTER, STRATA and DOMAIN designs that the
// fit reads beside the MODEL design, levelized before it: its constructed
// effects leave out the observations that one of them cannot use, as the
// fit does. 0, or the code to return.
int32_t LevelizeFitDesigns(ProcedureContext* ctx, DesignContext* model) {
  DesignContext* cluster = ClusterOf(ctx);
  DesignContext* strata = StrataOf(ctx);
  DesignContext* domain = DomainOf(ctx);
  int32_t result = 0;
  for (DesignContext* dc : {cluster, strata, domain}) {
    if (dc == nullptr) continue;
    if (dc != domain) ShareAnalysisVariables(dc, model);
    if (Levelize(ctx, dc, &result) != 0) return ctx->returnCode;
    if (result == ZlevNoUsableData) {
      // The DOMAIN design says so as its levelization for the domains does.
      if (dc == domain) {
        HostPutMessage(MsgGroupProcedure, MsgNoUsableObservations, InputNameArg(ctx));
      } else {
        HostPutMessage(MsgGroupProcedure, MsgNothingUsable);
      }
      return AbandonGroup(ctx);
    }
  }
  model->fitCompanions[0] = cluster;
  model->fitCompanions[1] = strata;
  model->fitCompanions[2] = domain;
  return 0;
}

// The fit over every observation whose design values are usable, over the
// designs that LevelizeFitDesigns levelized.
int32_t FitOverAllObservations(ProcedureContext* ctx, FitRecord* fit, DesignContext* model) {
  DesignContext* cluster = ClusterOf(ctx);
  DesignContext* strata = StrataOf(ctx);
  DesignContext* domain = DomainOf(ctx);
  bool ok = true;
  auto** list = static_cast<DesignContext**>(TakeBlock(ctx->workPool, 3 * sizeof(DesignContext*), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  list[0] = cluster;
  list[1] = strata;
  list[2] = domain;

  HostCallback* savedNext = model->nextCallback;
  void* savedData = model->callerData;
  HostCallback* savedResponse = model->itemCache.responseCallback;
  HostCallback* savedWeight = model->itemCache.weightCallback;
  HostCallback* next = nullptr;
  HostCallback* response = nullptr;
  HostCallback* weight = nullptr;
  bool bound = MakeCallbackEntry(reinterpret_cast<void*>(&ReadNextUsableObservation), &next) >= 0;
  if (bound && ctx->noMcar) {
    bound = MakeCallbackEntry(reinterpret_cast<void*>(&FetchResponseValue), &response) >= 0 &&
            MakeCallbackEntry(reinterpret_cast<void*>(&FetchWeightValue), &weight) >= 0;
  }
  if (bound) {
    ctx->swappedCallbacks[0] = savedNext;
    ctx->swappedCallbacks[1] = ctx->noMcar ? savedResponse : nullptr;
    ctx->swappedCallbacks[2] = ctx->noMcar ? savedWeight : nullptr;
    model->nextCallback = next;
    model->callerData = list;
    if (ctx->noMcar) {
      model->itemCache.responseCallback = response;
      model->itemCache.weightCallback = weight;
      model->itemCache.itemFlags |= 2;
      model->itemCache.toleranceFloor = 1e-33;
      model->itemCache.weightThreshold = kStandInWeight;
    }
    ok = KeepSweepRecord(ctx, fit, model);
  }
  model->nextCallback = savedNext;
  model->callerData = savedData;
  model->itemCache.responseCallback = savedResponse;
  model->itemCache.weightCallback = savedWeight;
  for (HostCallback*& held : ctx->swappedCallbacks) held = nullptr;
  for (HostCallback* entry : {next, response, weight}) {
    if (entry != nullptr) HostFreeCallback(entry);
  }
  if (!bound) return JoinCode(ctx, RcOutputFailure);
  if (!ok) return JoinCode(ctx, RcNoMemory);
  return 0;
}

// Whether the counting pass can run in blocks: no standardization moments,
// a response, the default reader and weight callback.
bool CountsInBlocksApply(const ProcedureContext* ctx, const DesignContext* model) {
  const bool weighted = model->weightVars != nullptr;
  return !ctx->modelOptions->standardized && model->analysisVarCount >= 1 &&
         CallbackFunction<DesignNextFn>(model->nextCallback) == &ReadNextDesignRecord &&
         (!weighted || CallbackFunction<DesignWeightFn>(model->itemCache.weightCallback) == &FetchObservationWeight);
}

// The counting pass's figures that the fit's cross-product pass took, when
// they are this pass's: the same weight, the same designs required usable
// over all observations, the pass run as the blocks would run it, and no
// design levelized again since. False when the pass must read.
bool TakeCountedFigures(ProcedureContext* ctx, FitRecord* fit, DesignContext* model, double* largestWeight) {
  ObservationCounts& c = model->itemCache.counts;
  if (c.taken == 0) return false;
  c.taken = 0;
  const bool all = AllObservationsMode(ctx);
  if (c.weighted != (model->weightVars != nullptr ? 1 : 0) || !CountsInBlocksApply(ctx, model)) return false;
  if (all) {
    int32_t wanted = 0;
    for (DesignContext* dc : {StrataOf(ctx), ClusterOf(ctx), DomainOf(ctx)}) {
      if (dc == nullptr) continue;
      ++wanted;
      bool found = false;
      for (int32_t k = 0; k < c.checkedCount; ++k) found = found || c.checked[k] == dc;
      if (!found) return false;
    }
    if (wanted != c.checkedCount) return false;
  }
  const int32_t m = all ? 1 : 0;
  fit->observationsUsed += static_cast<int32_t>(c.used[m]);
  fit->observationsUnusable += static_cast<int32_t>(c.unusable[m]);
  fit->unusableWeight += static_cast<int32_t>(c.unusableWeight[m]);
  fit->unusableMissing += static_cast<int32_t>(c.unusableMissing[m]);
  JoinResponseSums(fit, c.originSet[m] != 0, c.responseOrigin[m], c.responseSum[m], c.weightSum[m]);
  fit->weightSum += c.weightSum[m];
  if (c.largestWeight[m] > *largestWeight) *largestWeight = c.largestWeight[m];
  return true;
}

// The second pass: counts, sums and moments of the whole sample's used
// observations, and the largest weight among them.
int32_t CountObservations(ProcedureContext* ctx, FitRecord* fit, DesignContext* model, BridgeSums* bridge,
                          double* largestWeight) {
  // Without the bridge's sums the fit's cross-product pass may have read
  // every observation and taken the figures of this pass on the way.
  if (bridge == nullptr && TakeCountedFigures(ctx, fit, model, largestWeight)) return 0;
  const CountMembers members{fit, largestWeight, bridge, nullptr, 0, false, nullptr};
  return CountSetPass(ctx, &members);
}

// What the counts say about the data.
int32_t CheckCounts(ProcedureContext* ctx, FitRecord* fit, const DesignContext* model, double largestWeight) {
  const bool weighted = ctx->weightVariable != nullptr;
  fit->observationsRead = fit->observationsUsed + fit->observationsUnusable;
  if (fit->observationsUsed == 0) {
    if (fit->observationsRead == 0) {
      if (!AllObservationsMode(ctx)) {
        HostPutMessage(MsgGroupProcedure, MsgNoObservationsRead);
      } else {
        HostPutMessage(MsgGroupProcedure, MsgNoObservationsInInput, InputNameArg(ctx));
      }
    } else {
      HostPutMessage(MsgGroupProcedure, weighted ? MsgNothingUsableWeighted : MsgNothingUsable);
    }
    return AbandonGroup(ctx);
  }
  if (!(fit->weightSum > 0)) {
    HostPutMessage(MsgGroupProcedure, MsgWeightSumNotPositive);
    return AbandonGroup(ctx);
  }
  // Weights at or below the placeholder weight count as 0 in the variance
  // passes, and sums of such weights underflow.
  if (!(largestWeight > kStandInWeight)) {
    HostPutMessage(MsgGroupProcedure, MsgWeightsTooSmall, ArgDouble(largestWeight));
    return AbandonGroup(ctx);
  }
  if (!std::isfinite(fit->weightSum)) {
    HostPutMessage(MsgGroupProcedure, MsgWeightSumOverflow);
    return AbandonGroup(ctx);
  }
  FinishResponseSums(fit);
  if (fit->observationsUnusable > 0) {
    if (!ctx->directInput) {
      HostPutMessage(MsgGroupProcedure, weighted ? MsgUnusedCleanWeighted : MsgUnusedCleanUnweighted,
                     ArgInt(fit->observationsRead), ArgInt(fit->observationsUnusable),
                     ArgInt(fit->observationsUsed));
    } else if (!ctx->noMcar) {
      HostPutMessage(MsgGroupProcedure, weighted ? MsgUnusedWeighted : MsgUnusedUnweighted, InputNameArg(ctx),
                     ArgInt(fit->observationsRead), ArgInt(fit->observationsUnusable));
      const DesignContext* secondary[3] = {StrataOf(ctx), ClusterOf(ctx), DomainOf(ctx)};
      ReportUnusedReasons(ctx, model, secondary);
    }
  }
  return 0;
}

// The weighted sums of squares of the design columns and the response (the
// diagonal of the bordered X'WX, response last) must be numbers: a value
// whose weighted square overflows leaves nothing that can be fitted.
bool SumsAreFinite(ProcedureContext* ctx, const FitRecord* fit, const double* diagonal) {
  const int64_t order = static_cast<int64_t>(ctx->parameterCount) + 1;
  bool finite = std::isfinite(fit->uncorrectedSs) && std::isfinite(fit->responseSum);
  for (int64_t i = 0; i < order && finite; ++i) finite = std::isfinite(diagonal[i]);
  if (finite) return true;
  const DesignContext* model = ctx->modelOptions->design;
  const HostVariableDescriptor* d = model->analysisVars[0].descriptor;
  HostPutMessage(MsgGroupProcedure, MsgSumsOverflow, ArgText(d->name, d->nameLength));
  AbandonGroup(ctx);
  return false;
}

}  // namespace

// ---- pieces shared with the domain levels' passes --------------------------

bool TakeResultArrays(ProcedureContext* ctx, FitRecord* fit, const ModelDescription* md) {
  const int64_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  bool ok = true;
  fit->estimates = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  fit->standardErrors = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  fit->tValues = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  fit->pValues = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  fit->srsVariances = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  fit->designEffects = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  fit->lowerLimits = nullptr;
  fit->upperLimits = nullptr;
  if (ctx->modelOptions->clparm) {
    fit->lowerLimits = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
    fit->upperLimits = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  }
  fit->stbMeans = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (p + 1), &ok));
  fit->stbSpreads = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (p + 1), &ok));
  fit->effectTestCount = static_cast<int32_t>(md->modelEffectCount) + 1;
  fit->effectTests = static_cast<EffectTestRecord*>(
      TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(EffectTestRecord)) * fit->effectTestCount, &ok));
  auto* model = static_cast<HypothesisResult*>(TakeBlock(ctx->workPool, sizeof(HypothesisResult), &ok));
  if (ok) {
    model->model = const_cast<ModelDescription*>(md);
    model->rows = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (packed > 0 ? packed : 1), &ok));
    fit->effectTests[fit->effectTestCount - 1].hypothesis = model;
  }
  fit->covariance = static_cast<double*>(TakeBlock(ctx->workPool, 8 * packed, &ok));
  return ok;
}

// Copies the fit's estimability record into the work pool.
bool KeepSweepRecord(ProcedureContext* ctx, FitRecord* fit, DesignContext* model) {
  auto* record = static_cast<EstimabilityRecord*>(RequestModelItem(model, ItemSweepRecord));
  if (record == nullptr) return false;
  fit->fitRecord = record;
  const int64_t n = static_cast<int64_t>(ctx->parameterCount) + model->analysisVarCount;
  bool ok = true;
  fit->generator = static_cast<double*>(TakeBlock(ctx->workPool, 8 * n * n, &ok));
  fit->pivotFlags = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * n, &ok));
  if (!ok) return false;
  if (n > 0) {
    memcpy(fit->generator, record->generator, static_cast<size_t>(8 * n * n));
    memcpy(fit->pivotFlags, record->pivotSwept, static_cast<size_t>(4 * n));
  }
  return true;
}

bool TakeShiftedFitArrays(ProcedureContext* ctx, FitRecord* fit, bool sandwich) {
  const int64_t p = ctx->parameterCount;
  // The last response's map lived in the pool of its own group.
  fit->shifted.shiftTransform = nullptr;
  fit->shifted.refinedFactor = fit->shifted.rowFactor = nullptr;
  DesignContext* model = ctx->modelOptions->design;
  const ShiftPlan* plan = RequestShiftPlan(model);
  if (plan == nullptr) return false;
  bool ok = true;
  fit->shifted.shiftedEstimates = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  fit->shifted.columnShift = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (ShiftVectorLength(model, plan) + 1), &ok));
  fit->shifted.referenceDiagonals = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (p + 1), &ok));
  fit->shifted.shiftedFactor = static_cast<double*>(TakeBlock(ctx->workPool, 8 * PackedSize(p), &ok));
  fit->shifted.thetaEstimates = static_cast<double*>(TakeBlock(ctx->workPool, 8 * p, &ok));
  fit->shifted.thetaCovariance =
      sandwich ? static_cast<double*>(TakeBlock(ctx->workPool, 8 * PackedSize(p), &ok)) : nullptr;
  fit->shifted.shiftedCovariance = static_cast<double*>(TakeBlock(ctx->workPool, 8 * PackedSize(p), &ok));
  auto* identity = static_cast<ShiftTransform*>(TakeBlock(ctx->workPool, sizeof(ShiftTransform), &ok));
  ok = ok && MakeIdentityShift(ctx->workPool, static_cast<int32_t>(p), identity);
  fit->shifted.identityShift = identity;
  return ok;
}

bool KeepShiftedFit(ProcedureContext* ctx, FitRecord* fit, DesignContext* model) {
  ShiftedFit* kept = &fit->shifted;
  kept->held = 0;
  const double* sums = RequestShiftedCrossProducts(model);
  ShiftedSweep swept{};
  if (sums == nullptr || !RequestShiftedSweep(model, &swept)) return false;
  const int32_t p = ctx->parameterCount;
  const int64_t q = model->itemCache.fitColumnCount;
  const int64_t responseRow = q * (q + 1) / 2;
  if (fit->shifted.shiftedEstimates != nullptr && p > 0) {
    memcpy(fit->shifted.shiftedEstimates, swept.swept + responseRow, static_cast<size_t>(8 * p));
  }
  for (int32_t i = 0; i <= p; ++i) {
    const int64_t column = i < p ? i : q;
    if (fit->shifted.referenceDiagonals != nullptr) fit->shifted.referenceDiagonals[i] = swept.reference[column];
  }
  if (fit->shifted.columnShift != nullptr) {
    const int64_t n = ShiftVectorLength(model, model->itemCache.shiftPlan);
    for (int64_t i = 0; i < n; ++i) fit->shifted.columnShift[i] = swept.shift != nullptr ? swept.shift[i] : 0.0;
  }
  fit->shifted.shiftTransform = CopyShiftTransform(swept.transform, ctx->workPool);
  if (fit->shifted.shiftTransform == nullptr) return false;
  fit->shifted.shiftedSs = sums[responseRow + q];
  if (fit->shifted.shiftedFactor != nullptr && fit->shifted.thetaEstimates != nullptr && p > 0) {
    const auto* record = static_cast<const EstimabilityRecord*>(RequestModelItem(model, ItemSweepRecord));
    if (record == nullptr) return false;
    FactorShiftedCrossProducts(sums, swept.reference, record->pivotSwept, p, fit->shifted.shiftedFactor, true);
    // theta = F' b~ as F^-1 X~'Wy~, the response's row of the sums; the
    // response's own shift c_y (b = M b~ + c_y e_0) then joins it as
    // c_y F_00, so that L b = L M F'^-1 theta for every L.
    memcpy(fit->shifted.thetaEstimates, sums + responseRow, static_cast<size_t>(8 * p));
    ToFactorCoordinates(fit->shifted.shiftedFactor, p, fit->shifted.thetaEstimates);
    fit->shifted.thetaEstimates[0] +=
        fit->shifted.shiftTransform->responseShift * fit->shifted.shiftedFactor[0];
  }
  // The refined fit's factor coordinates, where its normal equations lost
  // digits.
  if (!KeepRefinedFit(ctx, fit, model)) return false;
  // A model without columns has the empty factor.
  if (kept->shiftedFactor != nullptr && kept->thetaEstimates != nullptr) ShiftedFitGains(kept, ShiftedFactor);
  if (kept->shiftedEstimates != nullptr && kept->columnShift != nullptr && kept->referenceDiagonals != nullptr) {
    ShiftedFitGains(kept, ShiftedEstimates);
  }
  return true;
}

void CountFitRank(ProcedureContext* ctx, FitRecord* fit) {
  fit->rankCount = 0;
  fit->singularCount = 0;
  for (int32_t i = 0; i < ctx->parameterCount; ++i) {
    const double d = fit->crossProductsInverse[DiagonalIndex(i)];
    if (!InverseDiagonalIsZero(ctx, fit, i, d)) {
      ++fit->rankCount;
    } else {
      ++fit->singularCount;
    }
  }
}

void UpdateMoment(double value, double w, double total, double* mean, double* spread, bool first) {
  if (first) {
    *mean = value;
    *spread = 0;
    return;
  }
  const double next = total + w;
  const double d = value - *mean;
  const double m = (w * value + total * *mean) / next;
  const double e = *mean - m;
  *spread = *spread + (2 * e + d) * w * d + next * e * e;
  *mean = m;
}

void AddBridgeSums(ProcedureContext* ctx, FitRecord* fit, DesignContext* model, BridgeSums* bridge, double w) {
  const ModelDescription* md = model->modelDescription;
  const int32_t p = ctx->parameterCount;
  bridge->count += 1;
  bridge->weight += w;
  BuildDesignRow(model, nullptr, nullptr, ctx->workArray);
  for (int32_t i = 0; i < p; ++i) bridge->columnSums[i] += ctx->workArray[i];
  for (uint32_t c = 0; c < md->covariateCount; ++c) {
    fit->bridgeArrays[0][c] += w * model->covariateValues[c];
    fit->bridgeArrays[1][c] += model->covariateValues[c];
  }
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    if (md->modelEffects[e].missingMemberLevel) fit->bridgeArrays[3][e] += 1;
  }
}

// A stratum with a single sampling unit: kept as it is with NOCOLLAPSE,
// else collapsed, unless it is the only stratum (of the BY group), which
// has nothing to be collapsed with.
void NoteSingleUnitStrata(ProcedureContext* ctx) {
  if (ctx->strataDesign == nullptr || !ctx->strataDesign->strataGiven) return;
  if (ctx->varianceMethod != VarianceTaylor || ctx->stratumUnits == nullptr) return;
  const bool clusters = ctx->clusterDesign != nullptr;
  const int32_t strata = ctx->strataDesign->levelCount;
  for (int32_t h = 0; h < strata; ++h) {
    if (ctx->stratumUnits[h] != 1) continue;
    int32_t number;
    if (ctx->noCollapse) {
      number = clusters ? MsgSingleUnitClusterKept : MsgSingleUnitObservationKept;
    } else if (strata < 2) {
      number = clusters ? MsgOnlyStratumSingleCluster : MsgOnlyStratumSingleObservation;
    } else {
      number = clusters ? MsgSingleUnitCluster : MsgSingleUnitObservation;
    }
    HostPutMessage(MsgGroupProcedure, number);
    return;
  }
}

// After the pass: the bridge's means and per-effect summaries.
void FinishBridgeArrays(FitRecord* fit, DesignContext* model, const BridgeSums* bridge) {
  const ModelDescription* md = model->modelDescription;
  for (uint32_t c = 0; c < md->covariateCount; ++c) {
    if (bridge->weight != 0) fit->bridgeArrays[0][c] /= bridge->weight;
    if (bridge->count != 0) fit->bridgeArrays[1][c] /= bridge->count;
  }
  if (bridge->count == 0) return;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const double c = fit->bridgeArrays[3][e];
    fit->bridgeArrays[3][e] = (bridge->count - c) / bridge->count;
  }
  SumEffectColumns(model, bridge->columnSums, fit->bridgeArrays[2], fit->bridgeArrays[3], 1.0 / bridge->count);
}

// ---- the steps of one response's analysis --------------------------------------
//
// Each step works on the whole sample's fit and returns false when the
// analysis ends there, with the code it ends with in ctx->returnCode.

namespace {

// A fresh set of fits, whose whole sample holds nothing of the shifted fit
// (its bridge arrays, from the main allocator, are kept to be made anew),
// and a fresh work pool: a second response of the same BY group starts
// from fresh designs, since the first one's pool holds level tables and
// items that must not be mixed.
bool StartResponse(ProcedureContext* ctx) {
  double* bridgeArrays[4];
  memcpy(bridgeArrays, ctx->fits.sample.record.bridgeArrays, sizeof bridgeArrays);
  ctx->fits = FitSet{};
  memcpy(ctx->fits.sample.record.bridgeArrays, bridgeArrays, sizeof bridgeArrays);
  ctx->fits.sample.record.domainTerm = -1;
  ctx->fits.sample.record.domainLevel = -1;
  ctx->fits.sample.record.denominatorDf = ctx->modelOptions->givenDf;
  if (ctx->workPool != nullptr) EndByGroup(ctx);
  const int32_t created = KernelLib()->PoolCreateIn(&ctx->workPool, nullptr, 1024, AllocRealloc, CurrentTask());
  if (created < 0 || ctx->workPool == nullptr) {
    // The host's pools are memory: a refusal is a shortage.
    ctx->workPool = nullptr;
    JoinCode(ctx, ReportNoMemory(1024));
    return false;
  }
  return true;
}

// The MODEL design levelized (over every observation after the designs the
// fit reads beside it), and the parameter count from its columns.
bool LevelizeModel(ProcedureContext* ctx, DesignContext* model) {
  int32_t result = 0;
  for (DesignContext*& companion : model->fitCompanions) companion = nullptr;
  if (AllObservationsMode(ctx) && LevelizeFitDesigns(ctx, model) != 0) return false;
  if (Levelize(ctx, model, &result) != 0) return false;
  if (result == ZlevNoUsableData) {
    HostPutMessage(MsgGroupProcedure, MsgNoUsableObservations, InputNameArg(ctx));
    AbandonGroup(ctx);
    return false;
  }
  model->callerData = &ctx->analysisDesigns;
  ctx->parameterCount = static_cast<int32_t>(model->modelDescription->designColumnCount);
  return true;
}

// The design-row work array, and with a bridge the whole sample's bridge
// arrays afresh from the main allocator (they outlive the work pool).
bool TakeResponseArrays(ProcedureContext* ctx, FitRecord* fit, const ModelDescription* md) {
  bool ok = true;
  ctx->workArray = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(ctx->parameterCount), &ok));
  if (BridgeLoaded(ctx->bridge)) {
    for (double*& array : fit->bridgeArrays) {
      if (array != nullptr) AllocatorFree(MainAllocator(), array, -1);
      array = nullptr;
    }
    fit->bridgeArrays[0] = static_cast<double*>(TakeBlock(MainAllocator(), 8 * static_cast<int64_t>(md->covariateCount), &ok));
    fit->bridgeArrays[1] = static_cast<double*>(TakeBlock(MainAllocator(), 8 * static_cast<int64_t>(md->covariateCount), &ok));
    fit->bridgeArrays[2] = static_cast<double*>(TakeBlock(MainAllocator(), 8 * static_cast<int64_t>(md->modelEffectCount), &ok));
    fit->bridgeArrays[3] = static_cast<double*>(TakeBlock(MainAllocator(), 8 * static_cast<int64_t>(md->modelEffectCount), &ok));
  }
  if (!ok) JoinCode(ctx, RcNoMemory);
  return ok;
}

// The DOMAIN design levelized for the domain levels, when there is one.
bool LevelizeDomain(ProcedureContext* ctx) {
  DesignContext* domain = DomainOf(ctx);
  if (domain == nullptr) return true;
  int32_t result = 0;
  if (Levelize(ctx, domain, &result) != 0) return false;
  if (result == ZlevNoUsableData) {
    HostPutMessage(MsgGroupProcedure, MsgNoUsableObservations, InputNameArg(ctx));
    AbandonGroup(ctx);
    return false;
  }
  domain->callerData = &ctx->analysisDesigns;
  return true;
}

// The fit as the item cache gives it: the generalized inverse and its rank,
// the fit about the shifts, the estimates, SSE and y'Wy.
bool TakeFitFromCache(ProcedureContext* ctx, FitRecord* fit, DesignContext* model) {
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  bool ok = true;
  auto* swept = static_cast<double*>(RequestModelItem(model, ItemSweptCrossProducts));
  fit->crossProductsInverse = static_cast<double*>(TakeBlock(ctx->workPool, 8 * packed, &ok));
  if (swept == nullptr || !ok || !TakeShiftedFitArrays(ctx, fit, true) || !KeepShiftedFit(ctx, fit, model)) {
    JoinCode(ctx, RcNoMemory);
    return false;
  }
  if (packed > 0) memcpy(fit->crossProductsInverse, swept, static_cast<size_t>(8 * packed));
  CountFitRank(ctx, fit);
  if (!TakeResultArrays(ctx, fit, model->modelDescription)) {
    JoinCode(ctx, RcNoMemory);
    return false;
  }
  if (p > 0) {
    const auto* b = static_cast<const double*>(RequestModelItem(model, ItemEstimates, -1));
    if (b == nullptr) {
      JoinCode(ctx, RcNoMemory);
      return false;
    }
    memcpy(fit->estimates, b, static_cast<size_t>(8 * p));
  }
  const auto* residual = static_cast<const double*>(RequestModelItem(model, ItemResidualSscp, -1));
  const auto* raw = static_cast<const double*>(RequestModelItem(model, ItemRawResponseSscp, -1));
  if (residual == nullptr || raw == nullptr) {
    JoinCode(ctx, RcNoMemory);
    return false;
  }
  // The fit statistics decide when the error SS counts as 0.
  fit->errorSs = residual[0] > 0 ? residual[0] : 0;
  fit->uncorrectedSs = raw[0];
  return true;
}

// The counts and sums that the counting pass forms, cleared before it.
void ClearPassCounts(FitRecord* fit) {
  fit->weightSum = 0;
  ClearResponseSums(fit);
  fit->observationsRead = 0;
  fit->observationsUsed = 0;
  fit->observationsUnusable = 0;
  fit->unusableMissing = 0;
  fit->unusableWeight = 0;
  fit->observationsOutside = 0;
  fit->stbWeight = 0;
}

// Over every observation, the STRATA and CLUSTER designs as the score pass
// reads them (levelizedForScores; null otherwise).
void LevelizeForScores(ProcedureContext* ctx, DesignContext* model) {
  ctx->levelizedForScores[0] = ctx->levelizedForScores[1] = nullptr;
  if (!AllObservationsMode(ctx)) return;
  int32_t slot = 0;
  for (DesignContext* dc : {StrataOf(ctx), ClusterOf(ctx)}) {
    ++slot;
    if (dc == nullptr) continue;
    dc->environment->passAllocator = ctx->workPool;
    ShareAnalysisVariables(dc, model);
    dc->modelDescription->modelFlags = static_cast<uint8_t>(dc->modelDescription->modelFlags | ModelNoBuffers);
    // The fit over all observations levelized the design just now over
    // the same data; when its collection left out nothing for want of a
    // response or weight, it is what this levelization would give.
    if (dc->combinationsBufferFree) {
      ctx->levelizedForScoresResult[slot - 1] = ZlevDone;
    } else {
      // Levelized again, the design may count otherwise than the fit saw it.
      model->itemCache.counts.taken = 0;
      ctx->levelizedForScoresResult[slot - 1] = LevelizeModelDesign(dc);
    }
    ctx->levelizedForScores[slot - 1] = dc;
  }
}

// The counting pass (with the bridge's sums when a bridge is loaded) and
// what its counts say about the data; then the weight scale, and the sums
// of squares of the columns as they are, which must be numbers.
bool CountAndCheck(ProcedureContext* ctx, FitRecord* fit, DesignContext* model) {
  const bool bridged = BridgeLoaded(ctx->bridge);
  bool ok = true;
  BridgeSums bridge{0, 0, nullptr};
  if (bridged) {
    bridge.columnSums = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(ctx->parameterCount), &ok));
    if (!ok) {
      JoinCode(ctx, RcNoMemory);
      return false;
    }
  }
  double largestWeight = 0;
  if (CountObservations(ctx, fit, model, bridged ? &bridge : nullptr, &largestWeight) != 0) return false;
  if (bridged) FinishBridgeArrays(fit, model, &bridge);
  if (CheckCounts(ctx, fit, model, largestWeight) != 0) return false;
  ctx->weightScale = largestWeight;
  // The sums of the columns as they are: their diagonal here, the whole
  // matrix only for the X'X table and the bridge.
  const int64_t order = static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  auto* diagonal = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (order > 0 ? order : 1), &ok));
  if (!ok || !RequestRestoredDiagonal(model, diagonal)) {
    JoinCode(ctx, RcNoMemory);
    return false;
  }
  return SumsAreFinite(ctx, fit, diagonal);
}

// The Taylor score pass of the whole sample and its per-unit moments, then
// the model test's rows: the sums as the pass formed them, about the
// shifts, so that its decisions rest on each column's own spread.
bool ScoreWholeSample(ProcedureContext* ctx, SubsetFit* sample, DesignContext* model) {
  if (AccumulateResidualScores(ctx, sample) > RcWarning) return false;
  const int32_t moments = ctx->clusterDesign == nullptr ? PoolSingleUnitStrata(ctx, sample)
                                                        : ComputeStratumScoreMoments(ctx, sample);
  if (moments > RcWarning) return false;
  RefineFromScores(ctx, sample);
  const double* shiftedSums = RequestShiftedCrossProducts(model);
  if (shiftedSums == nullptr) {
    JoinCode(ctx, RcNoMemory);
    return false;
  }
  FitRecord* fit = &sample->record;
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  if (packed > 0) {
    memcpy(fit->effectTests[fit->effectTestCount - 1].hypothesis->rows, shiftedSums,
           static_cast<size_t>(8 * packed));
  }
  return true;
}

// X'WX of the columns as they are, bordered by the response, for the X'X
// table and the bridge (a warning when the model has no columns).
bool KeepCrossProductTable(ProcedureContext* ctx, FitRecord* fit, DesignContext* model) {
  if (!(ctx->modelOptions->printXpx || BridgeLoaded(ctx->bridge))) return true;
  const int32_t p = ctx->parameterCount;
  if (p == 0) {
    HostPutMessage(MsgGroupProcedure, MsgXpxWithoutColumns);
    JoinCode(ctx, RcWarning);
    return true;
  }
  bool ok = true;
  const int64_t bordered = PackedSize(p + 1);
  const auto* xpx = static_cast<const double*>(RequestModelItem(model, ItemCrossProducts));
  fit->crossProducts = static_cast<double*>(TakeBlock(ctx->workPool, 8 * bordered, &ok));
  if (xpx == nullptr || !ok) {
    JoinCode(ctx, RcNoMemory);
    return false;
  }
  memcpy(fit->crossProducts, xpx, static_cast<size_t>(8 * bordered));
  return true;
}

}  // namespace

int32_t AnalyzeResponse(ProcedureContext* ctx) {
  if (!StartResponse(ctx)) return ctx->returnCode;
  SubsetFit* sample = &ctx->fits.sample;
  FitRecord* fit = &sample->record;
  DesignContext* model = ctx->modelOptions->design;
  // Under Taylor linearization the estimates take a step from the scores.
  if (ctx->varianceMethod == VarianceTaylor) {
    model->itemCache.itemFlags |= kScoreStepFlag;
  } else {
    model->itemCache.itemFlags &= ~kScoreStepFlag;
  }
  if (!LevelizeModel(ctx, model) || !TakeResponseArrays(ctx, fit, model->modelDescription)) return ctx->returnCode;
  if (!AllObservationsMode(ctx) && !KeepSweepRecord(ctx, fit, model)) return JoinCode(ctx, RcNoMemory);
  if (!LevelizeDomain(ctx)) return ctx->returnCode;
  if (AllObservationsMode(ctx) && FitOverAllObservations(ctx, fit, model) != 0) return ctx->returnCode;
  if (!TakeFitFromCache(ctx, fit, model)) return ctx->returnCode;
  ClearPassCounts(fit);
  LevelizeForScores(ctx, model);
  if (!CountAndCheck(ctx, fit, model) || !ScoreWholeSample(ctx, sample, model)) return ctx->returnCode;
  NoteSingleUnitStrata(ctx);
  JoinCode(ctx, ComputeTaylorStatistics(ctx, fit));
  sample->fitted = 1;
  if (ctx->returnCode <= RcWarning) KeepCrossProductTable(ctx, fit, model);
  return ctx->returnCode;
}

int32_t FetchResponseValue(DesignContext* dc, double* y, void*) {
  const int32_t status = FetchDesignObservation(dc, y, nullptr, nullptr);
  if (status < 0) return 0;
  if ((status & ObsAnalysisMissing) != 0) *y = kNegligibleWeight;
  if ((status & (ObsEffectMissing | ObsEffectUnusable)) != 0) {
    *y = kNegligibleWeight;
    ModelDescription* md = dc->modelDescription;
    for (uint32_t k = 0; k < md->covariateCount; ++k) dc->covariateValues[k] = 0;
    for (uint32_t k = 0; k < md->classVarCount; ++k) dc->levelIndexes[k] = 0;
    for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
      md->effectState[e].multiplier = 0;
      md->effectState[e].combinationRow = 0;
    }
  }
  return (status & kUnusableBits) == 0 ? 1 : 0;
}

int32_t FetchWeightValue(DesignContext* dc, double* w, void*) {
  int32_t status;
  if (dc->weightVars == nullptr) {
    *w = 1.0;
    status = FetchDesignObservation(dc, nullptr, nullptr, nullptr);
  } else {
    status = FetchDesignObservation(dc, nullptr, w, nullptr);
  }
  if (status < 0 || (status & kUnusableBits) != 0) {
    *w = kStandInWeight;
    return 0;
  }
  return 1;
}
