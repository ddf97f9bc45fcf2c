// The levelization driver zlev and the release of a design context.
#include "design/levelization.h"

#include <algorithm>
#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/invariant.h"
#include "common/messages.h"
#include "design/combination_threads.h"
#include "design/combinations.h"
#include "design/constructed_columns.h"
#include "design/effect_data_pass.h"
#include "design/data_access.h"
#include "design/level_tables.h"
#include "design/levelize_pass.h"
#include "design/levelize_pool.h"
#include "design/observation_fetch.h"
#include "design/observation_record.h"
#include "common/settings.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "design/column_names.h"
#include "model/constructed_effects.h"
#include "model/effects.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

// Group 172: the design's columns or cross-products pass what can be held.
constexpr int32_t kMsgDesignTooLarge = 405;

bool BindIfEmpty(HostCallback** slot, void* function) {
  if (*slot != nullptr) return true;
  return MakeCallbackEntry(function, slot) == 0;
}

void FreeSlot(HostCallback** slot) {
  if (*slot != nullptr) HostFreeCallback(*slot);
  *slot = nullptr;
}

void LookUpAgain(HostReader* input, VariableRecord* v) {
  if (v == nullptr || v->descriptor == nullptr || v->descriptor->number < 0) return;
  v->descriptor->number = DataSetLib()->DsFindVar(input, v->descriptor->name, v->descriptor->nameLength);
}

int32_t NotBuilt(const char* what, int32_t length) {
  HostDiagPrintf("zlev: %*s is not available", ArgInt(length), ArgText(what, length));
  return ZlevPathNotBuilt;
}

// A multimember effect whose members disagree on MISSING cannot be coded.
void CheckMultimemberMissing(ModelDescription* md) {
  for (uint32_t i = 0; i < md->constructedCount; ++i) {
    const ConstructedEffect* ce = &md->constructedEffects[i];
    if (ce->effectType != ConstructedMultimember) continue;
    uint32_t missing = 0;
    for (uint32_t m = 0; m < ce->classVarCount; ++m) missing += md->classVars[ce->classVarIndexes[m]].missingIsLevel ? 1 : 0;
    if (missing != 0 && missing != ce->classVarCount) {
      HostPutMessage(MsgGroupEffects, MsgMmMissingMixed, ArgText(ce->name, static_cast<int32_t>(ce->nameLength)));
      HostEndProcedure(RcStructureError, 0);
    }
  }
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    if (md->classVars[k].missingIsLevel) md->classVars[k].multimemberUse = 0;
  }
}

// The per-column level tables of the effects with constructed components:
// per column its components' column indexes, then its classification
// levels; and the constructed effects' column labels.
int32_t BuildConstructedColumnTables(ModelDescription* md, HostAllocator* pass) {
  bool ok = true;
  for (uint32_t i = 0; i < md->constructedCount; ++i) {
    if (NameConstructedEffectColumns(md, &md->constructedEffects[i], pass) != RcSuccess) return RcNoMemory;
  }
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    ModelEffect* effect = &md->modelEffects[e];
    const uint32_t c = effect->constructedCount;
    if (c == 0) continue;
    const int64_t stride = c + effect->classVarTotal;
    auto* table = static_cast<int32_t*>(TakeBlock(pass, 4 * stride * effect->columnCount, &ok));
    if (!ok) return RcNoMemory;
    const int64_t base = effect->classVarTotal > 0 || effect->covariateCount > 0 ? effect->combinationRows : 1;
    for (int64_t column = 0; column < effect->columnCount; ++column) {
      int32_t* row = table + column * stride;
      int64_t radix = base;
      for (uint32_t j = c; j-- > 0;) {
        const int64_t n = md->constructedEffects[effect->constructedIndexes[j]].columnCount;
        row[j] = n > 0 ? static_cast<int32_t>((column / radix) % n) : 0;
        radix *= n > 0 ? n : 1;
      }
      if (effect->classVarTotal > 0 && effect->observedCombinations != nullptr && base > 0) {
        std::memcpy(row + c, effect->observedCombinations + (column % base) * effect->classVarTotal,
                    4 * size_t{effect->classVarTotal});
      }
    }
    effect->columnLevels = table;
    effect->stride = static_cast<uint32_t>(stride);
  }
  return RcSuccess;
}

// The level combinations of one effect that the levelize pass itself found
// (NodeTuples), for the collection to take rather than reading the data.
struct PassCombinations {
  int32_t effect = -1;     // none
  int32_t* rows = nullptr; // count rows of the effect's level indexes, in table order
  uint32_t count = 0;
};

