// The replication design set-up: the variance-method options of the
// procedure statement turned into the ReplicationDesign record, and the
// design-variable readers (strata, strata plus cluster, and the reader used
// without clusters) that the design scan levelizes.
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "replication/replication_design.h"
#include "replication/replication_messages.h"

struct DesignContext;
struct HostAllocator;
struct StatementRecord;

// Method codes of ReplicationDesign::method.
enum ReplicationMethod : int32_t {
  MethodTaylor = 1,
  MethodJackknife = 2,
  MethodRandomGroup = 4,
  MethodBootstrap = 5,
  MethodBrr = 6
};

// Option slots of ReplicationDesign::optionIndex. Slots below
// FirstEntrySlot hold flag numbers of the statement record, the others
// entry numbers of its option block (NoOptionEntry: not offered).
enum ReplicationOptionSlot : int32_t {
  SlotVarMethodGiven = 0,
  SlotMethodOption = 1,
  SlotFay = 2,
  SlotDebugReplicates = 4,
  SlotPrintHadamard = 5,
  SlotTotal = 6,
  SlotRate = 7,
  FirstEntrySlot = 9,
  SlotVarMethodValue = 9,
  SlotReps = 13,
  SlotHadamard = 14,
  SlotFayValue = 15,
  SlotRepWeights = 16,
  SlotRepWeightsDf = 17,
  SlotWeight = 20,
  SlotStrata = 21,
  SlotCluster = 22,
  SlotFrequency = 23,
  SlotOutWeights = 24,
  SlotJkCoefValues = 25,
  SlotJkCoefData = 26,
  SlotOutJkCoefs = 27,
  SlotDomain = 28,
  OptionSlotCount = 34
};
constexpr int32_t NoOptionEntry = -999;

// The largest replicate count that REPS= and REPWEIGHTS may ask for; every
// per-replicate size stays far inside 32 bits.
constexpr int32_t MaxReplicates = 1 << 20;

// Fills `design` (zero-filled by the caller) from the procedure statement
// record for procedure code `procedureCode` (1 to 5): the option slots, the
// method, Fay, the replicate weights and their jackknife coefficients, the
// OUTWEIGHTS= and OUTJKCOEFS= requests, REPS= and HADAMARD=, the WEIGHT
// record and the design readers over `groupReader` (the input utility
// copy), allocated from `allocator`. `orderCode` is the ORDER= letter (or
// the small code of procedures 1, 3 and 4), `missingAsLevel` the MISSING
// flag. Returns the largest code met (ReturnCode); above 4 the
// design is left partly filled and the caller ends the step. On every
// return requestedReplicates holds replicateCount.
int32_t SetUpReplicationDesign(ReplicationDesign* design, StatementRecord* procRecord, void* groupReader,
                               HostAllocator* allocator, int32_t procedureCode, int32_t orderCode,
                               int32_t missingAsLevel);

// SetUpReplicationDesign, then, for the jackknife with OUTJKCOEFS=, the
// definition of that data set.
int32_t InitReplicationDesign(ReplicationDesign* design, StatementRecord* procRecord, void* groupReader,
                              HostAllocator* allocator, int32_t procedureCode, int32_t orderCode,
                              int32_t missingAsLevel);

// Fills the empty design context `dc` so that the levelization finds the
// level combinations of the variables of `listA` and `listB` (each a 32-bit
// count followed by 1-based variable numbers, or null): one classification
// record per variable (list A, then the variables of list B not in A), one
// model effect per list crossing its variables. Blocks come from
// `allocator`. `reserved` must be 0. Returns 0, 1008 (a host call on a
// variable failed) or 1016 (no memory, reported).
int32_t BuildDesignVariableReader(DesignContext* dc, HostAllocator* allocator, void* dataSet, const int32_t* listA,
                                  int32_t missingAsLevel, int32_t orderA, int32_t reserved, int32_t caseFlag,
                                  const int32_t* listB, int32_t orderB);
