// The level-combination stage of the levelize pool: the reading thread
// hands every observation's plain record to the workers, which find its
// level indexes through the first worker's maps (raw value to level) and
// its mask on their own copies of the design context, and insert every
// effect's combination keys into trees of their own; the trees are merged
// into zlev's in key order. The rows are chosen by the serial rule: the
// serial fetch's mask, and every row when unusable observations are kept
// (an effect then skips a key with a level of -1). With constructed
// effects the reading thread finds the levels and the mask itself and
// hands over the level indexes of the rows it keeps.
#include <cstring>

#include "common/allocation.h"
#include "common/text_utils.h"
#include "design/combination_threads.h"

#include "design/combinations.h"
#include "design/data_access.h"
#include "design/level_tables.h"
#include "design/levelize_pool.h"
#include "design/observation_fetch.h"
#include "design/observation_record.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

constexpr char kCombinationPoolName[] = "Level combinations";
constexpr uint32_t kWorkerPoolOptions = 0x10000001u;
constexpr int32_t kLevelFromRawFailed = -2;

// The level index of every raw value of the first worker's maps.
struct LevelResolve {
  const VariableRecord* v;
  int32_t rawLength;
};

int32_t ResolveLevel(void* node, void* argument) {
  const auto* resolve = static_cast<const LevelResolve*>(argument);
  auto* lookup = static_cast<LookupNode*>(node);
  char* text = reinterpret_cast<char*>(lookup) + LookupNodeKeyOffset + resolve->rawLength;
  const auto* tables = static_cast<const LevelTables*>(resolve->v->levels);
  lookup->levelIndex =
      tables != nullptr ? FindLevelText(tables, text, static_cast<uint8_t>(resolve->v->keepLeadingBlanks != 0)) : -1;
  return 0;
}

// The level of a raw value that the first worker's maps lack (seen only in
// observations that the levelize pass skipped): formatted on the caller's
// own slot, then looked up like the serial fetch's formatted value.
// kLevelFromRawFailed when the format fails.
int32_t LevelOfUnseenRaw(FormatSlot* slot, const VariableRecord* v, uint32_t k, const uint8_t* bytes,
                         uint32_t length) {
  double number = 0;
  if (IsNumericVar(v)) std::memcpy(&number, bytes, 8);
  slot->rawValue = number;
  slot->rawText = bytes;
  slot->rawTextLength = length;
  if (ReadTranscodedValue(slot, static_cast<int32_t>(k)) != 0) return kLevelFromRawFailed;
  const auto* tables = static_cast<const LevelTables*>(v->levels);
  return tables != nullptr ? FindLevelText(tables, slot->text, static_cast<uint8_t>(v->keepLeadingBlanks != 0)) : -1;
}

// The level of class variable k's raw value at `raw` (the value as a row
// holds it): through the first worker's map, else formatted on `slot`.
int32_t LevelOfRaw(const LevelizePool* pool, FormatSlot* slot, const VariableRecord* v, uint32_t k,
                   const uint8_t* raw, uint32_t length) {
  const auto* seen = static_cast<const LookupNode*>(pool->mapExtension->Find(pool->workers[0].lookupMaps[k], raw));
  if (seen != nullptr) return seen->levelIndex;
  return LevelOfUnseenRaw(slot, v, k, raw, length);
}

// A worker's LevelOfRaw, through its memory of the first worker's nodes.
int32_t WorkerLevelOfRaw(LevelizeWorker* w, uint32_t k, const uint8_t* raw) {
  const LevelizePool* pool = w->pool;
  const VariableRecord* v = &pool->designContext->modelDescription->classVars[k];
  uint32_t cacheSlot = 0;
  const LookupNode* seen = RememberedLookup(&w->rawCaches[k], raw, &cacheSlot);
  if (seen != nullptr) return seen->levelIndex;
  auto* found = static_cast<LookupNode*>(pool->mapExtension->Find(pool->workers[0].lookupMaps[k], raw));
  if (found == nullptr) return LevelOfUnseenRaw(w->slot, v, k, raw, static_cast<uint32_t>(pool->rowLengths[k]));
  RememberLookup(&w->rawCaches[k], cacheSlot, raw, found);
  return found->levelIndex;
}

