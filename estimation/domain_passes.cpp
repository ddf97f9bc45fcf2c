// The passes that give every level of a batch of DOMAIN levels its sums.
//
// Both passes read every observation of the current BY group once, fetch
// it into the MODEL design and the designs it is read beside (STRATA and
// CLUSTER over all observations, the DOMAIN design always, whose
// combination row of each term names the observation's level of it), and
// decide from those fetches alone what each level's own pass decided: an
// observation whose DOMAIN fetch has a status bit lies in no level; inside
// a level its weight is its own (1 without WEIGHT), outside it the weight
// 1e-37 x the weight scale, which the fits take as 0. A level's decisions
// are therefore taken for its own observations only, and the figures that
// the observations outside it give every level alike (read, unusable
// because of the weight, reaching the use test) are counted once.
#include "estimation/domain_passes.h"

#include <cstring>
#include <initializer_list>

#include "common/design_holders.h"
#include "common/messages.h"
#include "common/procedure_context.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/design_row.h"
#include "design/levelization.h"
#include "design/levelize_pool.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "estimation/domain_analysis.h"
#include "estimation/estimation_messages.h"
#include "estimation/factor_tests.h"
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

namespace {


// Terms of a DOMAIN statement beyond this make the score pass serial (a
// row's levels are listed on the stack).
constexpr int32_t kMostBlockDomainTerms = 64;

bool AllObservationsMode(const ProcedureContext* ctx) { return ctx->directInput || ctx->noMcar; }

double WeightScale(const ProcedureContext* ctx) { return ctx->weightScale > 0 ? ctx->weightScale : 1.0; }

DesignContext* StrataOf(const ProcedureContext* ctx) {
  return ctx->strataDesign != nullptr ? ctx->strataDesign->design : nullptr;
}
DesignContext* ClusterOf(const ProcedureContext* ctx) {
  return ctx->clusterDesign != nullptr ? ctx->clusterDesign->design : nullptr;
}

int32_t ReadFailure(ProcedureContext* ctx) {
  return JoinCode(ctx, ZlevReturnCode(ZlevAccessFailed, ctx->byVariables != nullptr));
}

// Where the levels of each term go in the batch: slot[termStart[t] + row]
// is the batch index of the level of term t whose combination row is
// `row`, -1 for a level outside the batch.
struct LevelSlots {
  int32_t terms;
  int32_t* termStart;
  int32_t* slot;
};

bool MakeLevelSlots(ProcedureContext* ctx, DomainLevel* const* levels, int32_t count, LevelSlots* s) {
  const DomainDesign* dd = ctx->domainDesign;
  bool ok = true;
  s->terms = dd->termCount;
  s->termStart = static_cast<int32_t*>(TakeWork(ctx, 4 * (static_cast<int64_t>(s->terms) + 1), &ok));
  if (!ok) return false;
  s->termStart[0] = 0;
  for (int32_t t = 0; t < s->terms; ++t) s->termStart[t + 1] = s->termStart[t] + dd->levelCounts[t];
  s->slot = static_cast<int32_t*>(TakeWork(ctx, 4 * (static_cast<int64_t>(s->termStart[s->terms]) + 1), &ok));
  if (!ok) return false;
  for (int32_t g = 0; g < s->termStart[s->terms]; ++g) s->slot[g] = -1;
  for (int32_t k = 0; k < count; ++k) s->slot[s->termStart[levels[k]->termIndex] + levels[k]->levelIndex] = k;
  return true;
}

inline int32_t SlotOf(const LevelSlots& s, int32_t term, int32_t row) {
  if (row < 0 || row >= s.termStart[term + 1] - s.termStart[term]) return -1;
  return s.slot[s.termStart[term] + row];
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

// The weighted fetch's status from the fetch of both the weight and the
// responses: the responses add only the bit of a missing response, which
// a fetch without them would not have.
bool ResponseMissing(const double* y, uint32_t count) {
  for (uint32_t a = 0; a < count; ++a) {
    if (y[a] != y[a]) return true;
  }
  return false;
}

// ---- the counting and cross-product pass ------------------------------------------

struct CountLevel {
  FitRecord* fit;
  DomainLevelSums* sums;
  bool shiftFound;
  BridgeSums bridge;
};

struct CountPass {
  ProcedureContext* ctx;
  DesignContext* model;
  bool all;
  bool weighted;
  bool strict;
  bool standardized;
  bool bridged;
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
  int32_t weightStatus;    // the MODEL fetch with the weight (0 without WEIGHT)
  int32_t responseStatus;  // the MODEL fetch with the responses
  double weight;           // 1 without WEIGHT
  bool othersUsable;       // over all observations: STRATA, CLUSTER and DOMAIN fetched without a bit
  const double* responses;
  const int32_t* domainRows;
};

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
// counts and sums; dc holds its fetched state (the STB row and the bridge
// sums are built from it).
void CountInLevel(CountPass* pass, CountLevel* level, const CountRow& r, DesignContext* dc) {
  FitRecord* fit = level->fit;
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
    for (int32_t i = 0; i < p; ++i)
      UpdateMoment(x[i], w, fit->stbWeight, &fit->stbMeans[i], &fit->stbSpreads[i], first);
    UpdateMoment(y, w, fit->stbWeight, &fit->stbMeans[p], &fit->stbSpreads[p], first);
    fit->stbWeight = first ? w : fit->stbWeight + w;
  }
  if (pass->bridged && (status & (ObsBadWeight | ObsEffectMissing)) == 0) {
    AddBridgeSums(pass->ctx, fit, dc, &level->bridge, w);
  }
}

// The observation in the level's cross-products, as the level's own pass
// of the item cache adds it: the weight accepted, over all observations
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
  DomainLevelSums* sums = level->sums;
  if (sums->rowFactor != nullptr) {
    AddRefinementObservation(dc, row, sums->rowFactor, sums->shift, w, sums->refinementRow, sums->refinementSums);
  }
}

