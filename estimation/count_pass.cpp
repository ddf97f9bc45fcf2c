// The counting and cross-product pass of a set of fits (set_passes.h): one
// decode of every row, serial or in blocks, and one reduction per member.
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

namespace {

// ---- the counting and cross-product pass ------------------------------------------

struct CountLevel {
  // The level's fit record and its count of rows. The shift flag below turns true once a row of
  // positive weight has supplied the level's shifts, which then stay fixed for the pass.
  SubsetFit* subset;
  LevelSums* sums;
  bool shiftFound;
  BridgeSums bridge;
};

struct CountPass {
  ProcedureContext* ctx;
  // The MODEL design, also entry 0 of the design list. DecodeCountRow depends on that place.
  DesignContext* model;
  PassDesigns designs;
  bool all;
  bool weighted;
  // With strict, a response fetch must give status 0 to be used; otherwise it is enough that no
  // unusable bit is set.
  bool strict;
  bool standardized;
  bool bridged;
  // The whole sample, or null.
  FitRecord* sample;
  // Belongs to the caller, and is raised only by rows used in the whole sample.
  double* largestWeight;
  BridgeSums* bridge;
  // The levels.
  double inside;     // a weight above this lies in the level
  double threshold;  // a weight at or below this is 0 in the level's sums
  // Set only when the pass has levels, as are the slots and the two weight limits above.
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
  // A negative value means the read itself failed; otherwise it is a set of bits, 0 for a clean
  // fetch.
  int32_t both;            // the MODEL fetch with the responses and the weight
  int32_t weightStatus;    // the MODEL fetch with the weight alone (0 without WEIGHT)
  int32_t responseStatus;  // the MODEL fetch with the responses alone
  double weight;           // 1 without WEIGHT
  bool othersUsable;       // over all observations: STRATA, CLUSTER and DOMAIN fetched without a bit
  // Borrowed: the design's own response values in the serial pass, a row of the block's scratch in
  // the block pass.
  const double* responses;
  const int32_t* domainRows;
};

// The row's fetches: false when the read failed.
bool DecodeCountRow(const CountPass* pass, const RowAt& at, double* y, int32_t* domainRows, CountRow* r) {
  const uint32_t responses = pass->model->analysisVarCount;
  // Cleared first, so a response that the fetch leaves unset cannot carry over the previous row's
  // value.
  for (uint32_t a = 0; a < responses; ++a) y[a] = 0;
  double w = 1.0;
  // Without WEIGHT no weight is asked for, so w keeps its 1 and the sums become plain counts.
  const int32_t both = FetchAt(at, 0, y, pass->weighted ? &w : nullptr);
  r->both = both;
  r->weight = w;
  r->weightStatus = 0;
  r->responseStatus = both;
  r->responses = y;
  r->domainRows = domainRows;
  if (both < 0) return false;
  if (pass->weighted) {
    // One fetch normally serves both questions: the response status is the joint status without
    // its weight bit.
    r->responseStatus = both & ~ObsBadWeight;
    r->weightStatus = both;
    // A missing response marks the joint status, which then no longer speaks for the weight alone.
    // Only then is the weight fetched a second time; the value already taken is kept and only the
    // new status is used.
    if (ResponseMissing(y, responses)) {
      double again = 1.0;
      r->weightStatus = FetchAt(at, 0, nullptr, &again);
    }
  }
  bool others = true;
  int32_t domainStatus = -1;
  // The loop does not stop at the first unusable design, because the DOMAIN status is needed below
  // whatever STRATA or CLUSTER gave.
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
      // From here such a row can no longer be used; it can only reach the bridge sums at the end,
      // and does so with weight 0.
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
    // Read before the count is raised: it tells the moment updates to start from this row instead
    // of from earlier means.
    const bool first = fit->observationsUsed == 0;
    ++fit->observationsUsed;
    if (w > *pass->largestWeight) *pass->largestWeight = w;
    fit->weightSum += w;
    AddResponseToSums(fit, w, y);
    if (pass->standardized) {
      const int32_t p = ctx->parameterCount;
      // The row is built in the context's single work array, so this path cannot run on several
      // threads; CountInBlocks declines a standardized fit.
      BuildDesignRow(dc, nullptr, nullptr, ctx->workArray);
      for (int32_t i = 0; i < p; ++i) {
        UpdateMoment(ctx->workArray[i], w, fit->stbWeight, &fit->stbMeans[i], &fit->stbSpreads[i], first);
      }
      // Position p, after the p design columns, holds the response, so both arrays need p + 1
      // entries.
      UpdateMoment(y, w, fit->stbWeight, &fit->stbMeans[p], &fit->stbSpreads[p], first);
      // Raised only after all p + 1 updates, since each of them needs the weight of the rows
      // before this one.
      fit->stbWeight = first ? w : fit->stbWeight + w;
    }
  } else {
    ++fit->observationsUnusable;
    // Splits off the rows lost to missing values. Those refused earlier for STRATA, CLUSTER or
    // DOMAIN count as unusable but not here.
    if (pass->all && (status & (ObsEffectMissing | ObsAnalysisMissing | ObsEffectUnusable)) != 0) {
      ++fit->unusableMissing;
    }
  }
  // Stands outside the usable branch: a row without a response still enters the bridge sums when
  // its weight and effects are present.
  if (pass->bridged && (status & (ObsBadWeight | ObsEffectMissing)) == 0) AddBridgeSums(ctx, fit, dc, pass->bridge, w);
}