// The pass's tuples as rows of level indexes in ascending order, as the
// collection's tree would store them: each node's text looked up in its
// variable's tables. Nothing (the collection reads the data) when the
// tuples were lost, a text finds no level, or a block cannot be had.
void TakePassCombinations(const LevelizePassArea* area, const ModelDescription* md, HostAllocator* pass,
                          PassCombinations* out) {
  const NodeTuples* t = area->tuples;
  if (t == nullptr || t->lost || t->count == 0) return;
  HostAllocator* pool = area->areaPool;
  const uint32_t width = t->width;
  auto* rows = static_cast<int32_t*>(TakeQuietBlock(pool, 4 * static_cast<int64_t>(t->count) * width));
  auto* order = static_cast<uint32_t*>(TakeQuietBlock(pool, 4 * static_cast<int64_t>(t->count)));
  auto* text = static_cast<char*>(TakeQuietBlock(pool, md->widestFormattedWidth > 0 ? md->widestFormattedWidth : 1));
  if (rows == nullptr || order == nullptr || text == nullptr) return;
  uint32_t at = 0;
  for (uint32_t s = 0; s < t->capacity; ++s) {
    LevelRecord* const* nodes = t->slots + size_t{s} * width;
    if (nodes[0] == nullptr) continue;
    for (uint32_t j = 0; j < width; ++j) {
      const VariableRecord* v = &md->classVars[t->variables[j]];
      const auto* tables = static_cast<const LevelTables*>(v->levels);
      if (tables == nullptr || tables->width > md->widestFormattedWidth) return;
      std::memcpy(text, reinterpret_cast<const char*>(nodes[j]) + LevelRecordKeyOffset, tables->width);
      const int32_t level = FindLevelText(tables, text, static_cast<uint8_t>(v->keepLeadingBlanks != 0));
      if (level < 0) return;
      rows[size_t{at} * width + j] = level;
    }
    order[at] = at;
    ++at;
  }
  if (at != t->count) return;
  std::sort(order, order + at, [rows, width](uint32_t a, uint32_t b) {
    const int32_t* x = rows + size_t{a} * width;
    const int32_t* y = rows + size_t{b} * width;
    for (uint32_t j = 0; j < width; ++j) {
      if (x[j] != y[j]) return x[j] < y[j];
    }
    return false;
  });
  auto* table = static_cast<int32_t*>(TakeBlock(pass, 4 * static_cast<int64_t>(at) * width, AllocArray));
  if (table == nullptr) return;
  for (uint32_t i = 0; i < at; ++i) std::memcpy(table + size_t{i} * width, rows + size_t{order[i]} * width, 4 * width);
  out->effect = static_cast<int32_t>(t->effect);
  out->rows = table;
  out->count = at;
}

// The serial pass that finds the levels and ranges, then the tables.
int32_t Levelize(DesignContext* dc, ModelDescription* md, PassCombinations* found) {
  LevelizePassArea* area = CreateLevelizePassArea(dc, md);
  if (area == nullptr) return ZlevNoMemory;
  const int32_t threads = TestThreadSwitch("zlev", 4);
  if (threads == 0) dc->threadedLevelization = 0;
  if (threads > 0) dc->threadedLevelization = 1;
  // Without the threaded pool the serial pass reads the host's formats.
  if (dc->threadedLevelization == 0 || CreateLevelizePool(dc, area) == 0) {
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      const VariableRecord* v = &md->classVars[k];
      if (v->descriptor == nullptr || v->descriptor->number <= 0) continue;
      const int32_t number = v->descriptor->number;
      if (!AccessSucceeded(dc, DataSetLib()->LoadVarFormats(dc->environment->inputData, 'F', &number, 1))) {
        HostPoolDestroy(area->areaPool);
        return ZlevAccessFailed;
      }
    }
  }
  int32_t status = RunLevelizePass(area, md);
  // A threaded pass that fell back to serial leaves the rest serial too.
  if (area->levelizePool != nullptr && area->levelizePool->workerCount < 1) dc->threadedLevelization = 0;
  if (status != RcSuccess) {
    HostPoolDestroy(area->areaPool);
    return status == RcNoMemory ? ZlevNoMemory : ZlevAccessFailed;
  }
  HostAllocator* pass = dc->environment->passAllocator;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    VariableRecord* v = &md->classVars[k];
    if (v->savedReferenceIndex == 0) {
      v->savedReferenceIndex = v->referenceIndex;
    } else {
      v->referenceIndex = v->savedReferenceIndex;
    }
    if (v->referenceIndex == -3 && area->levelCounts[k] > 0) {
      HostPoolDestroy(area->areaPool);
      return NotBuilt("a reference level given by value", 32);
    }
  }
  // The tables' records of every variable with levels, in one block.
  uint32_t leveled = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) leveled += area->levelCounts[k] > 0 ? 1 : 0;
  bool ok = true;
  auto* tables = static_cast<LevelTables*>(TakeBlock(pass, static_cast<int64_t>(sizeof(LevelTables)) * leveled, &ok));
  if (!ok) {
    HostPoolDestroy(area->areaPool);
    return ZlevNoMemory;
  }
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    if (area->levelCounts[k] == 0) continue;
    status = StoreLevelTables(pass, area, md, k, tables++);
    if (status != RcSuccess) {
      HostPoolDestroy(area->areaPool);
      return status == RcNoMemory ? ZlevNoMemory : NotBuilt("a coding matrix or this level order", 35);
    }
  }
  for (uint32_t k = 0; k < md->covariateCount; ++k) GetNumericRange(area, md, k);
  TakePassCombinations(area, md, pass, found);
  HostPoolDestroy(area->areaPool);
  return ZlevDone;
}

