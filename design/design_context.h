// The record of one levelized data pass and its environment.
//
// Every pass over observations (the fit, the variance passes, the OUTPUT
// rows, the domain levels, the replicate files) works through a
// DesignContext: the variables it reads, the model description, the
// callbacks that deliver observations, the level indexes of the current
// observation and the fitted-model item cache. Owners build it zeroed and
// fill its variables; the levelization driver completes it before the pass.
// Every block the driver makes for it comes from environment->passAllocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/dataset_abi.h"
#include "host/host_root.h"

struct ModelDescription;
struct VariableRecord;
struct ModelItem;
struct LevelizePool;
struct DesignContext;
struct ShiftPlan;

// The combination rows that the fetches found for one model effect, by a
// hash of the level indexes: each entry names a row whose levels are
// compared with the observation's before it is used, so an entry never
// gives a row the table does not hold.
struct CombinationRowCache {
  int32_t* rows;  // mask + 1 entries, -1 empty
  uint32_t mask;
};

// The slot hash of the combination caches over a list of level indexes.
// A single level is its own hash: the levels of one table are small
// indexes, and a cache has at least twice as many slots as rows.
inline uint32_t CombinationHash(const int32_t* levels, uint32_t count) {
  if (count == 1) return static_cast<uint32_t>(levels[0]);
  uint64_t h = 0;
  for (uint32_t k = 0; k < count; ++k) h = (h + static_cast<uint32_t>(levels[k])) * 0x9e3779b97f4a7c15ull;
  return static_cast<uint32_t>(h >> 32);
}

