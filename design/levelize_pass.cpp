// The serial levelize pass over a design context's observations.
#include "design/levelize_pass.h"

#include <cstring>

#include "design/data_access.h"
#include "design/levelize_pool.h"
#include "design/pass_memory.h"
#include "common/text_utils.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "numerics/missing_values.h"

namespace {

constexpr double LargestDouble = 1.7976931348623157e308;

void* Take(HostAllocator* pool, int64_t size, bool* ok) { return TakeBlock(pool, size, AllocZeroed, ok); }

// The node caches of the serial pass, empty, for trees that are empty too
// (a threaded pass that falls back has just reset them); each grows with
// its tree (AddLevelValue). Without the memory the pass searches the trees
// alone.
void MakeRecentLevels(LevelizePassArea* area, const ModelDescription* md) {
  area->recentLevels = nullptr;
  if (md->classVarCount == 0) return;
  HostAllocator* pool = area->areaPool;
  auto* caches = static_cast<LevelNodeCache*>(
      AllocatorAlloc(pool, static_cast<int64_t>(sizeof(LevelNodeCache)) * md->classVarCount, AllocZeroed));
  if (caches == nullptr) return;
  area->recentLevels = caches;
}

constexpr uint32_t kRawNodeSlots = 8192;
constexpr uint32_t kWidestRawNodeKey = 32;
constexpr uint32_t kMostRawNodeVariables = 64;

// The raw-value memories of the serial pass, when the record's own unpack
// reads (it alone hands out the raw bytes and fetches the formatted texts
// of the current record apart) and every raw value is short enough.
// Without them (or the memory) every observation has its texts formatted.
void MakeRawNodes(LevelizePassArea* area, const ModelDescription* md) {
  area->rawNodes = nullptr;
  DesignContext* dc = area->passData;
  if (md->classVarCount == 0 || md->classVarCount > kMostRawNodeVariables || dc->unpackCallback == nullptr ||
      CallbackFunction<DesignUnpackFn>(dc->unpackCallback) != &UnpackObservationRecord) {
    return;
  }
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor != nullptr && static_cast<uint32_t>(RawValueLength(v)) > kWidestRawNodeKey) return;
  }
  HostAllocator* pool = area->areaPool;
  auto* caches = static_cast<RawNodeCache*>(
      AllocatorAlloc(pool, static_cast<int64_t>(sizeof(RawNodeCache)) * md->classVarCount, AllocZeroed));
  if (caches == nullptr) return;
  for (uint32_t k = 0; k < md->classVarCount; ++k) {
    const VariableRecord* v = &md->classVars[k];
    if (v->descriptor == nullptr) continue;
    caches[k].keyBytes = static_cast<uint32_t>(RawValueLength(v));
    caches[k].keys = static_cast<uint8_t*>(
        AllocatorAlloc(pool, static_cast<int64_t>(kRawNodeSlots) * caches[k].keyBytes, AllocZeroed));
    caches[k].nodes = static_cast<LevelRecord**>(
        AllocatorAlloc(pool, static_cast<int64_t>(sizeof(LevelRecord*)) * kRawNodeSlots, AllocZeroed));
    if (caches[k].keys == nullptr || caches[k].nodes == nullptr) return;
    caches[k].mask = kRawNodeSlots - 1;
  }
  area->rawNodes = caches;
}

inline uint32_t RawNodeSlot(const RawNodeCache* cache, const uint8_t* raw) {
  return static_cast<uint32_t>(HashRawLevelValue(raw, cache->keyBytes)) & cache->mask;
}

inline LevelRecord* RememberedNode(const RawNodeCache* cache, uint32_t slot, const uint8_t* raw) {
  LevelRecord* node = cache->nodes[slot];
  return node != nullptr && std::memcmp(cache->keys + size_t{slot} * cache->keyBytes, raw, cache->keyBytes) == 0
             ? node
             : nullptr;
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

}  // namespace

void ResetCovariateRanges(LevelizePassArea* area, const ModelDescription* md) {
  for (uint32_t k = 0; k < md->covariateCount; ++k) {
    area->covariateMinima[k] = LargestDouble;
    area->covariateMaxima[k] = -LargestDouble;
  }
}

