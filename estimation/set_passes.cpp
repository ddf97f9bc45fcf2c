// The counting and score passes of a set of fits (set_passes.h): one decode
// of every row, serial or in blocks, and one reduction per member.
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
#include "estimation/shifted_columns.h"
#include "estimation/taylor_variance.h"
#include "host/bridge_abi.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/matrix.h"
#include "numerics/missing_values.h"
#include "numerics/packed_index.h"
#include "numerics/threaded_rows.h"

namespace {

bool AllObservationsMode(const ProcedureContext* ctx) { return ctx->directInput || ctx->noMcar; }

double WeightScale(const ProcedureContext* ctx) { return ctx->weightScale > 0 ? ctx->weightScale : 1.0; }


int32_t ReadFailureCode(const ProcedureContext* ctx) {
  return ZlevReturnCode(ZlevAccessFailed, ctx->byVariables != nullptr);
}

// The designs a pass fetches, the MODEL design first, and where each of the
// others is among them (-1: not fetched).
struct PassDesigns {
  DesignContext* list[kMostRowBlockDesigns];
  int32_t count;
  int32_t strata;
  int32_t cluster;
  int32_t domain;
  int32_t reader;
};

int32_t AddDesign(PassDesigns* d, DesignContext* dc) {
  d->list[d->count] = dc;
  return d->count++;
}

// Where a row's fetches are taken: the designs' current observation
// (serial: `block` null, `designs` the pass's), or row `row` of a block on
// the block's copies of them.
struct RowAt {
  const RowBlock* block;
  int32_t row;
  DesignContext* const* designs;
};

int32_t FetchAt(const RowAt& at, int32_t d, double* y, double* w) {
  DesignContext* dc = at.designs[d];
  if (at.block == nullptr) return FetchDesignObservation(dc, y, w, nullptr);
  return FetchRecordObservation(dc, BlockRecord(at.block, at.row, d), BlockLevels(at.block, at.row, d), y, w, nullptr);
}

// The level of a STRATA or CLUSTER design's one effect for the observation
// it has just fetched.
int32_t UnitOf(const DesignContext* reader) {
  return static_cast<int32_t>(reader->modelDescription->effectState[0].combinationRow);
}

int32_t UnitCount(const DesignContext* reader) {
  const ModelDescription* md = reader->modelDescription;
  return md->modelEffectCount > 0 ? static_cast<int32_t>(md->modelEffects[0].combinationRows) : 0;
}

// Whether any response of the fetch is missing: the responses add only that
// bit to a fetch of the weight, which a fetch without them would not have.
bool ResponseMissing(const double* y, uint32_t count) {
  for (uint32_t a = 0; a < count; ++a) {
    if (y[a] != y[a]) return true;
  }
  return false;
}

// Where the pass's levels lie in the set: slot[set.termFirst[t] + row] is
// the pass's index of the level of term t whose combination row is `row`,
// -1 for a level the pass does not take. Made in time linear in the set's
// levels.
struct LevelSlots {
  int32_t terms;
  const int32_t* termFirst;
  int32_t* slot;
};

bool MakeLevelSlots(ProcedureContext* ctx, SubsetFit* const* levels, int32_t count, LevelSlots* s) {
  const FitSet* set = &ctx->fits;
  bool ok = true;
  s->terms = set->terms;
  s->termFirst = set->termFirst;
  s->slot = static_cast<int32_t*>(TakeWork(ctx, 4 * (static_cast<int64_t>(set->levelCount) + 1), &ok));
  if (!ok) return false;
  for (int32_t g = 0; g < set->levelCount; ++g) s->slot[g] = -1;
  for (int32_t k = 0; k < count; ++k) {
    s->slot[set->termFirst[levels[k]->record.domainTerm] + levels[k]->record.domainLevel] = k;
  }
  return true;
}

inline int32_t SlotOf(const LevelSlots& s, int32_t term, int32_t row) {
  if (row < 0 || row >= s.termFirst[term + 1] - s.termFirst[term]) return -1;
  return s.slot[s.termFirst[term] + row];
}

// The DOMAIN design's combination row of each term for the observation it
// has just fetched with `status`: -1 for every term when the status has
// any bit (the observation lies in no level).
void DomainRowsOf(const DesignContext* domain, int32_t status, int32_t terms, int32_t* rows) {
  const ModelDescription* md = domain->modelDescription;
  for (int32_t t = 0; t < terms; ++t) {
    rows[t] = status == 0 && static_cast<uint32_t>(t) < md->modelEffectCount
                  ? static_cast<int32_t>(md->effectState[t].combinationRow)
                  : -1;
  }
}

// ---- the counting and cross-product pass ------------------------------------------

struct CountLevel {
  SubsetFit* subset;
  LevelSums* sums;
  bool shiftFound;
  BridgeSums bridge;
};

struct CountPass {
  ProcedureContext* ctx;
  DesignContext* model;
  PassDesigns designs;
  bool all;
  bool weighted;
  bool strict;
  bool standardized;
  bool bridged;
  // The whole sample, or null.
  FitRecord* sample;
  double* largestWeight;
  BridgeSums* bridge;
  // The levels.
  double inside;     // a weight above this lies in the level
  double threshold;  // a weight at or below this is 0 in the level's sums
  CrossProductRowFn builder;
  LevelSlots slots;
  CountLevel* levels;
  int32_t count;
  // The figures every level shares: observations read, unusable because of
  // their weight (over all observations), and reaching the test whether
  // they lie in the level.
  int64_t read;
  int64_t badWeight;
  int64_t reached;
};

// What the fetches of one observation gave.
struct CountRow {
  int32_t both;            // the MODEL fetch with the responses and the weight
  int32_t weightStatus;    // the MODEL fetch with the weight alone (0 without WEIGHT)
  int32_t responseStatus;  // the MODEL fetch with the responses alone
  double weight;           // 1 without WEIGHT
  bool othersUsable;       // over all observations: STRATA, CLUSTER and DOMAIN fetched without a bit
  const double* responses;
  const int32_t* domainRows;
};

// The row's fetches: false when the read failed.
bool DecodeCountRow(const CountPass* pass, const RowAt& at, double* y, int32_t* domainRows, CountRow* r) {
  const uint32_t responses = pass->model->analysisVarCount;
  for (uint32_t a = 0; a < responses; ++a) y[a] = 0;
  double w = 1.0;
  const int32_t both = FetchAt(at, 0, y, pass->weighted ? &w : nullptr);
  r->both = both;
  r->weight = w;
  r->weightStatus = 0;
  r->responseStatus = both;
  r->responses = y;
  r->domainRows = domainRows;
  if (both < 0) return false;
  if (pass->weighted) {
    r->responseStatus = both & ~ObsBadWeight;
    r->weightStatus = both;
    if (ResponseMissing(y, responses)) {
      double again = 1.0;
      r->weightStatus = FetchAt(at, 0, nullptr, &again);
    }
  }
  bool others = true;
  int32_t domainStatus = -1;
  for (int32_t d = 1; d < pass->designs.count; ++d) {
    const int32_t status = FetchAt(at, d, nullptr, nullptr);
    if (d == pass->designs.domain) domainStatus = status;
    if (status != 0) others = false;
  }
  r->othersUsable = others;
  if (pass->count > 0) DomainRowsOf(at.designs[pass->designs.domain], domainStatus, pass->slots.terms, domainRows);
  return true;
}

// The observation in the whole sample's counts and sums; dc holds its
// fetched state (the STB row and the bridge sums are built from it).
void CountInSample(CountPass* pass, const CountRow& r, DesignContext* dc) {
  ProcedureContext* ctx = pass->ctx;
  FitRecord* fit = pass->sample;
  double w = r.weight;
  int32_t status = r.both;
  if (!pass->all) {
    // The default weight callback's test.
    if (pass->weighted && (r.weightStatus < 0 || (r.weightStatus & kUnusableBits) != 0)) {
      ++fit->observationsUnusable;
      return;
    }
    status = r.responseStatus;
  } else {
    if (pass->weighted && (status & kUnusableBits) != 0) {
      w = 0;
      if ((status & ObsBadWeight) != 0) {
        ++fit->observationsUnusable;
        ++fit->unusableWeight;
        return;
      }
    }
    if (!r.othersUsable) {
      ++fit->observationsUnusable;
      return;
    }
  }
  if ((status & kUnusableBits) == 0) {
    const double y = r.responses[0];
    const bool first = fit->observationsUsed == 0;
    ++fit->observationsUsed;
    if (w > *pass->largestWeight) *pass->largestWeight = w;
    fit->weightSum += w;
    AddResponseToSums(fit, w, y);
    if (pass->standardized) {
      const int32_t p = ctx->parameterCount;
      BuildDesignRow(dc, nullptr, nullptr, ctx->workArray);
      for (int32_t i = 0; i < p; ++i) {
        UpdateMoment(ctx->workArray[i], w, fit->stbWeight, &fit->stbMeans[i], &fit->stbSpreads[i], first);
      }
      UpdateMoment(y, w, fit->stbWeight, &fit->stbMeans[p], &fit->stbSpreads[p], first);
      fit->stbWeight = first ? w : fit->stbWeight + w;
    }
  } else {
    ++fit->observationsUnusable;
    if (pass->all && (status & (ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) != 0) {
      ++fit->unusableMissing;
    }
  }
  if (pass->bridged && (status & (ObsBadWeight | ObsEffectMissing)) == 0) AddBridgeSums(ctx, fit, dc, pass->bridge, w);
}

bool WeightAccepted(const CountPass* pass, const CountRow& r) { return !pass->weighted || r.weightStatus == 0; }

void CountShared(CountPass* pass, const CountRow& r) {
  ++pass->read;
  if (!pass->all) return;
  if (!WeightAccepted(pass, r)) {
    if (r.weightStatus < 0 || (r.weightStatus & ObsBadWeight) != 0) ++pass->badWeight;
    return;
  }
  if (r.responseStatus == 0 && r.othersUsable) ++pass->reached;
}

// The observation, which lies in the level's combination, in the level's
// counts and sums; dc holds its fetched state.
void CountInLevel(CountPass* pass, CountLevel* level, const CountRow& r, DesignContext* dc) {
  FitRecord* fit = &level->subset->record;
  ++level->subset->rows;
  const double w = r.weight;
  const bool inside = !IsMissingValue(w) && w > pass->inside;
  if (inside) {
    ++fit->domainLevelCount;
    fit->domainLevelWeightSum += w;
  }
  const int32_t status = r.responseStatus;
  const bool usable = status >= 0 && (status & kUnusableBits) == 0;
  bool used = false;
  if (pass->all) {
    if (!WeightAccepted(pass, r)) return;
    if (status != 0) {
      if (inside && pass->bridged && (status & (ObsBadWeight | ObsEffectMissing)) == 0) {
        AddBridgeSums(pass->ctx, fit, dc, &level->bridge, w);
      }
      return;
    }
    if (!r.othersUsable) return;
    used = inside;
    if (used) {
      ++level->sums->defaultUsed;
      level->sums->defaultWeightSum += w;
    }
  } else {
    if (!inside) return;
    if (usable) {
      ++level->sums->defaultUsed;
      level->sums->defaultWeightSum += w;
    }
    used = pass->strict ? status == 0 : usable;
  }
  if (!used) return;
  const double y = r.responses[0];
  const bool first = fit->observationsUsed == 0;
  ++fit->observationsUsed;
  fit->weightSum += w;
  AddResponseToSums(fit, w, y);
  if (pass->standardized) {
    const int32_t p = pass->ctx->parameterCount;
    double* x = pass->ctx->workArray;
    BuildDesignRow(dc, nullptr, nullptr, x);
    for (int32_t i = 0; i < p; ++i) UpdateMoment(x[i], w, fit->stbWeight, &fit->stbMeans[i], &fit->stbSpreads[i], first);
    UpdateMoment(y, w, fit->stbWeight, &fit->stbMeans[p], &fit->stbSpreads[p], first);
    fit->stbWeight = first ? w : fit->stbWeight + w;
  }
  if (pass->bridged && (status & (ObsBadWeight | ObsEffectMissing)) == 0) {
    AddBridgeSums(pass->ctx, fit, dc, &level->bridge, w);
  }
}

// The observation in the level's cross-products, as a pass of the item
// cache over the level adds it: the weight accepted, over all observations
// the other designs usable, the response fetched by the rule of the
// level's fit; the level's shifts are the values of the first observation
// it adds with a weight above 0. dc holds the fetched state and its
// cache's responses; `row` is the builder's buffer.
void AddToLevelSums(const CountPass* pass, CountLevel* level, const CountRow& r, DesignContext* dc, double* row) {
  if (!WeightAccepted(pass, r) || (pass->all && !r.othersUsable)) return;
  const int32_t status = r.responseStatus;
  const bool responded = pass->strict ? status == 0 : status >= 0 && (status & kUnusableBits) == 0;
  if (!responded) return;
  double w = r.weight;
  if (w <= pass->threshold) w = 0.0;
  DesignItemCache* cache = &dc->itemCache;
  if (!level->shiftFound && w > 0.0) level->shiftFound = ShiftsOfRow(dc, row, level->sums->shift);
  pass->builder(dc, cache, dc->modelDescription, row, level->sums->crossProducts, w, level->sums->shift);
  LevelSums* sums = level->sums;
  if (sums->rowFactor != nullptr) {
    AddRefinementObservation(dc, row, sums->rowFactor, sums->shift, w, sums->refinementRow, sums->refinementSums);
  }
}

// The observation in every member of the pass that reduction part `part` of
// `parts` owns: the whole sample and the figures the levels share in part
// 0, level k in part k mod parts.
void CountRowInSet(CountPass* pass, const CountRow& r, DesignContext* dc, double* row, int32_t part, int32_t parts) {
  if (part == 0 && pass->sample != nullptr) CountInSample(pass, r, dc);
  if (pass->count == 0) return;
  if (part == 0) CountShared(pass, r);
  for (int32_t t = 0; t < pass->slots.terms; ++t) {
    const int32_t k = SlotOf(pass->slots, t, r.domainRows[t]);
    if (k < 0 || k % parts != part) continue;
    CountInLevel(pass, &pass->levels[k], r, dc);
    AddToLevelSums(pass, &pass->levels[k], r, dc, row);
  }
}

int32_t CountSerially(CountPass* pass) {
  ProcedureContext* ctx = pass->ctx;
  DesignContext* model = pass->model;
  DesignItemCache* cache = &model->itemCache;
  int64_t rowDoubles = 0;
  CrossProductRowBuilder(model, &rowDoubles);
  bool ok = true;
  auto* row = static_cast<double*>(TakeWork(ctx, 8 * (rowDoubles > 0 ? rowDoubles : 1), &ok));
  auto* rows = static_cast<int32_t*>(TakeWork(ctx, 4 * static_cast<int64_t>(pass->slots.terms + 1), &ok));
  if (!ok) return RcNoMemory;
  const RowAt at{nullptr, 0, pass->designs.list};
  if (CallbackFunction<DesignRewindFn>(model->rewindCallback)(model) != 0) return ReadFailureCode(ctx);
  while (CallbackFunction<DesignNextFn>(model->nextCallback)(model) == 1) {
    CountRow r{};
    if (!DecodeCountRow(pass, at, cache->responseValues, rows, &r)) {
      RecordAccessFailure(model, model->accessStatus != 0 ? model->accessStatus : HostStatusReadError);
      break;
    }
    CountRowInSet(pass, r, model, row, 0, 1);
  }
  AllocatorFree(ctx->workPool, row, -1);
  AllocatorFree(ctx->workPool, rows, -1);
  if (model->accessStatus != 0) return ReadFailureCode(ctx);
  return RcSuccess;
}

// ---- the counting pass in blocks --------------------------------------------------
//
// The blocks decode the rows: each row's fetch statuses, weight,
// responses and DOMAIN rows, and with levels its effect state and
// covariate values, are kept; the members then take them row after row, in
// row order, the levels on copies of the MODEL design that point at the
// kept values, as the serial pass takes them.

struct CountBlocks {
  CountPass* pass;
  DesignContext** adders;  // with levels: one copy of the MODEL design per reduction part
  double** rows;           // per reduction part, its builder's buffer
  int32_t adderCount;
};

struct CountScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  int32_t* both;
  int32_t* weightStatus;
  int32_t* responseStatus;
  double* weights;
  uint8_t* othersUsable;
  int32_t* domainRows;     // rows x terms
  double* responses;       // rows x analysis variables
  EffectRowState* states;  // rows x effects (with levels)
  double* covariates;      // rows x covariates (with levels)
};

void FreeCountScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<CountScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator, {scratch->both, scratch->weightStatus, scratch->responseStatus, scratch->weights,
                           scratch->othersUsable, scratch->domainRows, scratch->responses, scratch->states,
                           scratch->covariates, scratch});
}

void* MakeCountScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  const CountPass* count = static_cast<const CountBlocks*>(pass->argument)->pass;
  const DesignContext* model = pass->designs[0];
  const ModelDescription* md = model->modelDescription;
  auto* scratch = static_cast<CountScratch*>(AllocateZeroedIn(allocator, sizeof(CountScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  scratch->both = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->weightStatus = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->responseStatus = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->weights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  scratch->othersUsable = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  scratch->responses = static_cast<double*>(TakeRowArray(allocator, 8 * int64_t{model->analysisVarCount}, &ok));
  if (count->count > 0) {
    scratch->domainRows = static_cast<int32_t*>(TakeRowArray(allocator, 4 * int64_t{count->slots.terms}, &ok));
    scratch->states = static_cast<EffectRowState*>(
        TakeRowArray(allocator, static_cast<int64_t>(sizeof(EffectRowState)) * md->modelEffectCount, &ok));
    scratch->covariates = static_cast<double*>(TakeRowArray(allocator, 8 * int64_t{md->covariateCount}, &ok));
  }
  if (!ok) {
    FreeCountScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
}

void DecodeCountBlock(const RowBlockPass* pass, RowBlock* block) {
  const CountPass* count = static_cast<const CountBlocks*>(pass->argument)->pass;
  auto* scratch = static_cast<CountScratch*>(block->scratch);
  DesignContext* model = scratch->copies[0];
  const ModelDescription* md = model->modelDescription;
  const uint32_t responses = model->analysisVarCount;
  const int32_t terms = count->count > 0 ? count->slots.terms : 0;
  for (int32_t i = 0; i < block->rows; ++i) {
    CountRow r{};
    const RowAt at{block, i, scratch->copies};
    DecodeCountRow(count, at, scratch->responses + static_cast<int64_t>(i) * responses,
                   count->count > 0 ? scratch->domainRows + static_cast<int64_t>(i) * terms : nullptr, &r);
    scratch->both[i] = r.both;
    scratch->weightStatus[i] = r.weightStatus;
    scratch->responseStatus[i] = r.responseStatus;
    scratch->weights[i] = r.weight;
    scratch->othersUsable[i] = r.othersUsable ? 1 : 0;
    if (count->count == 0) continue;
    if (md->modelEffectCount > 0) {
      std::memcpy(scratch->states + static_cast<int64_t>(i) * md->modelEffectCount, md->effectState,
                  sizeof(EffectRowState) * md->modelEffectCount);
    }
    if (md->covariateCount > 0) {
      std::memcpy(scratch->covariates + static_cast<int64_t>(i) * md->covariateCount, model->covariateValues,
                  8 * static_cast<size_t>(md->covariateCount));
    }
  }
}

// The block's rows into the members of one part; with levels on the part's
// copy of the MODEL design pointed at each row's kept values.
void ReduceCountRows(const RowBlockPass* pass, RowBlock* block, int32_t part, int32_t parts) {
  auto* blocks = static_cast<CountBlocks*>(pass->argument);
  CountPass* count = blocks->pass;
  const auto* scratch = static_cast<const CountScratch*>(block->scratch);
  const uint32_t responses = pass->designs[0]->analysisVarCount;
  const int32_t terms = count->count > 0 ? count->slots.terms : 0;
  DesignContext* adder = count->count > 0 ? blocks->adders[part] : nullptr;
  ModelDescription* md = adder != nullptr ? adder->modelDescription : nullptr;
  EffectRowState* ownState = md != nullptr ? md->effectState : nullptr;
  double* ownCovariates = adder != nullptr ? adder->covariateValues : nullptr;
  double* ownResponses = adder != nullptr ? adder->itemCache.responseValues : nullptr;
  for (int32_t i = 0; i < block->rows; ++i) {
    double* y = scratch->responses + static_cast<int64_t>(i) * responses;
    if (adder != nullptr) {
      md->effectState = scratch->states + static_cast<int64_t>(i) * md->modelEffectCount;
      adder->covariateValues = scratch->covariates + static_cast<int64_t>(i) * md->covariateCount;
      adder->itemCache.responseValues = y;
    }
    const CountRow r{scratch->both[i],
                     scratch->weightStatus[i],
                     scratch->responseStatus[i],
                     scratch->weights[i],
                     scratch->othersUsable[i] != 0,
                     y,
                     terms > 0 ? scratch->domainRows + static_cast<int64_t>(i) * terms : nullptr};
    CountRowInSet(count, r, adder, adder != nullptr ? blocks->rows[part] : nullptr, part, parts);
  }
  if (adder != nullptr) {
    md->effectState = ownState;
    adder->covariateValues = ownCovariates;
    adder->itemCache.responseValues = ownResponses;
  }
}

void ReduceCountBlock(const RowBlockPass* pass, RowBlock* block) { ReduceCountRows(pass, block, 0, 1); }

void ReduceCountGroupPart(const RowBlockPass* pass, RowBlock* blocks, int32_t count, int32_t part, int32_t parts) {
  const auto* cb = static_cast<const CountBlocks*>(pass->argument);
  if (cb->pass->count == 0 || parts > cb->adderCount) {
    if (part == 0) {
      for (int32_t b = 0; b < count; ++b) ReduceCountRows(pass, &blocks[b], 0, 1);
    }
    return;
  }
  for (int32_t b = 0; b < count; ++b) ReduceCountRows(pass, &blocks[b], part, parts);
}

constexpr RowBlockRoutines kCountRoutines{
    &MakeCountScratch, &FreeCountScratch, &DecodeCountBlock, &ReduceCountBlock, true, &ReduceCountGroupPart};

// The pass in blocks when it can run so: RcSuccess or the failure code, or
// -1 when it cannot (nothing read).
int32_t CountInBlocks(CountPass* pass) {
  ProcedureContext* ctx = pass->ctx;
  DesignContext* model = pass->model;
  if (pass->standardized || pass->bridged ||
      CallbackFunction<DesignNextFn>(model->nextCallback) != &ReadNextDesignRecord) {
    return -1;
  }
  if (pass->sample != nullptr &&
      (model->analysisVarCount < 1 ||
       (pass->weighted &&
        CallbackFunction<DesignWeightFn>(model->itemCache.weightCallback) != &FetchObservationWeight))) {
    return -1;
  }
  if (pass->count > 0 && pass->builder == &AddDenseRowProducts) return -1;
  RowBlockPass blockPass{};
  for (int32_t d = 0; d < pass->designs.count; ++d) blockPass.designs[d] = pass->designs.list[d];
  blockPass.designCount = pass->designs.count;
  if (!RowBlocksApply(blockPass.designs, blockPass.designCount)) return -1;
  HostAllocator* allocator = model->environment->passAllocator;
  CountBlocks blocks{pass, nullptr, nullptr, 0};
  const int32_t parts = pass->count > 0 ? RowBlockThreads() : 0;
  bool ok = true;
  if (parts > 0) {
    int64_t rowDoubles = 0;
    CrossProductRowBuilder(model, &rowDoubles);
    blocks.adders = static_cast<DesignContext**>(TakeWork(ctx, 8 * int64_t{parts}, &ok));
    blocks.rows = static_cast<double**>(TakeWork(ctx, 8 * int64_t{parts}, &ok));
    if (!ok) return RcNoMemory;
    for (int32_t k = 0; k < parts && ok; ++k) {
      blocks.rows[k] = static_cast<double*>(TakeWork(ctx, 8 * (rowDoubles > 0 ? rowDoubles : 1), &ok));
      blocks.adders[k] = ok ? MakeWorkerDesign(model, allocator) : nullptr;
      ok = blocks.adders[k] != nullptr;
      if (ok) ++blocks.adderCount;
    }
  }
  int32_t code = ok ? RcSuccess : RcNoMemory;
  if (ok) {
    blockPass.routines = &kCountRoutines;
    blockPass.argument = &blocks;
    code = RunRowBlocks(&blockPass, allocator);
  }
  for (int32_t k = 0; k < blocks.adderCount; ++k) FreeWorkerDesign(blocks.adders[k], allocator);
  for (int32_t k = 0; k < parts; ++k) {
    if (blocks.rows[k] != nullptr) AllocatorFree(ctx->workPool, blocks.rows[k], -1);
  }
  if (code != RcSuccess) return RcNoMemory;
  for (int32_t d = 0; d < blockPass.designCount; ++d) {
    if (blockPass.designs[d]->accessStatus != 0) return ReadFailureCode(ctx);
  }
  return RcSuccess;
}

// Each level's figures from the pass's shared ones, its bridge arrays
// finished.
void FinishCountedLevels(const CountPass* pass, int64_t shiftLength) {
  for (int32_t k = 0; k < pass->count; ++k) {
    const CountLevel& level = pass->levels[k];
    FitRecord* fit = &level.subset->record;
    const auto used = static_cast<int64_t>(fit->observationsUsed);
    fit->observationsRead = static_cast<int32_t>(pass->read);
    fit->observationsUnusable = static_cast<int32_t>(pass->read - used);
    fit->observationsOutside = pass->all ? static_cast<int32_t>(pass->reached - used) : 0;
    fit->unusableWeight = pass->all ? static_cast<int32_t>(pass->badWeight) : 0;
    if (pass->bridged) FinishBridgeArrays(fit, pass->model, &level.bridge);
    if (!level.shiftFound && shiftLength > 0) std::memset(level.sums->shift, 0, 8 * static_cast<size_t>(shiftLength));
  }
}

// Each level's counts and sums cleared, and its sums' blocks made.
bool StartCountedLevels(CountPass* pass, const CountMembers* members, int64_t shiftLength) {
  ProcedureContext* ctx = pass->ctx;
  const DesignContext* model = pass->model;
  const ModelDescription* md = model->modelDescription;
  const int64_t n = static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  bool ok = MakeLevelSlots(ctx, members->levels, members->levelCount, &pass->slots);
  pass->levels =
      static_cast<CountLevel*>(TakeWork(ctx, static_cast<int64_t>(sizeof(CountLevel)) * members->levelCount, &ok));
  for (int32_t k = 0; k < members->levelCount && ok; ++k) {
    SubsetFit* subset = members->levels[k];
    FitRecord* fit = &subset->record;
    CountLevel* level = &pass->levels[k];
    LevelSums* sums = &members->sums[k];
    level->subset = subset;
    level->sums = sums;
    const double* rowFactor = sums->rowFactor;
    *sums = LevelSums{};
    sums->crossProducts = static_cast<double*>(TakeWork(ctx, 8 * (PackedSize(n) > 0 ? PackedSize(n) : 1), &ok));
    if (rowFactor != nullptr) {
      sums->rowFactor = rowFactor;
      sums->refinementSums = static_cast<double*>(TakeWork(ctx, 8 * PackedSize(n), &ok));
      sums->refinementRow = static_cast<double*>(TakeWork(ctx, 8 * n, &ok));
    }
    sums->shift = static_cast<double*>(TakeWork(ctx, 8 * (shiftLength > 0 ? shiftLength : 1), &ok));
    subset->rows = 0;
    fit->observationsUsed = fit->observationsUnusable = fit->observationsOutside = 0;
    fit->unusableWeight = 0;
    fit->domainLevelCount = 0;
    fit->weightSum = fit->domainLevelWeightSum = 0;
    ClearResponseSums(fit);
    fit->stbWeight = 0;
    if (pass->bridged) {
      for (int32_t a = 0; a < 2; ++a) {
        if (fit->bridgeArrays[a] != nullptr) std::memset(fit->bridgeArrays[a], 0, 8 * size_t{md->covariateCount});
      }
      for (int32_t a = 2; a < 4; ++a) {
        if (fit->bridgeArrays[a] != nullptr) std::memset(fit->bridgeArrays[a], 0, 8 * size_t{md->modelEffectCount});
      }
      level->bridge.columnSums =
          static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(ctx->parameterCount), &ok));
    }
  }
  return ok;
}

}  // namespace

