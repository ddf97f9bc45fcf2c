// The fits of the DOMAIN levels.
//
// A level never subsets the data: the MODEL design reads every observation
// of the group, and FetchDomainWeight gives those outside the level the
// weight 1e-37, which the cross-product pass takes as 0 (the item cache's
// weight threshold) and the score pass as an exact zero score. Strata,
// PSUs, their counts, the pooling and the rates stay those of the whole
// sample; so do the observation count of the (n-1)/(n-rank) adjustment and
// the denominator degrees of freedom.
//
// FitDomainModels works on a copy of the procedure context, so that the
// whole-sample results the tables still need stay untouched; the level's
// own arrays take the place of the context's in that copy. The domain loop
// runs after every whole-sample output, and its levels' results then go
// into the context itself.
#include "estimation/domain_analysis.h"

#include <cstring>
#include <initializer_list>

#include "common/design_holders.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "design/column_names.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/design_row.h"
#include "design/level_tables.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/estimation_messages.h"
#include "estimation/fit_statistics.h"
#include "estimation/item_cache.h"
#include "estimation/replicate_variance.h"
#include "estimation/response_analysis.h"
#include "estimation/shifted_columns.h"
#include "estimation/singular_variances.h"
#include "estimation/taylor_variance.h"
#include "host/bridge_abi.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"
#include "replication/replication_design.h"

