// The serial levelize pass over a design context's observations.
#include "design/levelize_pass.h"

#include <cstring>

#include "design/data_access.h"
#include "design/levelize_pool.h"
#include "common/allocation.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

constexpr double LargestDouble = 1.7976931348623157e308;

// The node caches of the serial pass, empty, for trees that are empty too
// (a threaded pass that falls back has just reset them); each grows with
// its tree (AddLevelValue). Without the memory the pass searches the trees
// alone.
void MakeRecentLevels(LevelizePassArea* area, const ModelDescription* md) {
  area->recentLevels = nullptr;
  if (md->classVarCount == 0) return;
  HostAllocator* pool = area->areaPool;
  auto* caches = static_cast<LevelNodeCache*>(
      TakeQuietBlock(pool, static_cast<int64_t>(sizeof(LevelNodeCache)) * md->classVarCount));
  if (caches == nullptr) return;
  area->recentLevels = caches;
}

constexpr uint32_t kRawNodeSlots = 8192;
constexpr uint32_t kFewestRawNodeSlots = 4;
constexpr uint32_t kWidestRawNodeKey = 32;

// A variable's first raw-value memory in the area's shared block: its
// node slots, then its keys, padded so that the next variable's slots stay
// 8-byte aligned.
inline int64_t RawNodeSlotBytes(int64_t keyBytes) {
  return int64_t{kFewestRawNodeSlots} * static_cast<int64_t>(sizeof(LevelRecord*)) +
         RoundUp8(int64_t{kFewestRawNodeSlots} * keyBytes);
}

// The raw-value memories of the serial pass, when the record's own unpack
// reads (it alone hands out the raw bytes and fetches the formatted texts
// of the current record apart) and every raw value is short enough. Each
// starts with kFewestRawNodeSlots slots, all of them in one block, and
// grows with its variable's levels (GrowRawNodes). Without them (or the
// memory) every observation has its texts formatted.
void MakeRawNodes(LevelizePassArea* area, const ModelDescription* md) {
  area->rawNodes = nullptr;
  area->rawRecord = nullptr;
  DesignContext* dc = area->passData;
  const uint32_t nc = md->classVarCount;
  if (nc == 0 || dc->unpackCallback == nullptr ||
      CallbackFunction<DesignUnpackFn>(dc->unpackCallback) != &UnpackObservationRecord) {
    return;
  }
  int64_t slotBytes = 0;
  for (uint32_t k = 0; k < nc; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr) continue;
    if (static_cast<uint32_t>(RawValueLength(v)) > kWidestRawNodeKey) return;
    slotBytes += RawNodeSlotBytes(RawValueLength(v));
  }
  HostAllocator* pool = area->areaPool;
  auto* caches = static_cast<RawNodeCache*>(
      TakeQuietBlock(pool, static_cast<int64_t>(sizeof(RawNodeCache)) * nc));
  auto* record = static_cast<const uint8_t**>(TakeQuietBlock(pool, 8 * static_cast<int64_t>(nc)));
  auto* slots = static_cast<uint8_t*>(TakeQuietBlock(pool, slotBytes));
  if (caches == nullptr || record == nullptr || slots == nullptr) return;
  for (uint32_t k = 0; k < nc; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr) continue;
    caches[k].keyBytes = static_cast<uint32_t>(RawValueLength(v));
    caches[k].nodes = reinterpret_cast<LevelRecord**>(slots);
    caches[k].keys = slots + sizeof(LevelRecord*) * kFewestRawNodeSlots;
    slots += RawNodeSlotBytes(caches[k].keyBytes);
    caches[k].mask = kFewestRawNodeSlots - 1;
  }
  area->rawNodes = caches;
  area->rawRecord = record;
}