void MakeSeenCombinations(HostAllocator* pool, uint32_t width, SeenCombinations* seen, bool* ok) {
  *seen = SeenCombinations{};
  if (width == 0 || width > kWidestSeen) return;
  seen->slots = static_cast<int32_t*>(TakeBlock(pool, 4 * static_cast<int64_t>(kSeenSlots) * width, ok));
  seen->filled = static_cast<uint8_t*>(TakeBlock(pool, kSeenSlots, ok));
  seen->mask = kSeenSlots - 1;
  seen->width = width;
}

// The serial collection's key of the table: crossed levels, then nesting.
bool SeenCombination(SeenCombinations* seen, const int32_t* crossed, uint32_t crossedCount, const int32_t* nested,
                     uint32_t nestedCount) {
  if (seen->slots == nullptr || seen->filled == nullptr) return false;
  int32_t key[kWidestSeen];
  for (uint32_t k = 0; k < crossedCount; ++k) key[k] = crossed[k];
  for (uint32_t k = 0; k < nestedCount; ++k) key[crossedCount + k] = nested[k];
  return SeenLevelKey(seen, key);
}

// The blocks of the collection of the level combinations, in its pool.
struct CombinationScratch {
  LevelTree* roots;    // of each effect
  LevelNode** spares;  // of each effect
  double* values;      // null with ModelNoBuffers
  double* weight;
  double* frequency;
  int32_t* crossed;    // the level indexes of one effect's crossed variables
  int32_t* nested;     // and of its nested ones
  SeenCombinations* seen;
};

// False when a block cannot be had.
bool TakeCombinationScratch(HostAllocator* temp, const DesignContext* dc, const ModelDescription* md,
                            CombinationScratch* c) {
  bool ok = true;
  const int64_t n = md->modelEffectCount;
  c->roots = static_cast<LevelTree*>(TakeBlock(temp, 8 * n, &ok));
  c->spares = static_cast<LevelNode**>(TakeBlock(temp, 8 * n, &ok));
  c->values = nullptr;
  c->weight = nullptr;
  c->frequency = nullptr;
  if ((md->modelFlags & ModelNoBuffers) == 0) {
    c->values = static_cast<double*>(TakeBlock(temp, 8 * static_cast<int64_t>(dc->analysisVarCount), &ok));
    c->weight = static_cast<double*>(TakeBlock(temp, 8, &ok));
    c->frequency = static_cast<double*>(TakeBlock(temp, 8, &ok));
  }
  c->crossed = static_cast<int32_t*>(TakeBlock(temp, 4 * static_cast<int64_t>(md->classVarCount), &ok));
  c->nested = static_cast<int32_t*>(TakeBlock(temp, 4 * static_cast<int64_t>(md->classVarCount), &ok));
  c->seen = static_cast<SeenCombinations*>(TakeBlock(temp, static_cast<int64_t>(sizeof(SeenCombinations)) * n, &ok));
  for (int64_t e = 0; ok && e < n; ++e) MakeSeenCombinations(temp, md->modelEffects[e].classVarTotal, &c->seen[e], &ok);
  return ok;
}