int32_t DomainBatchLength(int64_t bytesPerLevel, int32_t remaining) {
  const int64_t budget = 256 * HostMemoryBudget();
  int64_t length = bytesPerLevel > 0 ? budget / bytesPerLevel : remaining;
  if (length < 1) length = 1;
  return length < remaining ? static_cast<int32_t>(length) : remaining;
}

int64_t LevelSumsBytes(const ProcedureContext* ctx) {
  const DesignContext* model = ctx->modelOptions->design;
  const int64_t n = static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  return 8 * (PackedSize(n) + ShiftVectorLength(model, model->itemCache.shiftPlan)) +
         static_cast<int64_t>(sizeof(LevelSums));
}

int32_t CountSetPass(ProcedureContext* ctx, const CountMembers* members) {
  DesignContext* model = ctx->modelOptions->design;
  CountPass pass{};
  pass.ctx = ctx;
  pass.model = model;
  pass.all = AllObservationsMode(ctx);
  pass.weighted = model->weightVars != nullptr;
  pass.strict = members->strictResponse;
  pass.standardized = ctx->modelOptions->standardized != 0;
  pass.bridged = BridgeLoaded(ctx->bridge);
  pass.sample = members->sample;
  pass.largestWeight = members->largestWeight;
  pass.bridge = members->bridge;
  pass.count = members->levelCount;
  pass.designs = PassDesigns{{}, 0, -1, -1, -1, -1};
  AddDesign(&pass.designs, model);
  if (pass.all) {
    if (StrataOf(ctx) != nullptr) pass.designs.strata = AddDesign(&pass.designs, StrataOf(ctx));
    if (ClusterOf(ctx) != nullptr) pass.designs.cluster = AddDesign(&pass.designs, ClusterOf(ctx));
  }
  if (DomainOf(ctx) != nullptr && (pass.all || pass.count > 0)) {
    pass.designs.domain = AddDesign(&pass.designs, DomainOf(ctx));
  }
  int64_t shiftLength = 0;
  if (pass.count > 0) {
    if (pass.designs.domain < 0) return JoinCode(ctx, RcOutputFailure);
    pass.inside = kDomainInsideWeight * WeightScale(ctx);
    pass.threshold = kDomainOutsideWeight * WeightScale(ctx);
    int64_t rowDoubles = 0;
    pass.builder = CrossProductRowBuilder(model, &rowDoubles);
    shiftLength = ShiftVectorLength(model, RequestShiftPlan(model));
    if (!StartCountedLevels(&pass, members, shiftLength)) return JoinCode(ctx, RcNoMemory);
  }
  int32_t code = CountInBlocks(&pass);
  if (code < 0) code = CountSerially(&pass);
  if (code != RcSuccess) return JoinCode(ctx, code);
  FinishCountedLevels(&pass, shiftLength);
  return 0;
}