inline bool SameLevels(const int32_t* a, const int32_t* b, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// Byte offsets of the parts of an observation record, fixed when its
// binding is made (the host writes the values where the binding says).
struct ObservationRecordPlan {
  int64_t covariates, carriedB, analysis, carriedA, carriedC, formatted, weights, frequency, raw, size;
};

struct DesignEnvironment {
  HostReader* inputData;  // data set, data view or utility file of the pass
  void* classBinding;     // record with the formatted class values
  void* plainBinding;     // record without them
  uint8_t* classRowBuffer;  // main allocator
  uint8_t* plainRowBuffer;  // main allocator
  HostAllocator* passAllocator;  // the caller's work pool
  ObservationRecordPlan classPlan;  // of classBinding's record
  ObservationRecordPlan plainPlan;  // of plainBinding's record
};

// Callback signatures of the slots below. A slot holds a host callback
// entry whose `function` has this type.
using DesignRewindFn = int32_t (*)(DesignContext* dc);
using DesignNextFn = int32_t (*)(DesignContext* dc);
// The field codes name the out-arguments that follow, one per letter.
using DesignUnpackFn = int32_t (*)(DesignContext* dc, const char* codes, ...);
using DesignResponseFn = int32_t (*)(DesignContext* dc, double* values, void* argument);
using DesignWeightFn = int32_t (*)(DesignContext* dc, double* weight, void* argument);

// What the counting pass finds over every observation of the data, taken
// on the way by a cross-product pass that read them all in blocks: [0] as
// the pass counts with the model alone, [1] as it counts over all
// observations, the designs in `checked` required usable too.
struct ObservationCounts {
  uint8_t taken;     // the figures below hold
  uint8_t weighted;  // taken with the weight's checks
  int32_t checkedCount;
  DesignContext* checked[3];
  int64_t used[2];
  int64_t unusable[2];
  int64_t unusableWeight[2];
  int64_t unusableMissing[2];
  double weightSum[2];      // of the used ones, in observation order
  // weight x (first analysis variable less responseOrigin), in observation
  // order; responseOrigin the first used observation's response (once
  // originSet).
  double responseSum[2];
  double responseOrigin[2];
  uint8_t originSet[2];
  double largestWeight[2];  // of the used ones, from 0
};

// The fitted-model item cache: cleared as a whole, nothing released.
struct DesignItemCache {
  ModelItem* modelItems;
  double* responseValues;  // one per analysis variable
  int32_t fitResponseCount;
  int32_t* columnMap;      // target column per design column, or null
  int32_t fitColumnCount;
  void* responseCallbackArg;
  void* weightCallbackArg;
  uint32_t itemFlags;      // 2: tolerances bounded below by toleranceFloor
  double toleranceFloor;
  double weightThreshold;
  HostCallback* responseCallback;  // DesignResponseFn: 1 when usable
  HostCallback* weightCallback;    // DesignWeightFn: 1 when usable
  HostCallback* itemProducers[6];
  ObservationCounts counts;
  // The values the cache's own cross-product pass takes the columns about
  // before it forms their products, so that a column whose values lie far
  // from 0 keeps its digits: the values of the first observation the pass
  // adds, laid out as the plan says (the q columns, the p responses, then
  // the plan's variables; estimation/shifted_columns.h), found again by
  // each pass. Sized by the item cache's first pass from the pass
  // allocator (columnShiftSize doubles, the plan's length); null when no
  // pass ran since the levelization.
  double* columnShift;
  int64_t columnShiftSize;
  // The shift vector that the filed sums about the shifts were taken
  // about: columnShift when the cache's pass formed them, the caller's own
  // vector when it filed sums formed elsewhere (a replicate's, a domain
  // level's), which must outlive the filed items. Null while no such sums
  // are filed.
  const double* sumsShift;
  // Which columns are taken about which values: made by the item cache on
  // first need, from the pass allocator; null after every levelization.
  ShiftPlan* shiftPlan;
};

// The level a numeric raw value (its 8 bytes in `key`) found in the level
// tables `levels`; null `levels` while the entry holds none.
struct LevelMemo {
  uint64_t key;
  const void* levels;
  int32_t level;
};

struct DesignContext {
  DesignEnvironment* environment;
  uint32_t analysisVarCount;  // the dependent variables first
  VariableRecord* analysisVars;
  VariableRecord* weightVars;  // or null
  VariableRecord* frequencyVar;  // or null
  VariableRecord* carriedVarA;
  VariableRecord* carriedVarB;
  VariableRecord* carriedVarC;
  int32_t weightVarCount;  // several weights of one observation are averaged
  ModelDescription* modelDescription;
  LevelizePool* levelizePool;  // threaded stages only, else null
  uint32_t observationCount;
  uint32_t maxLevelCount;
  int32_t* levelIndexes;  // per class variable, -1 no level
  double** levelValueTables;  // never set by this procedure
  int32_t** analysisLevelLinks;  // per analysis variable: its levelIndexes entry, or null
  double* covariateValues;
  double* levelScratch;  // maxLevelCount doubles
  DesignItemCache itemCache;
  char** formattedValues;  // per class variable, formatted width bytes
  // Per class variable, where the record of the last fetch holds its raw
  // value: for a fetch of more class variables than its own array takes
  // (kMostCachedClassVars); from the pass allocator, null when fewer.
  const uint8_t** rawValues;
  // Per class variable, the last numeric raw value a fetch looked up and
  // the level it found: the next observation with the same value takes it
  // without a look-up. From the pass allocator with the level indexes,
  // null when there is none (a worker's copy).
  LevelMemo* levelMemo;
  void* callerData;
  uint32_t threadedLevelization;
  uint8_t passMode;  // nonzero: records carry the formatted class values
  HostCallback* rewindCallback;  // DesignRewindFn: 0 positioned, else failed
  HostCallback* nextCallback;    // DesignNextFn: 1 an observation, 0 none
  HostCallback* unpackCallback;  // DesignUnpackFn
  HostCallback* levelHook;       // never set by this procedure
  HostCallback* spareCallback;
  HostCallback* rowHook;         // never set by this procedure
  // The first host status of a failed read, rewind, bind or fetch of the
  // pass, 0 when none. A next-observation callback that fails returns 0
  // like the end of the data; pass owners test this field to tell the two
  // apart, and turn a nonzero value into 1012 (108 with BY groups).
  int32_t accessStatus;
  // The current values of carriedVarA, carriedVarB and carriedVarC.
  double carriedValues[3];
  // Per model effect, from the pass pool once the combinations are
  // collected; null before that, and then every row is searched for.
  CombinationRowCache* rowCaches;
  // The last collection of the combinations left out no observation whose
  // fetch had a status bit that the response, weight or frequency buffers
  // may have set (1, 4): collecting without the buffers would give the
  // same combinations.
  uint8_t combinationsBufferFree;
  // The levelized designs that the fit of this design's response reads
  // beside it (its CLUSTER, STRATA and DOMAIN designs when the fit goes
  // over every observation), null entries for none: an observation that
  // one of them cannot use is not in the fit, and the constructed-effect
  // data pass leaves it out too. Set by the owner before the levelization.
  DesignContext* fitCompanions[3];
};

// Flag bits of FreeDesignContext.
enum FreeDesignFlags : uint32_t {
  FreeEffectTables = 1,
  FreePassArrays = 2,
  FreeCallbacks = 4,
  ClearItemCache = 8,
  FreeBindings = 16,
  DestroyPassPool = 32,
  StopCombinationThreads = 64
};

// Calls a callback slot. Every caller first checks that the slot is bound.
template <typename Fn>
inline Fn CallbackFunction(const HostCallback* entry) {
  return reinterpret_cast<Fn>(entry->function);
}
