// The replicate records and the record reader's helpers, shared by the
// design scan, the replicate source (replicate_units.h) and the replicate
// outputs.
//
// A replicate record (one at a time, in recordBuffer) is baseFieldCount
// doubles, no header, no padding: stratum index (with a strata reader),
// cluster index (with a cluster reader and no replicate weights), one level
// index per analysis class variable (negative: no level), the dependent
// variable and the covariates, the replicate weight. The DOMAIN levels of
// an observation are read from the DOMAIN design by the domain levels'
// filters (estimation/replicate_variance.cpp), not kept in the record.
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "replication/replication_design.h"
#include "replication/replication_messages.h"

struct DesignContext;
struct ModelDescription;
struct ModelEffect;

// The design context records are built from: the cluster reader when it
// exists and replicate weights are not used, else the design reader.
DesignContext* ReplicateRecordReader(const ReplicationDesign* design);

// Installs RewindInputData and ReadNextInputObservation as the reader's
// rewind and next-observation callbacks: 0, or 1012 when they cannot be made.
int32_t InstallReplicateInputCallbacks(ReplicationDesign* design, DesignContext* reader);

// The reader's callbacks over the current BY group of the input.
int32_t ReadNextInputObservation(DesignContext* reader);
int32_t RewindInputData(DesignContext* reader);

// Rewinds the reader through its rewind callback: 0, or 1012.
int32_t RewindReplicateReader(DesignContext* reader);

// Reads the reader's next observation and fetches it: 1 with the fetch
// status in *fetchStatus (the status bits of FetchDesignObservation), 0 at
// the end of the group.
int32_t NextReplicateObservation(ReplicationDesign* design, DesignContext* reader, int32_t* fetchStatus);

// The 0-based combination row of the reader's first effect for the fetched
// observation; -1 when it has none.
int32_t ObservationDesignLevel(const DesignContext* reader);

// The WEIGHT value of the fetched observation (it may be missing); 1.0
// without a WEIGHT statement.
double ObservationWeight(const ReplicationDesign* design, const DesignContext* reader);

// Builds the record of the reader's fetched observation with `weight` in
// recordBuffer: 0.
int32_t FillReplicateRecord(ReplicationDesign* design, DesignContext* reader, double weight);
// The same record in `record` (ReplicateRecordBytes), from the reader's
// fetched state (its own or a copy's), the observation's stratum
// (ObservationStratum) and frequency (missing without a FREQ variable) as
// given: no host call.
void FillReplicateRecordAt(const ReplicationDesign* design, const DesignContext* reader, int32_t stratum,
                           double weight, double frequency, double* record);

// Whether an observation with a missing design value is skipped: 0 with
// *skip set, or 1012 when the level tables are missing (reported).
int32_t CheckDesignLevels(ReplicationDesign* design, ModelDescription* description, int32_t* skip);

// The stratum of cluster level c, or -1.
int32_t FindDesignLevel(DesignContext* strataReader, DesignContext* clusterReader, ModelEffect* strataEffect,
                        ModelEffect* clusterEffect, int32_t clusterLevel);

// Whether the replicates use an observation with fetch status `status`
// (from NextReplicateObservation): 1 used, 0 deleted (a weight or frequency
// problem, or a missing design value without valid design levels), or the
// negative of the code to return (a failed read: 1012, 108 with BY groups;
// level tables missing: 1012, reported).
int32_t ReplicateObservationUse(ReplicationDesign* design, DesignContext* reader, int32_t status);
// The level tables that the use of a row with a missing design value
// reads (ReplicateObservationUse) are there for `reader`: a pass that runs
// apart from the reader's own must have them, where the reader's own pass
// reports their absence.
bool ReaderUseLevelsPresent(const ReplicationDesign* design, const DesignContext* reader);

// Reads on to the next observation that the replicates use, counting the
// deleted ones in design->deletedObservations: 1 with the observation
// fetched, 0 at the end of the group (the caller tests
// reader->accessStatus), or the negative of the code to return.
int32_t NextUsedReplicateObservation(ReplicationDesign* design, DesignContext* reader);

// The one ERROR of the BRR strata that do not hold two PSUs (836/2380): the
// first such stratum by its level, the PSUs found in it, how many strata
// fail, of how many.
void ReportBrrStrata(const ReplicationDesign* design, int32_t stratum, int32_t psus, int32_t failing);

// Frees the host callback entries of the design's readers (the levelization
// binds them once per step); the step's end calls it.
void ReleaseReplicateReaderCallbacks(ReplicationDesign* design);

// Points the records' response field at variable `number` of the input: the
// layout is made once, for the first dependent variable, and every later
// one is written into the same field. 0, or the code of the failure.
int32_t SetRecordResponse(ReplicationDesign* design, int32_t number);

// The code of a design error: 108 with BY variables (only the group ends),
// else 1008.
int32_t ReplicateDesignError(const ReplicationDesign* design);

// The code of a failed read during a replicate pass: 108 with BY variables
// (only the group ends), else 1012.
int32_t ReplicateAccessFailure(const ReplicationDesign* design);

// The stratum of the reader's fetched observation: through FindDesignLevel
// of its cluster level on the cluster reader, else the level of the
// reader's first effect; -1 without a strata reader or without a level.
int32_t ObservationStratum(const ReplicationDesign* design, const DesignContext* reader);
// The same of a reader's copy, which says whether it is the cluster
// reader's (read only).
int32_t ReaderStratum(const ReplicationDesign* design, const DesignContext* reader, bool clusterReader);

// The name of a variable descriptor as a message argument (empty for none).
HostArg VariableNameArg(const void* descriptor);

// Bytes of one replicate record.
inline int64_t ReplicateRecordBytes(const ReplicationDesign* design) {
  return 8 * static_cast<int64_t>(design->baseFieldCount);
}

// Fixes the record layout: the analysis variables are appended to the
// record reader's model description (numeric ones as covariates, the
// dependent variable first; class ones as classification variables), each
// as an effect of its own. 0, 1008 (a variable cannot be described), 1016
// or 3000 (no record reader).
int32_t LayoutUtilityRecord(ReplicationDesign* design, HostAllocator* allocator, const int32_t* numericNumbers,
                            const int32_t* classNumbers, int32_t numericCount, int32_t classCount);

// Levelizes the design readers of the current BY group and counts strata,
// PSUs and usable observations; assigns every PSU its stratum and its
// jackknife replicate number. 0; 108 or 1008 for a design error; 1012 for
// an inconsistency or a failed read; 1016 no memory.
int32_t ScanReplicateDesign(ReplicationDesign* design, HostAllocator* allocator);

// The cluster scan's step for one observation of the cluster reader, in row
// order: `use` as ReplicateObservationUse gave it (1 used, 0 deleted, < 0
// the failure code negated) and, for a used one, its design level. 0 to go
// on, else the code that ends the scan.
int32_t TakeScannedObservation(ReplicationDesign* design, int32_t use, int32_t level);

// The replicate outputs. WriteReplicateWeightsData appends the full sample's
// usable observations with their replicate weights to the OUTWEIGHTS= data
// set; CreateJackknifeCoefDataSet defines the OUTJKCOEFS= data set.
void WriteReplicateWeightsData(ReplicationDesign* design);
void CreateJackknifeCoefDataSet(ReplicationDesign* design);