// ---- the score pass ----------------------------------------------------------------

// A level's sampling units with an observation of it, per level: entries
// [entryStart[k], entryStart[k] + used[k]) are level k's, in the order the
// pass came to them, each a unit and its sums (a cluster's score total in
// the fit's shifted columns; a stratum's count of the level's observations
// and their running mean in the factor coordinates). Each level finds its
// units by a table of its own (a power of two of slots, the entry's place
// in the level's plus 1, 0 for an empty slot). A level's entries are at
// most its observations and the units: its capacity, known before the
// pass, so that the reduction never allocates.
struct LevelScoreStore {
  int32_t levels;
  int32_t p;
  int64_t* entryStart;  // levels + 1
  int32_t* used;
  int64_t* tableStart;  // levels + 1
  int32_t* table;
  int32_t* units;
  int32_t* counts;
  double* values;  // p per entry
  uint8_t* overflowed;
};

namespace {

struct ScoreLevel {
  SubsetFit* subset;
  ScoreFrame frame;
  double adjustment;  // the level's TaylorVarianceAdjustment
  double* sscp;       // strata of observations: its S
};

struct ScorePass {
  ProcedureContext* ctx;
  DesignContext* model;
  DesignContext* reader;
  PassDesigns designs;
  bool clusters;
  bool plain;
  bool noMcar;
  bool weighted;
  int32_t p;
  int64_t packed;
  int32_t units;
  // The whole sample (null: the pass's rules of a unit alone).
  SampleScores* sample;
  ScoreFrame sampleFrame;
  bool sampleScored;
  bool refusalSeen;
  // The levels.
  double threshold;  // a weight at or below this is 0 in a level's scores
  LevelSlots slots;
  ScoreLevel* levels;
  int32_t count;
  LevelScoreStore* store;
  // Strata of observations, per stratum: n/(n - 1) of its slot's units and
  // 1 - the slot's rate (with the finite-population correction), 0 for a
  // stratum whose slot does not enter the variance: a level's factor is
  // then the first times its adjustment, times the second, as
  // StratumSscpFactor forms it.
  const double* unitRatio;
  const double* rateFactor;
  bool fpc;
  double** work;  // per reduction part: p doubles
  int32_t workCount;
  int32_t terms;
};

double LevelStratumFactor(const ScorePass* pass, int32_t k, int32_t h) {
  if (pass->unitRatio[h] == 0) return 0;
  double c = pass->unitRatio[h] * pass->levels[k].adjustment;
  if (pass->fpc) c *= pass->rateFactor[h];
  return c;
}

// Level k's entry of unit u, made when it has none: -1 when the level has
// more units than its capacity (marked; the pass then fails).
int32_t LevelEntry(LevelScoreStore* s, int32_t k, int32_t u) {
  int32_t* table = s->table + s->tableStart[k];
  const auto mask = static_cast<uint32_t>(s->tableStart[k + 1] - s->tableStart[k] - 1);
  const int64_t first = s->entryStart[k];
  uint32_t at = (static_cast<uint32_t>(u) * 2654435761u) & mask;
  while (table[at] != 0) {
    const int64_t e = first + table[at] - 1;
    if (s->units[e] == u) return static_cast<int32_t>(e);
    at = (at + 1) & mask;
  }
  if (first + s->used[k] >= s->entryStart[k + 1]) {
    s->overflowed[k] = 1;
    return -1;
  }
  const int64_t e = first + s->used[k]++;
  table[at] = static_cast<int32_t>(e - first + 1);
  s->units[e] = u;
  return static_cast<int32_t>(e);
}

// What one row gives the pass.
struct ScoreRow {
  int32_t unit;         // -1: the row adds nothing
  bool zeroScore;       // NOMCAR: kept in the design, not in the fit
  int32_t problemUnit;  // NOMCAR: the unit of a row lost because of its weight
  int32_t markCluster;
  bool markUsable;
  bool markDesign;
  bool refused;  // plain mode: the weight was refused, the row scores with weight 0
  double* z;       // the whole sample's score (p)
  int32_t* slots;  // per term: the pass's index of the row's level, -1 none
  uint8_t* scored; // per term: the row has a score in the level
  double* levelZ;  // terms x p
};

// The reader's unit of the current row: its fetch in plain mode (-1 when
// it has an unusable bit), the level the secondaries' fetch gave it
// otherwise.
int32_t ReaderUnit(const ScorePass* pass, const RowAt& at) {
  DesignContext* reader = at.designs[pass->designs.reader];
  if (pass->plain) {
    const int32_t status = FetchAt(at, pass->designs.reader, nullptr, nullptr);
    if (status < 0 || (status & kUnusableBits) != 0) return -1;
  }
  const int32_t u = UnitOf(reader);
  return u >= 0 && u < pass->units ? u : -1;
}

// The row's fetches, its unit and scores by the whole sample's rules, and
// its scores in the levels it lies in; x and shifted are p doubles of work.
// False when the read failed.
bool DecodeScoreRow(const ScorePass* pass, const RowAt& at, double* x, double* shifted, ScoreRow* out) {
  out->unit = -1;
  out->zeroScore = false;
  out->problemUnit = -1;
  out->markCluster = -1;
  out->markUsable = out->markDesign = false;
  out->refused = false;
  for (int32_t t = 0; t < pass->terms; ++t) out->scored[t] = 0;
  DesignContext* model = at.designs[0];
  double* y = model->itemCache.responseValues;
  const int32_t p = pass->p;
  // Over all observations every other design must be usable, and the
  // units' level is the one its fetch gave here.
  int32_t domainStatus = -1;
  if (!pass->plain) {
    for (int32_t d = 1; d < pass->designs.count; ++d) {
      if (FetchAt(at, d, nullptr, nullptr) != 0) return true;
    }
    domainStatus = 0;
  }
  double fetchedWeight = 0;
  int32_t status = FetchAt(at, 0, y, pass->weighted ? &fetchedWeight : nullptr);
  if (status < 0) return false;
  const bool weightBad = pass->weighted && (status & ObsBadWeight) != 0;
  status &= ~ObsBadWeight;
  if (pass->sample != nullptr && pass->sample->markClusters > 0 && !weightBad) {
    const int32_t c = UnitOf(at.designs[pass->designs.cluster]);
    if (c >= 0 && c < pass->sample->markClusters) {
      out->markCluster = c;
      out->markDesign = pass->noMcar;
      out->markUsable = (status & kUnusableBits) == 0;
    }
  }
  if ((status & kUnusableBits) != 0) {
    if (!pass->noMcar || (status & (ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) == 0) return true;
    if (weightBad) {
      out->problemUnit = ReaderUnit(pass, at);
      return true;
    }
    out->zeroScore = true;
  }
  double w = 1.0;
  const bool formed = !out->zeroScore && (pass->sampleScored || pass->count > 0);
  if (formed) BuildDesignRow(model, nullptr, nullptr, x);
  if (!out->zeroScore && pass->weighted) {
    w = fetchedWeight;
    if (weightBad) {
      w = 0;
      if (!pass->plain) {
        if (pass->noMcar) out->problemUnit = ReaderUnit(pass, at);
        return true;
      }
      out->refused = true;
    }
  }
  const int32_t u = ReaderUnit(pass, at);
  if (u < 0) return true;
  out->unit = u;
  if (pass->count > 0 && formed && w > pass->threshold) {
    if (pass->plain) domainStatus = FetchAt(at, pass->designs.domain, nullptr, nullptr);
    const DesignContext* domain = at.designs[pass->designs.domain];
    const ModelDescription* dmd = domain->modelDescription;
    for (int32_t t = 0; t < pass->terms; ++t) {
      const int32_t row = domainStatus == 0 && static_cast<uint32_t>(t) < dmd->modelEffectCount
                              ? static_cast<int32_t>(dmd->effectState[t].combinationRow)
                              : -1;
      const int32_t k = SlotOf(pass->slots, t, row);
      out->slots[t] = k;
      if (k < 0) continue;
      double* z = out->levelZ + static_cast<int64_t>(t) * p;
      std::memcpy(shifted, x, 8 * static_cast<size_t>(p));
      WeightedResidualScore(model, shifted, pass->levels[k].frame, p, y[0], w, z);
      // An observation is a sampling unit when the units are strata.
      if (!pass->clusters) ToFactorCoordinates(pass->levels[k].frame.factor, p, z);
      out->scored[t] = 1;
    }
  }
  if (pass->sampleScored) {
    if (out->zeroScore) {
      for (int32_t i = 0; i < p; ++i) out->z[i] = 0;
    } else {
      WeightedResidualScore(model, x, pass->sampleFrame, p, y[0], w, out->z);
      if (pass->sample->moments.rowsAreUnits) ToFactorCoordinates(pass->sampleFrame.factor, p, out->z);
    }
  }
  return true;
}

void AddUnit(const UnitMoments& m, int32_t l, int32_t k, const double* z, int32_t p, int64_t packed, double* means,
             double* d) {
  double* target = nullptr;
  double scale = 1.0;
  if (m.sscp != nullptr) {
    target = m.sscp + l * packed;
  } else if (m.folded != nullptr && m.factors[l] != 0) {
    target = m.folded;
    scale = m.factors[l];
  }
  AddToLevel(k, z, p, means + static_cast<int64_t>(l) * p, target, scale, false, d);
}

// The row's score in level k joins the level's unit u.
void AddLevelUnitScore(const ScorePass* pass, int32_t k, int32_t u, const double* z, double* d) {
  LevelScoreStore* s = pass->store;
  const int32_t e = LevelEntry(s, k, u);
  if (e < 0) return;
  const int32_t p = pass->p;
  double* values = s->values + static_cast<int64_t>(e) * p;
  if (pass->clusters) {
    for (int32_t i = 0; i < p; ++i) values[i] += z[i];
    return;
  }
  const int32_t m = ++s->counts[e];
  const double c = LevelStratumFactor(pass, k, u);
  AddToLevel(m, z, p, values, c != 0 ? pass->levels[k].sscp : nullptr, c, false, d);
}

// The row into the members that reduction part `part` of `parts` owns: the
// whole sample in part 0, level k in part k mod parts.
void ScoreRowInSet(ScorePass* pass, const ScoreRow& r, int32_t part, int32_t parts) {
  SampleScores* sample = pass->sample;
  if (part == 0 && sample != nullptr) {
    ProcedureContext* ctx = pass->ctx;
    if (r.markCluster >= 0) {
      if (r.markDesign) ctx->clusterDesignUsable[r.markCluster] = 1;
      if (r.markUsable) ctx->clusterUsable[r.markCluster] = 1;
    }
    if (r.problemUnit >= 0 && sample->problems != nullptr) ++sample->problems[r.problemUnit];
    if (r.refused) pass->refusalSeen = true;
    if (r.unit >= 0) {
      const int32_t k = ++sample->counts[r.unit];
      if (pass->sampleScored) {
        AddUnit(sample->moments, r.unit, k, r.z, pass->p, pass->packed, sample->means, pass->work[0]);
      }
    }
  }
  if (r.unit < 0 || pass->count == 0) return;
  for (int32_t t = 0; t < pass->terms; ++t) {
    if (r.scored[t] == 0 || r.slots[t] % parts != part) continue;
    AddLevelUnitScore(pass, r.slots[t], r.unit, r.levelZ + static_cast<int64_t>(t) * pass->p, pass->work[part]);
  }
}

// Row buffers of one decode.
struct ScoreRowBuffers {
  double* x;
  double* shifted;
  double* z;
  int32_t* slots;
  uint8_t* scored;
  double* levelZ;
};

bool TakeRowBuffers(HostAllocator* allocator, int32_t p, int32_t terms, int32_t rows, ScoreRowBuffers* b) {
  const int64_t width = p > 0 ? p : 1;
  const int64_t t = terms > 0 ? terms : 1;
  bool ok = true;
  b->x = static_cast<double*>(TakeNonEmpty(allocator, 8 * width, &ok));
  b->shifted = static_cast<double*>(TakeNonEmpty(allocator, 8 * width, &ok));
  b->z = static_cast<double*>(TakeNonEmpty(allocator, 8 * width * rows, &ok));
  b->slots = static_cast<int32_t*>(TakeNonEmpty(allocator, 4 * t * rows, &ok));
  b->scored = static_cast<uint8_t*>(TakeNonEmpty(allocator, t * rows, &ok));
  b->levelZ = static_cast<double*>(TakeNonEmpty(allocator, 8 * width * t * rows, &ok));
  return ok;
}

void ReleaseRowBuffers(HostAllocator* allocator, ScoreRowBuffers* b) {
  for (void* part : {static_cast<void*>(b->x), static_cast<void*>(b->shifted), static_cast<void*>(b->z),
                     static_cast<void*>(b->slots), static_cast<void*>(b->scored), static_cast<void*>(b->levelZ)}) {
    if (part != nullptr) AllocatorFree(allocator, part, -1);
  }
  *b = ScoreRowBuffers{};
}

ScoreRow RowOfBuffers(const ScoreRowBuffers& b, int32_t i, int32_t p, int32_t terms) {
  const int64_t width = p > 0 ? p : 1;
  const int64_t t = terms > 0 ? terms : 1;
  ScoreRow r{};
  r.z = b.z + i * width;
  r.slots = b.slots + i * t;
  r.scored = b.scored + i * t;
  r.levelZ = b.levelZ + i * width * t;
  return r;
}

// Every observation of the MODEL design's reader in turn. RcSuccess, or
// RcOutputFailure when the rewind fails.
int32_t ScoreSerially(ScorePass* pass) {
  ProcedureContext* ctx = pass->ctx;
  DesignContext* model = pass->model;
  ScoreRowBuffers buffers{};
  if (!TakeRowBuffers(ctx->workPool, pass->p, pass->terms, 1, &buffers)) return RcNoMemory;
  const RowAt at{nullptr, 0, pass->designs.list};
  int32_t code = RcSuccess;
  if (CallbackFunction<DesignRewindFn>(model->rewindCallback)(model) != 0) {
    code = RcOutputFailure;
  } else {
    while (CallbackFunction<DesignNextFn>(model->nextCallback)(model) == 1) {
      ScoreRow r = RowOfBuffers(buffers, 0, pass->p, pass->terms);
      if (!DecodeScoreRow(pass, at, buffers.x, buffers.shifted, &r)) break;
      ScoreRowInSet(pass, r, 0, 1);
    }
  }
  ReleaseRowBuffers(ctx->workPool, &buffers);
  return code;
}

// ---- the score pass in blocks -----------------------------------------------------
//
// Without NOMCAR, with the default reader: a block's rows are decoded on the
// block's copies of the designs, each row's unit and its scores kept; the
// scores then join their members' units row after row, in row order, as
// the serial pass adds them.

struct ScoreScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  ScoreRowBuffers buffers;
  ScoreRow* rows;
};

struct ScoreBlocks {
  ScorePass* pass;
  HostAllocator* allocator;
};

void FreeScoreScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<ScoreScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseRowBuffers(allocator, &scratch->buffers);
  ReleaseParts(allocator, {scratch->rows, scratch});
}

void* MakeScoreScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  const ScorePass* score = static_cast<const ScoreBlocks*>(pass->argument)->pass;
  auto* scratch = static_cast<ScoreScratch*>(AllocateZeroedIn(allocator, sizeof(ScoreScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  ok = ok && TakeRowBuffers(allocator, score->p, score->terms, kRowBlockRows, &scratch->buffers);
  scratch->rows = static_cast<ScoreRow*>(TakeRowArray(allocator, sizeof(ScoreRow), &ok));
  if (!ok) {
    FreeScoreScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
}

void DecodeScoreBlock(const RowBlockPass* pass, RowBlock* block) {
  const ScorePass* score = static_cast<const ScoreBlocks*>(pass->argument)->pass;
  auto* scratch = static_cast<ScoreScratch*>(block->scratch);
  for (int32_t i = 0; i < block->rows; ++i) {
    ScoreRow& r = scratch->rows[i];
    r = RowOfBuffers(scratch->buffers, i, score->p, score->terms);
    const RowAt at{block, i, scratch->copies};
    if (!DecodeScoreRow(score, at, scratch->buffers.x, scratch->buffers.shifted, &r)) r.unit = -1;
  }
}

void ReduceScoreRows(const RowBlockPass* pass, RowBlock* block, int32_t part, int32_t parts) {
  ScorePass* score = static_cast<ScoreBlocks*>(pass->argument)->pass;
  const auto* scratch = static_cast<const ScoreScratch*>(block->scratch);
  for (int32_t i = 0; i < block->rows; ++i) ScoreRowInSet(score, scratch->rows[i], part, parts);
}

void ReduceScoreBlock(const RowBlockPass* pass, RowBlock* block) { ReduceScoreRows(pass, block, 0, 1); }

void ReduceScoreGroupPart(const RowBlockPass* pass, RowBlock* blocks, int32_t count, int32_t part, int32_t parts) {
  const ScorePass* score = static_cast<const ScoreBlocks*>(pass->argument)->pass;
  if (score->count == 0 || parts > score->workCount) {
    if (part == 0) {
      for (int32_t b = 0; b < count; ++b) ReduceScoreRows(pass, &blocks[b], 0, 1);
    }
    return;
  }
  for (int32_t b = 0; b < count; ++b) ReduceScoreRows(pass, &blocks[b], part, parts);
}

constexpr RowBlockRoutines kScoreRoutines{
    &MakeScoreScratch, &FreeScoreScratch, &DecodeScoreBlock, &ReduceScoreBlock, true, &ReduceScoreGroupPart};

// The score pass in blocks when it can run so: RcSuccess or RcNoMemory
// when it ran, -1 when it cannot.
int32_t ScoreInBlocks(ScorePass* pass) {
  DesignContext* model = pass->model;
  if (pass->noMcar || CallbackFunction<DesignNextFn>(model->nextCallback) != &ReadNextDesignRecord) return -1;
  if (pass->weighted && CallbackFunction<DesignWeightFn>(model->itemCache.weightCallback) != &FetchObservationWeight) {
    return -1;
  }
  RowBlockPass blockPass{};
  for (int32_t d = 0; d < pass->designs.count; ++d) blockPass.designs[d] = pass->designs.list[d];
  blockPass.designCount = pass->designs.count;
  if (!RowBlocksApply(blockPass.designs, blockPass.designCount)) return -1;
  ScoreBlocks blocks{pass, model->environment->passAllocator};
  blockPass.routines = &kScoreRoutines;
  blockPass.argument = &blocks;
  return RunRowBlocks(&blockPass, model->environment->passAllocator);
}

// The store of the levels' unit sums: each level's capacity, the smaller
// of its observations and the units.
LevelScoreStore* MakeLevelScoreStore(ProcedureContext* ctx, SubsetFit* const* levels, int32_t count, int32_t units,
                                     int32_t p) {
  bool ok = true;
  auto* s = static_cast<LevelScoreStore*>(TakeWork(ctx, sizeof(LevelScoreStore), &ok));
  if (!ok) return nullptr;
  s->levels = count;
  s->p = p;
  s->entryStart = static_cast<int64_t*>(TakeWork(ctx, 8 * (static_cast<int64_t>(count) + 1), &ok));
  s->tableStart = static_cast<int64_t*>(TakeWork(ctx, 8 * (static_cast<int64_t>(count) + 1), &ok));
  s->used = static_cast<int32_t*>(TakeWork(ctx, 4 * static_cast<int64_t>(count), &ok));
  s->overflowed = static_cast<uint8_t*>(TakeWork(ctx, count, &ok));
  if (!ok) return nullptr;
  int64_t entries = 0;
  int64_t slots = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int64_t rows = levels[k]->rows > 0 ? levels[k]->rows : 1;
    const int64_t capacity = rows < units ? rows : (units > 0 ? units : 1);
    int64_t size = 2;
    while (size < 2 * capacity) size *= 2;
    s->entryStart[k] = entries;
    s->tableStart[k] = slots;
    entries += capacity;
    slots += size;
  }
  s->entryStart[count] = entries;
  s->tableStart[count] = slots;
  s->table = static_cast<int32_t*>(TakeWork(ctx, 4 * slots, &ok));
  s->units = static_cast<int32_t*>(TakeWork(ctx, 4 * entries, &ok));
  s->counts = static_cast<int32_t*>(TakeWork(ctx, 4 * entries, &ok));
  s->values = static_cast<double*>(TakeWork(ctx, 8 * entries * (p > 0 ? p : 1), &ok));
  return ok ? s : nullptr;
}

// Per stratum of observations: n/(n - 1) of its slot's units (0 when the
// slot does not enter the variance) and 1 - the slot's rate, as
// StratumSscpFactor takes them.
bool MakeStratumFactors(ProcedureContext* ctx, ScorePass* pass) {
  const StrataDesign* strata = ctx->strataDesign;
  const int32_t h = strata->levelCount;
  bool ok = true;
  auto* ratio = static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(h), &ok));
  auto* rate = static_cast<double*>(TakeWork(ctx, 8 * static_cast<int64_t>(h), &ok));
  if (!ok) return false;
  const bool pooled = ctx->strataPooled != 0 && strata->remap != nullptr;
  for (int32_t k = 0; k < h; ++k) {
    const int32_t slot = pooled ? strata->remap[k] : k;
    ratio[k] = StratumUnitRatio(ctx, slot);
    rate[k] = ctx->fpcApplied != 0 ? 1.0 - ctx->stratumRates[slot] : 1.0;
  }
  pass->unitRatio = ratio;
  pass->rateFactor = rate;
  pass->fpc = ctx->fpcApplied != 0;
  return true;
}