// The reading thread's fetch of the threaded collection with constructed
// effects: as FetchDesignObservation, with the level indexes found from the
// raw values, which are left in combinationRawValues and
// combinationRawEntries. The mask; -1 when the observation could not be
// read; kLevelFromRawFailed.
int32_t FetchFromRawValues(DesignContext* dc, LevelizePool* pool, double* values, double* weight, double* frequency) {
  ModelDescription* md = dc->modelDescription;
  auto unpack = CallbackFunction<DesignUnpackFn>(dc->unpackCallback);
  if (unpack(dc, "zubywf", dc->covariateValues, pool->combinationRawValues, pool->combinationRawEntries, values,
             weight, frequency) == 0) {
    return -1;
  }
  int32_t mask = 0;
  uint32_t numeric = 0, character = 0;
  FormatSlot* slot = &pool->formatPool->slots[pool->workerCount];
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr) {
      dc->levelIndexes[k] = -1;
      continue;
    }
    const uint8_t* raw;
    uint32_t length = 8;
    if (IsNumericVar(v)) {
      raw = reinterpret_cast<const uint8_t*>(&pool->combinationRawValues[numeric++]);
    } else {
      raw = pool->combinationRawEntries[character].destination;
      length = pool->combinationRawEntries[character++].length;
    }
    const int32_t level = LevelOfRaw(pool, slot, v, k, raw, length);
    if (level == kLevelFromRawFailed) return kLevelFromRawFailed;
    dc->levelIndexes[k] = level;
    if (level < 0) mask |= MissingLevelMask(dc, k);
  }
  return CompleteObservationMask(dc, mask, values, weight, frequency);
}

// A worker's row of the plain record: its level indexes into the worker's
// levelIndexes and its mask, as the serial fetch gives them, found on the
// worker's own design context; kLevelFromRawFailed when a value cannot be
// formatted.
int32_t MaskOfRecord(LevelizeWorker* w, const uint8_t* row) {
  const LevelizePool* pool = w->pool;
  const DesignContext* dc = pool->designContext;
  const ModelDescription* md = dc->modelDescription;
  double* responses = pool->wantResponses ? w->responses : nullptr;
  double* weight = pool->wantWeight ? &w->weight : nullptr;
  double* frequency = pool->wantFrequency ? &w->frequency : nullptr;
  ObservationFields fields{};
  fields.z = w->covariates;
  fields.y = responses;
  fields.w = weight;
  fields.f = frequency;
  fields.r = w->rawValues;
  DecodeObservationRecord(w->context, fields, row);
  int32_t mask = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const int32_t level = WorkerLevelOfRaw(w, k, w->rawValues[k]);
    if (level == kLevelFromRawFailed) return kLevelFromRawFailed;
    w->levelIndexes[k] = level;
    // The reading thread's context: its links tell a response's variable.
    if (level < 0) mask |= MissingLevelMask(dc, k);
  }
  return CompleteObservationMask(w->context, mask, responses, weight, frequency);
}

// A worker's table of the keys in its tree of an effect of `width`
// classification variables; false when it cannot be had. Larger than the
// serial collection's: a worker's trees are searched more slowly than the
// serial tree of the same keys.
constexpr uint32_t kWorkerSeenSlots = 4 * kSeenSlots;

bool MakeWorkerSeen(LevelizePool* pool, uint32_t width, SeenCombinations* seen) {
  *seen = SeenCombinations{};
  if (width > kWidestSeen) return true;
  seen->slots = static_cast<int32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{kWorkerSeenSlots} * width));
  seen->filled = static_cast<uint8_t*>(TakeWorkerBlock(pool->kernelPool, kWorkerSeenSlots));
  if (seen->slots == nullptr || seen->filled == nullptr) return false;
  std::memset(seen->filled, 0, kWorkerSeenSlots);
  seen->mask = kWorkerSeenSlots - 1;
  seen->width = width;
  return true;
}