// Grows a memory to twice its variable's levels (and one more), a power of
// two up to kRawNodeSlots; the old slots are dropped. A memory that cannot
// grow stays as it is. True when it grew.
bool GrowRawNodes(HostAllocator* pool, RawNodeCache* cache, uint32_t levelCount) {
  const uint32_t slots = cache->mask + 1;
  if (slots >= kRawNodeSlots || levelCount < slots / 2) return false;
  uint32_t wanted = slots;
  while (wanted < kRawNodeSlots && wanted / 2 <= levelCount) wanted *= 2;
  const int64_t bytes = static_cast<int64_t>(wanted) * (cache->keyBytes + static_cast<int64_t>(sizeof(LevelRecord*)));
  auto* block = static_cast<uint8_t*>(TakeQuietBlock(pool, bytes));
  if (block == nullptr) return false;
  cache->nodes = reinterpret_cast<LevelRecord**>(block);
  cache->keys = block + sizeof(LevelRecord*) * wanted;
  cache->mask = wanted - 1;
  return true;
}

// Level nodes are carved from blocks of the area's pool: a node is a few
// dozen bytes, and a block of its own would cost as much again.
constexpr int64_t kNodeBlockBytes = int64_t{16} << 10;

// A node of area->nodeSize bytes for the next level, or null when no block
// can be had (AddLevelValue then asks the pool itself, and reports).
LevelRecord* TakeNode(LevelizePassArea* area) {
  const int64_t size = (int64_t{area->nodeSize} + 7) / 8 * 8;
  if (area->nodeBytesLeft < size) {
    const int64_t bytes = size > kNodeBlockBytes ? size : kNodeBlockBytes;
    area->nodeBlock = static_cast<uint8_t*>(TakeQuietBlock(area->areaPool, bytes));
    area->nodeBytesLeft = area->nodeBlock != nullptr ? bytes : 0;
    if (area->nodeBlock == nullptr) return nullptr;
  }
  auto* node = reinterpret_cast<LevelRecord*>(area->nodeBlock);
  area->nodeBlock += size;
  area->nodeBytesLeft -= size;
  return node;
}

// Slots looked at from a raw value's home slot: values whose home slots
// meet keep a memory each, rather than putting each other out at every
// turn of the data (strata or clusters that follow each other in the rows).
constexpr uint32_t kRawNodeProbes = 8;

// The slot that remembers `raw`, with its node in *found; else (*found
// null) the slot a memory of it is to take: the first empty one of the
// probed slots, or the home slot when all of them hold other values.
inline uint32_t RawNodeSlot(const RawNodeCache* cache, const uint8_t* raw, LevelRecord** found) {
  const uint32_t home = static_cast<uint32_t>(HashRawLevelValue(raw, cache->keyBytes)) & cache->mask;
  const uint32_t probes = cache->mask + 1 < kRawNodeProbes ? cache->mask + 1 : kRawNodeProbes;
  for (uint32_t i = 0; i < probes; ++i) {
    const uint32_t slot = (home + i) & cache->mask;
    LevelRecord* node = cache->nodes[slot];
    if (node == nullptr) {
      *found = nullptr;
      return slot;
    }
    if (SameLevelKey(cache->keys + size_t{slot} * cache->keyBytes, raw, cache->keyBytes)) {
      *found = node;
      return slot;
    }
  }
  *found = nullptr;
  return home;
}

// The covariates, raw class values (and formatted ones when dc->passMode
// is set and the pass has no raw-value memories) and the frequency into
// the area's buffers, the record's raw bytes into `raw` with the memories;
// 1, or 0 when the fetch failed.
int32_t ReadLevelizeValues(LevelizePassArea* area, ModelDescription* md, const uint8_t** raw) {
  DesignContext* dc = area->passData;
  auto unpack = CallbackFunction<DesignUnpackFn>(dc->unpackCallback);
  if (area->rawNodes != nullptr) {
    // The plain record alone (asking for the raw bytes reads it in either
    // mode); the texts are fetched for a value not met before.
    if (md->weightVar == nullptr) {
      return unpack(dc, "zubr", area->covariateBuffer, area->numericRawBuffer, area->charRawEntries, raw);
    }
    area->currentFrequency = StandardMissingValue();
    return unpack(dc, "zubrf", area->covariateBuffer, area->numericRawBuffer, area->charRawEntries, raw,
                  &area->currentFrequency);
  }
  const int32_t first = dc->passMode != 0
                            ? unpack(dc, "zcub", area->covariateBuffer, area->formattedBuffers,
                                     area->numericRawBuffer, area->charRawEntries)
                            : unpack(dc, "zub", area->covariateBuffer, area->numericRawBuffer, area->charRawEntries);
  if (md->weightVar == nullptr || first == 0) return first;
  area->currentFrequency = StandardMissingValue();
  return unpack(dc, "f", &area->currentFrequency) != 0 ? 1 : 0;
}