// The pass's set-up over its members. False after a reported shortage or,
// with RcOutputFailure in *code, when a member's scores cannot be formed.
bool StartScorePass(ProcedureContext* ctx, SampleScores* sample, LevelScores* levels, ScorePass* pass,
                    int32_t* code) {
  DesignContext* model = ctx->modelOptions->design;
  *pass = ScorePass{};
  pass->ctx = ctx;
  pass->model = model;
  pass->clusters = ctx->clusterDesign != nullptr;
  pass->reader = pass->clusters ? ClusterOf(ctx) : StrataOf(ctx);
  pass->plain = !AllObservationsMode(ctx);
  pass->noMcar = ctx->noMcar != 0;
  pass->weighted = model->weightVars != nullptr;
  pass->p = ctx->parameterCount;
  pass->packed = PackedSize(pass->p);
  pass->units = UnitCount(pass->reader);
  pass->sample = sample;
  pass->count = levels != nullptr ? levels->count : 0;
  pass->threshold = kDomainOutsideWeight * WeightScale(ctx);
  pass->designs = PassDesigns{{}, 0, -1, -1, -1, -1};
  AddDesign(&pass->designs, model);
  if (pass->plain) {
    pass->designs.reader = AddDesign(&pass->designs, pass->reader);
    if (pass->count > 0 && DomainOf(ctx) != nullptr) pass->designs.domain = AddDesign(&pass->designs, DomainOf(ctx));
  } else {
    // The designs of the fit over all observations, as they read beside the
    // MODEL design.
    if (StrataOf(ctx) != nullptr) pass->designs.strata = AddDesign(&pass->designs, StrataOf(ctx));
    if (ClusterOf(ctx) != nullptr) pass->designs.cluster = AddDesign(&pass->designs, ClusterOf(ctx));
    if (DomainOf(ctx) != nullptr) pass->designs.domain = AddDesign(&pass->designs, DomainOf(ctx));
    pass->designs.reader = pass->clusters ? pass->designs.cluster : pass->designs.strata;
  }
  *code = RcOutputFailure;
  if (pass->designs.reader < 0 || (pass->count > 0 && pass->designs.domain < 0)) return false;
  if (sample != nullptr) {
    if (!ScoresCanBeFormed(ctx, sample->fit)) return false;
    pass->sampleFrame = ScoreFrameOf(ctx, sample->fit);
    pass->sampleScored = !sample->moments.countsOnly;
  }
  *code = RcNoMemory;
  bool ok = true;
  const int32_t parts = pass->count > 0 ? RowBlockThreads() : 1;
  pass->work = static_cast<double**>(TakeWork(ctx, 8 * static_cast<int64_t>(parts), &ok));
  for (int32_t k = 0; k < parts && ok; ++k) {
    pass->work[k] = static_cast<double*>(TakeWork(ctx, 8 * (static_cast<int64_t>(pass->p) + 1), &ok));
    if (ok) ++pass->workCount;
  }
  if (!ok) return false;
  if (pass->count == 0) return true;
  pass->terms = ctx->fits.terms;
  ok = MakeLevelSlots(ctx, levels->levels, levels->count, &pass->slots);
  pass->levels = static_cast<ScoreLevel*>(TakeWork(ctx, static_cast<int64_t>(sizeof(ScoreLevel)) * pass->count, &ok));
  if (!ok) return false;
  for (int32_t k = 0; k < pass->count; ++k) {
    SubsetFit* subset = levels->levels[k];
    FitRecord* fit = &subset->record;
    if (!ScoresCanBeFormed(ctx, fit)) {
      *code = RcOutputFailure;
      return false;
    }
    pass->levels[k] = ScoreLevel{subset, ScoreFrameOf(ctx, fit), TaylorVarianceAdjustment(ctx, fit), fit->scoreSscp};
    if (fit->scoreSscp != nullptr) std::memset(fit->scoreSscp, 0, 8 * static_cast<size_t>(pass->packed));
  }
  if (!pass->clusters && !MakeStratumFactors(ctx, pass)) return false;
  levels->store = MakeLevelScoreStore(ctx, levels->levels, levels->count, pass->units, pass->p);
  pass->store = levels->store;
  return pass->store != nullptr;
}