// The serial collection: every observation read, each effect's new level
// combination added to its tree.
int32_t CollectSerially(DesignContext* dc, ModelDescription* md, HostAllocator* temp, const CombinationScratch& c) {
  const bool keepUnusable = (md->dataFlags & DataKeepUnusable) != 0;
  dc->combinationsBufferFree = 1;
  if (CallbackFunction<DesignRewindFn>(dc->rewindCallback)(dc) != 0) {
    if (dc->accessStatus == 0) dc->accessStatus = HostStatusFailure;
    return ZlevAccessFailed;
  }
  auto next = CallbackFunction<DesignNextFn>(dc->nextCallback);
  int32_t result = ZlevDone;
  while (result == ZlevDone && next(dc) != 0) {
    const int32_t mask = FetchDesignObservation(dc, c.values, c.weight, c.frequency);
    if (mask < 0) return AccessFailureCode(dc) == RcNoMemory ? ZlevNoMemory : ZlevAccessFailed;
    if (!keepUnusable && (mask & ~(ObsUnknownLevel | ObsNoMemberLevel)) != 0) {
      if (c.values != nullptr && (mask & (ObsBadWeight | ObsAnalysisMissing)) != 0) dc->combinationsBufferFree = 0;
      continue;
    }
    for (uint32_t e = 0; e < md->modelEffectCount && result == ZlevDone; ++e) {
      ModelEffect* effect = &md->modelEffects[e];
      if (effect->classVarTotal == 0) continue;
      bool negative = false;
      for (uint32_t k = 0; k < effect->crossedCount; ++k) {
        c.crossed[k] = dc->levelIndexes[effect->classVarList[k]];
        negative = negative || c.crossed[k] < 0;
      }
      for (uint32_t k = 0; k < effect->nestedCount; ++k) {
        c.nested[k] = dc->levelIndexes[effect->classVarList[effect->crossedCount + k]];
        negative = negative || c.nested[k] < 0;
      }
      if (keepUnusable && negative) continue;
      if (SeenCombination(&c.seen[e], c.crossed, effect->crossedCount, c.nested, effect->nestedCount)) continue;
      if (AddLevelCombination(temp, &c.roots[e], c.crossed, effect->crossedCount, c.nested, effect->nestedCount,
                              &c.spares[e], &effect->combinationRows) != RcSuccess) {
        result = ZlevNoMemory;
      }
    }
  }
  return result;
}

// The combinations of a design that keeps every row in its pass (the
// replication readers), from what this call's own levelize pass over the
// same rows found, without reading the data again: an effect of one crossed
// variable has every level of it as a row (each level came from a row whose
// value looks up to that same level, and a row's level is one of the
// levels), an effect without classification variables its one row, and the
// one effect of several crossed variables the tuples of level nodes that
// the pass met (none when the pass passed over a missing value, whose text
// the collection might yet find among the levels). False, with nothing
// changed, for any other design.
bool CombinationsFromThePass(DesignContext* dc, ModelDescription* md, const PassCombinations& found,
                             int32_t* result) {
  if ((md->dataFlags & DataKeepUnusable) == 0 || md->constructedCount != 0) return false;
  int64_t cells = 0;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    if (effect->classVarTotal == 0) continue;
    if (static_cast<int32_t>(e) == found.effect && found.rows != nullptr) continue;
    if (effect->classVarTotal != 1 || effect->crossedCount != 1 || effect->nestedCount != 0 ||
        effect->covariateCount != 0 || effect->constructedCount != 0 || effect->classVarList == nullptr) {
      return false;
    }
    const int32_t k = effect->classVarList[0];
    if (k < 0 || static_cast<uint32_t>(k) >= md->classVarCount) return false;
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr || v->multimemberUse != 0 || v->levels == nullptr || v->levelCount == 0 ||
        static_cast<const LevelTables*>(v->levels)->levelCount != v->levelCount) {
      return false;
    }
    cells += v->levelCount;
  }
  int32_t* rows = nullptr;
  if (cells > 0) {
    rows = static_cast<int32_t*>(TakeBlock(dc->environment->passAllocator, 4 * cells, AllocArray));
    if (rows == nullptr) {
      *result = ZlevNoMemory;
      return true;
    }
  }
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    ModelEffect* effect = &md->modelEffects[e];
    if (effect->classVarTotal == 0) continue;
    effect->stride = effect->classVarTotal;
    if (static_cast<int32_t>(e) == found.effect && found.rows != nullptr) {
      effect->observedCombinations = found.rows;
      effect->combinationRows = found.count;
      continue;
    }
    const uint32_t levels = md->classVars[effect->classVarList[0]].levelCount;
    for (uint32_t i = 0; i < levels; ++i) rows[i] = static_cast<int32_t>(i);
    effect->observedCombinations = rows;
    effect->combinationRows = levels;
    rows += levels;
  }
  // As the serial collection leaves it: no row was left out.
  dc->combinationsBufferFree = 1;
  *result = dc->accessStatus != 0 ? ZlevAccessFailed : ZlevDone;
  return true;
}