bool IsLevelizeUsable(const LevelizePassArea* area, const ModelDescription* md) {
  // A missing class value without MISSING (and without a multimember use),
  // or a missing covariate.
  uint32_t numeric = 0, character = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr) continue;
    const bool missing = IsNumericVar(v) ? IsMissingValue(area->numericRawBuffer[numeric++])
                                         : GetTrimmedLength(reinterpret_cast<const char*>(
                                                                area->charRawEntries[character].destination),
                                                            area->charRawEntries[character].length) == 0;
    if (!IsNumericVar(v)) ++character;
    if (missing && !v->missingIsLevel && !v->multimemberUse) return false;
  }
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    if (IsMissingValue(area->covariateBuffer[k])) return false;
  }
  return true;
}

// The minima and maxima grow by the observation's covariates.
void UpdateCovariateRanges(LevelizePassArea* area, const ModelDescription* md) {
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    const double x = area->covariateBuffer[k];
    if (IsMissingValue(x)) continue;
    if (IsMissingValue(area->covariateMinima[k]) || x < area->covariateMinima[k]) area->covariateMinima[k] = x;
    if (IsMissingValue(area->covariateMaxima[k]) || x > area->covariateMaxima[k]) area->covariateMaxima[k] = x;
  }
}

// The tuples' slot of the current row's nodes, or of the empty slot where
// they would go.
uint32_t TupleSlot(const NodeTuples* t, LevelRecord* const* nodes) {
  uint64_t h = 0;
  for (uint32_t j = 0; j < t->width; ++j) {
    h = (h + reinterpret_cast<uintptr_t>(nodes[j])) * 0x9e3779b97f4a7c15ull;
  }
  const uint32_t mask = t->capacity - 1;
  for (uint32_t slot = static_cast<uint32_t>(h >> 32) & mask;; slot = (slot + 1) & mask) {
    LevelRecord* const* at = t->slots + size_t{slot} * t->width;
    if (at[0] == nullptr) return slot;
    bool same = true;
    for (uint32_t j = 0; j < t->width && same; ++j) same = at[j] == nodes[j];
    if (same) return slot;
  }
}

// Doubles the tuples' slots; false (nothing changed) when no block can be had.
bool GrowTuples(HostAllocator* pool, NodeTuples* t) {
  const uint32_t capacity = t->capacity * 2;
  auto* slots = static_cast<LevelRecord**>(
      TakeQuietBlock(pool, static_cast<int64_t>(capacity) * t->width * static_cast<int64_t>(sizeof(LevelRecord*))));
  if (slots == nullptr) return false;
  std::memset(slots, 0, size_t{capacity} * t->width * sizeof(LevelRecord*));
  NodeTuples old = *t;
  t->slots = slots;
  t->capacity = capacity;
  for (uint32_t s = 0; s < old.capacity; ++s) {
    LevelRecord* const* at = old.slots + size_t{s} * old.width;
    if (at[0] == nullptr) continue;
    std::memcpy(t->slots + size_t{TupleSlot(t, at)} * t->width, at, t->width * sizeof(LevelRecord*));
  }
  return true;
}

