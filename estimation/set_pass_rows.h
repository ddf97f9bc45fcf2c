// What the passes of a set of fits share (set_passes.cpp, the score pass;
// count_pass.cpp, the counting pass; level_score_sscps.cpp, the levels' S):
// the designs a pass reads, the fetch of a row's records, the slots of the
// DOMAIN levels, and the store of the levels' units.
#pragma once

#include <cstdint>

#include "common/allocation.h"
#include "common/fit_set.h"
#include "common/procedure_context.h"
#include "design/data_access.h"
#include "design/design_context.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "estimation/analysis_support.h"
#include "numerics/missing_values.h"

inline int32_t ReadFailureCode(const ProcedureContext* ctx) {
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

inline int32_t AddDesign(PassDesigns* d, DesignContext* dc) {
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

inline int32_t FetchAt(const RowAt& at, int32_t d, double* y, double* w) {
  DesignContext* dc = at.designs[d];
  if (at.block == nullptr) return FetchDesignObservation(dc, y, w, nullptr);
  return FetchRecordObservation(dc, BlockRecord(at.block, at.row, d), BlockLevels(at.block, at.row, d), y, w, nullptr);
}

// The level of a STRATA or CLUSTER design's one effect for the observation
// it has just fetched.
inline int32_t UnitOf(const DesignContext* reader) {
  return static_cast<int32_t>(reader->modelDescription->effectState[0].combinationRow);
}

inline int32_t UnitCount(const DesignContext* reader) {
  const ModelDescription* md = reader->modelDescription;
  return md->modelEffectCount > 0 ? static_cast<int32_t>(md->modelEffects[0].combinationRows) : 0;
}

// Whether any response of the fetch is missing: the responses add only that
// bit to a fetch of the weight, which a fetch without them would not have.
inline bool ResponseMissing(const double* y, uint32_t count) {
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

inline bool MakeLevelSlots(ProcedureContext* ctx, SubsetFit* const* levels, int32_t count, LevelSlots* s) {
  const FitSet* set = &ctx->fits;
  bool ok = true;
  s->terms = set->terms;
  s->termFirst = set->termFirst;
  s->slot = static_cast<int32_t*>(TakeBlock(ctx->workPool, 4 * (static_cast<int64_t>(set->levelCount) + 1), &ok));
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
inline void DomainRowsOf(const DesignContext* domain, int32_t status, int32_t terms, int32_t* rows) {
  const ModelDescription* md = domain->modelDescription;
  for (int32_t t = 0; t < terms; ++t) {
    rows[t] = status == 0 && static_cast<uint32_t>(t) < md->modelEffectCount
                  ? static_cast<int32_t>(md->effectState[t].combinationRow)
                  : -1;
  }
}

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