LevelizePassArea* CreateLevelizePassArea(DesignContext* dc, ModelDescription* md) {
  HostAllocator* pool = HostPoolCreate(1024, 0x1006);
  if (pool == nullptr) {
    HostReportNoMemory(1024);
    return nullptr;
  }
  bool ok = true;
  auto* area = static_cast<LevelizePassArea*>(Take(pool, sizeof(LevelizePassArea), &ok));
  if (area == nullptr) {
    HostPoolDestroy(pool);
    return nullptr;
  }
  area->areaPool = pool;
  area->nodeKeyOffset = LevelRecordKeyOffset;
  area->passData = dc;
  const uint32_t nc = md->classVarCount, nz = md->covariateCount;
  area->levelCounts = static_cast<uint32_t*>(Take(pool, 4 * static_cast<int64_t>(nc), &ok));
  area->levelTrees = static_cast<LevelTree*>(Take(pool, 8 * static_cast<int64_t>(nc), &ok));
  area->hookFlags = static_cast<int32_t*>(Take(pool, 4 * static_cast<int64_t>(nc), &ok));
  area->formattedBuffers = static_cast<char**>(Take(pool, 8 * static_cast<int64_t>(nc), &ok));
  area->numericPositions = static_cast<int32_t*>(Take(pool, 4 * static_cast<int64_t>(nc), &ok));
  area->charPositions = static_cast<int32_t*>(Take(pool, 4 * static_cast<int64_t>(nc), &ok));
  area->numericRawBuffer = static_cast<double*>(Take(pool, 8 * static_cast<int64_t>(nc), &ok));
  area->charRawEntries = static_cast<RawBytesEntry*>(Take(pool, 16 * static_cast<int64_t>(nc), &ok));
  area->covariateBuffer = static_cast<double*>(Take(pool, 8 * static_cast<int64_t>(nz), &ok));
  area->covariateMinima = static_cast<double*>(Take(pool, 8 * static_cast<int64_t>(nz), &ok));
  area->covariateMaxima = static_cast<double*>(Take(pool, 8 * static_cast<int64_t>(nz), &ok));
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
    area->formattedBuffers[k] = static_cast<char*>(Take(pool, v->formattedWidth, &ok));
    area->hookFlags[k] = 1;
    if (v->referenceIndex == 0) v->referenceIndex = -2;
    if (v->descriptor == nullptr) continue;
    if (IsNumericVar(v)) {
      area->numericPositions[area->numericClassCount++] = static_cast<int32_t>(k);
    } else {
      RawBytesEntry* e = &area->charRawEntries[area->charClassCount];
      e->length = static_cast<uint32_t>(v->descriptor->length > 0 ? v->descriptor->length : 1);
      e->destination = static_cast<uint8_t*>(Take(pool, e->length, &ok));
      area->charPositions[area->charClassCount++] = static_cast<int32_t>(k);
    }
  }
  area->nodeSize = LevelRecordKeyOffset + md->widestFormattedWidth;
  if (!ok) {
    HostPoolDestroy(pool);
    return nullptr;
  }
  return area;
}

int32_t StoreLevelTables(HostAllocator* allocator, LevelizePassArea* area, ModelDescription* md, uint32_t k) {
  VariableRecord* v = &md->classVars[k];
  const uint32_t p = v->paramCode;
  if (p != 0 && p != 2 && p != 4 && p != 7 && p != 9) return LevelPathNotBuilt;
  const uint32_t c = v->orderLetter;
  if (c != 'M' && c != 'F' && c != 'D' && c != 'X' && c != 'Y' && c != 'Z' && c != 'I') v->orderLetter = md->orderCode;
  if (v->descending != 0 && v->descending != 1) v->descending = 0;
  bool ok = true;
  auto* tables = static_cast<LevelTables*>(Take(allocator, sizeof(LevelTables), &ok));
  if (!ok) return RcNoMemory;
  LevelOrderRequest request{};
  request.orderLetter = static_cast<char>(v->orderLetter);
  request.descending = static_cast<uint8_t>(v->descending);
  request.numeric = IsNumericVar(v) ? 1 : 0;
  request.hasFormat = v->descriptor != nullptr && v->descriptor->formatWidth > 0 ? 1 : 0;
  request.keepLeadingBlanks = v->keepLeadingBlanks != 0 ? 1 : 0;
  // Bit 2 of the model flags switches the check of the two orders off.
  request.checkInternalOrder = (md->modelFlags & 0x04) == 0 ? 1 : 0;
  request.referenceIndex = v->referenceIndex;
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
  const uint8_t* record[kMostRawNodeVariables];
  if (ReadLevelizeValues(area, md, record) == 0) {
    *status = AccessFailureCode(area->passData);
    return -1;
  }
  const bool keepUnusable = (md->dataFlags & DataKeepUnusable) != 0;
  const bool usable = IsLevelizeUsable(area, md);
  if (!usable && !keepUnusable) return 0;

  const int64_t frequency = md->weightVar != nullptr ? LevelFrequencyOf(area->currentFrequency) : 1;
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
    if (missing && SkipsMissingValue(v, keepUnusable)) continue;
    const uint8_t* bytes = raw != nullptr ? raw->destination : nullptr;
    const uint32_t byteLength = raw != nullptr ? raw->length : 0;
    RawNodeCache* memory = area->rawNodes != nullptr ? &area->rawNodes[k] : nullptr;
    uint32_t slot = 0;
    if (memory != nullptr) {
      // A raw value met before has the node its text was added to.
      slot = RawNodeSlot(memory, record[k]);
      LevelRecord* found = RememberedNode(memory, slot, record[k]);
      if (found != nullptr) {
        const int32_t added = AddToFoundLevel(area->areaPool, found, isNumeric ? 1 : 0, number, bytes, byteLength,
                                              frequency);
        if (added != RcSuccess) {
          *status = added;
          return -1;
        }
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
    const int32_t added =
        AddLevelValue(area->areaPool, &area->levelTrees[k], area->formattedBuffers[k], v->formattedWidth,
                      md->widestFormattedWidth,
                      static_cast<uint8_t>(v->keepLeadingBlanks != 0), isNumeric ? 1 : 0, number,
                      bytes, byteLength, frequency,
                      &area->levelCounts[k], spare, &touched,
                      area->recentLevels != nullptr ? &area->recentLevels[k] : nullptr);
    if (added == RcSuccess && memory != nullptr && touched != nullptr) {
      std::memcpy(memory->keys + size_t{slot} * memory->keyBytes, record[k], memory->keyBytes);
      memory->nodes[slot] = touched;
    }
    if (added != RcSuccess) {
      *status = added;
      return -1;
    }
  }
  UpdateCovariateRanges(area, md);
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