// Here any bit of the weight fetch refuses the row, a narrower rule than the bit test
// CountInSample applies by default.
bool WeightAccepted(const CountPass* pass, const CountRow& r) { return !pass->weighted || r.weightStatus == 0; }

// Runs once per observation, before it is known which levels hold it. The read count covers every
// row; the other two are kept only over all observations.
void CountShared(CountPass* pass, const CountRow& r) {
  ++pass->read;
  if (!pass->all) return;
  if (!WeightAccepted(pass, r)) {
    if (r.weightStatus < 0 || (r.weightStatus & ObsBadWeight) != 0) ++pass->badWeight;
    return;
  }
  // The same conditions that CountInLevel sets before it looks at the level's weight. Reached less
  // used is therefore the number of usable rows outside the level.
  if (r.responseStatus == 0 && r.othersUsable) ++pass->reached;
}

// The observation, which lies in the level's combination, in the level's
// counts and sums; dc holds its fetched state.
void CountInLevel(CountPass* pass, CountLevel* level, const CountRow& r, DesignContext* dc) {
  FitRecord* fit = &level->subset->record;
  // Counts every row of the combination, before weight or response is looked at.
  ++level->subset->rows;
  const double w = r.weight;
  // A negligible weight does not put the row in the level. The level's count and weight sum below
  // ask for nothing more, so they include rows whose response is missing.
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
      // A row that lacks only its response still supports the bridge sums, as in the whole sample,
      // but enters here with its own weight instead of 0.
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
    // The default figures follow the lenient rule even in a strict pass. A row with a harmless
    // status bit then raises defaultUsed but not observationsUsed.
    if (usable) {
      ++level->sums->defaultUsed;
      level->sums->defaultWeightSum += w;
    }
    used = pass->strict ? status == 0 : usable;
  }
  if (!used) return;
  const double y = r.responses[0];
  // The same order as in CountInSample: the flag is taken before the count rises, and stbWeight
  // grows only after the moments have used its old value.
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
  // These tests are made afresh and not taken from CountInLevel, because the cross-products also
  // take rows that the counts leave out for their small weight.
  if (!WeightAccepted(pass, r) || (pass->all && !r.othersUsable)) return;
  const int32_t status = r.responseStatus;
  const bool responded = pass->strict ? status == 0 : status >= 0 && (status & kUnusableBits) == 0;
  if (!responded) return;
  double w = r.weight;
  // The row is not skipped but added with weight 0, so the builder still sees it.
  if (w <= pass->threshold) w = 0.0;
  DesignItemCache* cache = &dc->itemCache;
  // Must precede the builder, which takes the shifts as an argument: products added under
  // different shifts could not be combined. When ShiftsOfRow gives false, the next row of positive
  // weight is tried.
  if (!level->shiftFound && w > 0.0) level->shiftFound = ShiftsOfRow(dc, row, level->sums->shift);
  pass->builder(dc, cache, dc->modelDescription, row, level->sums->crossProducts, w, level->sums->shift);
  LevelSums* sums = level->sums;
  // Only a level whose caller supplied a row factor gathers refinement sums. They take the same
  // weight and shifts as the cross-products, so the two describe the same rows.
  if (sums->rowFactor != nullptr) {
    AddRefinementObservation(dc, row, sums->rowFactor, sums->shift, w, sums->refinementRow, sums->refinementSums);
  }
}