// The whole sample's arrays cleared before its pass.
void StartSampleScores(const ScorePass* pass, SampleScores* sample) {
  const auto units = static_cast<size_t>(pass->units);
  std::memset(sample->counts, 0, sizeof(int32_t) * units);
  std::memset(sample->means, 0, sizeof(double) * units * static_cast<size_t>(pass->p));
  if (sample->moments.sscp != nullptr) {
    std::memset(sample->moments.sscp, 0, sizeof(double) * units * static_cast<size_t>(pass->packed));
  }
  if (pass->noMcar && sample->problems != nullptr) std::memset(sample->problems, 0, sizeof(int32_t) * units);
}

struct UnitFactorJob {
  const double* factor;
  int32_t p;
  double* units;  // p doubles a unit
};

void UnitsToFactorCoordinates(void* argument, int32_t first, int32_t end) {
  const auto* job = static_cast<const UnitFactorJob*>(argument);
  ToFactorCoordinatesRows(job->factor, job->p, job->units + static_cast<int64_t>(first) * job->p, end - first);
}

// After the pass: in plain mode every unit must have an observation; with
// `totals` the units' means become their totals; clusters' totals are the
// units, taken to the factor coordinates here. RcSuccess, or the code.
int32_t FinishSampleScores(const ScorePass* pass, const SampleScores* sample) {
  const int32_t p = pass->p;
  if (pass->plain) {
    for (int32_t l = 0; l < pass->units; ++l) {
      if (sample->counts[l] == 0) {
        HostPutMessage(MsgGroupProcedure, MsgLevelWithoutObservations);
        return RcDataError;
      }
    }
  }
  if (sample->moments.countsOnly) return RcSuccess;
  double* means = sample->means;
  if (sample->totals) {
    for (int32_t l = 0; l < pass->units; ++l) {
      if (!pass->plain && sample->counts[l] == 0) continue;
      for (int32_t i = 0; i < p; ++i) means[static_cast<int64_t>(l) * p + i] *= sample->counts[l];
    }
  }
  if (!sample->moments.rowsAreUnits && pass->units > 0) {
    // Unit after unit, each as ToFactorCoordinates takes it: the threads
    // give the bits of one.
    UnitFactorJob job{pass->sampleFrame.factor, p, means};
    const double each = static_cast<double>(p) * (p + 1) / 2;
    RowThreads threads{};
    StartRowThreads(&threads, RowBlockThreads(), each * pass->units);
    RunRowRanges(&threads, pass->units, each, 0.0, &UnitsToFactorCoordinates, &job);
    StopRowThreads(&threads);
  }
  return RcSuccess;
}

}  // namespace