// The observed level combinations of every effect: threaded when the
// design's threads can be had, else (or after a threaded collection that
// asks for it) serially.
int32_t CollectCombinations(DesignContext* dc, ModelDescription* md, bool levelizedNow,
                            const PassCombinations& found) {
  HostAllocator* pass = dc->environment->passAllocator;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    ModelEffect* effect = &md->modelEffects[e];
    effect->combinationRows = effect->classVarTotal == 0 ? 1 : 0;
    effect->observedCombinations = nullptr;
  }
  if (md->classVarCount == 0) return ZlevDone;
  if (int32_t taken = ZlevDone; levelizedNow && CombinationsFromThePass(dc, md, found, &taken)) {
    if (taken != ZlevDone) {
      for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
        md->modelEffects[e].observedCombinations = nullptr;
        if (md->modelEffects[e].classVarTotal != 0) md->modelEffects[e].combinationRows = 0;
      }
    }
    return taken;
  }
  HostAllocator* temp = CreateBlockPool(1024, AllocRealloc);
  if (temp == nullptr) return ZlevNoMemory;
  CombinationScratch c{};
  if (!TakeCombinationScratch(temp, dc, md, &c)) {
    HostPoolDestroy(temp);
    return ZlevNoMemory;
  }
  int32_t result = ZlevDone;
  bool collected = false;
  // Set by whichever collection runs to its end.
  dc->combinationsBufferFree = 0;
  if (dc->threadedLevelization != 0) {
    if (SetUpLevelCombinationThreads(dc) != 0) {
      // A threaded collection that fails leaves nothing collected and the
      // serial collection runs instead.
      const int32_t threaded = RunThreadedCollection(dc, temp, c.roots, c.spares, c.values, c.weight, c.frequency);
      if (threaded == RcSuccess) {
        collected = true;
      } else if (threaded != LevelizeRunSerially) {
        result = threaded == RcNoMemory ? ZlevNoMemory : ZlevAccessFailed;
      }
    } else {
      FreeLevelCombinationThreads(dc);
    }
  }
  if (!collected && result == ZlevDone) result = CollectSerially(dc, md, temp, c);
  if (result == ZlevDone && dc->accessStatus != 0) result = ZlevAccessFailed;
  for (uint32_t e = 0; e < md->modelEffectCount && result == ZlevDone; ++e) {
    ModelEffect* effect = &md->modelEffects[e];
    if (effect->classVarTotal == 0) continue;
    if (StoreCombinationRows(pass, &c.roots[e], effect->crossedCount, effect->nestedCount, effect->combinationRows,
                             &effect->observedCombinations) != RcSuccess) {
      result = ZlevNoMemory;
    }
    effect->stride = effect->classVarTotal;
  }
  if (result != ZlevDone) {
    for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
      md->modelEffects[e].observedCombinations = nullptr;
      if (md->modelEffects[e].classVarTotal != 0) md->modelEffects[e].combinationRows = 0;
    }
  }
  HostPoolDestroy(temp);
  return result;
}

}  // namespace

int32_t ZlevReturnCode(int32_t result, bool byGroups) {
  switch (result) {
    case ZlevDone:
    case ZlevNoUsableData:
      return RcSuccess;
    case ZlevAccessFailed:
      return byGroups ? RcAbandonGroup : RcOutputFailure;
    case ZlevNoMemory:
      return RcNoMemory;
    case ZlevReferenceNotFound:
      return RcEstimableCount;
    default:
      return RcStructureError;
  }
}

void LinkVarsToClassLevels(DesignContext* dc) {
  const ModelDescription* md = dc->modelDescription;
  for (uint32_t a = 0; a < dc->analysisVarCount; ++a) {
    dc->analysisLevelLinks[a] = nullptr;
    const VariableRecord* v = &dc->analysisVars[a];
    if (v->descriptor == nullptr) continue;
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      const VariableRecord* c = &md->classVars[k];
      if (c->descriptor != nullptr && c->descriptor->number == v->descriptor->number) {
        dc->analysisLevelLinks[a] = &dc->levelIndexes[k];
        break;
      }
    }
  }
}