// Adds one worker's keys of an effect to zlev's tree of the effect.
struct CombinationMerge {
  HostAllocator* temp;
  LevelTree* root;
  LevelNode** spare;
  ModelEffect* effect;
  bool failed;
};

int32_t MergeCombination(void* node, void* argument) {
  auto* merge = static_cast<CombinationMerge*>(argument);
  const auto* key = static_cast<const int32_t*>(node);
  ModelEffect* effect = merge->effect;
  if (AddLevelCombination(merge->temp, merge->root, key + effect->nestedCount, effect->crossedCount, key,
                          effect->nestedCount, merge->spare, &effect->combinationRows) != RcSuccess) {
    merge->failed = true;
    return 1;
  }
  return 0;
}

// The stage's work on one chunk (ChunkRoutine).
int32_t CollectLevelCombinations(LevelizeWorker* w) {
  LevelizePool* pool = w->pool;
  const ModelDescription* md = pool->designContext->modelDescription;
  const bool keepUnusable = (md->dataFlags & DataKeepUnusable) != 0;
  ChunkRecord* chunk = w->chunk;
  for (int32_t r = 0; r < chunk->rows; ++r) {
    if (HostKernel->PollInterrupt(w->interrupt) != 0) return ChunkInterrupted;
    const uint8_t* row = chunk->rowBuffer + static_cast<int64_t>(r) * chunk->rowBytes;
    const int32_t* levels = reinterpret_cast<const int32_t*>(row);
    if (pool->levelsFromRaw) {
      const int32_t mask = MaskOfRecord(w, row);
      if (mask == kLevelFromRawFailed) return ChunkNoMemory;
      if (!keepUnusable && (mask & ~(ObsUnknownLevel | ObsNoMemberLevel)) != 0) {
        if (pool->wantResponses != 0 && (mask & (ObsBadWeight | ObsAnalysisMissing)) != 0) w->leftOutForResponse = 1;
        continue;
      }
      levels = w->levelIndexes;
    }
    for (int32_t j = 0; j < pool->poolClassCount; ++j) {
      const ModelEffect* effect = &md->modelEffects[pool->effectSlots[j]];
      auto* key = reinterpret_cast<int32_t*>(
          TakeBlockNode(w->combinationPool, &w->combinationBlocks[j], pool->formatNodeSizes[j], FormatBlockNodes));
      if (key == nullptr) return ChunkNoMemory;
      // The nesting levels first, then the crossed ones: the serial key.
      bool negative = false;
      for (uint32_t n = 0; n < effect->nestedCount; ++n) {
        key[n] = levels[effect->classVarList[effect->crossedCount + n]];
        negative = negative || key[n] < 0;
      }
      for (uint32_t c = 0; c < effect->crossedCount; ++c) {
        key[effect->nestedCount + c] = levels[effect->classVarList[c]];
        negative = negative || key[effect->nestedCount + c] < 0;
      }
      // With unusable observations kept, an effect skips a key with a -1.
      if ((keepUnusable && negative) || SeenLevelKey(&w->seenCombinations[j], key)) {
        --w->combinationBlocks[j].fill;  // reused for the next key
        continue;
      }
      void* found = pool->treeExtension->Insert(w->combinationTrees[j], key);
      if (found == nullptr) return ChunkNoMemory;
      if (found != key) --w->combinationBlocks[j].fill;
    }
  }
  return 0;
}

}  // namespace

