// The threaded levelization: a pool of 2 x CPUCOUNT worker threads fed by
// the procedure's thread, for the levelize pass and then for the collection
// of the model effects' level combinations.
//
// The reading thread only reads: it fetches each observation's plain record
// (design/observation_record.h) straight into a chunk row. Each worker
// decodes its rows through a design context and model description of its
// own (shallow copies pointing at its scratch arrays), decides which rows
// are usable, formats the raw values it has not seen (through its slot of
// the format pool) and keeps, per classification variable, a tree of
// formatted values and a map from raw value to its node, and per covariate
// the minimum and maximum with the observation that gave them. After the
// pass the reading thread merges the workers' trees into the pass area's
// level trees: level set = union, frequency = sum, first appearance =
// smallest observation number, raw value by the serial rules; a covariate's
// extreme is the smallest (largest) value, the earliest observation among
// equal ones, as the serial pass's running comparison keeps it. The first
// worker's maps, which then hold every raw value seen, give the level index
// of a raw value in the combination stage, whose workers find the levels
// and the observation's mask and insert the combination keys of every
// effect into trees of their own, merged in key order afterwards. A model
// with constructed effects, whose mask reads and writes the effects' shared
// state, has the reading thread find the levels and the mask and hand over
// level indexes.
//
// Hand-over protocol (no lock of the module's own; the host's events order
// every step). Each worker has a chunk, a work-ready event and a
// done-or-failed event whose status says which:
//   - done-or-failed set with status 0: the worker is idle and its chunk
//     empty; the reading thread may claim it.
//   - The reader claims a chunk by resetting done-or-failed, fills it, and
//     hands it over by posting work-ready. From then on only the worker
//     touches the chunk.
//   - The worker, woken by work-ready, works the chunk, empties it, resets
//     work-ready and only then posts done-or-failed with 0, which hands the
//     chunk back. Emptying before the post means the reader never sees a
//     chunk that the worker may still write.
//   - A worker that fails (no node block, a format that fails) or is
//     interrupted posts done-or-failed with PoolStatusFailed or
//     PoolStatusStopped and ends; the reader sees the status at its next
//     wait, stops every worker and runs the stage serially.
// Nobody spins: the reader blocks in a wait for any done-or-failed event,
// and the workers in a wait for work-ready or stop. Interrupts are
// cooperative: a worker polls between rows and leaves its chunk by
// returning.
#pragma once

#include <cstdint>

#include "design/design_context.h"
#include "design/format_pool.h"
#include "design/observation_record.h"
#include "host/kernel_services.h"

struct ModelDescription;
struct LevelizePassArea;
struct LevelizeWorker;
struct LevelRecord;
struct LookupNode;
struct EffectRowState;
struct SeenCombinations;

// What a worker's chunk routine returns besides 0.
constexpr int32_t ChunkNoMemory = 1;     // a node block, an insert or a format failed
constexpr int32_t ChunkInterrupted = 2;  // the host interrupted the thread
// A stage's work on one chunk, run on the worker's thread: 0,
// ChunkNoMemory or ChunkInterrupted.
using ChunkRoutine = int32_t (*)(LevelizeWorker* worker);
// Nodes per block of a worker's format and combination trees.
constexpr int32_t FormatBlockNodes = 50;

// Statuses a worker posts on its done-or-failed event.
constexpr int32_t PoolStatusFailed = static_cast<int32_t>(0x803fc002u);
constexpr int32_t PoolStatusStopped = static_cast<int32_t>(0x803fc009u);

// A worker's current block of nodes.
struct NodeBlock {
  uint8_t* nodes;
  int32_t capacity;
  int32_t fill;
};

struct ChunkRecord {
  int64_t firstObservation;  // observations read before its first row
  int32_t rows;
  int32_t capacity;     // rows
  int32_t handedOver;   // chunks handed to the worker so far
  int32_t workerIndex;
  int32_t rowBytes;
  int32_t bufferBytes;
  uint8_t* rowBuffer;
};

// A worker's direct-mapped memory of the lookup nodes it found for the raw
// values of one classification variable, in front of the lookup map: a
// value met again is not hashed into the map. Keys are the raw bytes
// (equal as the map's keys are); a variable with longer values than
// kWidestCachedRaw has no slots. Emptied when a stage begins.
struct RawValueCache {
  uint8_t* keys;  // (mask + 1) x keyBytes
  LookupNode** nodes;  // null: an empty slot
  uint32_t mask;
  int32_t keyBytes;
};
constexpr int32_t kWidestCachedRaw = 32;
constexpr uint32_t kCachedRawSlots = 8192;