namespace {

// The blocks of the pass that a design's observations are read into;
// false when one cannot be had.
bool TakeDesignBlocks(DesignContext* dc) {
  const ModelDescription* md = dc->modelDescription;
  HostAllocator* pass = dc->environment->passAllocator;
  bool ok = true;
  dc->covariateValues = static_cast<double*>(TakeBlock(pass, 8 * static_cast<int64_t>(md->covariateCount), &ok));
  dc->levelIndexes = static_cast<int32_t*>(TakeBlock(pass, 4 * static_cast<int64_t>(md->classVarCount), &ok));
  // The formatted values' pointers, then their texts, in one block.
  int64_t formattedBytes = 8 * static_cast<int64_t>(md->classVarCount);
  for (uint32_t k = 0; k < md->classVarCount; ++k) formattedBytes += md->classVars[k].formattedWidth;
  dc->formattedValues = static_cast<char**>(TakeBlock(pass, formattedBytes, &ok));
  if (ok && dc->formattedValues != nullptr) {
    char* text = reinterpret_cast<char*>(dc->formattedValues + md->classVarCount);
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      dc->formattedValues[k] = text;
      text += md->classVars[k].formattedWidth;
    }
  }
  dc->levelMemo = static_cast<LevelMemo*>(
      TakeBlock(pass, static_cast<int64_t>(sizeof(LevelMemo)) * md->classVarCount, &ok));
  dc->rawValues = md->classVarCount > kMostCachedClassVars
                      ? static_cast<const uint8_t**>(TakeBlock(pass, 8 * static_cast<int64_t>(md->classVarCount), &ok))
                      : nullptr;
  dc->analysisLevelLinks = static_cast<int32_t**>(TakeBlock(pass, 8 * static_cast<int64_t>(dc->analysisVarCount), &ok));
  if (!ok) return false;
  if (dc->analysisLevelLinks != nullptr) LinkVarsToClassLevels(dc);
  dc->maxLevelCount = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    if (md->classVars[k].levelCount > dc->maxLevelCount) dc->maxLevelCount = md->classVars[k].levelCount;
  }
  dc->levelScratch = static_cast<double*>(TakeBlock(pass, 8 * static_cast<int64_t>(dc->maxLevelCount), &ok));
  return ok;
}

// The widest level text of each character classification variable.
void MeasureLabelWidths(ModelDescription* md) {
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    VariableRecord* v = &md->classVars[k];
    v->labelWidth = 0;
    v->labelWidth2 = 0;
    if (v->descriptor == nullptr || v->descriptor->type != HostCharacter || v->levels == nullptr) continue;
    const auto* tables = static_cast<const LevelTables*>(v->levels);
    for (uint32_t i = 0; i < tables->levelCount; ++i) {
      const auto n = static_cast<uint32_t>(GetTrimmedLength(tables->texts[i], tables->width));
      if (n > v->labelWidth) v->labelWidth = n;
    }
  }
}

// The columns of each effect and of the design, sized in 64 bits: a
// design whose cross-product matrix could not be addressed is refused
// (false, after the message). A key design forms none: only its column
// count must fit.
bool SizeDesignColumns(ModelDescription* md) {
  const bool crossProducts = (md->modelFlags & ModelKeyDesign) == 0;
  int64_t total = 0;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    ModelEffect* effect = &md->modelEffects[e];
    effect->firstColumn = static_cast<uint32_t>(total);
    effect->columnsPerCombination = effect->combinationRows;
    int64_t columns = effect->combinationRows;
    for (uint32_t j = 0; j < effect->constructedCount && columns <= 2147483647; ++j) {
      columns *= md->constructedEffects[effect->constructedIndexes[j]].columnCount;
    }
    total += columns;
    if (columns > 2147483647 || total > 2147483647 || (crossProducts && total * (total + 1) / 2 * 8 > 2147483647)) {
      HostPutMessage(MsgGroupAnalysis, kMsgDesignTooLarge);
      return false;
    }
    effect->columnCount = static_cast<uint32_t>(columns);
  }
  md->designColumnCount = static_cast<uint32_t>(total);
  CHECK_INVARIANT(md->modelEffectCount == 0 ||
                  md->modelEffects[md->modelEffectCount - 1].firstColumn +
                          md->modelEffects[md->modelEffectCount - 1].columnCount ==
                      md->designColumnCount);
  return true;
}

