// The analysis of one dependent variable of one BY group: the levelized
// designs, the weighted least-squares fit from the item cache, the counts
// and sums of a second pass, the Taylor score moments and the statistics.
#include "estimation/response_analysis.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "common/allocation.h"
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
#include "estimation/shifted_columns.h"
#include "estimation/singular_variances.h"
#include "estimation/taylor_variance.h"
#include "estimation/unused_reasons.h"
#include "common/design_holders.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "host/bridge_abi.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/packed_index.h"

namespace {

// Placeholder response and weight of an observation that NOMCAR keeps in
// the design but not in the fit.
constexpr double kPlaceholderResponse = 1.110223024625157e-11;
constexpr double kPlaceholderWeight = 1e-37;

bool AllObservationsMode(const ProcedureContext* ctx) { return ctx->directInput || ctx->noMcar; }

int32_t SetCode(ProcedureContext* ctx, int32_t code) {
  ctx->returnCode = code;
  return code;
}


HostArg InputNameArg(const ProcedureContext* ctx) {
  return ArgText(ctx->inputName.text, ctx->inputName.length);
}

// zlev with the analysis's conventions: 1 is "nothing usable" and is
// answered by the caller; the other failures become their return codes.
int32_t Levelize(ProcedureContext* ctx, DesignContext* dc, int32_t* result) {
  dc->environment->passAllocator = ctx->workPool;
  *result = LevelizeModelDesign(dc);
  if (*result == ZlevDone || *result == ZlevNoUsableData) return 0;
  if (*result == ZlevConstructedFailed) return SetCode(ctx, RcStructureError);
  return SetCode(ctx, ZlevReturnCode(*result, ctx->byVariables != nullptr));
}


void* TakeMain(int64_t size, bool* ok) {
  if (size <= 0 || !*ok) return nullptr;
  void* block = AllocateZeroed(size);
  if (block == nullptr) *ok = false;
  return block;
}

DesignContext* StrataOf(ProcedureContext* ctx) {
  return ctx->strataDesign != nullptr ? ctx->strataDesign->design : nullptr;
}
DesignContext* ClusterOf(ProcedureContext* ctx) {
  return ctx->clusterDesign != nullptr ? ctx->clusterDesign->design : nullptr;
}
DesignContext* DomainOf(ProcedureContext* ctx) {
  return ctx->domainDesign != nullptr ? ctx->domainDesign->design : nullptr;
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
        HostPutMessage(MsgGroupProcedure, MsgNoUsableLevels, InputNameArg(ctx));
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
int32_t FitOverAllObservations(ProcedureContext* ctx, DesignContext* model) {
  DesignContext* cluster = ClusterOf(ctx);
  DesignContext* strata = StrataOf(ctx);
  DesignContext* domain = DomainOf(ctx);
  bool ok = true;
  auto** list = static_cast<DesignContext**>(TakeWork(ctx, 3 * sizeof(DesignContext*), &ok));
  if (!ok) return SetCode(ctx, RcNoMemory);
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
  bool bound = HostMakeCallback(reinterpret_cast<void*>(&ReadNextUsableObservation), &next) >= 0;
  if (bound && ctx->noMcar) {
    bound = HostMakeCallback(reinterpret_cast<void*>(&FetchResponseValue), &response) >= 0 &&
            HostMakeCallback(reinterpret_cast<void*>(&FetchWeightValue), &weight) >= 0;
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
      model->itemCache.weightThreshold = kPlaceholderWeight;
    }
    ok = KeepSweepRecord(ctx, model);
  }
  model->nextCallback = savedNext;
  model->callerData = savedData;
  model->itemCache.responseCallback = savedResponse;
  model->itemCache.weightCallback = savedWeight;
  for (HostCallback*& held : ctx->swappedCallbacks) held = nullptr;
  for (HostCallback* entry : {next, response, weight}) {
    if (entry != nullptr) HostFreeCallback(entry);
  }
  if (!bound) return SetCode(ctx, RcOutputFailure);
  if (!ok) return SetCode(ctx, RcNoMemory);
  return 0;
}

constexpr int32_t kNotFetched = -2;
constexpr int32_t kReadFailed = -1;

// ---- the counting pass in blocks -------------------------------------------------
//
// Without the standardization moments and the bridge's sums, and with the
// default weight callback: each row's fate (and a used row's weight and
// response) is found in the blocks, and the counts and sums are then taken
// row after row, in row order, on the procedure thread, as the serial pass
// takes them.

struct CountBlocks {
  ProcedureContext* ctx;
  bool all;
  bool weighted;
  double* largestWeight;
};

struct CountScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  uint8_t* fates;    // per row: a RowCount
  double* weights;   // per used row
  double* responses;
};

void FreeCountScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<CountScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator, {scratch->fates, scratch->weights, scratch->responses, scratch});
}

void* MakeCountScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  auto* scratch = static_cast<CountScratch*>(AllocateZeroedIn(allocator, sizeof(CountScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  const int64_t responses = pass->designs[0]->analysisVarCount > 0 ? pass->designs[0]->analysisVarCount : 1;
  scratch->fates = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  scratch->weights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  scratch->responses = static_cast<double*>(TakeRowArray(allocator, 8 * responses, &ok));
  if (!ok) {
    FreeCountScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
}

// The serial pass's fetches of each row: one of the MODEL design (with the
// weight when weighted: what the weight callback and the second fetch
// give), then, over all observations, the other designs'.
void DecodeCountBlock(const RowBlockPass* pass, RowBlock* block) {
  const auto* blocks = static_cast<const CountBlocks*>(pass->argument);
  auto* scratch = static_cast<CountScratch*>(block->scratch);
  DesignContext* model = scratch->copies[0];
  const int64_t responses = model->analysisVarCount;
  for (int32_t i = 0; i < block->rows; ++i) {
    double w = 1.0;
    double* y = scratch->responses + i * responses;
    y[0] = 0;
    const int32_t status = FetchRecordObservation(model, BlockRecord(block, i, 0), BlockLevels(block, i, 0), y,
                                                  blocks->weighted ? &w : nullptr, nullptr);
    bool othersUsable = true;
    for (int32_t d = 1; d < pass->designCount && othersUsable; ++d) {
      othersUsable = FetchRecordObservation(scratch->copies[d], BlockRecord(block, i, d), BlockLevels(block, i, d),
                                            nullptr, nullptr, nullptr) == 0;
    }
    scratch->fates[i] = CountOfRow(status, othersUsable, blocks->weighted, blocks->all);
    scratch->weights[i] = w;
  }
}

void ReduceCountBlock(const RowBlockPass* pass, RowBlock* block) {
  const auto* blocks = static_cast<const CountBlocks*>(pass->argument);
  const auto* scratch = static_cast<const CountScratch*>(block->scratch);
  ProcedureContext* ctx = blocks->ctx;
  const int64_t responses = pass->designs[0]->analysisVarCount;
  for (int32_t i = 0; i < block->rows; ++i) {
    switch (scratch->fates[i]) {
      case CountUsed: {
        const double w = scratch->weights[i];
        ++ctx->fit->observationsUsed;
        if (w > *blocks->largestWeight) *blocks->largestWeight = w;
        ctx->fit->weightSum += w;
        AddResponseToSums(ctx->fit, w, scratch->responses[i * responses]);
        break;
      }
      case CountBadWeight:
        ++ctx->fit->observationsUnusable;
        ++ctx->fit->unusableWeight;
        break;
      case CountUnusableMissing:
        ++ctx->fit->observationsUnusable;
        ++ctx->fit->unusableMissing;
        break;
      default:
        ++ctx->fit->observationsUnusable;
        break;
    }
  }
}

constexpr RowBlockRoutines kCountRoutines{&MakeCountScratch, &FreeCountScratch, &DecodeCountBlock,
                                        &ReduceCountBlock, true, nullptr};

// Whether the counting pass can run in blocks: no standardization moments,
// a response, the default reader and weight callback.
bool CountsInBlocksApply(const ProcedureContext* ctx, const DesignContext* model) {
  const bool weighted = model->weightVars != nullptr;
  return !ctx->modelOptions->standardized && model->analysisVarCount >= 1 &&
         CallbackFunction<DesignNextFn>(model->nextCallback) == &ReadNextDesignRecord &&
         (!weighted || CallbackFunction<DesignWeightFn>(model->itemCache.weightCallback) == &FetchObservationWeight);
}

// The counting pass in blocks when it can run so: 0, the pass's failure
// code, or -1 when it cannot.
int32_t CountInBlocks(ProcedureContext* ctx, DesignContext* model, double* largestWeight) {
  const bool all = AllObservationsMode(ctx);
  const bool weighted = model->weightVars != nullptr;
  if (!CountsInBlocksApply(ctx, model)) return -1;
  RowBlockPass pass{};
  pass.designs[0] = model;
  pass.designCount = 1;
  if (all) {
    for (DesignContext* dc : {StrataOf(ctx), ClusterOf(ctx), DomainOf(ctx)}) {
      if (dc != nullptr) pass.designs[pass.designCount++] = dc;
    }
  }
  if (!RowBlocksApply(pass.designs, pass.designCount)) return -1;
  CountBlocks blocks{ctx, all, weighted, largestWeight};
  pass.routines = &kCountRoutines;
  pass.argument = &blocks;
  if (RunRowBlocks(&pass, model->environment->passAllocator) != RcSuccess) return SetCode(ctx, RcNoMemory);
  if (model->accessStatus != 0) return SetCode(ctx, ZlevReturnCode(ZlevAccessFailed, ctx->byVariables != nullptr));
  return 0;
}

// The counting pass's figures that the fit's cross-product pass took, when
// they are this pass's: the same weight, the same designs required usable
// over all observations, the pass run as the blocks would run it, and no
// design levelized again since. False when the pass must read.
bool TakeCountedFigures(ProcedureContext* ctx, DesignContext* model, double* largestWeight) {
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
  ctx->fit->observationsUsed += static_cast<int32_t>(c.used[m]);
  ctx->fit->observationsUnusable += static_cast<int32_t>(c.unusable[m]);
  ctx->fit->unusableWeight += static_cast<int32_t>(c.unusableWeight[m]);
  ctx->fit->unusableMissing += static_cast<int32_t>(c.unusableMissing[m]);
  JoinResponseSums(ctx->fit, c.originSet[m] != 0, c.responseOrigin[m], c.responseSum[m], c.weightSum[m]);
  ctx->fit->weightSum += c.weightSum[m];
  if (c.largestWeight[m] > *largestWeight) *largestWeight = c.largestWeight[m];
  return true;
}

// The second pass: counts, sums and moments of the used observations, and
// the largest weight among them.
int32_t CountObservations(ProcedureContext* ctx, DesignContext* model, BridgeSums* bridge, double* largestWeight) {
  const int32_t p = ctx->parameterCount;
  const bool all = AllObservationsMode(ctx);
  const bool weighted = model->weightVars != nullptr;
  const bool bridged = bridge != nullptr;
  if (!bridged) {
    // The fit's cross-product pass read every observation and took the
    // figures of this pass on the way.
    if (TakeCountedFigures(ctx, model, largestWeight)) return 0;
    const int32_t blocked = CountInBlocks(ctx, model, largestWeight);
    if (blocked >= 0) return blocked;
  }
  DesignContext* secondary[3] = {StrataOf(ctx), ClusterOf(ctx), DomainOf(ctx)};
  if (CallbackFunction<DesignRewindFn>(model->rewindCallback)(model) != 0) {
    return SetCode(ctx, ZlevReturnCode(ZlevAccessFailed, ctx->byVariables != nullptr));
  }
  while (CallbackFunction<DesignNextFn>(model->nextCallback)(model) == 1) {
    double w = 1.0;
    double y = 0;
    // The model's fetch status; over all observations one fetch brings
    // the weight and the response together.
    int32_t status = kNotFetched;
    if (weighted) {
      if (!all) {
        if (CallbackFunction<DesignWeightFn>(model->itemCache.weightCallback)(model, &w,
                                                                              model->itemCache.weightCallbackArg) == 0) {
          ++ctx->fit->observationsUnusable;
          continue;
        }
      } else {
        status = FetchDesignObservation(model, &y, &w, nullptr);
        if (status >= 0 && (status & kUnusableBits) != 0) {
          w = 0;
          if ((status & ObsBadWeight) != 0) {
            ++ctx->fit->observationsUnusable;
            ++ctx->fit->unusableWeight;
            continue;
          }
        }
      }
    }
    if (all && status != kReadFailed) {
      bool skip = false;
      for (int32_t k = 0; k < 3 && !skip; ++k) {
        if (secondary[k] != nullptr) skip = FetchDesignObservation(secondary[k], nullptr, nullptr, nullptr) != 0;
      }
      if (skip) {
        ++ctx->fit->observationsUnusable;
        continue;
      }
    }
    if (status == kNotFetched) status = FetchDesignObservation(model, &y, nullptr, nullptr);
    if (status < 0) {
      RecordAccessFailure(model, model->accessStatus != 0 ? model->accessStatus : HostStatusReadError);
      break;
    }
    const bool used = (status & kUnusableBits) == 0;
    if (used) {
      const bool first = ctx->fit->observationsUsed == 0;
      ++ctx->fit->observationsUsed;
      if (w > *largestWeight) *largestWeight = w;
      ctx->fit->weightSum += w;
      AddResponseToSums(ctx->fit, w, y);
      if (ctx->modelOptions->standardized) {
        BuildDesignRow(model, nullptr, nullptr, ctx->workArray);
        for (int32_t i = 0; i < p; ++i) {
          UpdateMoment(ctx->workArray[i], w, ctx->fit->stbWeight, &ctx->fit->stbMeans[i], &ctx->fit->stbSpreads[i],
                       first);
        }
        UpdateMoment(y, w, ctx->fit->stbWeight, &ctx->fit->stbMeans[p], &ctx->fit->stbSpreads[p], first);
        ctx->fit->stbWeight = first ? w : ctx->fit->stbWeight + w;
      }
    } else {
      ++ctx->fit->observationsUnusable;
      if (all && (status & (ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) != 0)
        ++ctx->fit->unusableMissing;
    }
    if (bridged && (status & (ObsBadWeight | ObsEffectMissing)) == 0) AddBridgeSums(ctx, ctx->fit, model, bridge, w);
  }
  if (model->accessStatus != 0) return SetCode(ctx, ZlevReturnCode(ZlevAccessFailed, ctx->byVariables != nullptr));
  return 0;
}

// What the counts say about the data.
int32_t CheckCounts(ProcedureContext* ctx, const DesignContext* model, double largestWeight) {
  const bool weighted = ctx->weightVariable != nullptr;
  ctx->fit->observationsRead = ctx->fit->observationsUsed + ctx->fit->observationsUnusable;
  if (ctx->fit->observationsUsed == 0) {
    if (ctx->fit->observationsRead == 0) {
      if (!AllObservationsMode(ctx)) {
        HostPutMessage(MsgGroupProcedure, MsgNoObservationsRead);
      } else {
        HostPutMessage(MsgGroupProcedure, MsgNoObservationsIn, InputNameArg(ctx));
      }
    } else {
      HostPutMessage(MsgGroupProcedure, weighted ? MsgNothingUsableWeighted : MsgNothingUsable);
    }
    return AbandonGroup(ctx);
  }
  if (!(ctx->fit->weightSum > 0)) {
    HostPutMessage(MsgGroupProcedure, MsgWeightSumNotPositive);
    return AbandonGroup(ctx);
  }
  // Weights at or below the placeholder weight count as 0 in the variance
  // passes, and sums of such weights underflow.
  if (!(largestWeight > kPlaceholderWeight)) {
    HostPutMessage(MsgGroupProcedure, MsgWeightsTooSmall, ArgDouble(largestWeight));
    return AbandonGroup(ctx);
  }
  if (!std::isfinite(ctx->fit->weightSum)) {
    HostPutMessage(MsgGroupProcedure, MsgWeightSumOverflow);
    return AbandonGroup(ctx);
  }
  FinishResponseSums(ctx->fit);
  if (ctx->fit->observationsUnusable > 0) {
    if (!ctx->directInput) {
      HostPutMessage(MsgGroupProcedure, weighted ? MsgUnusedCleanWeighted : MsgUnusedCleanUnweighted,
                     ArgInt(ctx->fit->observationsRead), ArgInt(ctx->fit->observationsUnusable),
                     ArgInt(ctx->fit->observationsUsed));
    } else if (!ctx->noMcar) {
      HostPutMessage(MsgGroupProcedure, weighted ? MsgUnusedWeighted : MsgUnusedUnweighted, InputNameArg(ctx),
                     ArgInt(ctx->fit->observationsRead), ArgInt(ctx->fit->observationsUnusable));
      const DesignContext* secondary[3] = {StrataOf(ctx), ClusterOf(ctx), DomainOf(ctx)};
      ReportUnusedReasons(ctx, model, secondary);
    }
  }
  return 0;
}

// The weighted sums of squares of the design columns and the response (the
// diagonal of the bordered X'WX, response last) must be numbers: a value
// whose weighted square overflows leaves nothing that can be fitted.
bool SumsAreFinite(ProcedureContext* ctx, const double* diagonal) {
  const int64_t order = static_cast<int64_t>(ctx->parameterCount) + 1;
  bool finite = std::isfinite(ctx->fit->uncorrectedSs) && std::isfinite(ctx->fit->responseSum);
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

bool TakeResultArrays(ProcedureContext* ctx, const ModelDescription* md) {
  const int64_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  bool ok = true;
  ctx->fit->estimates = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  ctx->fit->standardErrors = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  ctx->fit->tValues = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  ctx->fit->pValues = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  ctx->fit->srsVariances = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  ctx->fit->designEffects = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  ctx->fit->lowerLimits = nullptr;
  ctx->fit->upperLimits = nullptr;
  if (ctx->modelOptions->clparm) {
    ctx->fit->lowerLimits = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
    ctx->fit->upperLimits = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  }
  ctx->fit->stbMeans = static_cast<double*>(TakeWork(ctx, 8 * (p + 1), &ok));
  ctx->fit->stbSpreads = static_cast<double*>(TakeWork(ctx, 8 * (p + 1), &ok));
  ctx->fit->effectTestCount = static_cast<int32_t>(md->modelEffectCount) + 1;
  ctx->fit->effectTests = static_cast<EffectTestRecord*>(
      TakeWork(ctx, static_cast<int64_t>(sizeof(EffectTestRecord)) * ctx->fit->effectTestCount, &ok));
  auto* model = static_cast<HypothesisResult*>(TakeWork(ctx, sizeof(HypothesisResult), &ok));
  if (ok) {
    model->model = const_cast<ModelDescription*>(md);
    model->rows = static_cast<double*>(TakeWork(ctx, 8 * (packed > 0 ? packed : 1), &ok));
    ctx->fit->effectTests[ctx->fit->effectTestCount - 1].hypothesis = model;
  }
  ctx->fit->covariance = static_cast<double*>(TakeWork(ctx, 8 * packed, &ok));
  return ok;
}

// Copies the fit's estimability record into the work pool.
bool KeepSweepRecord(ProcedureContext* ctx, DesignContext* model) {
  auto* record = static_cast<EstimabilityRecord*>(RequestModelItem(model, ItemSweepRecord));
  if (record == nullptr) return false;
  ctx->fit->fitRecord = record;
  const int64_t n = static_cast<int64_t>(ctx->parameterCount) + model->analysisVarCount;
  bool ok = true;
  ctx->fit->generator = static_cast<double*>(TakeWork(ctx, 8 * n * n, &ok));
  ctx->fit->pivotFlags = static_cast<int32_t*>(TakeWork(ctx, 4 * n, &ok));
  if (!ok) return false;
  if (n > 0) {
    memcpy(ctx->fit->generator, record->generator, static_cast<size_t>(8 * n * n));
    memcpy(ctx->fit->pivotFlags, record->pivotSwept, static_cast<size_t>(4 * n));
  }
  return true;
}

bool TakeShiftedFitArrays(ProcedureContext* ctx, bool sandwich) {
  const int64_t p = ctx->parameterCount;
  // The last response's map lived in the pool of its own group.
  ctx->fit->shifted.shiftTransform = nullptr;
  ctx->fit->shifted.refinedFactor = ctx->fit->shifted.rowFactor = nullptr;
  DesignContext* model = ctx->modelOptions->design;
  const ShiftPlan* plan = RequestShiftPlan(model);
  if (plan == nullptr) return false;
  bool ok = true;
  ctx->fit->shifted.shiftedEstimates = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  ctx->fit->shifted.columnShift = static_cast<double*>(TakeWork(ctx, 8 * (ShiftVectorLength(model, plan) + 1), &ok));
  ctx->fit->shifted.referenceDiagonals = static_cast<double*>(TakeWork(ctx, 8 * (p + 1), &ok));
  ctx->fit->shifted.shiftedFactor = static_cast<double*>(TakeWork(ctx, 8 * PackedSize(p), &ok));
  ctx->fit->shifted.thetaEstimates = static_cast<double*>(TakeWork(ctx, 8 * p, &ok));
  ctx->fit->shifted.thetaCovariance =
      sandwich ? static_cast<double*>(TakeWork(ctx, 8 * PackedSize(p), &ok)) : nullptr;
  ctx->fit->shifted.shiftedCovariance = static_cast<double*>(TakeWork(ctx, 8 * PackedSize(p), &ok));
  auto* identity = static_cast<ShiftTransform*>(TakeWork(ctx, sizeof(ShiftTransform), &ok));
  ok = ok && MakeIdentityShift(ctx->workPool, static_cast<int32_t>(p), identity);
  ctx->fit->shifted.identityShift = identity;
  return ok;
}

bool KeepShiftedFit(ProcedureContext* ctx, DesignContext* model) {
  ShiftedFit* kept = &ctx->fit->shifted;
  kept->held = 0;
  const double* sums = RequestShiftedCrossProducts(model);
  ShiftedSweep fit{};
  if (sums == nullptr || !RequestShiftedSweep(model, &fit)) return false;
  const int32_t p = ctx->parameterCount;
  const int64_t q = model->itemCache.fitColumnCount;
  const int64_t responseRow = q * (q + 1) / 2;
  if (ctx->fit->shifted.shiftedEstimates != nullptr && p > 0) {
    memcpy(ctx->fit->shifted.shiftedEstimates, fit.swept + responseRow, static_cast<size_t>(8 * p));
  }
  for (int32_t i = 0; i <= p; ++i) {
    const int64_t column = i < p ? i : q;
    if (ctx->fit->shifted.referenceDiagonals != nullptr) ctx->fit->shifted.referenceDiagonals[i] = fit.reference[column];
  }
  if (ctx->fit->shifted.columnShift != nullptr) {
    const int64_t n = ShiftVectorLength(model, model->itemCache.shiftPlan);
    for (int64_t i = 0; i < n; ++i) ctx->fit->shifted.columnShift[i] = fit.shift != nullptr ? fit.shift[i] : 0.0;
  }
  ctx->fit->shifted.shiftTransform = CopyShiftTransform(fit.transform, ctx->workPool);
  if (ctx->fit->shifted.shiftTransform == nullptr) return false;
  ctx->fit->shifted.shiftedSs = sums[responseRow + q];
  if (ctx->fit->shifted.shiftedFactor != nullptr && ctx->fit->shifted.thetaEstimates != nullptr && p > 0) {
    const auto* record = static_cast<const EstimabilityRecord*>(RequestModelItem(model, ItemSweepRecord));
    if (record == nullptr) return false;
    FactorShiftedCrossProducts(sums, fit.reference, record->pivotSwept, p, ctx->fit->shifted.shiftedFactor);
    // theta = F' b~ as F^-1 X~'Wy~, the response's row of the sums; the
    // response's own shift c_y (b = M b~ + c_y e_0) then joins it as
    // c_y F_00, so that L b = L M F'^-1 theta for every L.
    memcpy(ctx->fit->shifted.thetaEstimates, sums + responseRow, static_cast<size_t>(8 * p));
    ToFactorCoordinates(ctx->fit->shifted.shiftedFactor, p, ctx->fit->shifted.thetaEstimates);
    ctx->fit->shifted.thetaEstimates[0] +=
        ctx->fit->shifted.shiftTransform->responseShift * ctx->fit->shifted.shiftedFactor[0];
  }
  // The refined fit's factor coordinates, where its normal equations lost
  // digits.
  if (!KeepRefinedFit(ctx, model)) return false;
  // A model without columns has the empty factor.
  if (kept->shiftedFactor != nullptr && kept->thetaEstimates != nullptr) ShiftedFitGains(kept, ShiftedFactor);
  if (kept->shiftedEstimates != nullptr && kept->columnShift != nullptr && kept->referenceDiagonals != nullptr) {
    ShiftedFitGains(kept, ShiftedEstimates);
  }
  return true;
}

void CountFitRank(ProcedureContext* ctx) {
  FitRecord* fit = ctx->fit;
  fit->rankCount = 0;
  fit->singularCount = 0;
  for (int32_t i = 0; i < ctx->parameterCount; ++i) {
    const double d = fit->crossProductsInverse[DiagonalIndex(i)];
    if (!InverseDiagonalIsZero(ctx, i, d)) {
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

// The whole sample's fit as the current one, with nothing of the shifted fit
// held, and a fresh work pool: a second response of the same BY group
// starts from fresh designs, since the first one's pool holds level tables
// and items that must not be mixed.
bool StartResponse(ProcedureContext* ctx) {
  ctx->inDomainAnalysis = 0;
  UseSampleFit(ctx);
  ctx->fit->shifted.held = 0;
  if (ctx->workPool != nullptr) EndByGroup(ctx);
  const int32_t created = KernelLib()->PoolCreateIn(&ctx->workPool, nullptr, 1024, AllocRealloc, CurrentTask());
  if (created < 0 || ctx->workPool == nullptr) {
    ctx->workPool = nullptr;
    SetCode(ctx, RcStatementError);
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
    HostPutMessage(MsgGroupProcedure, MsgNoUsableLevels, InputNameArg(ctx));
    AbandonGroup(ctx);
    return false;
  }
  model->callerData = &ctx->analysisDesigns;
  ctx->parameterCount = static_cast<int32_t>(model->modelDescription->designColumnCount);
  return true;
}

// The design-row work array, and with a bridge its arrays afresh from the
// main allocator (they outlive the work pool).
bool TakeResponseArrays(ProcedureContext* ctx, const ModelDescription* md) {
  bool ok = true;
  ctx->workArray = static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(ctx->parameterCount), &ok));
  if (BridgeLoaded(ctx->bridge)) {
    for (double*& array : ctx->fit->bridgeArrays) {
      if (array != nullptr) AllocatorFree(MainAllocator(), array, -1);
      array = nullptr;
    }
    ctx->fit->bridgeArrays[0] = static_cast<double*>(TakeMain(8 * static_cast<int64_t>(md->covariateCount), &ok));
    ctx->fit->bridgeArrays[1] = static_cast<double*>(TakeMain(8 * static_cast<int64_t>(md->covariateCount), &ok));
    ctx->fit->bridgeArrays[2] = static_cast<double*>(TakeMain(8 * static_cast<int64_t>(md->modelEffectCount), &ok));
    ctx->fit->bridgeArrays[3] = static_cast<double*>(TakeMain(8 * static_cast<int64_t>(md->modelEffectCount), &ok));
  }
  if (!ok) SetCode(ctx, RcNoMemory);
  return ok;
}

// The DOMAIN design levelized for the domain levels, when there is one.
bool LevelizeDomain(ProcedureContext* ctx) {
  DesignContext* domain = DomainOf(ctx);
  if (domain == nullptr) return true;
  ctx->domainInProgress = domain;
  int32_t result = 0;
  if (Levelize(ctx, domain, &result) != 0) return false;
  if (result == ZlevNoUsableData) {
    HostPutMessage(MsgGroupProcedure, MsgNoUsableLevels, InputNameArg(ctx));
    AbandonGroup(ctx);
    return false;
  }
  domain->callerData = &ctx->analysisDesigns;
  return true;
}

// The fit as the item cache gives it: the generalized inverse and its rank,
// the fit about the shifts, the estimates, SSE and y'Wy.
bool TakeFitFromCache(ProcedureContext* ctx, DesignContext* model) {
  FitRecord* fit = ctx->fit;
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  bool ok = true;
  auto* swept = static_cast<double*>(RequestModelItem(model, ItemSweptCrossProducts));
  fit->crossProductsInverse = static_cast<double*>(TakeWork(ctx, 8 * packed, &ok));
  if (swept == nullptr || !ok || !TakeShiftedFitArrays(ctx, true) || !KeepShiftedFit(ctx, model)) {
    SetCode(ctx, RcNoMemory);
    return false;
  }
  if (packed > 0) memcpy(fit->crossProductsInverse, swept, static_cast<size_t>(8 * packed));
  CountFitRank(ctx);
  if (!TakeResultArrays(ctx, model->modelDescription)) {
    SetCode(ctx, RcNoMemory);
    return false;
  }
  if (p > 0) {
    const auto* b = static_cast<const double*>(RequestModelItem(model, ItemEstimates, -1));
    if (b == nullptr) {
      SetCode(ctx, RcNoMemory);
      return false;
    }
    memcpy(fit->estimates, b, static_cast<size_t>(8 * p));
  }
  const auto* residual = static_cast<const double*>(RequestModelItem(model, ItemResidualSscp, -1));
  const auto* raw = static_cast<const double*>(RequestModelItem(model, ItemRawResponseSscp, -1));
  if (residual == nullptr || raw == nullptr) {
    SetCode(ctx, RcNoMemory);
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
bool CountAndCheck(ProcedureContext* ctx, DesignContext* model) {
  const bool bridged = BridgeLoaded(ctx->bridge);
  bool ok = true;
  BridgeSums bridge{0, 0, nullptr};
  if (bridged) {
    bridge.columnSums = static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(ctx->parameterCount), &ok));
    if (!ok) {
      SetCode(ctx, RcNoMemory);
      return false;
    }
  }
  double largestWeight = 0;
  if (CountObservations(ctx, model, bridged ? &bridge : nullptr, &largestWeight) != 0) return false;
  if (bridged) FinishBridgeArrays(ctx->fit, model, &bridge);
  if (CheckCounts(ctx, model, largestWeight) != 0) return false;
  ctx->weightScale = largestWeight;
  // The sums of the columns as they are: their diagonal here, the whole
  // matrix only for the X'X table and the bridge.
  const int64_t order = static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  auto* diagonal = static_cast<double*>(TakeWork(ctx, 8 * (order > 0 ? order : 1), &ok));
  if (!ok || !RequestRestoredDiagonal(model, diagonal)) {
    SetCode(ctx, RcNoMemory);
    return false;
  }
  return SumsAreFinite(ctx, diagonal);
}

// The Taylor score pass of the whole sample (no domain level) and its
// per-unit moments, then the model test's rows: the sums as the pass formed
// them, about the shifts, so that its decisions rest on each column's own
// spread.
bool ScoreWholeSample(ProcedureContext* ctx, DesignContext* model) {
  ctx->domainTerm = -1;
  ctx->domainLevel = -1;
  ctx->analysisDesigns.term = -1;
  ctx->analysisDesigns.level = -1;
  if (AccumulateResidualScores(ctx) > RcWarning) return false;
  const int32_t moments = ctx->clusterDesign == nullptr ? PoolSingleUnitStrata(ctx) : ComputeStratumScoreMoments(ctx);
  if (moments > RcWarning) return false;
  RefineFromScores(ctx);
  const double* shiftedSums = RequestShiftedCrossProducts(model);
  if (shiftedSums == nullptr) {
    SetCode(ctx, RcNoMemory);
    return false;
  }
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  if (packed > 0) {
    memcpy(ctx->fit->effectTests[ctx->fit->effectTestCount - 1].hypothesis->rows, shiftedSums,
           static_cast<size_t>(8 * packed));
  }
  return true;
}

// X'WX of the columns as they are, bordered by the response, for the X'X
// table and the bridge (a warning when the model has no columns).
bool KeepCrossProductTable(ProcedureContext* ctx, DesignContext* model) {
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
  ctx->fit->crossProducts = static_cast<double*>(TakeWork(ctx, 8 * bordered, &ok));
  if (xpx == nullptr || !ok) {
    SetCode(ctx, RcNoMemory);
    return false;
  }
  memcpy(ctx->fit->crossProducts, xpx, static_cast<size_t>(8 * bordered));
  return true;
}

}  // namespace

int32_t AnalyzeResponse(ProcedureContext* ctx) {
  if (!StartResponse(ctx)) return ctx->returnCode;
  DesignContext* model = ctx->modelOptions->design;
  // Under Taylor linearization the estimates take a step from the scores.
  if (ctx->varianceMethod == VarianceTaylor) {
    model->itemCache.itemFlags |= kScoreStepFlag;
  } else {
    model->itemCache.itemFlags &= ~kScoreStepFlag;
  }
  if (!LevelizeModel(ctx, model) || !TakeResponseArrays(ctx, model->modelDescription)) return ctx->returnCode;
  if (!AllObservationsMode(ctx) && !KeepSweepRecord(ctx, model)) return SetCode(ctx, RcNoMemory);
  if (!LevelizeDomain(ctx)) return ctx->returnCode;
  if (AllObservationsMode(ctx) && FitOverAllObservations(ctx, model) != 0) return ctx->returnCode;
  if (!TakeFitFromCache(ctx, model)) return ctx->returnCode;
  ClearPassCounts(ctx->fit);
  LevelizeForScores(ctx, model);
  if (!CountAndCheck(ctx, model) || !ScoreWholeSample(ctx, model)) return ctx->returnCode;
  NoteSingleUnitStrata(ctx);
  JoinCode(ctx, ComputeTaylorStatistics(ctx, 0));
  if (ctx->returnCode <= RcWarning) KeepCrossProductTable(ctx, model);
  return ctx->returnCode;
}

int32_t FetchResponseValue(DesignContext* dc, double* y, void*) {
  const int32_t status = FetchDesignObservation(dc, y, nullptr, nullptr);
  if (status < 0) return 0;
  if ((status & ObsAnalysisMissing) != 0) *y = kPlaceholderResponse;
  if ((status & (ObsEffectMissing | ObsEffectUnusable)) != 0) {
    *y = kPlaceholderResponse;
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
    *w = kPlaceholderWeight;
    return 0;
  }
  return 1;
}