int32_t ScoreSetPass(ProcedureContext* ctx, SampleScores* sample, LevelScores* levels) {
  if (sample != nullptr && sample->reader->modelDescription->modelEffectCount != 1) return RcOutputFailure;
  ScorePass pass{};
  int32_t code = RcSuccess;
  if (levels != nullptr) levels->store = nullptr;
  if (!StartScorePass(ctx, sample, levels, &pass, &code)) return code;
  if (sample != nullptr) StartSampleScores(&pass, sample);
  code = ScoreInBlocks(&pass);
  if (code < 0) code = ScoreSerially(&pass);
  if (code != RcSuccess) return code;
  if (pass.model->accessStatus != 0 || pass.reader->accessStatus != 0) return RcOutputFailure;
  for (int32_t k = 0; k < pass.count; ++k) {
    if (pass.store->overflowed[k] != 0) return RcOutputFailure;
  }
  if (sample == nullptr) return RcSuccess;
  if (pass.refusalSeen && !sample->moments.repeated) HostPutMessage(MsgGroupProcedure, MsgWeightRefused);
  return FinishSampleScores(&pass, sample);
}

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
  auto* slotOf = static_cast<int32_t*>(TakeWork(ctx, 4 * static_cast<int64_t>(q > 0 ? q : 1), &ok));
  auto* counts = static_cast<int32_t*>(TakeWork(ctx, 4 * static_cast<int64_t>(slots > 0 ? slots : 1), &ok));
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
  work.means = static_cast<double**>(TakeWork(ctx, 8 * static_cast<int64_t>(work.scratchCount), &ok));
  work.sscps = static_cast<double**>(TakeWork(ctx, 8 * static_cast<int64_t>(work.scratchCount), &ok));
  work.d = static_cast<double**>(TakeWork(ctx, 8 * static_cast<int64_t>(work.scratchCount), &ok));
  work.order = static_cast<int32_t**>(TakeWork(ctx, 8 * static_cast<int64_t>(work.scratchCount), &ok));
  for (int32_t k = 0; k < work.scratchCount && ok; ++k) {
    work.means[k] = static_cast<double*>(TakeWork(ctx, 8 * (static_cast<int64_t>(p) + 1), &ok));
    work.sscps[k] = static_cast<double*>(TakeWork(ctx, 8 * (packed + 1), &ok));
    work.d[k] = static_cast<double*>(TakeWork(ctx, 8 * (static_cast<int64_t>(p) + 1), &ok));
    work.order[k] = static_cast<int32_t*>(TakeWork(ctx, 4 * longest, &ok));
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
