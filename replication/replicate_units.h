// The units of the replicate sums and the factors of the replicate weights.
//
// Under BRR, Fay and the jackknife a replicate weight is the full-sample
// weight times a factor fixed by the replicate and the observation's unit:
// its PSU, or the observation itself where the observations are the PSUs
// (no CLUSTER statement). The replicate sums are gathered per unit in one
// pass over the record reader, which the model's design context reads as
// its source: RewindReplicateSource and NextReplicateSourceRecord take the
// place of the model's rewind and next callbacks (with callerData the
// ReplicationDesign), and UnpackUtilityRecord decodes the record that the
// source leaves in recordBuffer. The source applies each method's rule of
// the used observations: BRR and the jackknife drop an observation with an
// unusable weight, or a missing design value without design levels; the
// replicate weights drop only an unusable weight. The record's weight is
// the full-sample weight (1.0 with replicate weights, whose values the
// source leaves in repWeightValues).
//
// Calling order, per dependent variable, after the set-up routine of the
// method (brr.h, jackknife.h): PrepareReplicateUnits, then any number of
// source passes, each followed by FinishReplicateUnits (every pass finds
// the same units and roles); then ReplicateFactor and the other readers
// below.
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "replication/replication_design.h"

struct DesignContext;

// Per replicate weight variable, what the source pass met, as observation
// ordinals of the pass (-1 none). A "tested" observation is one the
// emptiness rule reads: a used one whose design levels hold.
struct RepWeightScan {
  int32_t firstTestedPositive;
  int32_t firstTestedBad;   // missing or negative
  int32_t firstBad;         // any used observation
};

// Makes the unit arrays (from `allocator`, which must be the one of every
// earlier call on the design: the arrays of the last call are released),
// the record buffer and, under BRR, the signs of every replicate
// (generated, or read from HADAMARD= in order). 0, 108 or 1008 for a bad
// HADAMARD= row, 1012, 1016.
int32_t PrepareReplicateUnits(ReplicationDesign* design, HostAllocator* allocator);

// The source callbacks of the model's design context. The rewind answers 0,
// or 1 when the record reader cannot be rewound; the next call answers 1
// with the record in recordBuffer and currentUnit set, 0 at the end or
// after a failure, whose code it leaves in sourceStatus (messages issued).
int32_t RewindReplicateSource(DesignContext* model);
int32_t NextReplicateSourceRecord(DesignContext* model);

// The parts of the source that a pass reading the observations its own way
// (BRR, Fay and the jackknife; not replicate weights) takes in their stead:
// ResetReplicateSource clears what a pass finds, as the rewind does, without
// rewinding the reader; AssignReplicateUnit takes the next used observation,
// of the reader's design level and stratum (ObservationDesignLevel,
// ObservationStratum), in the order the source would meet it: 1 with
// currentUnit set, 0 after a failure (messages issued, sourceStatus set).
void ResetReplicateSource(ReplicationDesign* design);
int32_t AssignReplicateUnit(ReplicationDesign* design, int32_t designLevel, int32_t stratum);

// After the source pass: the checks that need every observation (BRR: two
// PSUs met in every stratum; the jackknife: every replicate deletes a unit;
// replicate weights: the emptiness, weight and coefficient rules in
// replicate order), the jackknife coefficients and recordsWritten. 0, or
// the code to return (messages issued).
int32_t FinishReplicateUnits(ReplicationDesign* design);

// The factor of replicate r for the observations of `unit` (BRR, Fay and
// the jackknife): 0 for a dropped unit.
double ReplicateFactor(const ReplicationDesign* design, int32_t r, int32_t unit);

// The stratum of `unit`, or -1 (no strata, or a unit without observations).
int32_t UnitStratum(const ReplicationDesign* design, int32_t unit);

// The jackknife replicate r: its deleted unit, its factor n/(n - 1) (n the
// PSUs of the deleted unit's stratum, or R without strata) and whether the
// factor applies to the deleted unit's stratum only. False when replicate r
// deletes no unit.
bool JackknifeReplicate(const ReplicationDesign* design, int32_t r, int32_t* deletedUnit, double* factor,
                        bool* stratified);

// The DEBUGBRR lines of replicate r: the progress messages and the counts
// of the observations the replicate keeps.
void ReplicateDebugNotes(const ReplicationDesign* design, int32_t r);