// Adds the current row's tuple when each variable of the effect has a node.
void NoteRowTuple(LevelizePassArea* area) {
  NodeTuples* t = area->tuples;
  if (t == nullptr || t->lost) return;
  LevelRecord* nodes[kMaxCrossedVariables];
  for (uint32_t j = 0; j < t->width; ++j) {
    nodes[j] = t->row[t->variables[j]];
    if (nodes[j] == nullptr) return;
  }
  uint32_t slot = TupleSlot(t, nodes);
  LevelRecord** at = t->slots + size_t{slot} * t->width;
  if (at[0] != nullptr) return;
  if (4 * (t->count + 1) > 3 * t->capacity) {
    if (!GrowTuples(area->areaPool, t)) {
      t->lost = 1;
      return;
    }
    slot = TupleSlot(t, nodes);
    at = t->slots + size_t{slot} * t->width;
  }
  std::memcpy(at, nodes, t->width * sizeof(LevelRecord*));
  ++t->count;
}

}  // namespace

// The one effect whose tuples the serial pass can collect: a design that
// keeps every row in its pass, without constructed effects, whose effects
// are each of no class variable, of one crossed one, or (one of them) of
// several crossed ones without nesting or covariates. Null otherwise, or
// when no block can be had (the collection then reads the data).
NodeTuples* NoteNodeTuples(LevelizePassArea* area, const ModelDescription* md) {
  if ((md->dataFlags & DataKeepUnusable) == 0 || md->constructedCount != 0) return nullptr;
  int32_t wide = -1;
  for (uint32_t e = 0; e < md->modelEffectCount; ++e) {
    const ModelEffect* effect = &md->modelEffects[e];
    if (effect->classVarTotal == 0) continue;
    if (effect->nestedCount != 0 || effect->constructedCount != 0 || effect->classVarList == nullptr) return nullptr;
    if (effect->classVarTotal == 1) continue;
    if (wide >= 0 || effect->covariateCount != 0 || effect->crossedCount != effect->classVarTotal ||
        effect->classVarTotal > kMaxCrossedVariables) {
      return nullptr;
    }
    for (uint32_t j = 0; j < effect->classVarTotal; ++j) {
      const int32_t k = effect->classVarList[j];
      if (k < 0 || static_cast<uint32_t>(k) >= md->classVarCount || md->classVars[k].descriptor == nullptr ||
          md->classVars[k].multimemberUse != 0) {
        return nullptr;
      }
    }
    wide = static_cast<int32_t>(e);
  }
  if (wide < 0) return nullptr;
  HostAllocator* pool = area->areaPool;
  const ModelEffect* effect = &md->modelEffects[wide];
  auto* t = static_cast<NodeTuples*>(TakeQuietBlock(pool, sizeof(NodeTuples)));
  auto* row = static_cast<LevelRecord**>(TakeQuietBlock(pool, 8 * static_cast<int64_t>(md->classVarCount)));
  constexpr uint32_t kFirstTupleSlots = 64;
  auto* slots = static_cast<LevelRecord**>(
      TakeQuietBlock(pool, int64_t{kFirstTupleSlots} * effect->classVarTotal * static_cast<int64_t>(sizeof(LevelRecord*))));
  if (t == nullptr || row == nullptr || slots == nullptr) return nullptr;
  std::memset(slots, 0, size_t{kFirstTupleSlots} * effect->classVarTotal * sizeof(LevelRecord*));
  *t = NodeTuples{static_cast<uint32_t>(wide), effect->classVarTotal, effect->classVarList, slots, kFirstTupleSlots,
                  0, row, 0};
  return t;
}

void ResetCovariateRanges(LevelizePassArea* area, const ModelDescription* md) {
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    area->covariateMinima[k] = LargestDouble;
    area->covariateMaxima[k] = -LargestDouble;
  }
}