int32_t SetUpLevelCombinationThreads(DesignContext* dc) {
  LevelizePool* pool = dc->levelizePool;
  ModelDescription* md = dc->modelDescription;
  if (pool == nullptr || dc->threadedLevelization == 0 || md->classVarCount == 0 || pool->workerCount < 1 ||
      pool->formatPoolReady == 0 || pool->lookupTreesKept == 0) {
    return 0;
  }
  int32_t slots = 0;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) slots += md->modelEffects[e].classVarTotal > 0 ? 1 : 0;
  if (slots == 0) return 0;
  const int32_t t = pool->workerCount;
  pool->poolClassCount = slots;
  pool->effectSlots = static_cast<int32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{slots}));
  pool->formatNodeSizes = static_cast<int32_t*>(TakeWorkerBlock(pool->kernelPool, 4 * int64_t{slots}));
  if (pool->effectSlots == nullptr || pool->formatNodeSizes == nullptr) return 0;
  for (uint32_t e = 0, j = 0; e < md->modelEffectCount; ++e) {
    if (md->modelEffects[e].classVarTotal == 0) continue;
    pool->effectSlots[j] = static_cast<int32_t>(e);
    pool->formatNodeSizes[j] = static_cast<int32_t>(RoundUp8(4 * int64_t{md->modelEffects[e].classVarTotal}));
    ++j;
  }
  for (int32_t i = 0; i < t; ++i) {
    LevelizeWorker* w = &pool->workers[i];
    w->combinationPool = HostKernel->CreatePool(kCombinationPoolName, sizeof kCombinationPoolName - 1,
                                                kWorkerPoolOptions);
    w->combinationTrees = static_cast<HostTree**>(TakeWorkerBlock(pool->kernelPool, 8 * int64_t{slots}));
    w->combinationBlocks =
        static_cast<NodeBlock*>(TakeWorkerBlock(pool->kernelPool, int64_t{slots} * sizeof(NodeBlock)));
    w->seenCombinations = static_cast<SeenCombinations*>(
        TakeWorkerBlock(pool->kernelPool, int64_t{slots} * sizeof(SeenCombinations)));
    if (w->combinationPool == nullptr || w->combinationTrees == nullptr || w->combinationBlocks == nullptr ||
        w->seenCombinations == nullptr) {
      return 0;
    }
    for (int32_t j = 0; j < slots; ++j) {
      const ModelEffect* effect = &md->modelEffects[pool->effectSlots[j]];
      w->combinationTrees[j] =
          pool->treeExtension->Create(0, static_cast<int32_t>(4 * effect->classVarTotal), HostTreeInts);
      if (w->combinationTrees[j] == nullptr || !MakeWorkerSeen(pool, effect->classVarTotal, &w->seenCombinations[j])) {
        return 0;
      }
    }
  }
  uint32_t numeric = 0, character = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) (IsNumericVar(&md->classVars[k]) ? numeric : character) += 1;
  pool->combinationRawValues = static_cast<double*>(TakeWorkerBlock(pool->kernelPool, 8 * int64_t{numeric}));
  pool->combinationRawEntries =
      static_cast<RawBytesEntry*>(TakeWorkerBlock(pool->kernelPool, int64_t{character} * sizeof(RawBytesEntry)));
  if (pool->combinationRawValues == nullptr || pool->combinationRawEntries == nullptr) return 0;
  character = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    if (IsNumericVar(&md->classVars[k])) continue;
    RawBytesEntry* entry = &pool->combinationRawEntries[character++];
    entry->length = static_cast<uint32_t>(pool->rowLengths[k]);
    entry->destination = static_cast<uint8_t*>(TakeWorkerBlock(pool->kernelPool, entry->length));
    if (entry->destination == nullptr) return 0;
  }
  // A row is the levelize stage's (the plain record), or the levelIndexes
  // vector, of which the chunks hold more rows than they held then. The
  // constructed effects' rescue of an observation needs its levels, and
  // their checks write the effects' shared state: the reader finds the
  // levels and the mask itself then.
  pool->levelsFromRaw = md->constructedCount == 0 ? 1 : 0;
  // The record must be the one the chunks were made for.
  const DesignEnvironment* env = dc->environment;
  if (pool->levelsFromRaw && (env->plainBinding == nullptr || env->plainPlan.size != pool->recordPlan.size)) return 0;
  const int64_t rowBytes = pool->levelsFromRaw ? pool->rowBytes : RoundUp8(4 * int64_t{md->classVarCount});
  int64_t rows = pool->chunks[0].bufferBytes / rowBytes;
  const int64_t cap = 102 * HostMemoryBudget() / (rowBytes * t);
  if (rows > cap) rows = cap;
  if (rows < 1) rows = 1;
  pool->rowBytes = static_cast<int32_t>(rowBytes);
  pool->rowsPerChunk = static_cast<int32_t>(rows);
  for (int32_t i = 0; i < t; ++i) {
    pool->chunks[i].rowBytes = pool->rowBytes;
    pool->chunks[i].capacity = pool->rowsPerChunk;
    pool->chunks[i].handedOver = 0;
  }
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    LevelResolve resolve{&md->classVars[k], pool->rowLengths[k]};
    pool->mapExtension->Walk(pool->workers[0].lookupMaps[k], &ResolveLevel, &resolve);
  }
  pool->combinationReady = 1;
  return 1;
}