// The observation in every member of the pass that reduction part `part` of
// `parts` owns: the whole sample and the figures the levels share in part
// 0, level k in part k mod parts.
void CountRowInSet(CountPass* pass, const CountRow& r, DesignContext* dc, double* row, int32_t part, int32_t parts) {
  if (part == 0 && pass->sample != nullptr) CountInSample(pass, r, dc);
  // Without levels the row's DOMAIN rows may be null, so nothing below this line may run.
  if (pass->count == 0) return;
  if (part == 0) CountShared(pass, r);
  // A row can lie in one level of each DOMAIN term, so it may be added to several members.
  for (int32_t t = 0; t < pass->slots.terms; ++t) {
    const int32_t k = SlotOf(pass->slots, t, r.domainRows[t]);
    // A negative slot means that no member of this pass has the combination. Otherwise one part
    // owns the level: with 3 parts, level 4 belongs to part 1. No level is written by two parts,
    // so no locks are needed, and its sums do not depend on the number of parts.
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
  // Called only for the length of the builder's buffer; the builder itself is already in the pass.
  CrossProductRowBuilder(model, &rowDoubles);
  bool ok = true;
  auto* row = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (rowDoubles > 0 ? rowDoubles : 1), &ok));
  // One entry more than the terms, so that the request is not empty when there are no levels.
  auto* rows = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(pass->slots.terms + 1), &ok));
  if (!ok) return RcNoMemory;
  const RowAt at{nullptr, 0, pass->designs.list};
  if (CallbackFunction<DesignRewindFn>(model->rewindCallback)(model) != 0) return ReadFailureCode(ctx);
  while (CallbackFunction<DesignNextFn>(model->nextCallback)(model) == 1) {
    CountRow r{};
    // The responses are fetched straight into the item cache, where the cross-product builder
    // looks for them.
    if (!DecodeCountRow(pass, at, cache->responseValues, rows, &r)) {
      // Keeps the design's own status if it has one. Without a recorded status the test after the
      // loop would take the broken read for the end of the data.
      RecordAccessFailure(model, model->accessStatus != 0 ? model->accessStatus : HostStatusReadError);
      break;
    }
    CountRowInSet(pass, r, model, row, 0, 1);
  }
  AllocatorFree(ctx->workPool, row, -1);
  AllocatorFree(ctx->workPool, rows, -1);
  // The loop ends both at the end of the data and on a failure; only the access status tells them
  // apart. The buffers are given back first in either case.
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
  // Null without levels. Each part needs its own copy, because ReduceCountRows moves the copy's
  // pointers from row to row.
  DesignContext** adders;  // with levels: one copy of the MODEL design per reduction part
  double** rows;           // per reduction part, its builder's buffer
  // Counts the copies actually made, which bounds both the freeing and the number of parts that
  // may run.
  int32_t adderCount;
};