LevelizePassArea* CreateLevelizePassArea(DesignContext* dc, ModelDescription* md) {
  HostAllocator* pool = CreateBlockPool(1024, AllocRealloc);
  if (pool == nullptr) return nullptr;
  bool ok = true;
  auto* area = static_cast<LevelizePassArea*>(TakeBlock(pool, sizeof(LevelizePassArea), &ok));
  if (area == nullptr) {
    HostPoolDestroy(pool);
    return nullptr;
  }
  area->areaPool = pool;
  area->tuples = nullptr;
  area->nodeKeyOffset = LevelRecordKeyOffset;
  area->passData = dc;
  const uint32_t nc = md->classVarCount, nz = md->covariateCount;
  area->levelCounts = static_cast<uint32_t*>(TakeBlock(pool, 4 * static_cast<int64_t>(nc), &ok));
  area->levelTrees = static_cast<LevelTree*>(TakeBlock(pool, 8 * static_cast<int64_t>(nc), &ok));
  area->hookFlags = static_cast<int32_t*>(TakeBlock(pool, 4 * static_cast<int64_t>(nc), &ok));
  area->formattedBuffers = static_cast<char**>(TakeBlock(pool, 8 * static_cast<int64_t>(nc), &ok));
  area->numericPositions = static_cast<int32_t*>(TakeBlock(pool, 4 * static_cast<int64_t>(nc), &ok));
  area->charPositions = static_cast<int32_t*>(TakeBlock(pool, 4 * static_cast<int64_t>(nc), &ok));
  area->numericRawBuffer = static_cast<double*>(TakeBlock(pool, 8 * static_cast<int64_t>(nc), &ok));
  area->charRawEntries = static_cast<RawBytesEntry*>(TakeBlock(pool, 16 * static_cast<int64_t>(nc), &ok));
  area->covariateBuffer = static_cast<double*>(TakeBlock(pool, 8 * static_cast<int64_t>(nz), &ok));
  area->covariateMinima = static_cast<double*>(TakeBlock(pool, 8 * static_cast<int64_t>(nz), &ok));
  area->covariateMaxima = static_cast<double*>(TakeBlock(pool, 8 * static_cast<int64_t>(nz), &ok));
  if (ok) ResetCovariateRanges(area, md);
  md->levelKeyLength = 0;
  md->widestFormattedWidth = 0;
  for (uint32_t k = 0; ok && k < nc; ++k) {
    VariableRecord* v = &md->classVars[k];
    if (v->formattedWidth == 0) v->formattedWidth = 16;
    if (v->formattedWidth == 0xFFFFFFFFu) {
      v->formattedWidth = v->descriptor != nullptr && v->descriptor->formatWidth > 0
                              ? static_cast<uint32_t>(v->descriptor->formatWidth)
                              : v->descriptor != nullptr ? static_cast<uint32_t>(v->descriptor->length) : 16;
    }
    v->keyOffset = md->levelKeyLength;
    md->levelKeyLength += v->formattedWidth;
    if (v->formattedWidth > md->widestFormattedWidth) md->widestFormattedWidth = v->formattedWidth;
    area->hookFlags[k] = 1;
    if (v->referenceIndex == 0) v->referenceIndex = -2;
    if (v->descriptor == nullptr) continue;
    if (IsNumericVar(v)) {
      area->numericPositions[area->numericClassCount++] = static_cast<int32_t>(k);
    } else {
      RawBytesEntry* e = &area->charRawEntries[area->charClassCount];
      e->length = static_cast<uint32_t>(v->descriptor->length > 0 ? v->descriptor->length : 1);
      area->charPositions[area->charClassCount++] = static_cast<int32_t>(k);
    }
  }
  // The formatted buffers, then the character variables' raw bytes, in one
  // block (the levelization's fields of all its variables).
  int64_t bytes = 0;
  for (uint32_t k = 0; ok && k < nc; ++k) bytes += md->classVars[k].formattedWidth;
  for (uint32_t c = 0; ok && c < area->charClassCount; ++c) bytes += area->charRawEntries[c].length;
  auto* fields = static_cast<uint8_t*>(TakeBlock(pool, bytes, &ok));
  for (uint32_t k = 0; fields != nullptr && k < nc; ++k) {
    area->formattedBuffers[k] = reinterpret_cast<char*>(fields);
    fields += md->classVars[k].formattedWidth;
  }
  for (uint32_t c = 0; fields != nullptr && c < area->charClassCount; ++c) {
    area->charRawEntries[c].destination = fields;
    fields += area->charRawEntries[c].length;
  }
  area->nodeSize = LevelRecordKeyOffset + md->widestFormattedWidth;
  if (!ok) {
    HostPoolDestroy(pool);
    return nullptr;
  }
  return area;
}