// The observation in the levels of the batch it lies in.
void CountRowInLevels(CountPass* pass, const CountRow& r, DesignContext* dc, double* row, int32_t part, int32_t parts) {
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
  DesignContext* strata = StrataOf(ctx);
  DesignContext* cluster = ClusterOf(ctx);
  DesignContext* domain = ctx->domainDesign->design;
  DesignItemCache* cache = &model->itemCache;
  int64_t rowDoubles = 0;
  CrossProductRowBuilder(model, &rowDoubles);
  bool ok = true;
  auto* row = static_cast<double*>(TakeWork(ctx, 8 * (rowDoubles > 0 ? rowDoubles : 1), &ok));
  auto* rows = static_cast<int32_t*>(TakeWork(ctx, 4 * static_cast<int64_t>(pass->slots.terms + 1), &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  if (CallbackFunction<DesignRewindFn>(model->rewindCallback)(model) != 0) return ReadFailure(ctx);
  while (CallbackFunction<DesignNextFn>(model->nextCallback)(model) == 1) {
    CountRow r{};
    double w = 1.0;
    if (pass->weighted) r.weightStatus = FetchDesignObservation(model, nullptr, &w, nullptr);
    r.weight = w;
    r.responseStatus = FetchDesignObservation(model, cache->responseValues, nullptr, nullptr);
    if (r.responseStatus < 0) {
      RecordAccessFailure(model, model->accessStatus != 0 ? model->accessStatus : HostStatusReadError);
      break;
    }
    bool others = true;
    if (pass->all) {
      for (DesignContext* dc : {strata, cluster}) {
        if (dc != nullptr && FetchDesignObservation(dc, nullptr, nullptr, nullptr) != 0) others = false;
      }
    }
    const int32_t domainStatus = FetchDesignObservation(domain, nullptr, nullptr, nullptr);
    r.othersUsable = others && domainStatus == 0;
    DomainRowsOf(domain, domainStatus, pass->slots.terms, rows);
    r.responses = cache->responseValues;
    r.domainRows = rows;
    CountRowInLevels(pass, r, model, row, 0, 1);
  }
  AllocatorFree(ctx->workPool, row, -1);
  AllocatorFree(ctx->workPool, rows, -1);
  if (model->accessStatus != 0) return ReadFailure(ctx);
  return ctx->returnCode;
}

// ---- the counting pass in blocks --------------------------------------------------
//
// The blocks decode the rows: each row's fetch statuses, weight,
// responses, DOMAIN rows, effect state and covariate values are kept, and
// the levels then take them row after row, in row order, on copies of the
// MODEL design that point at the kept values, as the serial pass takes
// them; each reduction part takes the levels whose batch index it has
// modulo the parts, so that every level's sums are added in row order
// whatever the threads.

struct CountBlocks {
  CountPass* pass;
  int32_t domainIndex;     // the DOMAIN design among the pass's
  DesignContext** adders;  // one copy of the MODEL design per reduction part
  double** rows;           // per reduction part, its builder's buffer
  int32_t adderCount;
};

struct CountScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  int32_t* weightStatus;
  int32_t* responseStatus;
  double* weights;
  uint8_t* othersUsable;
  int32_t* domainRows;     // rows x terms
  double* responses;       // rows x analysis variables
  EffectRowState* states;  // rows x effects
  double* covariates;      // rows x covariates
};

void FreeCountScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<CountScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator, {scratch->weightStatus, scratch->responseStatus, scratch->weights, scratch->othersUsable,
                           scratch->domainRows, scratch->responses, scratch->states, scratch->covariates, scratch});
}

void* MakeCountScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  const auto* blocks = static_cast<const CountBlocks*>(pass->argument);
  const DesignContext* model = pass->designs[0];
  const ModelDescription* md = model->modelDescription;
  auto* scratch = static_cast<CountScratch*>(AllocateZeroedIn(allocator, sizeof(CountScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  scratch->weightStatus = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->responseStatus = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->weights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  scratch->othersUsable = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  scratch->domainRows = static_cast<int32_t*>(TakeRowArray(allocator, 4 * int64_t{blocks->pass->slots.terms}, &ok));
  scratch->responses = static_cast<double*>(TakeRowArray(allocator, 8 * int64_t{model->analysisVarCount}, &ok));
  scratch->states = static_cast<EffectRowState*>(
      TakeRowArray(allocator, static_cast<int64_t>(sizeof(EffectRowState)) * md->modelEffectCount, &ok));
  scratch->covariates = static_cast<double*>(TakeRowArray(allocator, 8 * int64_t{md->covariateCount}, &ok));
  if (!ok) {
    FreeCountScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
}

void DecodeCountBlock(const RowBlockPass* pass, RowBlock* block) {
  const auto* blocks = static_cast<const CountBlocks*>(pass->argument);
  const CountPass* count = blocks->pass;
  auto* scratch = static_cast<CountScratch*>(block->scratch);
  DesignContext* model = scratch->copies[0];
  const ModelDescription* md = model->modelDescription;
  const uint32_t responses = model->analysisVarCount;
  const int32_t terms = count->slots.terms;
  for (int32_t i = 0; i < block->rows; ++i) {
    double* y = scratch->responses + static_cast<int64_t>(i) * responses;
    for (uint32_t a = 0; a < responses; ++a) y[a] = 0;
    double w = 1.0;
    const int32_t both = FetchRecordObservation(model, BlockRecord(block, i, 0), BlockLevels(block, i, 0), y,
                                                count->weighted ? &w : nullptr, nullptr);
    int32_t weightStatus = 0;
    int32_t responseStatus = both;
    if (count->weighted) {
      responseStatus = both < 0 ? both : both & ~ObsBadWeight;
      weightStatus = both;
      if (both >= 0 && ResponseMissing(y, responses)) {
        double again = 1.0;
        weightStatus =
            FetchRecordObservation(model, BlockRecord(block, i, 0), BlockLevels(block, i, 0), nullptr, &again, nullptr);
      }
    }
    scratch->weightStatus[i] = weightStatus;
    scratch->responseStatus[i] = responseStatus;
    scratch->weights[i] = w;
    bool others = true;
    int32_t domainStatus = -1;
    for (int32_t d = 1; d < pass->designCount; ++d) {
      const int32_t status = FetchRecordObservation(scratch->copies[d], BlockRecord(block, i, d),
                                                    BlockLevels(block, i, d), nullptr, nullptr, nullptr);
      if (d == blocks->domainIndex) domainStatus = status;
      if (status != 0) others = false;
    }
    scratch->othersUsable[i] = others ? 1 : 0;
    DomainRowsOf(scratch->copies[blocks->domainIndex], domainStatus, terms,
                 scratch->domainRows + static_cast<int64_t>(i) * terms);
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

// The block's rows into the levels of one part, on the part's copy of the
// MODEL design pointed at each row's kept values.
void ReduceCountRows(const RowBlockPass* pass, RowBlock* block, int32_t part, int32_t parts) {
  auto* blocks = static_cast<CountBlocks*>(pass->argument);
  CountPass* count = blocks->pass;
  const auto* scratch = static_cast<const CountScratch*>(block->scratch);
  DesignContext* adder = blocks->adders[part];
  ModelDescription* md = adder->modelDescription;
  const uint32_t responses = adder->analysisVarCount;
  const int32_t terms = count->slots.terms;
  EffectRowState* ownState = md->effectState;
  double* ownCovariates = adder->covariateValues;
  double* ownResponses = adder->itemCache.responseValues;
  for (int32_t i = 0; i < block->rows; ++i) {
    double* y = scratch->responses + static_cast<int64_t>(i) * responses;
    md->effectState = scratch->states + static_cast<int64_t>(i) * md->modelEffectCount;
    adder->covariateValues = scratch->covariates + static_cast<int64_t>(i) * md->covariateCount;
    adder->itemCache.responseValues = y;
    const CountRow r{scratch->weightStatus[i],
                     scratch->responseStatus[i],
                     scratch->weights[i],
                     scratch->othersUsable[i] != 0,
                     y,
                     scratch->domainRows + static_cast<int64_t>(i) * terms};
    CountRowInLevels(count, r, adder, blocks->rows[part], part, parts);
  }
  md->effectState = ownState;
  adder->covariateValues = ownCovariates;
  adder->itemCache.responseValues = ownResponses;
}

void ReduceCountBlock(const RowBlockPass* pass, RowBlock* block) { ReduceCountRows(pass, block, 0, 1); }

void ReduceCountGroupPart(const RowBlockPass* pass, RowBlock* blocks, int32_t count, int32_t part, int32_t parts) {
  const auto* cb = static_cast<const CountBlocks*>(pass->argument);
  if (parts > cb->adderCount) {
    if (part == 0) {
      for (int32_t b = 0; b < count; ++b) ReduceCountRows(pass, &blocks[b], 0, 1);
    }
    return;
  }
  for (int32_t b = 0; b < count; ++b) ReduceCountRows(pass, &blocks[b], part, parts);
}

constexpr RowBlockRoutines kCountRoutines{
    &MakeCountScratch, &FreeCountScratch, &DecodeCountBlock, &ReduceCountBlock, true, &ReduceCountGroupPart};

// The pass in blocks when it can run so: the running code, or -1 when it
// cannot (nothing read).
int32_t CountInBlocks(CountPass* pass) {
  ProcedureContext* ctx = pass->ctx;
  DesignContext* model = pass->model;
  int64_t rowDoubles = 0;
  CrossProductRowBuilder(model, &rowDoubles);
  if (pass->standardized || pass->bridged || pass->builder == &AddDenseRowProducts ||
      CallbackFunction<DesignNextFn>(model->nextCallback) != &ReadNextDesignRecord) {
    return -1;
  }
  RowBlockPass blockPass{};
  blockPass.designs[blockPass.designCount++] = model;
  if (pass->all) {
    for (DesignContext* dc : {StrataOf(ctx), ClusterOf(ctx)}) {
      if (dc != nullptr) blockPass.designs[blockPass.designCount++] = dc;
    }
  }
  CountBlocks blocks{pass, blockPass.designCount, nullptr, nullptr, 0};
  blockPass.designs[blockPass.designCount++] = ctx->domainDesign->design;
  if (!RowBlocksApply(blockPass.designs, blockPass.designCount)) return -1;
  HostAllocator* allocator = model->environment->passAllocator;
  const int32_t parts = RowBlockThreads();
  bool ok = true;
  blocks.adders = static_cast<DesignContext**>(TakeWork(ctx, 8 * int64_t{parts}, &ok));
  blocks.rows = static_cast<double**>(TakeWork(ctx, 8 * int64_t{parts}, &ok));
  if (!ok) return JoinCode(ctx, RcNoMemory);
  for (int32_t k = 0; k < parts && ok; ++k) {
    blocks.rows[k] = static_cast<double*>(TakeWork(ctx, 8 * (rowDoubles > 0 ? rowDoubles : 1), &ok));
    blocks.adders[k] = ok ? MakeWorkerDesign(model, allocator) : nullptr;
    ok = blocks.adders[k] != nullptr;
    if (ok) ++blocks.adderCount;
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
  if (code != RcSuccess) return JoinCode(ctx, RcNoMemory);
  for (int32_t d = 0; d < blockPass.designCount; ++d) {
    if (blockPass.designs[d]->accessStatus != 0) return ReadFailure(ctx);
  }
  return ctx->returnCode;
}

}  // namespace

int32_t DomainBatchLength(int64_t bytesPerLevel, int32_t remaining) {
  const int64_t budget = 256 * HostMemoryBudget();
  int64_t length = bytesPerLevel > 0 ? budget / bytesPerLevel : remaining;
  if (length < 1) length = 1;
  return length < remaining ? static_cast<int32_t>(length) : remaining;
}

int64_t DomainLevelSumsBytes(const ProcedureContext* ctx) {
  const DesignContext* model = ctx->modelOptions->design;
  const int64_t n = static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  return 8 * (PackedSize(n) + ShiftVectorLength(model, model->itemCache.shiftPlan)) +
         static_cast<int64_t>(sizeof(DomainLevelSums));
}

int32_t CountDomainLevels(ProcedureContext* ctx, DomainLevel* const* levels, int32_t count, bool strictResponse,
                          DomainLevelSums* sums) {
  DesignContext* model = ctx->modelOptions->design;
  const int64_t n = static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  const int64_t shiftLength = ShiftVectorLength(model, RequestShiftPlan(model));
  const ModelDescription* md = model->modelDescription;
  CountPass pass{};
  pass.ctx = ctx;
  pass.model = model;
  pass.all = AllObservationsMode(ctx);
  pass.weighted = model->weightVars != nullptr;
  pass.strict = strictResponse;
  pass.standardized = ctx->modelOptions->standardized != 0;
  pass.bridged = BridgeLoaded(ctx->bridge);
  pass.inside = kDomainInsideWeight * WeightScale(ctx);
  pass.threshold = kDomainOutsideWeight * WeightScale(ctx);
  int64_t rowDoubles = 0;
  pass.builder = CrossProductRowBuilder(model, &rowDoubles);
  pass.count = count;
  bool ok = MakeLevelSlots(ctx, levels, count, &pass.slots);
  pass.levels = static_cast<CountLevel*>(TakeWork(ctx, static_cast<int64_t>(sizeof(CountLevel)) * count, &ok));
  for (int32_t k = 0; k < count && ok; ++k) {
    FitRecord* fit = &levels[k]->fit;
    CountLevel* level = &pass.levels[k];
    level->fit = fit;
    level->sums = &sums[k];
    const double* rowFactor = sums[k].rowFactor;
    sums[k] = DomainLevelSums{};
    sums[k].crossProducts = static_cast<double*>(TakeWork(ctx, 8 * (PackedSize(n) > 0 ? PackedSize(n) : 1), &ok));
    if (rowFactor != nullptr) {
      sums[k].rowFactor = rowFactor;
      sums[k].refinementSums = static_cast<double*>(TakeWork(ctx, 8 * PackedSize(n), &ok));
      sums[k].refinementRow = static_cast<double*>(TakeWork(ctx, 8 * n, &ok));
    }
    sums[k].shift = static_cast<double*>(TakeWork(ctx, 8 * (shiftLength > 0 ? shiftLength : 1), &ok));
    fit->observationsUsed = fit->observationsUnusable = fit->observationsOutside = 0;
    fit->unusableWeight = 0;
    fit->domainLevelCount = 0;
    fit->weightSum = fit->domainLevelWeightSum = 0;
    ClearResponseSums(fit);
    fit->stbWeight = 0;
    if (pass.bridged) {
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
  if (!ok) return JoinCode(ctx, RcNoMemory);
  int32_t code = CountInBlocks(&pass);
  if (code < 0) code = CountSerially(&pass);
  if (code > RcWarning) return code;
  for (int32_t k = 0; k < count; ++k) {
    FitRecord* fit = pass.levels[k].fit;
    const auto used = static_cast<int64_t>(fit->observationsUsed);
    fit->observationsRead = static_cast<int32_t>(pass.read);
    fit->observationsUnusable = static_cast<int32_t>(pass.read - used);
    fit->observationsOutside = pass.all ? static_cast<int32_t>(pass.reached - used) : 0;
    fit->unusableWeight = pass.all ? static_cast<int32_t>(pass.badWeight) : 0;
    if (pass.bridged) FinishBridgeArrays(fit, model, &pass.levels[k].bridge);
    if (!pass.levels[k].shiftFound && shiftLength > 0) {
      std::memset(sums[k].shift, 0, 8 * static_cast<size_t>(shiftLength));
    }
  }
  return ctx->returnCode;
}

// ---- the score pass ----------------------------------------------------------------

namespace {

// The level of a STRATA or CLUSTER design's one effect for the observation
// it has just fetched.
int32_t UnitOf(const DesignContext* reader) {
  return static_cast<int32_t>(reader->modelDescription->effectState[0].combinationRow);
}

int32_t UnitCount(const DesignContext* reader) {
  const ModelDescription* md = reader->modelDescription;
  return md->modelEffectCount > 0 ? static_cast<int32_t>(md->modelEffects[0].combinationRows) : 0;
}

struct ScoreLevel {
  DomainLevel* level;
  ScoreFrame frame;
};

struct ScorePass {
  ProcedureContext* ctx;
  DesignContext* model;
  DesignContext* reader;  // the sampling units: CLUSTER, else STRATA
  bool clusters;
  bool plain;
  bool weighted;
  double threshold;  // a weight at or below this is 0 in a level's scores
  int32_t p;
  int64_t packed;
  int32_t units;
  LevelSlots slots;
  ScoreLevel* levels;
  int32_t count;
  // Every level's: the units' observation counts and (NOMCAR) their
  // observations lost for their weights.
  int32_t* unitObservations;
  int32_t* unitProblems;
  double* work;  // p doubles
  // Observations as the units, their strata's SSCPs too many to keep
  // (DomainStrataFolded): the first pass keeps each stratum's running mean
  // alone; the second adds each observation's term of its stratum's
  // centred SSCP to `folded` with factors[stratum].
  bool meansOnly;
  double* folded;
  const double* factors;
};

// The doubles a level keeps per unit: a cluster's total; a stratum's mean
// and, unless its SSCP is folded by a second pass, its centred SSCP.
int64_t UnitScoreDoubles(const ProcedureContext* ctx, bool clusters) {
  const int64_t p = ctx->parameterCount;
  return clusters || DomainStrataFolded(ctx) ? p : p + PackedSize(p);
}

// Score z of the observation (in the level) joins the level's unit.
void AddUnitScore(ScorePass* pass, DomainLevel* level, int32_t unit, const double* z) {
  const int32_t p = pass->p;
  if (pass->clusters) {
    double* total = level->unitScores + static_cast<int64_t>(unit) * p;
    for (int32_t i = 0; i < p; ++i) total[i] += z[i];
    return;
  }
  const bool meansOnly = pass->meansOnly || pass->folded != nullptr;
  double* moments = level->unitScores + static_cast<int64_t>(unit) * (meansOnly ? p : p + pass->packed);
  const int32_t k = ++level->unitCounts[unit];
  if (pass->folded != nullptr && pass->factors[unit] != 0) {
    AddToLevel(k, z, p, moments, pass->folded, pass->factors[unit], false, pass->work);
  } else {
    AddToLevel(k, z, p, moments, meansOnly ? nullptr : moments + p, pass->work);
  }
}

// The level's score of the observation (its design row x, which is left
// alone; `shifted` holds p doubles of work) into z: false when its weight
// in the level is 0, so that it adds nothing there.
bool LevelScore(const ScorePass* pass, const ScoreLevel& level, const DesignContext* dc, const double* x, double y,
                double w, double* shifted, double* z) {
  if (!(w > pass->threshold)) return false;
  const int32_t p = pass->p;
  std::memcpy(shifted, x, 8 * static_cast<size_t>(p));
  WeightedResidualScore(dc, shifted, level.frame, p, y, w, z);
  // An observation is a sampling unit when the units are strata.
  if (!pass->clusters) ToFactorCoordinates(level.frame.factor, p, z);
  return true;
}

int32_t ScoreSerially(ScorePass* pass) {
  ProcedureContext* ctx = pass->ctx;
  DesignContext* model = pass->model;
  DesignContext* strata = StrataOf(ctx);
  DesignContext* cluster = ClusterOf(ctx);
  DesignContext* domain = ctx->domainDesign->design;
  const int32_t p = pass->p;
  const int32_t terms = pass->slots.terms;
  bool ok = true;
  auto* x = static_cast<double*>(TakeWork(ctx, 8 * (int64_t{p} + 1), &ok));
  auto* shifted = static_cast<double*>(TakeWork(ctx, 8 * (int64_t{p} + 1), &ok));
  auto* z = static_cast<double*>(TakeWork(ctx, 8 * (int64_t{p} + 1) * (terms > 0 ? terms : 1), &ok));
  auto* scored = static_cast<uint8_t*>(TakeWork(ctx, terms + 1, &ok));
  auto* rows = static_cast<int32_t*>(TakeWork(ctx, 4 * (int64_t{terms} + 1), &ok));
  if (!ok) return RcNoMemory;
  double* y = model->itemCache.responseValues;
  if (CallbackFunction<DesignRewindFn>(model->rewindCallback)(model) != 0) return RcOutputFailure;
  while (CallbackFunction<DesignNextFn>(model->nextCallback)(model) == 1) {
    // Over all observations every other design must be usable, and the
    // units' level is the one its fetch gave here.
    int32_t domainStatus = -1;
    if (!pass->plain) {
      bool usable = true;
      for (DesignContext* dc : {strata, cluster}) {
        if (dc != nullptr && usable) usable = FetchDesignObservation(dc, nullptr, nullptr, nullptr) == 0;
      }
      if (!usable) continue;
      domainStatus = FetchDesignObservation(domain, nullptr, nullptr, nullptr);
      if (domainStatus != 0) continue;
    }
    const int32_t status = FetchDesignObservation(model, y, nullptr, nullptr);
    if (status < 0) break;
    bool zeroScore = false;
    if ((status & kUnusableBits) != 0) {
      if (ctx->noMcar) {
        if ((status & (ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) == 0) continue;
        bool bad = false;
        if (pass->weighted) {
          double w = 0;
          const int32_t ws = FetchDesignObservation(model, nullptr, &w, nullptr);
          bad = ws < 0 || (ws & ObsBadWeight) != 0;
        }
        if (bad) {
          const int32_t u = UnitOf(pass->reader);
          if (u >= 0 && u < pass->units && pass->unitProblems != nullptr) ++pass->unitProblems[u];
          continue;
        }
        zeroScore = true;
      } else if (!pass->plain) {
        continue;
      }
    }
    for (int32_t t = 0; t < terms; ++t) scored[t] = 0;
    if (!zeroScore) {
      BuildDesignRow(model, nullptr, nullptr, x);
      double w = 1.0;
      bool accepted = true;
      if (pass->weighted) accepted = FetchDesignObservation(model, nullptr, &w, nullptr) == 0;
      if (pass->plain) domainStatus = FetchDesignObservation(domain, nullptr, nullptr, nullptr);
      if (!accepted && !pass->plain) continue;
      DomainRowsOf(domain, domainStatus, terms, rows);
      for (int32_t t = 0; t < terms; ++t) {
        const int32_t k = SlotOf(pass->slots, t, rows[t]);
        if (k >= 0) scored[t] = LevelScore(pass, pass->levels[k], model, x, y[0], w, shifted, z + t * (p + 1)) ? 1 : 0;
      }
    }
    int32_t u = -1;
    if (pass->plain) {
      const int32_t readerStatus = FetchDesignObservation(pass->reader, nullptr, nullptr, nullptr);
      if (readerStatus >= 0 && (readerStatus & kUnusableBits) == 0) u = UnitOf(pass->reader);
    } else {
      u = UnitOf(pass->reader);
    }
    if (u < 0 || u >= pass->units) continue;
    ++pass->unitObservations[u];
    for (int32_t t = 0; t < terms; ++t) {
      if (scored[t] != 0) AddUnitScore(pass, pass->levels[SlotOf(pass->slots, t, rows[t])].level, u, z + t * (p + 1));
    }
  }
  if (model->accessStatus != 0 || pass->reader->accessStatus != 0) return RcOutputFailure;
  return RcSuccess;
}

// ---- the score pass in blocks -----------------------------------------------------
//
// Without NOMCAR, with the default reader: a block's rows are decoded on the
// block's copies of the designs, each row's unit and its score in every
// level of the batch it lies in kept; the scores then join their levels'
// units row after row, in row order, as the serial pass adds them.

struct ScoreBlocks {
  ScorePass* pass;
  int32_t readerIndex;
  int32_t domainIndex;
};

struct ScoreScratch {
  DesignContext* copies[kMostRowBlockDesigns];
  double* x;
  double* shifted;
  int32_t* units;   // per row: its unit, -1 when it adds nothing
  uint8_t* scored;  // rows x terms: the row has a score in the term's level
  int32_t* slots;   // rows x terms: that level's batch index
  double* z;        // rows x terms x p
};

void FreeScoreScratch(const RowBlockPass* pass, HostAllocator* allocator, void* block) {
  auto* scratch = static_cast<ScoreScratch*>(block);
  if (scratch == nullptr) return;
  FreeBlockCopies(pass, allocator, scratch->copies);
  ReleaseParts(allocator,
               {scratch->x, scratch->shifted, scratch->units, scratch->scored, scratch->slots, scratch->z, scratch});
}

void* MakeScoreScratch(const RowBlockPass* pass, HostAllocator* allocator) {
  const ScorePass* score = static_cast<const ScoreBlocks*>(pass->argument)->pass;
  const int64_t terms = score->slots.terms > 0 ? score->slots.terms : 1;
  const int64_t p = score->p > 0 ? score->p : 1;
  auto* scratch = static_cast<ScoreScratch*>(AllocateZeroedIn(allocator, sizeof(ScoreScratch)));
  if (scratch == nullptr) return nullptr;
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  scratch->x = static_cast<double*>(AllocateReported(allocator, 8 * p, AllocArray));
  scratch->shifted = static_cast<double*>(AllocateReported(allocator, 8 * p, AllocArray));
  ok = ok && scratch->x != nullptr && scratch->shifted != nullptr;
  scratch->units = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->scored = static_cast<uint8_t*>(TakeRowArray(allocator, terms, &ok));
  scratch->slots = static_cast<int32_t*>(TakeRowArray(allocator, 4 * terms, &ok));
  scratch->z = static_cast<double*>(TakeRowArray(allocator, 8 * terms * p, &ok));
  if (!ok) {
    FreeScoreScratch(pass, allocator, scratch);
    return nullptr;
  }
  return scratch;
}

void DecodeScoreBlock(const RowBlockPass* pass, RowBlock* block) {
  const auto* blocks = static_cast<const ScoreBlocks*>(pass->argument);
  const ScorePass* score = blocks->pass;
  auto* scratch = static_cast<ScoreScratch*>(block->scratch);
  DesignContext* model = scratch->copies[0];
  DesignContext* reader = scratch->copies[blocks->readerIndex];
  DesignContext* domain = scratch->copies[blocks->domainIndex];
  const int32_t p = score->p;
  const int32_t terms = score->slots.terms;
  const uint32_t responses = model->analysisVarCount;
  double* y = model->itemCache.responseValues;
  int32_t rows[kMostBlockDomainTerms];
  for (int32_t i = 0; i < block->rows; ++i) {
    scratch->units[i] = -1;
    uint8_t* scored = scratch->scored + static_cast<int64_t>(i) * terms;
    for (int32_t t = 0; t < terms; ++t) scored[t] = 0;
    int32_t domainStatus = -1;
    if (!score->plain) {
      bool usable = true;
      for (int32_t d = 1; d < pass->designCount && usable; ++d) {
        const int32_t status = FetchRecordObservation(scratch->copies[d], BlockRecord(block, i, d),
                                                      BlockLevels(block, i, d), nullptr, nullptr, nullptr);
        if (d == blocks->domainIndex) domainStatus = status;
        usable = status == 0;
      }
      if (!usable) continue;
    }
    for (uint32_t a = 0; a < responses; ++a) y[a] = 0;
    double w = 1.0;
    const int32_t both = FetchRecordObservation(model, BlockRecord(block, i, 0), BlockLevels(block, i, 0), y,
                                                score->weighted ? &w : nullptr, nullptr);
    if (both < 0) continue;
    const int32_t status = score->weighted ? both & ~ObsBadWeight : both;
    if ((status & kUnusableBits) != 0 && !score->plain) continue;
    int32_t weightStatus = both;
    if (score->weighted && ResponseMissing(y, responses)) {
      double again = 1.0;
      weightStatus =
          FetchRecordObservation(model, BlockRecord(block, i, 0), BlockLevels(block, i, 0), nullptr, &again, nullptr);
    }
    const bool accepted = !score->weighted || weightStatus == 0;
    if (!accepted && !score->plain) continue;
    BuildDesignRow(model, nullptr, nullptr, scratch->x);
    if (score->plain) {
      domainStatus = FetchRecordObservation(domain, BlockRecord(block, i, blocks->domainIndex),
                                            BlockLevels(block, i, blocks->domainIndex), nullptr, nullptr, nullptr);
      const int32_t readerStatus =
          FetchRecordObservation(reader, BlockRecord(block, i, blocks->readerIndex),
                                 BlockLevels(block, i, blocks->readerIndex), nullptr, nullptr, nullptr);
      if (readerStatus < 0 || (readerStatus & kUnusableBits) != 0) continue;
    }
    const int32_t u = UnitOf(reader);
    if (u < 0 || u >= score->units) continue;
    scratch->units[i] = u;
    DomainRowsOf(domain, domainStatus, terms, rows);
    for (int32_t t = 0; t < terms; ++t) {
      const int32_t k = SlotOf(score->slots, t, rows[t]);
      scratch->slots[static_cast<int64_t>(i) * terms + t] = k;
      if (k < 0) continue;
      double* z = scratch->z + (static_cast<int64_t>(i) * terms + t) * p;
      scored[t] = LevelScore(score, score->levels[k], model, scratch->x, y[0], w, scratch->shifted, z) ? 1 : 0;
    }
  }
}

void ReduceScoreBlock(const RowBlockPass* pass, RowBlock* block) {
  auto* blocks = static_cast<ScoreBlocks*>(pass->argument);
  ScorePass* score = blocks->pass;
  const auto* scratch = static_cast<const ScoreScratch*>(block->scratch);
  const int32_t terms = score->slots.terms;
  for (int32_t i = 0; i < block->rows; ++i) {
    const int32_t u = scratch->units[i];
    if (u < 0) continue;
    ++score->unitObservations[u];
    for (int32_t t = 0; t < terms; ++t) {
      const int64_t at = static_cast<int64_t>(i) * terms + t;
      if (scratch->scored[at] == 0) continue;
      AddUnitScore(score, score->levels[scratch->slots[at]].level, u, scratch->z + at * score->p);
    }
  }
}

constexpr RowBlockRoutines kScoreRoutines{
    &MakeScoreScratch, &FreeScoreScratch, &DecodeScoreBlock, &ReduceScoreBlock, true, nullptr};

// The score pass in blocks when it can run so: RcSuccess or RcNoMemory
// when it ran, -1 when it cannot.
int32_t ScoreInBlocks(ScorePass* pass) {
  ProcedureContext* ctx = pass->ctx;
  DesignContext* model = pass->model;
  if (ctx->noMcar || pass->slots.terms > kMostBlockDomainTerms ||
      CallbackFunction<DesignNextFn>(model->nextCallback) != &ReadNextDesignRecord) {
    return -1;
  }
  RowBlockPass blockPass{};
  blockPass.designs[blockPass.designCount++] = model;
  ScoreBlocks blocks{pass, -1, -1};
  if (pass->plain) {
    blocks.readerIndex = blockPass.designCount;
    blockPass.designs[blockPass.designCount++] = pass->reader;
  } else {
    for (DesignContext* dc : {StrataOf(ctx), ClusterOf(ctx)}) {
      if (dc == nullptr) continue;
      if (dc == pass->reader) blocks.readerIndex = blockPass.designCount;
      blockPass.designs[blockPass.designCount++] = dc;
    }
  }
  blocks.domainIndex = blockPass.designCount;
  blockPass.designs[blockPass.designCount++] = ctx->domainDesign->design;
  if (blocks.readerIndex < 0 || !RowBlocksApply(blockPass.designs, blockPass.designCount)) return -1;
  blockPass.routines = &kScoreRoutines;
  blockPass.argument = &blocks;
  const int32_t code = RunRowBlocks(&blockPass, model->environment->passAllocator);
  if (code != RcSuccess) return code;
  for (int32_t d = 0; d < blockPass.designCount; ++d) {
    if (blockPass.designs[d]->accessStatus != 0) return RcOutputFailure;
  }
  return RcSuccess;
}

}  // namespace

bool DomainStrataFolded(const ProcedureContext* ctx) {
  if (ctx->clusterDesign != nullptr || ctx->strataDesign == nullptr) return false;
  const int64_t p = ctx->parameterCount;
  return static_cast<int64_t>(ctx->strataDesign->levelCount) * (p + PackedSize(p)) > KeptStratumSscpDoubles(ctx);
}

int64_t DomainScoreBytes(const ProcedureContext* ctx) {
  const int64_t p = ctx->parameterCount;
  if (ctx->clusterDesign != nullptr) return 8 * static_cast<int64_t>(ctx->clusterDesign->clusterCount) * p;
  const int64_t strata = ctx->strataDesign->levelCount;
  return strata * (8 * UnitScoreDoubles(ctx, false) + 4);
}

namespace {

// The score pass's setup over the `count` levels (each with its fit); the
// levels' unit arrays are made unless `ownArrays` is false (a second
// pass over the arrays of the first). False after a reported shortage, or
// with the code 1012 in *code when a level's scores cannot be formed.
bool StartScorePass(ProcedureContext* ctx, DomainLevel* const* levels, int32_t count, bool ownArrays,
                    ScorePass* pass, int32_t* code) {
  DesignContext* model = ctx->modelOptions->design;
  *pass = ScorePass{};
  pass->ctx = ctx;
  pass->model = model;
  pass->clusters = ctx->clusterDesign != nullptr;
  pass->reader = pass->clusters ? ClusterOf(ctx) : StrataOf(ctx);
  pass->plain = !AllObservationsMode(ctx);
  pass->weighted = model->weightVars != nullptr;
  pass->threshold = kDomainOutsideWeight * WeightScale(ctx);
  pass->p = ctx->parameterCount;
  pass->packed = PackedSize(pass->p);
  pass->units = UnitCount(pass->reader);
  pass->count = count;
  pass->meansOnly = DomainStrataFolded(ctx);
  *code = RcNoMemory;
  const int64_t units = pass->units > 0 ? pass->units : 1;
  bool ok = MakeLevelSlots(ctx, levels, count, &pass->slots);
  pass->levels = static_cast<ScoreLevel*>(TakeWork(ctx, static_cast<int64_t>(sizeof(ScoreLevel)) * count, &ok));
  pass->unitObservations = static_cast<int32_t*>(TakeWork(ctx, 4 * units, &ok));
  pass->work = static_cast<double*>(TakeWork(ctx, 8 * (int64_t{pass->p} + 1), &ok));
  for (int32_t k = 0; k < count && ok; ++k) {
    DomainLevel* level = levels[k];
    if (!ScoresCanBeFormed(ctx, &level->fit)) {
      *code = RcOutputFailure;
      return false;
    }
    pass->levels[k] = ScoreLevel{level, ScoreFrameOf(ctx, &level->fit)};
    if (!ownArrays) continue;
    const int64_t each = UnitScoreDoubles(ctx, pass->clusters);
    level->unitScores = static_cast<double*>(TakeWork(ctx, 8 * units * (each > 0 ? each : 1), &ok));
    if (!pass->clusters) level->unitCounts = static_cast<int32_t*>(TakeWork(ctx, 4 * units, &ok));
  }
  return ok;
}

// Gives the blocks of StartScorePass that are the pass's own back.
void EndScorePass(ProcedureContext* ctx, ScorePass* pass) {
  for (void* block : {static_cast<void*>(pass->work), static_cast<void*>(pass->unitObservations),
                      static_cast<void*>(pass->levels), static_cast<void*>(pass->slots.slot),
                      static_cast<void*>(pass->slots.termStart)}) {
    if (block != nullptr) AllocatorFree(ctx->workPool, block, -1);
  }
}

}  // namespace

int32_t ScoreDomainLevels(ProcedureContext* ctx, DomainLevel* const* levels, int32_t count) {
  ScorePass pass{};
  int32_t failure = RcSuccess;
  if (!StartScorePass(ctx, levels, count, true, &pass, &failure)) {
    EndScorePass(ctx, &pass);
    return JoinCode(ctx, failure);
  }
  if (ctx->noMcar) {
    pass.unitProblems = pass.clusters ? ctx->clusterWeightProblems : ctx->stratumWeightProblems;
    if (pass.unitProblems != nullptr) std::memset(pass.unitProblems, 0, 4 * static_cast<size_t>(pass.units));
  }
  int32_t code = ScoreInBlocks(&pass);
  if (code < 0) code = ScoreSerially(&pass);
  if (code == RcNoMemory) {
    EndScorePass(ctx, &pass);
    return JoinCode(ctx, RcNoMemory);
  }
  if (code == RcSuccess && pass.plain) {
    for (int32_t u = 0; u < pass.units; ++u) {
      if (pass.unitObservations[u] != 0) continue;
      HostPutMessage(MsgGroupProcedure, MsgLevelWithoutObservations);
      code = RcDataError;
      break;
    }
  }
  if (code != RcSuccess) {
    EndScorePass(ctx, &pass);
    JoinCode(ctx, code);
    return AbandonGroup(ctx);
  }
  if (pass.clusters) {
    const int32_t q = pass.units < ctx->clusterDesign->clusterCount ? pass.units : ctx->clusterDesign->clusterCount;
    if (q > 0) std::memcpy(ctx->clusterObservations, pass.unitObservations, 4 * static_cast<size_t>(q));
  } else {
    const int32_t strata = ctx->strataDesign->levelCount;
    for (int32_t h = 0; h < strata && h < pass.units; ++h) {
      ctx->stratumCounts[h] = pass.unitObservations[h];
      ctx->stratumUnits[h] = pass.unitObservations[h];
    }
  }
  EndScorePass(ctx, &pass);
  return ctx->returnCode;
}

void LoadDomainLevelScores(ProcedureContext* ctx, DomainLevel* level) {
  const int32_t p = ctx->parameterCount;
  if (ctx->clusterDesign != nullptr) {
    int32_t q = UnitCount(ClusterOf(ctx));
    if (q > ctx->clusterDesign->clusterCount) q = ctx->clusterDesign->clusterCount;
    if (q > 0 && p > 0) std::memcpy(ctx->clusterTotals, level->unitScores, 8 * static_cast<size_t>(q) * p);
    // The clusters are the sampling units: their totals go to the factor
    // coordinates here.
    const ScoreFrame frame = ScoreFrameOf(ctx, &level->fit);
    for (int32_t c = 0; c < q; ++c) {
      ToFactorCoordinates(frame.factor, p, ctx->clusterTotals + static_cast<int64_t>(c) * p);
    }
    ReleaseDomainLevelScores(ctx, level);
    return;
  }
  // The level's own scores of a stratum's units (m of its n) joined with
  // the zero scores of the others: mean (m/n) mean.
  std::memset(ctx->stratumMeans, 0, 8 * static_cast<size_t>(ctx->stratumSlots) * static_cast<size_t>(p));
  const int32_t strata = UnitCount(StrataOf(ctx));
  for (int32_t h = 0; h < strata && h < ctx->strataDesign->levelCount; ++h) {
    const int32_t m = level->unitCounts[h];
    const int32_t n = ctx->stratumCounts[h];
    if (m == 0 || n == 0) continue;
    const double* own = level->unitScores + h * UnitScoreDoubles(ctx, false);
    double* mean = ctx->stratumMeans + static_cast<int64_t>(h) * p;
    const double share = static_cast<double>(m) / n;
    for (int32_t i = 0; i < p; ++i) mean[i] = share * own[i];
  }
}

namespace {

struct LevelSscps {
  const ProcedureContext* ctx;
  const DomainLevel* level;
};

// Stratum h's centred SSCP of the level's scores: its own units' (m of
// the stratum's n) joined with the zero scores of the others, SSCP plus
// m (n - m)/n mean mean' with the mean of its own.
void FormLevelSscp(const void* data, int32_t h, double* sscp) {
  const auto* of = static_cast<const LevelSscps*>(data);
  const ProcedureContext* ctx = of->ctx;
  const int32_t p = ctx->parameterCount;
  const int64_t packed = PackedSize(p);
  const int32_t strata = UnitCount(StrataOf(ctx));
  const int32_t m = h < strata ? of->level->unitCounts[h] : 0;
  const int32_t n = ctx->stratumCounts[h];
  if (m == 0 || n == 0) {
    std::memset(sscp, 0, 8 * static_cast<size_t>(packed));
    return;
  }
  const double* own = of->level->unitScores + static_cast<int64_t>(h) * (p + packed);
  std::memcpy(sscp, own + p, 8 * static_cast<size_t>(packed));
  if (m == n) return;
  const double spread = static_cast<double>(m) * (n - m) / n;
  double* row = sscp;
  for (int32_t i = 0; i < p; ++i) {
    const double di = spread * own[i];
    for (int32_t j = 0; j <= i; ++j) row[j] += di * own[j];
    row += i + 1;
  }
}

// The level's strata's SSCPs folded by a second score pass over the
// level's observations (DomainStrataFolded): each observation's term of
// its stratum's SSCP of its own units, as the running update forms it,
// with its stratum's factor; then each stratum's part of the zero scores
// of its units outside the level, m (n - m)/n mean mean' with the mean of
// its own, with the same factor. The level's means come out of the pass
// as the first pass left them.
struct LevelFold {
  ProcedureContext* ctx;
  DomainLevel* level;
};

int32_t FoldLevelScores(const void* data, const double* factors) {
  const auto* of = static_cast<const LevelFold*>(data);
  ProcedureContext* ctx = of->ctx;
  DomainLevel* level = of->level;
  ScorePass pass{};
  int32_t failure = RcSuccess;
  DomainLevel* const levels[1] = {level};
  if (!StartScorePass(ctx, levels, 1, false, &pass, &failure)) {
    EndScorePass(ctx, &pass);
    return failure;
  }
  pass.folded = ctx->scoreSscp;
  pass.factors = factors;
  const int32_t strata = UnitCount(StrataOf(ctx));
  if (strata > 0) std::memset(level->unitCounts, 0, 4 * static_cast<size_t>(strata));
  int32_t code = ScoreInBlocks(&pass);
  if (code < 0) code = ScoreSerially(&pass);
  EndScorePass(ctx, &pass);
  if (code != RcSuccess) return code;
  const int32_t p = ctx->parameterCount;
  for (int32_t h = 0; h < strata && h < ctx->strataDesign->levelCount; ++h) {
    const int32_t m = level->unitCounts[h];
    const int32_t n = ctx->stratumCounts[h];
    if (m == 0 || n == 0 || m == n || factors[h] == 0) continue;
    const double* own = level->unitScores + static_cast<int64_t>(h) * p;
    AddWeightedOuterProduct(own, p, factors[h] * m * (n - m) / n, ctx->scoreSscp);
  }
  return RcSuccess;
}

}  // namespace

int32_t FoldDomainLevelStrata(ProcedureContext* ctx, DomainLevel* level) {
  const LevelSscps of{ctx, level};
  const LevelFold fold{ctx, level};
  const StratumSscpSource source = DomainStrataFolded(ctx) ? StratumSscpSource{&fold, nullptr, &FoldLevelScores}
                                                           : StratumSscpSource{&of, &FormLevelSscp, nullptr};
  const int32_t code = PoolSingleUnitStrata(ctx, &source);
  ReleaseDomainLevelScores(ctx, level);
  return code;
}

void ReleaseDomainLevelScores(ProcedureContext* ctx, DomainLevel* level) {
  HostAllocator* pool = ctx->workPool;
  if (level->unitScores != nullptr) AllocatorFree(pool, level->unitScores, -1);
  if (level->unitCounts != nullptr) AllocatorFree(pool, level->unitCounts, -1);
  level->unitScores = nullptr;
  level->unitCounts = nullptr;
}
