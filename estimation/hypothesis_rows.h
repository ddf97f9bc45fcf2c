// The working records of the effect hypotheses: the accessor table over one
// request, its optional thread options, the two elimination stages and the
// worker of the threaded one.
//
// The accessors are plain functions called through the table; no host
// callback entries are made for them.
#pragma once

#include <cstdint>

#include "estimation/effect_hypotheses.h"
#include "estimation/estimation_messages.h"
#include "host/host_root.h"
#include "numerics/work_pool.h"

struct ModelEffect;
struct HypothesisAccessorTable;

struct HypothesisEffectEntry {
  int32_t (*columnRange)(const HypothesisEffectEntry* entry, int32_t which);
  const char* (*name)(const HypothesisEffectEntry* entry);
  ModelEffect* effect;
};

// Shared by the work items of one pivot; prepared by the calling thread
// before the items are enqueued and only read by the workers.
struct HypothesisJob {
  double tolerance;
  double pivotNorm;      // squared norm of the pivot row, above the tolerance
  const double* pivot;
  double** rows;
  int32_t columnCount;   // p
  const int32_t* activeRows;
};

// Entries [start, end) of the job's active-row list.
struct HypothesisWorkItem {
  int32_t start;
  int32_t end;
  HypothesisJob* job;
};

struct HypothesisThreadOptions {
  WorkPoolHandle pool;   // first two words, as the work pool wants them
  int32_t workerCount;
  int32_t rowThreshold;  // least p, and least number of active rows, for the pool
  int32_t force;         // nonzero: the pool whatever p is
  HypothesisJob job;
  double** rows;
  int32_t columnCount;
  int32_t* activeRows;   // p entries
  int32_t* flags;
  HypothesisWorkItem* items;  // workerCount entries
};

struct HypothesisAccessorTable {
  int32_t* (*flags)(const HypothesisAccessorTable* table);
  double (*tolerance)(const HypothesisAccessorTable* table);
  HypothesisRequest* request;
  double** rows;  // p pointers into the request's generator copy
  HypothesisEffectEntry* effects;
  int32_t (*modelCounts)(const HypothesisAccessorTable* table, int32_t which);
  int32_t (*modelFlag)(const HypothesisAccessorTable* table, int32_t which);
  int32_t (*relation)(const HypothesisAccessorTable* table, int32_t i, int32_t j);
  ModelDescription* model;
  HypothesisThreadOptions* threads;  // null: every row on the calling thread
  // The rows whose flag is set, ascending: the eliminations visit these
  // alone, so that a model of low rank costs its rank, not its column count,
  // per column. Entries whose flag was cleared are dropped after each pivot.
  int32_t* activeList;  // p entries
  int32_t activeCount;
};

constexpr int32_t HypothesisRowThreshold = 300;

int32_t* GetHypothesisFlags(const HypothesisAccessorTable* table);
double GetHypothesisTolerance(const HypothesisAccessorTable* table);
// which 0: the effect's column count; 1: its first column; otherwise 0.
int32_t GetEffectColumnRange(const HypothesisEffectEntry* entry, int32_t which);
const char* GetEffectName(const HypothesisEffectEntry* entry);
// which 0: model effects; 1: design columns; otherwise 0.
int32_t GetModelCounts(const HypothesisAccessorTable* table, int32_t which);
// which 2: 1 when the model has no intercept; otherwise 0.
int32_t GetModelFlagBit6(const HypothesisAccessorTable* table, int32_t which);
// Relation of model effect i to effect j through the effects' relation cache.
int32_t GetEffectRelation(const HypothesisAccessorTable* table, int32_t i, int32_t j);

// Fills *table over `request` from `allocator`: the row pointers, one entry
// per model effect and, when THREADS is on and CPUCOUNT above 1, the thread
// options (workers CPUCOUNT, threshold 300, force 0). 0, or 1016 after the
// shortage has been reported (nothing is left allocated).
int32_t OpenHypothesisTable(HypothesisAccessorTable* table, HypothesisRequest* request, HostAllocator* allocator);
// Releases what OpenHypothesisTable took.
void CloseHypothesisTable(HypothesisAccessorTable* table, HostAllocator* allocator);

// Stage 0 clears the columns of the effects that do not contain `effect`;
// stage 3 projects the remaining rows outside the effect out of the active
// rows. Other stages do nothing.
void EliminateHypothesisRows(int32_t stage, HypothesisAccessorTable* table, int32_t effect);

// The pool's worker: takes the pivot's direction out of the item's rows.
int32_t ProjectRowRange(void* poolValue, void* item);