int32_t RunThreadedCollection(DesignContext* dc, HostAllocator* temp, void* rootCells, void* spareCells,
                              double* values, double* weight, double* frequency) {
  LevelizePool* pool = dc->levelizePool;
  ModelDescription* md = dc->modelDescription;
  auto* roots = static_cast<LevelTree*>(rootCells);
  auto* spares = static_cast<LevelNode**>(spareCells);
  const bool keepUnusable = (md->dataFlags & DataKeepUnusable) != 0;
  pool->passStatus = 0;
  pool->wantResponses = values != nullptr ? 1 : 0;
  pool->wantWeight = weight != nullptr ? 1 : 0;
  pool->wantFrequency = frequency != nullptr ? 1 : 0;
  for (int32_t i = 0; i < pool->workerCount; ++i) pool->workers[i].leftOutForResponse = 0;
  bool leftOutForResponse = false;
  int32_t result = RcSuccess, failure = 0;
  ChunkFill fill{BeginStage(pool, StageCombinations, &CollectLevelCombinations, &result, &failure), 0, 0};
  auto next = CallbackFunction<DesignNextFn>(dc->nextCallback);
  const bool levelsFromRaw = pool->levelsFromRaw != 0;
  while (fill.current != nullptr && next(dc) != 0) {
    ++fill.observations;
    if (levelsFromRaw) {
      if (FetchChunkRow(dc, &fill) == 0) {
        result = AccessFailureCode(dc);
        break;
      }
    } else {
      const int32_t mask = FetchFromRawValues(dc, pool, values, weight, frequency);
      if (mask == kLevelFromRawFailed) {
        failure = PoolStatusFailed;
        break;
      }
      if (mask < 0) {
        result = AccessFailureCode(dc);
        break;
      }
      if (!keepUnusable && (mask & ~(ObsUnknownLevel | ObsNoMemberLevel)) != 0) {
        if (values != nullptr && (mask & (ObsBadWeight | ObsAnalysisMissing)) != 0) leftOutForResponse = true;
        continue;
      }
      std::memcpy(fill.current->rowBuffer + static_cast<int64_t>(fill.rows) * fill.current->rowBytes,
                  dc->levelIndexes, 4 * size_t{md->classVarCount});
    }
    KeepChunkRow(pool, &fill, &failure);
  }
  FinishChunkFill(pool, dc, &fill, &result, &failure);
  for (int32_t j = 0; result == RcSuccess && failure == 0 && j < pool->poolClassCount; ++j) {
    const int32_t e = pool->effectSlots[j];
    CombinationMerge merge{temp, &roots[e], &spares[e], &md->modelEffects[e], false};
    for (int32_t i = 0; i < pool->workerCount && !merge.failed; ++i) {
      pool->treeExtension->Walk(pool->workers[i].combinationTrees[j], &MergeCombination, &merge);
    }
    if (merge.failed) result = RcNoMemory;
  }
  if (failure != 0) {
    pool->passStatus = failure == PoolStatusFailed ? 56 : 55;
    // The serial collection starts afresh.
    for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
      roots[e] = nullptr;
      if (md->modelEffects[e].classVarTotal > 0) md->modelEffects[e].combinationRows = 0;
    }
    result = LevelizeRunSerially;
  }
  if (result == RcSuccess) {
    // As the serial collection says it: the combinations would be the same
    // without the responses and weights when none was left out for them.
    for (int32_t i = 0; i < pool->workerCount; ++i) leftOutForResponse |= pool->workers[i].leftOutForResponse != 0;
    dc->combinationsBufferFree = leftOutForResponse ? 0 : 1;
  }
  FreeLevelCombinationThreads(dc);
  return result;
}