int32_t StoreLevelTables(HostAllocator* allocator, LevelizePassArea* area, ModelDescription* md, uint32_t k,
                         LevelTables* tables) {
  VariableRecord* v = &md->classVars[k];
  const uint32_t p = v->paramCode;
  if (p != 0 && p != 2 && p != 4 && p != 7 && p != 9) return LevelPathNotBuilt;
  const uint32_t c = v->orderLetter;
  if (c != 'M' && c != 'F' && c != 'D' && c != 'X' && c != 'Y' && c != 'Z' && c != 'I') v->orderLetter = md->orderCode;
  if (v->descending != 0 && v->descending != 1) v->descending = 0;
  LevelOrderRequest request{};
  request.orderLetter = static_cast<char>(v->orderLetter);
  request.descending = static_cast<uint8_t>(v->descending);
  request.numeric = IsNumericVar(v) ? 1 : 0;
  request.hasFormat = v->descriptor != nullptr && v->descriptor->formatWidth > 0 ? 1 : 0;
  request.keepLeadingBlanks = v->keepLeadingBlanks != 0 ? 1 : 0;
  // Bit 2 of the model flags switches the check of the two orders off.
  request.checkInternalOrder = (md->modelFlags & 0x04) == 0 ? 1 : 0;
  request.referenceIndex = v->referenceIndex;
  request.valueKeyLength = v->descriptor != nullptr ? static_cast<uint32_t>(RawValueLength(v)) : 0;
  const int32_t status = StoreLevelList(allocator, &area->levelTrees[k], v->formattedWidth, &request, tables);
  if (status != RcSuccess) return status;
  v->levels = tables;
  v->levelCount = tables->levelCount;
  v->referenceIndex = tables->referenceIndex;
  return RcSuccess;
}

int32_t GetNumericRange(LevelizePassArea* area, ModelDescription* md, uint32_t k) {
  VariableRecord* v = &md->covariates[k];
  double center = 0, scale = 0;
  const int32_t range = GetNumericRangeOf(area->covariateMinima[k], area->covariateMaxima[k], &center, &scale);
  v->levelCount = static_cast<uint32_t>(range);
  if (range != 0) {
    v->center = center;
    v->scale = scale;
  }
  return range;
}