struct LevelizeWorker {
  LevelizePool* pool;
  int32_t index;
  ChunkRecord* chunk;
  FormatSlot* slot;
  HostKernelEvent* workReady;
  HostKernelEvent* doneOrFailed;
  HostKernelEvent* ended;
  HostKernelEvent* stop;
  HostKernelThreadHandle* thread;
  HostInterruptRegistration* interrupt;
  int32_t interruptCode;  // the host's code + 1, 0 none
  HostKernelPool* nodePool;  // its format and lookup nodes
  HostTree** formatTrees;    // per classification variable
  HostMap** lookupMaps;      // per classification variable
  NodeBlock* formatBlocks;
  NodeBlock* lookupBlocks;
  RawValueCache* rawCaches;  // per classification variable
  // The combination stage, per effect slot.
  HostKernelPool* combinationPool;
  HostTree** combinationTrees;
  NodeBlock* combinationBlocks;
  SeenCombinations* seenCombinations;  // the keys in its trees, per effect slot
  // What a worker decodes into; context and model are the reading thread's
  // copied when a stage begins, with these arrays in place of theirs.
  DesignContext* context;
  ModelDescription* model;
  const uint8_t** rawValues;  // per classification variable, into the row
  double* covariates;
  int32_t* levelIndexes;
  EffectRowState* effectState;  // per model effect
  double* responses;
  double weight;
  double frequency;
  // The combination stage left out a row for its response or weight.
  uint8_t leftOutForResponse;
  // The levelize stage's covariate ranges over the worker's rows.
  double* covariateMinima;
  double* covariateMaxima;
  int64_t* minimumObservations;
  int64_t* maximumObservations;
};

enum LevelizePoolStage : uint8_t { StageLevelize = 0, StageCombinations = 1 };

struct LevelizePool {
  uint64_t observationCounter;
  uint8_t workersRunning;
  uint8_t lookupTreesWanted;   // some model effect has classification variables
  uint8_t formatPoolReady;
  uint8_t combinationReady;
  uint8_t threadsStarted;
  uint8_t lookupTreesKept;
  uint8_t combinationStage;    // never set by the procedure
  uint8_t stage;               // LevelizePoolStage the workers run
  // The combination stage's rows carry raw values that the workers map to
  // levels (a model without constructed effects), else level indexes.
  uint8_t levelsFromRaw;
  int32_t rowBytes;
  int32_t passStatus;          // 0 running, 1 set-up failed, 43 to 56 stopped or failed
  int32_t poolClassCount;      // the combination stage: effect slots
  int32_t workerCount;
  int32_t widestCharLength;
  int32_t ownAllocation;
  int32_t rowsPerChunk;
  // The combination stage's fetch buffers that the collection was given.
  uint8_t wantResponses;
  uint8_t wantWeight;
  uint8_t wantFrequency;
  ObservationRecordPlan recordPlan;  // of the chunk rows: the plain record
  int32_t* rowLengths;         // raw value bytes, per classification variable
  int32_t* formatNodeSizes;    // per classification variable; per effect slot in the combination stage
  int32_t* lookupNodeSizes;
  int32_t* effectSlots;        // model effect of each effect slot
  double* combinationRawValues;
  RawBytesEntry* combinationRawEntries;
  HostKernelPool* kernelPool;  // "Levelize pool": everything of the record
  HostKernelThreadHandle** threadHandles;
  HostKernelEvent** doneEvents;  // the workers' done-or-failed events, for one wait
  const HostTreeExtension* treeExtension;
  const HostMapExtension* mapExtension;
  ChunkRecord* chunks;
  LevelizeWorker* workers;
  FormatPool* formatPool;      // a slot per worker, and the last for the reading thread
  DesignContext* designContext;
  LevelizePassArea* area;      // the levelize stage only
  ChunkRoutine chunkRoutine;   // the work of the stage the workers run
};

// Node of a worker's format tree; the text (the key, the variable's
// formatted width) follows, then a character variable's raw bytes.
struct FormatNode {
  int64_t frequency;
  int64_t firstAppearance;  // observation number
  // The raw value kept by the serial rules over the worker's rows, and the
  // observation that gave it: the merge replays the workers' raw values in
  // that order, so that ties (0 and -0, missing values that show alike)
  // end as in the serial pass.
  int64_t rawObservation;
  double number;
  uint8_t* bytes;
  uint32_t rawLength;
  uint32_t reserved;
};
constexpr int32_t FormatNodeTextOffset = static_cast<int32_t>(sizeof(FormatNode));

