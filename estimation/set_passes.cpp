// The score pass of a set of fits (set_passes.h): one decode of every
// row, serial or in blocks, and one reduction per member.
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

// ---- the score pass ----------------------------------------------------------------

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
  b->x = static_cast<double*>(TakeBlock(allocator, 8 * width, &ok));
  b->shifted = static_cast<double*>(TakeBlock(allocator, 8 * width, &ok));
  b->z = static_cast<double*>(TakeBlock(allocator, 8 * width * rows, &ok));
  b->slots = static_cast<int32_t*>(TakeBlock(allocator, 4 * t * rows, &ok));
  b->scored = static_cast<uint8_t*>(TakeBlock(allocator, t * rows, &ok));
  b->levelZ = static_cast<double*>(TakeBlock(allocator, 8 * width * t * rows, &ok));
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
  auto* scratch = static_cast<ScoreScratch*>(TakeBlock(allocator, sizeof(ScoreScratch)));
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
  auto* s = static_cast<LevelScoreStore*>(TakeBlock(ctx->workPool, sizeof(LevelScoreStore), &ok));
  if (!ok) return nullptr;
  s->levels = count;
  s->p = p;
  s->entryStart = static_cast<int64_t*>(TakeBlock(ctx->workPool, 8 * (static_cast<int64_t>(count) + 1), &ok));
  s->tableStart = static_cast<int64_t*>(TakeBlock(ctx->workPool, 8 * (static_cast<int64_t>(count) + 1), &ok));
  s->used = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * static_cast<int64_t>(count), &ok));
  s->overflowed = static_cast<uint8_t*>(TakeBlock(ctx->workPool, count, &ok));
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
  s->table = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * slots, &ok));
  s->units = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * entries, &ok));
  s->counts = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * entries, &ok));
  s->values = static_cast<double*>(TakeBlock(ctx->workPool, 8 * entries * (p > 0 ? p : 1), &ok));
  return ok ? s : nullptr;
}

// Per stratum of observations: n/(n - 1) of its slot's units (0 when the
// slot does not enter the variance) and 1 - the slot's rate, as
// StratumSscpFactor takes them.
bool MakeStratumFactors(ProcedureContext* ctx, ScorePass* pass) {
  const StrataDesign* strata = ctx->strataDesign;
  const int32_t h = strata->levelCount;
  bool ok = true;
  auto* ratio = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(h), &ok));
  auto* rate = static_cast<double*>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(h), &ok));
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
  pass->threshold = kStandInWeight * WeightScale(ctx);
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
  pass->work = static_cast<double**>(TakeBlock(ctx->workPool, 8 * static_cast<int64_t>(parts), &ok));
  for (int32_t k = 0; k < parts && ok; ++k) {
    pass->work[k] = static_cast<double*>(TakeBlock(ctx->workPool, 8 * (static_cast<int64_t>(pass->p) + 1), &ok));
    if (ok) ++pass->workCount;
  }
  if (!ok) return false;
  if (pass->count == 0) return true;
  pass->terms = ctx->fits.terms;
  ok = MakeLevelSlots(ctx, levels->levels, levels->count, &pass->slots);
  pass->levels = static_cast<ScoreLevel*>(TakeBlock(ctx->workPool, static_cast<int64_t>(sizeof(ScoreLevel)) * pass->count, &ok));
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