int32_t LevelizeObservation(LevelizePassArea* area, ModelDescription* md, LevelRecord** spare, int32_t* status) {
  *status = RcSuccess;
  const uint8_t** record = area->rawRecord;
  if (ReadLevelizeValues(area, md, record) == 0) {
    *status = AccessFailureCode(area->passData);
    return -1;
  }
  const bool keepUnusable = (md->dataFlags & DataKeepUnusable) != 0;
  const bool usable = IsLevelizeUsable(area, md);
  if (!usable && !keepUnusable) return 0;

  const int64_t frequency = md->weightVar != nullptr ? LevelFrequencyOf(area->currentFrequency) : 1;
  NodeTuples* tuples = area->tuples;
  if (tuples != nullptr) {
    for (uint32_t j = 0; j < tuples->width; ++j) tuples->row[tuples->variables[j]] = nullptr;
  }
  bool formatted = false;  // the texts of this observation fetched
  uint32_t numeric = 0, character = 0;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr) continue;
    const bool isNumeric = IsNumericVar(v);
    const double number = isNumeric ? area->numericRawBuffer[numeric] : 0;
    const RawBytesEntry* raw = isNumeric ? nullptr : &area->charRawEntries[character];
    if (isNumeric) {
      ++numeric;
    } else {
      ++character;
    }
    if (!area->hookFlags[k]) continue;
    const bool missing =
        isNumeric ? IsMissingValue(number)
                  : GetTrimmedLength(reinterpret_cast<const char*>(raw->destination), raw->length) == 0;
    if (missing && SkipsMissingValue(v, keepUnusable)) {
      // The collection may yet find a level for its text.
      if (tuples != nullptr) tuples->lost = 1;
      continue;
    }
    const uint8_t* bytes = raw != nullptr ? raw->destination : nullptr;
    const uint32_t byteLength = raw != nullptr ? raw->length : 0;
    RawNodeCache* memory = area->rawNodes != nullptr ? &area->rawNodes[k] : nullptr;
    uint32_t slot = 0;
    if (memory != nullptr) {
      // A raw value met before has the node its text was added to.
      LevelRecord* found = nullptr;
      slot = RawNodeSlot(memory, record[k], &found);
      if (found != nullptr) {
        const int32_t added = AddToFoundLevel(area->areaPool, found, isNumeric ? 1 : 0, number, bytes, byteLength,
                                              frequency);
        if (added != RcSuccess) {
          *status = added;
          return -1;
        }
        if (tuples != nullptr) tuples->row[k] = found;
        continue;
      }
      if (!formatted) {
        DesignContext* dc = area->passData;
        if (CallbackFunction<DesignUnpackFn>(dc->unpackCallback)(dc, "c", area->formattedBuffers) == 0) {
          *status = AccessFailureCode(dc);
          return -1;
        }
        formatted = true;
      }
    }
    LevelRecord* touched = nullptr;
    if (*spare == nullptr) *spare = TakeNode(area);
    const int32_t added =
        AddLevelValue(area->areaPool, &area->levelTrees[k], area->formattedBuffers[k], v->formattedWidth,
                      md->widestFormattedWidth,
                      static_cast<uint8_t>(v->keepLeadingBlanks != 0), isNumeric ? 1 : 0, number,
                      bytes, byteLength, frequency,
                      &area->levelCounts[k], spare, &touched,
                      area->recentLevels != nullptr ? &area->recentLevels[k] : nullptr);
    if (tuples != nullptr) tuples->row[k] = touched;
    if (added == RcSuccess && memory != nullptr && touched != nullptr) {
      LevelRecord* none = nullptr;
      if (GrowRawNodes(area->areaPool, memory, area->levelCounts[k])) slot = RawNodeSlot(memory, record[k], &none);
      std::memcpy(memory->keys + size_t{slot} * memory->keyBytes, record[k], memory->keyBytes);
      memory->nodes[slot] = touched;
    }
    if (added != RcSuccess) {
      *status = added;
      return -1;
    }
  }
  UpdateCovariateRanges(area, md);
  NoteRowTuple(area);
  return usable ? 1 : 0;
}

int32_t RunLevelizePass(LevelizePassArea* area, ModelDescription* md) {
  DesignContext* dc = area->passData;
  if (area->levelizePool != nullptr && area->levelizePool->workerCount > 0) {
    const int32_t threaded = RunThreadedLevelizePass(area, md);
    if (threaded != LevelizeRunSerially) return threaded;
  }
  // The record with the formatted values is laid out before the first
  // observation, as the threaded branch does, so that the class variables'
  // width warnings come in their order and at the same place of the log
  // whatever the data: the raw-value memories would otherwise fetch the
  // plain record first (which warns for the numeric variables alone) and
  // the formatted one only at the first usable value not met before.
  if (CallbackFunction<DesignUnpackFn>(dc->unpackCallback) == &UnpackObservationRecord &&
      LayoutObservationRecord(dc, 1) != 0) {
    return AccessFailureCode(dc);
  }
  area->passMode = 1;
  dc->passMode = area->passMode;
  MakeRecentLevels(area, md);
  MakeRawNodes(area, md);
  area->tuples = NoteNodeTuples(area, md);
  if (CallbackFunction<DesignRewindFn>(dc->rewindCallback)(dc) != 0) {
    if (dc->accessStatus == 0) dc->accessStatus = HostStatusFailure;
    return RcOutputFailure;
  }
  LevelRecord* spare = nullptr;
  auto next = CallbackFunction<DesignNextFn>(dc->nextCallback);
  while (next(dc) != 0) {
    int32_t status = RcSuccess;
    if (LevelizeObservation(area, md, &spare, &status) < 0) return status;
  }
  return dc->accessStatus != 0 ? AccessFailureCode(dc) : RcSuccess;
}