// Node of a lookup map; the raw value (the key: 8 bytes, or a character
// variable's length) follows at LookupNodeKeyOffset, then the formatted
// text over the variable's formatted width.
struct LookupNode {
  FormatNode* formatNode;  // the worker's node of its text, during the pass
  int32_t levelIndex;      // after the level tables are built
  int32_t reserved;
};
constexpr int32_t LookupNodeKeyOffset = static_cast<int32_t>(sizeof(LookupNode));

// 1 when the threaded levelize pass is ready; 0 for a serial pass (the
// set-up failed silently: threadedLevelization is then 0). Besides the
// threads, events, pools, extensions and formats it needs every
// classification variable in the input and the default unpack routine,
// which delivers raw values (an owner's own may not).
int32_t CreateLevelizePool(DesignContext* dc, LevelizePassArea* area);

// The threaded branch of the levelize pass. RcSuccess after the merge;
// LevelizeRunSerially after a worker failure or a merge that ran out of
// memory (the pool is torn down, workerCount is 0 and the area as before the
// pass); RcOutputFailure or RcNoMemory when the data could not be read.
constexpr int32_t LevelizeRunSerially = -2;
int32_t RunThreadedLevelizePass(LevelizePassArea* area, ModelDescription* md);

// Tears the pool down. failed 1: everything but the record, with the
// messages of a worker failure (model return code at least 1012) and
// workerCount 0. failed 0 after a successful pass: the format trees go,
// and when lookupTreesWanted the workers, the first worker's maps and the
// format pool stay for the combination stage (lookupTreesKept).
void DestroyLevelizePool(LevelizePool* pool, ModelDescription* md, int32_t failed);

// Stops the workers and releases everything of the pool but the record
// (after the combination stage, design/combination_threads.h).
void FreeLevelCombinationThreads(DesignContext* dc);

// Worker internals shared by the two stages.
// The lookup node remembered for the raw value, or null; *slot is where
// RememberLookup puts one.
LookupNode* RememberedLookup(const RawValueCache* cache, const uint8_t* raw, uint32_t* slot);
void RememberLookup(RawValueCache* cache, uint32_t slot, const uint8_t* raw, LookupNode* node);
int32_t RunLevelizeWorker(void* worker);
int32_t HandleThreadInterrupt(HostKernelThreadHandle* thread, void* worker, int32_t code);
// A node of `size` bytes from the block, a new block of `capacity` nodes
// from `pool` when it is full; null when a block cannot be had.
uint8_t* TakeBlockNode(HostKernelPool* pool, NodeBlock* block, int32_t size, int32_t capacity);
// The start of a stage's reading loop: the workers are told the stage and
// its work on a chunk, and given their copies of the design context; the
// input is rewound and the first chunk claimed. Null with *result
// RcOutputFailure when the rewind failed, or with *failure set.
ChunkRecord* BeginStage(LevelizePool* pool, uint8_t stage, ChunkRoutine routine, int32_t* result, int32_t* failure);
// The chunk of an idle worker, claimed for the reader; null after a worker
// failure (its status in *failure).
ChunkRecord* ClaimIdleChunk(LevelizePool* pool, int32_t* failure);
void HandOverChunk(LevelizePool* pool, ChunkRecord* chunk);
// Hands the current chunk over (or gives it back when empty) and waits
// until every worker is idle: 0, or the first failure status.
int32_t FinishHandOvers(LevelizePool* pool, ChunkRecord* current);

// The reading thread's place in a stage: the chunk it fills, the rows kept
// in it and the observations read. The counts are the reader's alone and
// reach the chunk and the pool only at a hand-over: a store per row would
// share cache lines with what the workers read of their own chunks and of
// the pool on every row.
struct ChunkFill {
  ChunkRecord* current;  // null once the stage cannot go on
  int32_t rows;
  uint64_t observations;
};
// The current observation's plain record into the next row of the chunk
// (the plain binding is made before a stage starts). 1, or 0 after
// recording the host's status in dc->accessStatus.
int32_t FetchChunkRow(DesignContext* dc, const ChunkFill* fill);
// The full chunk to its worker, and an idle one claimed (none after a
// worker failure, its status in *failure).
void HandOverFullChunk(LevelizePool* pool, ChunkFill* fill, int32_t* failure);
// Keeps the row just filled; a chunk that is full goes to its worker.
inline void KeepChunkRow(LevelizePool* pool, ChunkFill* fill, int32_t* failure) {
  if (++fill->rows == fill->current->capacity) HandOverFullChunk(pool, fill, failure);
}
// The end of a stage's reading: the last chunk handed over and every
// worker waited for. The first worker failure joins *failure, a failed
// read of the input *result.
void FinishChunkFill(LevelizePool* pool, DesignContext* dc, ChunkFill* fill, int32_t* result, int32_t* failure);
// Chunk rows for a budget B spread over the workers.
int64_t HostMemoryBudget();
