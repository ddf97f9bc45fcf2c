// The levelize pass: one pass over the observations that finds, for every
// classification variable, its distinct formatted values (with the
// smallest internal value, a frequency and the order of first appearance)
// and, for every covariate, its minimum and maximum.
//
// The pass reads through the design context's data-access callbacks. With
// a levelize pool whose workers are running (design/levelize_pool.h) it
// runs threaded, and again serially when the threaded branch fails.
#pragma once

#include <cstdint>

#include "design/design_context.h"
#include "design/level_tables.h"
#include "design/observation_record.h"
#include "model/model_description.h"

struct ModelDescription;

// The serial pass's direct-mapped memory of the node each raw value was
// added to: a value met again is neither formatted nor looked up by text.
struct RawNodeCache {
  uint8_t* keys;        // (mask + 1) x keyBytes
  LevelRecord** nodes;  // null: an empty slot
  uint32_t mask;
  uint32_t keyBytes;
};

// The distinct tuples of level nodes of one effect, in open addressing:
// capacity slots of `width` node pointers, the first null in an empty slot.
struct NodeTuples {
  uint32_t effect;
  uint32_t width;
  const int32_t* variables;  // the effect's class positions, width of them
  LevelRecord** slots;
  uint32_t capacity;         // a power of two
  uint32_t count;
  LevelRecord** row;         // per class variable: the current row's node, null for none
  uint8_t lost;              // a missing value passed over, or no memory: the tuples are not the combinations
};

struct LevelizePassArea {
  HostAllocator* areaPool;  // holds the area and every level node
  uint32_t nodeKeyOffset;
  uint32_t nodeSize;
  uint32_t* levelCounts;    // per class variable
  LevelTree* levelTrees;    // per class variable
  LevelizePool* levelizePool;  // threaded branch only, else null
  double* covariateMinima;
  double* covariateMaxima;
  uint32_t numericClassCount;
  uint32_t charClassCount;
  int32_t* numericPositions;  // class positions of the numeric class variables with a descriptor
  int32_t* charPositions;     // and of the character ones
  int32_t* hookFlags;         // per class variable, 1
  double* covariateBuffer;    // "z"
  char** formattedBuffers;    // "c"
  double* numericRawBuffer;   // "u"
  RawBytesEntry* charRawEntries;  // "b"
  DesignContext* passData;
  uint8_t passMode;           // 1: read the formatted values
  double currentFrequency;    // the "f" of the current observation
  LevelNodeCache* recentLevels;  // per class variable in the serial pass, or null
  RawNodeCache* rawNodes;        // per class variable in the serial pass, or null
  const uint8_t** rawRecord;     // with rawNodes: where each raw value lies in the current record
  uint8_t* nodeBlock;            // the serial pass's next level node, nodeBytesLeft bytes of its block left
  int64_t nodeBytesLeft;
  // The serial pass's level combinations of one effect of crossed variables
  // of a design that keeps every row in its pass (NoteNodeTuples): each
  // distinct tuple of the effect's variables' level nodes met in a row.
  NodeTuples* tuples;            // null when the pass does not collect them
};

// A pass area for the model description's variables, in a pool of its own,
// reading through dc's callbacks. Sets each classification variable's key
// offset and the model description's key length and widest width. Null
// after reporting a shortage.
LevelizePassArea* CreateLevelizePassArea(DesignContext* dc, ModelDescription* md);

// Runs the pass: RcSuccess; RcOutputFailure when a rewind, read or fetch
// failed (dc->accessStatus holds the host status); RcNoMemory.
int32_t RunLevelizePass(LevelizePassArea* area, ModelDescription* md);

// The tuples the serial pass is to collect for md (see NodeTuples), or null.
NodeTuples* NoteNodeTuples(LevelizePassArea* area, const ModelDescription* md);

// One observation: 1 when usable, 0 when not; a negative result when the
// fetch failed or a node could not be had (*status then holds the code).
int32_t LevelizeObservation(LevelizePassArea* area, ModelDescription* md, LevelRecord** spare, int32_t* status);

// Builds the level tables of classification variable k from its tree in
// the area into `tables` (their arrays from `allocator`, in the variable's
// ORDER letter, an unknown letter taking the model description's) and
// hangs them on the variable: levels, levelCount and the resolved
// referenceIndex. RcSuccess, RcNoMemory, or LevelPathNotBuilt for a
// parameterization that needs a coding matrix.
int32_t StoreLevelTables(HostAllocator* allocator, LevelizePassArea* area, ModelDescription* md, uint32_t k,
                         LevelTables* tables);

// The range of covariate k: 0 no value seen, 1 constant, 2 varying; with a
// value seen its center and scale are written.
int32_t GetNumericRange(LevelizePassArea* area, ModelDescription* md, uint32_t k);

// The covariates' minima and maxima as before any observation.
void ResetCovariateRanges(LevelizePassArea* area, const ModelDescription* md);

// A missing value of the variable adds no level for it: with unusable
// observations kept and no MISSING option, or with a multimember use.
inline bool SkipsMissingValue(const VariableRecord* v, bool keepUnusable) {
  return (keepUnusable && !v->missingIsLevel) || v->multimemberUse;
}