struct CountScratch {
  // The block's own copies of the designs, in the order of the pass, so entry 0 is again the MODEL
  // design.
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

// Also undoes a half-made scratch for MakeCountScratch: parts not reached, and the level arrays of
// a pass without levels, are then null.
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
  auto* scratch = static_cast<CountScratch*>(TakeBlock(allocator, sizeof(CountScratch)));
  if (scratch == nullptr) return nullptr;
  // Later requests share this flag, so one test at the end covers them and a single path frees
  // whatever was made.
  bool ok = MakeBlockCopies(pass, allocator, scratch->copies);
  scratch->both = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->weightStatus = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->responseStatus = static_cast<int32_t*>(TakeRowArray(allocator, 4, &ok));
  scratch->weights = static_cast<double*>(TakeRowArray(allocator, 8, &ok));
  scratch->othersUsable = static_cast<uint8_t*>(TakeRowArray(allocator, 1, &ok));
  scratch->responses = static_cast<double*>(TakeRowArray(allocator, 8 * int64_t{model->analysisVarCount}, &ok));
  // Only the levels rebuild design rows in the reduction, so only they need the effect states and
  // covariates kept, which can be far larger than the other arrays.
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
    // Writes the responses straight into the row's place in the scratch, so that they need no copy
    // like the states below.
    DecodeCountRow(count, at, scratch->responses + static_cast<int64_t>(i) * responses,
                   count->count > 0 ? scratch->domainRows + static_cast<int64_t>(i) * terms : nullptr, &r);
    scratch->both[i] = r.both;
    scratch->weightStatus[i] = r.weightStatus;
    scratch->responseStatus[i] = r.responseStatus;
    scratch->weights[i] = r.weight;
    scratch->othersUsable[i] = r.othersUsable ? 1 : 0;
    if (count->count == 0) continue;
    if (md->modelEffectCount > 0) {
      // The next fetch overwrites the design's single effect state, so each row's must be copied
      // out before the loop goes on. The covariates need the same.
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
  // Without levels there is no design copy and CountRowInSet gets a null design. That holds
  // because CountInSample uses the design only for standardized or bridged fits, which
  // CountInBlocks declines.
  DesignContext* adder = count->count > 0 ? blocks->adders[part] : nullptr;
  ModelDescription* md = adder != nullptr ? adder->modelDescription : nullptr;
  // The copy's own pointers are kept and put back after the loop; otherwise the copy would go on
  // pointing into the scratch of a block that may be reused or freed.
  EffectRowState* ownState = md != nullptr ? md->effectState : nullptr;
  double* ownCovariates = adder != nullptr ? adder->covariateValues : nullptr;
  double* ownResponses = adder != nullptr ? adder->itemCache.responseValues : nullptr;
  for (int32_t i = 0; i < block->rows; ++i) {
    double* y = scratch->responses + static_cast<int64_t>(i) * responses;
    if (adder != nullptr) {
      // Instead of copying, the design is pointed at the kept values: row 5 with 3 effects starts
      // at state 15. To the builder it then looks as if the row had just been fetched.
      md->effectState = scratch->states + static_cast<int64_t>(i) * md->modelEffectCount;
      adder->covariateValues = scratch->covariates + static_cast<int64_t>(i) * md->covariateCount;
      adder->itemCache.responseValues = y;
    }
    // The values stand in the order of CountRow's fields, so a field added or moved there must be
    // followed here.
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

// The whole block as part 0 of 1: every member is reduced, on the first design copy.
void ReduceCountBlock(const RowBlockPass* pass, RowBlock* block) { ReduceCountRows(pass, block, 0, 1); }

void ReduceCountGroupPart(const RowBlockPass* pass, RowBlock* blocks, int32_t count, int32_t part, int32_t parts) {
  const auto* cb = static_cast<const CountBlocks*>(pass->argument);
  // With only the whole sample there is nothing to divide, and with more parts than design copies
  // some would have none. Part 0 then takes everything, and the other parts must return without
  // adding, or rows would count more than once.
  if (cb->pass->count == 0 || parts > cb->adderCount) {
    if (part == 0) {
      for (int32_t b = 0; b < count; ++b) ReduceCountRows(pass, &blocks[b], 0, 1);
    }
    return;
  }
  // Each part goes through the blocks in their given order, so every level receives its rows in
  // the order of the serial pass and its floating-point sums build up the same way.
  for (int32_t b = 0; b < count; ++b) ReduceCountRows(pass, &blocks[b], part, parts);
}

constexpr RowBlockRoutines kCountRoutines{
    &MakeCountScratch, &FreeCountScratch, &DecodeCountBlock, &ReduceCountBlock, true, &ReduceCountGroupPart};

// The pass in blocks when it can run so: RcSuccess or the failure code, or
// -1 when it cannot (nothing read).
int32_t CountInBlocks(CountPass* pass) {
  ProcedureContext* ctx = pass->ctx;
  DesignContext* model = pass->model;
  // Standardized fits write to the context's one work array and bridged fits need the live design
  // state, neither of which the kept rows provide. The tests down to RowBlocksApply come before
  // any read, so after -1 the serial pass can start from the beginning.
  if (pass->standardized || pass->bridged ||
      CallbackFunction<DesignNextFn>(model->nextCallback) != &ReadNextDesignRecord) {
    return -1;
  }
  // The whole sample reads response 0 of each row, so there must be at least one, and the weights
  // must come from the standard fetch.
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
  // One part per thread, but none without levels: the copies and buffers serve only the levels'
  // sums.
  const int32_t parts = pass->count > 0 ? RowBlockThreads() : 0;
  bool ok = true;
  if (parts > 0) {
    int64_t rowDoubles = 0;
    CrossProductRowBuilder(model, &rowDoubles);
    blocks.adders = static_cast<DesignContext**>(TakeBlock(ctx->workPool, 8 * int64_t{parts}, &ok));
    blocks.rows = static_cast<double**>(TakeBlock(ctx->workPool, 8 * int64_t{parts}, &ok));
    if (!ok) return RcNoMemory;
    // Stops at the first shortage. The copy count rises only when both the buffer and the copy
    // exist.
    for (int32_t k = 0; k < parts && ok; ++k) {
      blocks.rows[k] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (rowDoubles > 0 ? rowDoubles : 1), &ok));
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
  // Walks all parts, not just the finished copies, since the round that failed may have made its
  // buffer and no copy.
  for (int32_t k = 0; k < parts; ++k) {
    if (blocks.rows[k] != nullptr) AllocatorFree(ctx->workPool, blocks.rows[k], -1);
  }
  // A failure of the run itself is reported as a shortage; failed reads show in the designs'
  // access status, tested next.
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
    // For example, 100 rows read, 80 reached and 30 used give 70 unusable and, over all
    // observations, 50 outside. The rows outside are thus part of the unusable figure.
    fit->observationsUnusable = static_cast<int32_t>(pass->read - used);
    fit->observationsOutside = pass->all ? static_cast<int32_t>(pass->reached - used) : 0;
    fit->unusableWeight = pass->all ? static_cast<int32_t>(pass->badWeight) : 0;
    if (pass->bridged) FinishBridgeArrays(fit, pass->model, &level.bridge);
    // Without a found shift the vector may hold the remains of a failed attempt. Zero shifts mean
    // that the sums stand for unshifted columns.
    if (!level.shiftFound && shiftLength > 0) std::memset(level.sums->shift, 0, 8 * static_cast<size_t>(shiftLength));
  }
}

// Each level's counts and sums cleared, and its sums' blocks made.
bool StartCountedLevels(CountPass* pass, const CountMembers* members, int64_t shiftLength) {
  ProcedureContext* ctx = pass->ctx;
  const DesignContext* model = pass->model;
  const ModelDescription* md = model->modelDescription;
  // The cross-products cover the fit's columns and its responses together, as one symmetric matrix
  // stored packed.
  const int64_t n = static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  bool ok = MakeLevelSlots(ctx, members->levels, members->levelCount, &pass->slots);
  pass->levels =
      static_cast<CountLevel*>(TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(CountLevel)) * members->levelCount, &ok));
  for (int32_t k = 0; k < members->levelCount && ok; ++k) {
    SubsetFit* subset = members->levels[k];
    FitRecord* fit = &subset->record;
    CountLevel* level = &pass->levels[k];
    LevelSums* sums = &members->sums[k];
    level->subset = subset;
    level->sums = sums;
    // The row factor is the caller's input inside a record that is about to be cleared, so it is
    // saved here and put back below.
    const double* rowFactor = sums->rowFactor;
    *sums = LevelSums{};
    sums->crossProducts = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (PackedSize(n) > 0 ? PackedSize(n) : 1), &ok));
    if (rowFactor != nullptr) {
      sums->rowFactor = rowFactor;
      sums->refinementSums = static_cast<double*>(TakeBlock(ctx->workPool, 8 * PackedSize(n), &ok));
      sums->refinementRow = static_cast<double*>(TakeBlock(ctx->workPool, 8 * n, &ok));
    }
    sums->shift = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (shiftLength > 0 ? shiftLength : 1), &ok));
    // The records may hold the figures of an earlier pass, and this pass only adds to them.
    subset->rows = 0;
    fit->observationsUsed = fit->observationsUnusable = fit->observationsOutside = 0;
    fit->unusableWeight = 0;
    fit->domainLevelCount = 0;
    fit->weightSum = fit->domainLevelWeightSum = 0;
    ClearResponseSums(fit);
    fit->stbWeight = 0;
    if (pass->bridged) {
      // The first two bridge arrays have one entry per covariate, the other two one per model
      // effect, hence the two loops with different lengths.
      for (int32_t a = 0; a < 2; ++a) {
        if (fit->bridgeArrays[a] != nullptr) std::memset(fit->bridgeArrays[a], 0, 8 * size_t{md->covariateCount});
      }
      for (int32_t a = 2; a < 4; ++a) {
        if (fit->bridgeArrays[a] != nullptr) std::memset(fit->bridgeArrays[a], 0, 8 * size_t{md->modelEffectCount});
      }
      level->bridge.columnSums =
          static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(ctx->parameterCount), &ok));
    }
  }
  return ok;
}

}  // namespace