// Column names and labels, then unique column texts.
int32_t NameDesignColumns(DesignContext* dc) {
  ModelDescription* md = dc->modelDescription;
  HostAllocator* pass = dc->environment->passAllocator;
  bool ok = true;
  int32_t named = RcSuccess;
  if (md->namingState == 0) {
    named = BuildDesignColumnNames(dc);
  } else {
    md->columnTexts = static_cast<char**>(TakeBlock(pass, 8 * static_cast<int64_t>(md->designColumnCount), &ok));
    md->columnLabels = static_cast<char**>(TakeBlock(pass, 8 * static_cast<int64_t>(md->designColumnCount), &ok));
    if (!ok) return RcNoMemory;
    int32_t longest = 0;
    for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
      const auto n = static_cast<int32_t>(GetStringLength(md->modelEffects[e].name));
      if (n > longest) longest = n;
    }
    for (uint32_t e = 0; e < md->modelEffectCount && named == RcSuccess; ++e) {
      named = NameModelEffectColumns(md, pass, e, longest);
    }
  }
  if (named == RcSuccess && (md->classVarCount > 0 || md->constructedCount > 0)) {
    named = MakeColumnTextsUnique(md, pass);
  }
  return named;
}

int32_t CompleteDesign(DesignContext* dc) {
  ModelDescription* md = dc->modelDescription;
  dc->accessStatus = 0;
  md->lagPassDone = 0;
  CheckMultimemberMissing(md);
  if ((md->modelFlags & ModelFullRank) != 0) return NotBuilt("full-rank coding", 16);
  if ((md->modelFlags & ModelDataView) != 0) return NotBuilt("a data view", 11);
  if (dc->levelHook != nullptr || dc->rowHook != nullptr) return NotBuilt("a level or row hook", 19);
  if (dc->frequencyVar != nullptr && md->weightVar == nullptr) md->weightVar = dc->frequencyVar;
  NormalizeWeightCount(dc);
  if (!BindIfEmpty(&dc->rewindCallback, reinterpret_cast<void*>(&RewindReader)) ||
      !BindIfEmpty(&dc->nextCallback, reinterpret_cast<void*>(&ReadNextDesignRecord)) ||
      !BindIfEmpty(&dc->unpackCallback, reinterpret_cast<void*>(&UnpackObservationRecord))) {
    return ZlevAccessFailed;
  }
  HostReader* input = dc->environment->inputData;
  if (input != nullptr) {
    for (uint32_t a = 0; a < dc->analysisVarCount; ++a) LookUpAgain(input, &dc->analysisVars[a]);
    for (int32_t w = 0; w < dc->weightVarCount; ++w) LookUpAgain(input, &dc->weightVars[w]);
    LookUpAgain(input, dc->frequencyVar);
    LookUpAgain(input, dc->carriedVarA);
    LookUpAgain(input, dc->carriedVarB);
  }
  const bool levelizedNow = (md->classVarCount > 0 && md->classVars[0].levelCount == 0) ||
                            (md->covariateCount > 0 && md->covariates[0].levelCount == 0);
  PassCombinations found;
  if (levelizedNow) {
    const int32_t r = Levelize(dc, md, &found);
    if (r != ZlevDone) return r;
  }
  const bool keepUnusable = (md->dataFlags & DataKeepUnusable) != 0;
  if (!keepUnusable) {
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      if (md->classVars[k].levelCount == 0) return ZlevNoUsableData;
    }
    for (uint32_t k = 0; k < md->covariateCount; ++k) {
      // A covariate without any value has no range; its center is not set.
      if (md->covariates[k].levelCount == 0 || IsMissingValue(md->covariates[k].center)) return ZlevNoUsableData;
    }
  }
  if (!TakeDesignBlocks(dc)) return ZlevNoMemory;
  HostAllocator* pass = dc->environment->passAllocator;
  dc->rowCaches = nullptr;
  const int32_t collected = CollectCombinations(dc, md, levelizedNow, found);
  if (collected != ZlevDone) return collected;
  if (!MakeCombinationRowCaches(dc)) return ZlevNoMemory;
  MeasureLabelWidths(md);
  if (md->constructedCount > 0 && ComputeEffectDataStatistics(dc) != 0) return ZlevConstructedFailed;
  if (!SizeDesignColumns(md)) return ZlevTooLarge;
  if (md->constructedCount > 0 && BuildConstructedColumnTables(md, pass) != RcSuccess) return ZlevNoMemory;
  if ((md->modelFlags & ModelNoNames) == 0 && NameDesignColumns(dc) != RcSuccess) return ZlevNoMemory;
  if (!BindIfEmpty(&dc->itemCache.responseCallback, reinterpret_cast<void*>(&FetchObservationValues)) ||
      !BindIfEmpty(&dc->itemCache.weightCallback, reinterpret_cast<void*>(&FetchObservationWeight))) {
    return ZlevAccessFailed;
  }
  dc->itemCache.fitResponseCount = static_cast<int32_t>(dc->analysisVarCount);
  bool ok = true;
  dc->itemCache.responseValues = static_cast<double*>(TakeBlock(pass, 8 * static_cast<int64_t>(dc->analysisVarCount), &ok));
  if (!ok) return ZlevNoMemory;
  dc->itemCache.modelItems = nullptr;
  // The shifts and their plan are the item cache's, made by its first pass
  // over the levelized design.
  dc->itemCache.columnShift = nullptr;
  dc->itemCache.columnShiftSize = 0;
  dc->itemCache.sumsShift = nullptr;
  dc->itemCache.shiftPlan = nullptr;
  return ZlevDone;
}

}  // namespace