namespace {

enum DomainMessage : int32_t {
  MsgNoCurrentLevel = 43,      // the replication design has no current domain level
  MsgLabelTooLong = 451,       // level label: longer than the DOMAIN text width
  MsgLevelWithoutData = 2031   // level label: no usable observation in the level
};

// Observations with a weight above this lie in the level (and the response
// placeholder of those outside it), and those outside it get the second
// as their weight: both relative to the scale of the sample's weights
// (its largest), so that weights in any units find the same levels.
constexpr double kInsideWeight = 1.110223024625157e-11;
constexpr double kOutsideWeight = 1e-37;

double WeightScale(const ProcedureContext* ctx) { return ctx->weightScale > 0 ? ctx->weightScale : 1.0; }

int64_t PackedSize(int64_t p) { return p * (p + 1) / 2; }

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

// True when the observation just read lies in the current level: the
// DOMAIN design fetches it without a status bit and its combination row of
// the current term is the level.
bool InCurrentLevel(const ProcedureContext* ctx) {
  const ProcedureContext::AnalysisDesigns& a = ctx->analysisDesigns;
  if (a.domain == nullptr || a.term < 0 || a.level < 0) return false;
  if (FetchDesignObservation(a.domain, nullptr, nullptr, nullptr) != 0) return false;
  const ModelDescription* md = a.domain->modelDescription;
  return static_cast<int32_t>(md->effectState[a.term].combinationRow) == a.level;
}

// The level's label: "var=value" for each variable of the term.
int32_t BuildLevelLabel(const ProcedureContext* ctx, const ModelEffect* term, int32_t level, char* text) {
  return BuildCombinationLabel(ctx->domainDesign->description, term, level, text);
}

// The designs of the level, for the callbacks and the score passes.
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

// ---- the callbacks of a level fit, installed for its duration -----------------

struct InstalledCallbacks {
  HostCallback* savedWeight;
  HostCallback* savedResponse;
  HostCallback* savedNext;
  void* savedWeightArg;
  void* savedResponseArg;
  void* savedCallerData;
  uint32_t savedFlags;
  double savedFloor;
  double savedThreshold;
  HostCallback* weight;
  HostCallback* response;
  HostCallback* next;
};

// Installs FetchDomainWeight (and with `response` FetchDomainResponse) in the
// MODEL design, drops its item cache and sets the floor and threshold of the
// level fits. False when a callback cannot be made (nothing left installed).
bool InstallLevelCallbacks(ProcedureContext* ctx, DesignContext* model, bool response, InstalledCallbacks* c) {
  DesignItemCache& cache = model->itemCache;
  *c = InstalledCallbacks{cache.weightCallback, cache.responseCallback, model->nextCallback,
                          cache.weightCallbackArg, cache.responseCallbackArg, model->callerData,
                          cache.itemFlags, cache.toleranceFloor, cache.weightThreshold,
                          nullptr, nullptr, nullptr};
  bool made = HostMakeCallback(reinterpret_cast<void*>(&FetchDomainWeight), &c->weight) >= 0;
  if (made && response) made = HostMakeCallback(reinterpret_cast<void*>(&FetchDomainResponse), &c->response) >= 0;
  if (!made) {
    for (HostCallback* entry : {c->weight, c->response}) {
      if (entry != nullptr) HostFreeCallback(entry);
    }
    c->weight = c->response = nullptr;
    return false;
  }
  model->callerData = &ctx->analysisDesigns;
  cache.weightCallback = c->weight;
  cache.weightCallbackArg = ctx;
  if (c->response != nullptr) {
    cache.responseCallback = c->response;
    cache.responseCallbackArg = ctx;
  }
  RequestModelItem(model, FreeModelItems);
  RegisterModelItemProducers(model);
  cache.itemFlags |= 2;
  cache.toleranceFloor = 1e-33;
  cache.weightThreshold = kOutsideWeight * WeightScale(ctx);
  return true;
}

// While the level's items are requested outside plain mode, the fit reads
// only observations whose STRATA, CLUSTER and DOMAIN values are usable, as
// the whole-sample fit does. False when the callback cannot be made.
bool InstallDomainReader(DesignContext* model, InstalledCallbacks* c) {
  if (HostMakeCallback(reinterpret_cast<void*>(&ReadNextDomainObservation), &c->next) < 0) return false;
  model->nextCallback = c->next;
  return true;
}

void RemoveDomainReader(DesignContext* model, InstalledCallbacks* c) {
  if (c->next == nullptr) return;
  model->nextCallback = c->savedNext;
  HostFreeCallback(c->next);
  c->next = nullptr;
}

// Puts the MODEL design back as the whole-sample analysis left it; its
// item cache is dropped, so a later request fits anew.
void RestoreLevelCallbacks(DesignContext* model, InstalledCallbacks* c) {
  RemoveDomainReader(model, c);
  DesignItemCache& cache = model->itemCache;
  cache.weightCallback = c->savedWeight;
  cache.responseCallback = c->savedResponse;
  cache.weightCallbackArg = c->savedWeightArg;
  cache.responseCallbackArg = c->savedResponseArg;
  cache.itemFlags = c->savedFlags;
  cache.toleranceFloor = c->savedFloor;
  cache.weightThreshold = c->savedThreshold;
  model->callerData = c->savedCallerData;
  for (HostCallback* entry : {c->weight, c->response}) {
    if (entry != nullptr) HostFreeCallback(entry);
  }
  c->weight = c->response = nullptr;
  RequestModelItem(model, FreeModelItems);
  RegisterModelItemProducers(model);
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

// ---- the counting pass of a level -------------------------------------------

// The counts, sums, STB moments and bridge sums of the current level into
// `c` (the context, or the copy FitDomainModels works on), through the
// MODEL design's installed weight and response callbacks. The running code.
int32_t CountLevelObservations(ProcedureContext* c, DesignContext* model, BridgeSums* bridge) {
  const int32_t p = c->parameterCount;
  const bool all = AllObservationsMode(c);
  const bool weighted = model->weightVars != nullptr;
  const bool standardized = c->modelOptions->standardized != 0;
  DesignItemCache& cache = model->itemCache;
  const auto weigh = CallbackFunction<DesignWeightFn>(cache.weightCallback);
  DesignContext* secondary[3] = {StrataOf(c), ClusterOf(c), c->analysisDesigns.domain};
  c->fit->observationsUsed = c->fit->observationsUnusable = c->fit->observationsOutside = 0;
  c->fit->unusableWeight = 0;
  c->fit->domainLevelCount = 0;
  c->fit->weightSum = c->fit->domainLevelWeightSum = 0;
  ClearResponseSums(c->fit);
  c->fit->stbWeight = 0;
  const double insideWeight = kInsideWeight * WeightScale(c);
  auto inside = [c, insideWeight](double w) {
    if (IsMissingValue(w) || !(w > insideWeight)) return false;
    ++c->fit->domainLevelCount;
    c->fit->domainLevelWeightSum += w;
    return true;
  };
  if (CallbackFunction<DesignRewindFn>(model->rewindCallback)(model) != 0) {
    return JoinCode(c, ZlevReturnCode(ZlevAccessFailed, c->byVariables != nullptr));
  }
  while (CallbackFunction<DesignNextFn>(model->nextCallback)(model) == 1) {
    double w = 1.0;
    const int32_t ok = weigh(model, &w, cache.weightCallbackArg);
    int32_t status = -1;
    if (all) {
      if (ok == 0) {
        inside(w);
        if (weighted) {
          double ignored = 0;
          const int32_t ws = FetchDesignObservation(model, nullptr, &ignored, nullptr);
          if (ws < 0 || (ws & ObsBadWeight) != 0) {
            ++c->fit->observationsUnusable;
            ++c->fit->unusableWeight;
            continue;
          }
        }
        w = 0;
      }
      double y = 0;
      status = FetchDesignObservation(model, &y, nullptr, nullptr);
      if (status < 0) {
        RecordAccessFailure(model, model->accessStatus != 0 ? model->accessStatus : HostStatusReadError);
        break;
      }
      if (status != 0) {
        ++c->fit->observationsUnusable;
        if (inside(w) && bridge != nullptr && (status & (ObsBadWeight | ObsEffectMissing)) == 0) {
          AddBridgeSums(c, c->fit, model, bridge, w);
        }
        continue;
      }
      bool usable = true;
      for (int32_t k = 0; k < 3 && usable; ++k) {
        if (secondary[k] != nullptr) usable = FetchDesignObservation(secondary[k], nullptr, nullptr, nullptr) == 0;
      }
      if (!usable) {
        ++c->fit->observationsUnusable;
        inside(w);
        continue;
      }
    }
    if (!inside(w)) {
      ++c->fit->observationsUnusable;
      if (all) ++c->fit->observationsOutside;
      continue;
    }
    if (CallbackFunction<DesignResponseFn>(cache.responseCallback)(model, cache.responseValues,
                                                                   cache.responseCallbackArg) == 0) {
      // Plain mode reads the cleaned copy, whose responses are present; a
      // response the fetch refuses is not counted as used.
      ++c->fit->observationsUnusable;
      continue;
    }
    const double y = cache.responseValues[0];
    const bool first = c->fit->observationsUsed == 0;
    ++c->fit->observationsUsed;
    c->fit->weightSum += w;
    AddResponseToSums(c->fit, w, y);
    if (standardized) {
      BuildDesignRow(model, nullptr, nullptr, c->workArray);
      for (int32_t i = 0; i < p; ++i) {
        UpdateMoment(c->workArray[i], w, c->fit->stbWeight, &c->fit->stbMeans[i], &c->fit->stbSpreads[i], first);
      }
      UpdateMoment(y, w, c->fit->stbWeight, &c->fit->stbMeans[p], &c->fit->stbSpreads[p], first);
      c->fit->stbWeight = first ? w : c->fit->stbWeight + w;
    }
    if (bridge != nullptr) {
      if (status < 0) status = FetchDesignObservation(model, nullptr, nullptr, nullptr);
      if (status >= 0 && (status & (ObsBadWeight | ObsEffectMissing)) == 0) AddBridgeSums(c, c->fit, model, bridge, w);
    }
  }
  if (model->accessStatus != 0) return JoinCode(c, ZlevReturnCode(ZlevAccessFailed, c->byVariables != nullptr));
  c->fit->observationsRead = c->fit->observationsUsed + c->fit->observationsUnusable;
  return c->returnCode;
}

// The pass into the context's current fit, with the bridge sums when
// `bridged`. False when the
// level has no usable data (reported, 624/2031) or the code rose above 4.
bool RunLevelPass(ProcedureContext* c, DesignContext* model, const DomainLevel* level, bool bridged) {
  BridgeSums bridge{0, 0, nullptr};
  if (bridged) {
    const ModelDescription* md = model->modelDescription;
    for (int32_t k = 0; k < 2; ++k) {
      if (c->fit->bridgeArrays[k] != nullptr)
        memset(c->fit->bridgeArrays[k], 0, 8 * static_cast<size_t>(md->covariateCount));
    }
    for (int32_t k = 2; k < 4; ++k) {
      if (c->fit->bridgeArrays[k] != nullptr)
        memset(c->fit->bridgeArrays[k], 0, 8 * static_cast<size_t>(md->modelEffectCount));
    }
    bool ok = true;
    bridge.columnSums = static_cast<double*>(TakeWork(c, 8 * static_cast<int64_t>(c->parameterCount), &ok));
    if (!ok) {
      JoinCode(c, RcNoMemory);
      return false;
    }
  }
  if (CountLevelObservations(c, model, bridged ? &bridge : nullptr) > RcWarning) return false;
  if (bridged) FinishBridgeArrays(c->fit, model, &bridge);
  if (c->fit->observationsUsed == 0 || !(c->fit->weightSum > 0)) {
    HostPutMessage(MsgGroupProcedure, MsgLevelWithoutData, ArgText(level->labelText, level->labelLength));
    return false;
  }
  FinishResponseSums(c->fit);
  return true;
}

// The level's fit from the item cache into `c`: the sweep record with its
// generator copy, the fit about the shifts, the generalized inverse and its
// rank, SSE, y'Wy, the sums as the pass formed them into `xwx` (the model
// test's rows), X'WX bordered by the response into `bordered` when it is
// not null, and the estimates. Outside plain mode the fit reads the level
// through ReadNextDomainObservation. The running code.
int32_t FitLevelItems(ProcedureContext* c, DesignContext* model, InstalledCallbacks* installed, double* xwx,
                      double* bordered) {
  const int32_t p = c->parameterCount;
  const int64_t packed = PackedSize(p);
  if (AllObservationsMode(c) && !InstallDomainReader(model, installed)) return JoinCode(c, RcOutputFailure);
  const bool kept = KeepSweepRecord(c, model) && KeepShiftedFit(c, model);
  const auto* swept = kept ? static_cast<const double*>(RequestModelItem(model, ItemSweptCrossProducts)) : nullptr;
  const double* shiftedSums = swept != nullptr ? RequestShiftedCrossProducts(model) : nullptr;
  // The sums of the columns as they are only for the X'X table.
  const auto* cross = shiftedSums != nullptr && bordered != nullptr
                          ? static_cast<const double*>(RequestModelItem(model, ItemCrossProducts))
                          : shiftedSums;
  const auto* b = cross != nullptr && p > 0 ? static_cast<const double*>(RequestModelItem(model, ItemEstimates, -1))
                                            : nullptr;
  const auto* residual =
      cross != nullptr ? static_cast<const double*>(RequestModelItem(model, ItemResidualSscp, -1)) : nullptr;
  const auto* raw = residual != nullptr ? static_cast<const double*>(RequestModelItem(model, ItemRawResponseSscp, -1))
                                        : nullptr;
  RemoveDomainReader(model, installed);
  if (raw == nullptr || shiftedSums == nullptr || (p > 0 && b == nullptr)) return JoinCode(c, RcNoMemory);
  if (model->accessStatus != 0) return JoinCode(c, ZlevReturnCode(ZlevAccessFailed, c->byVariables != nullptr));
  if (packed > 0) {
    memcpy(c->fit->crossProductsInverse, swept, static_cast<size_t>(8 * packed));
    memcpy(xwx, shiftedSums, static_cast<size_t>(8 * packed));
    memcpy(c->fit->estimates, b, static_cast<size_t>(8 * p));
  }
  if (bordered != nullptr) memcpy(bordered, cross, static_cast<size_t>(8 * PackedSize(p + 1)));
  c->fit->rankCount = 0;
  c->fit->singularCount = 0;
  for (int32_t i = 0; i < p; ++i) {
    if (!InverseDiagonalIsZero(c, i, c->fit->crossProductsInverse[PackedSize(i) + i])) {
      ++c->fit->rankCount;
    } else {
      ++c->fit->singularCount;
    }
  }
  // The fit statistics decide when the error SS counts as 0.
  c->fit->errorSs = residual[0] > 0 ? residual[0] : 0;
  c->fit->uncorrectedSs = raw[0];
  return c->returnCode;
}

DomainLevel* LevelOf(const ProcedureContext* ctx, int32_t term, int32_t level) {
  if (ctx->domainLevels == nullptr || ctx->domainDesign == nullptr || term < 0 ||
      term >= ctx->domainDesign->termCount || level < 0 || level >= ctx->domainDesign->levelCounts[term]) {
    return nullptr;
  }
  return &ctx->domainLevels[term][level];
}

// The record of level l of term t, its label and its fit's arrays: those
// of the whole sample's fit, the factor coordinates only under Taylor
// linearization, the bridge arrays with a bridge, and X'WX bordered by the
// response when the XPX table or the bridge needs it. The level's fit
// starts with the whole sample's figures that no level pass forms (the
// count of observations unusable for a missing value, the DF= degrees of
// freedom).
int32_t MakeLevel(ProcedureContext* ctx, const ModelEffect* term, int32_t t, int32_t l, DomainLevel* level) {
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
  if (length > dd->textWidth) {
    HostPutMessage(MsgGroupProcedure, MsgLabelTooLong, ArgText(level->labelText, length), ArgInt(dd->textWidth));
    return JoinCode(ctx, RcOutputFailure);
  }
  level->label = StringLib()->StrFromText(level->labelText, length);
  FitRecord* fit = &level->fit;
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

// The fit of one level into its own record, the context's current fit
// while it runs: what the replication methods' statistics need later.
// Under Taylor linearization only the counts and the skip flag are kept,
// since the domain loop refits the level. The running code.
int32_t FitLevel(ProcedureContext* ctx, DesignContext* model, DomainLevel* level) {
  const bool replicated = ReplicationMethod(ctx);
  InstalledCallbacks installed{};
  if (PositionOnGroup(ctx) > RcWarning) return ctx->returnCode;
  if (!InstallLevelCallbacks(ctx, model, false, &installed)) return JoinCode(ctx, RcOutputFailure);
  ctx->fit = &level->fit;
  // The bridge sums of a Taylor level are the domain loop's.
  const bool bridged = replicated && BridgeLoaded(ctx->bridge);
  const bool analysed = RelevelizeSecondaries(ctx, model) <= RcWarning && RunLevelPass(ctx, model, level, bridged);
  if (analysed && replicated) {
    EffectTestRecord* modelTest = &ctx->fit->effectTests[ctx->fit->effectTestCount - 1];
    FitLevelItems(ctx, model, &installed, modelTest->hypothesis->rows, ctx->fit->crossProducts);
    if (ctx->returnCode <= RcWarning) JoinCode(ctx, ComputeTaylorStatistics(ctx, 1));
  }
  UseSampleFit(ctx);
  RestoreLevelCallbacks(model, &installed);
  level->skip = analysed ? 0 : 1;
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
  for (int32_t t = 0; t < dd->termCount; ++t) {
    const ModelEffect* term = TermEffect(ctx, t);
    const int32_t levels = term != nullptr ? static_cast<int32_t>(term->combinationRows) : 0;
    dd->levelCounts[t] = 0;
    ctx->domainLevels[t] =
        static_cast<DomainLevel*>(TakeWork(ctx, static_cast<int64_t>(sizeof(DomainLevel)) * levels, &ok));
    if (!ok) return JoinCode(ctx, RcNoMemory);
    dd->levelCounts[t] = levels;
    for (int32_t l = 0; l < levels; ++l) {
      DomainLevel* level = &ctx->domainLevels[t][l];
      SelectLevel(ctx, t, l);
      if (MakeLevel(ctx, term, t, l, level) > RcWarning) break;
      if (FitLevel(ctx, model, level) > RcWarning) break;
    }
    if (ctx->returnCode > RcWarning) break;
  }
  EndDomainLevels(ctx);
  return ctx->returnCode;
}

double* DomainLevelCovariance(ProcedureContext* ctx, int32_t term, int32_t level) {
  DomainLevel* record = LevelOf(ctx, term, level);
  return record != nullptr ? record->fit.covariance : nullptr;
}

double* DomainLevelCentredCovariance(ProcedureContext* ctx, int32_t term, int32_t level) {
  DomainLevel* record = LevelOf(ctx, term, level);
  return record != nullptr ? record->fit.shifted.centredCovariance : nullptr;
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
  DesignContext* model = ctx->modelOptions->design;
  if (level == nullptr) return JoinCode(ctx, RcOutputFailure);
  InstalledCallbacks installed{};
  if (PositionOnGroup(ctx) > RcWarning) return ctx->returnCode;
  if (!InstallLevelCallbacks(ctx, model, true, &installed)) return JoinCode(ctx, RcOutputFailure);
  const bool counted =
      RelevelizeSecondaries(ctx, model) <= RcWarning && RunLevelPass(ctx, model, level, BridgeLoaded(ctx->bridge));
  if (counted) {
    EffectTestRecord* modelTest = &ctx->fit->effectTests[ctx->fit->effectTestCount - 1];
    FitLevelItems(ctx, model, &installed, modelTest->hypothesis->rows, ctx->fit->crossProducts);
  }
  if (counted && ctx->returnCode <= RcWarning) {
    if (AccumulateResidualScores(ctx) <= RcWarning) {
      if (ctx->clusterDesign == nullptr) {
        PoolSingleUnitStrata(ctx);
      } else {
        ComputeStratumScoreMoments(ctx);
      }
    }
    if (ctx->returnCode <= RcWarning) {
      NoteSingleUnitStrata(ctx);
      JoinCode(ctx, ComputeTaylorStatistics(ctx, 1));
      *analysed = ctx->returnCode <= RcWarning;
    }
  }
  RestoreLevelCallbacks(model, &installed);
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

const DomainLevel* CurrentDomainLevel(const ProcedureContext* ctx) {
  return ctx->inDomainAnalysis != 0 ? LevelOf(ctx, ctx->domainTerm, ctx->domainLevel) : nullptr;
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

// ---- callbacks ------------------------------------------------------------------

int32_t FetchDomainResponse(DesignContext* dc, double* y, void* argument) {
  const auto* ctx = static_cast<const ProcedureContext*>(argument);
  const int32_t status = FetchDesignObservation(dc, y, nullptr, nullptr);
  if (!InCurrentLevel(ctx)) *y = kInsideWeight;
  return status == 0 ? 1 : 0;
}

int32_t FetchDomainWeight(DesignContext* dc, double* w, void* argument) {
  const auto* ctx = static_cast<const ProcedureContext*>(argument);
  int32_t result = 1;
  if (dc->weightVars == nullptr) {
    *w = 1.0;
  } else {
    result = FetchDesignObservation(dc, nullptr, w, nullptr) == 0 ? 1 : 0;
  }
  if (!InCurrentLevel(ctx)) *w = kOutsideWeight * WeightScale(ctx);
  return result;
}

int32_t ReadNextDomainObservation(DesignContext* dc) {
  const auto* a = static_cast<const ProcedureContext::AnalysisDesigns*>(dc->callerData);
  for (;;) {
    if (ReadNextDesignRecord(dc) != 1) return 0;
    bool usable = true;
    for (DesignContext* other : {a->cluster, a->strata, a->domain}) {
      if (usable && other != nullptr) usable = FetchDesignObservation(other, nullptr, nullptr, nullptr) == 0;
    }
    if (usable) return 1;
  }
}