int32_t DomainBatchLength(int64_t bytesPerLevel, int32_t remaining) {
  const int64_t budget = 256 * HostMemoryBudget();
  // With a budget of 1000000 bytes and 300000 per level, 3 levels fit. A level of 2000000 gives 0,
  // raised to 1 so that the caller still advances.
  int64_t length = bytesPerLevel > 0 ? budget / bytesPerLevel : remaining;
  if (length < 1) length = 1;
  // Compared in 64 bits before the cast, so a very large quotient is not cut. With nothing
  // remaining the result is 0.
  return length < remaining ? static_cast<int32_t>(length) : remaining;
}

int64_t LevelSumsBytes(const ProcedureContext* ctx) {
  const DesignContext* model = ctx->modelOptions->design;
  const int64_t n = static_cast<int64_t>(model->itemCache.fitColumnCount) + model->itemCache.fitResponseCount;
  // Covers the cross-products, the shifts and the record of one level. The two refinement blocks
  // of a level with a row factor are not included.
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
  // The roles begin at -1, meaning absent; code that looks up DOMAIN tests for that or runs only
  // with levels.
  pass.designs = PassDesigns{{}, 0, -1, -1, -1, -1};
  // Must be added first, because the decoding takes entry 0 as the design with the responses and
  // the weight.
  AddDesign(&pass.designs, model);
  // STRATA and CLUSTER are fetched only in this mode, since only here does their being unusable
  // refuse an observation.
  if (pass.all) {
    if (StrataOf(ctx) != nullptr) pass.designs.strata = AddDesign(&pass.designs, StrataOf(ctx));
    if (ClusterOf(ctx) != nullptr) pass.designs.cluster = AddDesign(&pass.designs, ClusterOf(ctx));
  }
  // Over all observations DOMAIN is needed even without levels, as an unusable value there refuses
  // the row for the whole sample.
  if (DomainOf(ctx) != nullptr && (pass.all || pass.count > 0)) {
    pass.designs.domain = AddDesign(&pass.designs, DomainOf(ctx));
  }
  int64_t shiftLength = 0;
  if (pass.count > 0) {
    if (pass.designs.domain < 0) return JoinCode(ctx, RcOutputFailure);
    // Both limits are relative to the scale of the weights, so multiplying the weights by a
    // constant does not change which rows a level holds.
    pass.inside = kNegligibleWeight * WeightScale(ctx);
    pass.threshold = kStandInWeight * WeightScale(ctx);
    int64_t rowDoubles = 0;
    pass.builder = CrossProductRowBuilder(model, &rowDoubles);
    // The shift plan is requested before the levels start, because its length sizes each level's
    // shift vector.
    shiftLength = ShiftVectorLength(model, RequestShiftPlan(model));
    if (!StartCountedLevels(&pass, members, shiftLength)) return JoinCode(ctx, RcNoMemory);
  }
  int32_t code = CountInBlocks(&pass);
  // A negative code means that the block pass declined without reading, not that it failed; a real
  // failure must not lead to a second pass over sums already begun.
  if (code < 0) code = CountSerially(&pass);
  if (code != RcSuccess) return JoinCode(ctx, code);
  // Reached only after a complete pass; after a failure the levels' derived figures are left unset
  // and the return code tells the caller.
  FinishCountedLevels(&pass, shiftLength);
  return 0;
}