int32_t zlev(DesignContext* dc) {
  const int32_t result = CompleteDesign(dc);
  // The threaded stages live within one call, whatever its result.
  FreeLevelCombinationThreads(dc);
  return result;
}

int32_t FreeDesignContext(DesignContext* dc, uint32_t flags) {
  if (dc == nullptr) return 0;
  ModelDescription* md = dc->modelDescription;
  if ((flags & FreeEffectTables) != 0 && md != nullptr) {
    md->designColumnCount = 0;
    for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
      md->modelEffects[e].observedCombinations = nullptr;
      md->modelEffects[e].columnLevels = nullptr;
      md->modelEffects[e].enumeratedCombinations = nullptr;
      md->modelEffects[e].columnSummary = nullptr;
    }
    for (uint32_t k = 0; k < md->classVarCount; ++k) {
      md->classVars[k].levelCount = 0;
      md->classVars[k].levels = nullptr;
    }
    for (uint32_t k = 0; k < md->covariateCount; ++k) md->covariates[k].levelCount = 0;
    // The values the data pass made live in the pass pool.
    for (uint32_t i = 0; i < md->constructedCount; ++i) {
      md->constructedEffects[i].columnValues = nullptr;
      md->constructedEffects[i].valuesCurrent = 0;
    }
    dc->observationCount = 0;
    dc->maxLevelCount = 0;
  }
  if ((flags & FreePassArrays) != 0) {
    // The blocks live in the pass pool, which is destroyed as a whole.
    dc->levelIndexes = nullptr;
    dc->covariateValues = nullptr;
    dc->formattedValues = nullptr;
    dc->rawValues = nullptr;
    dc->levelMemo = nullptr;
    dc->levelScratch = nullptr;
    dc->analysisLevelLinks = nullptr;
    dc->rowCaches = nullptr;
  }
  if ((flags & FreeCallbacks) != 0) {
    FreeSlot(&dc->itemCache.responseCallback);
    FreeSlot(&dc->itemCache.weightCallback);
    for (HostCallback*& producer : dc->itemCache.itemProducers) FreeSlot(&producer);
    FreeSlot(&dc->rewindCallback);
    FreeSlot(&dc->nextCallback);
    FreeSlot(&dc->unpackCallback);
    FreeSlot(&dc->levelHook);
    FreeSlot(&dc->spareCallback);
    FreeSlot(&dc->rowHook);
  }
  if ((flags & ClearItemCache) != 0) std::memset(&dc->itemCache, 0, sizeof dc->itemCache);
  DesignEnvironment* env = dc->environment;
  if ((flags & FreeBindings) != 0 && env != nullptr) {
    if (env->classRowBuffer != nullptr) AllocatorFree(MainAllocator(), env->classRowBuffer, -1);
    if (env->plainRowBuffer != nullptr) AllocatorFree(MainAllocator(), env->plainRowBuffer, -1);
    if (env->classBinding != nullptr) DataSetLib()->DsBindFree(env->classBinding);
    if (env->plainBinding != nullptr) DataSetLib()->DsBindFree(env->plainBinding);
    env->classRowBuffer = env->plainRowBuffer = nullptr;
    env->classBinding = env->plainBinding = nullptr;
    dc->callerData = nullptr;
  }
  if ((flags & StopCombinationThreads) != 0 && dc->levelizePool != nullptr) {
    dc->levelizePool->combinationStage = 0;
    FreeLevelCombinationThreads(dc);
    if (dc->levelizePool->ownAllocation != 0) {
      AllocatorFree(MainAllocator(), dc->levelizePool, -1);
      dc->levelizePool = nullptr;
    }
  }
  if ((flags & DestroyPassPool) != 0 && env != nullptr && env->passAllocator != nullptr) {
    if (md != nullptr) md->usageMask = nullptr;
    HostAllocator* pool = env->passAllocator;
    env->passAllocator = nullptr;
    HostPoolDestroy(pool);
  }
  return 0;
}
