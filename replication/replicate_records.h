// The replicate utility files and their records, shared by the BRR, the
// jackknife and the replicate-weight writers and by the replicate outputs.
//
// A replicate record is baseFieldCount + domainFieldCount doubles, no
// header, no padding: stratum index (with a strata reader), cluster index
// (with a cluster reader and no replicate weights), one level index per
// analysis class variable (negative: no level), the dependent variable and
// the covariates, the replicate weight, and one level per DOMAIN term.
#pragma once

#include <cstdint>

#include "replication/replication_design.h"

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

// Creates an empty utility file for replicate records (or replicate
// weights), positioned at its end: 0, or the host's negative status, which
// the caller reports with HostPutStatusMessage(0, status) before it returns
// 1012.
int32_t CreateReplicateUtilityFile(void** handle);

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

// Builds the record of the reader's fetched observation with `weight` and
// appends it to `file`: 0, or 1012 when the write fails (reported).
int32_t WriteReplicateRecord(ReplicationDesign* design, DesignContext* reader, void* file, double weight);

// Appends one replicate weight (8 bytes) to a weight file: 0, or 1012.
int32_t AppendReplicateWeight(void* file, double weight);

// Whether an observation with a missing design value is skipped: 0 with
// *skip set, or 1012 when the level tables are missing (reported).
int32_t CheckDesignLevels(ReplicationDesign* design, ModelDescription* description, int32_t* skip);

// The stratum of cluster level c, or -1.
int32_t FindDesignLevel(DesignContext* strataReader, DesignContext* clusterReader, ModelEffect* strataEffect,
                        ModelEffect* clusterEffect, int32_t clusterLevel);

// The code of a design error: 108 with BY variables (only the group ends),
// else 1008.
int32_t ReplicateDesignError(const ReplicationDesign* design);

// The replicate outputs. WriteReplicateWeightsData appends the full sample's
// usable observations with their replicate weights to the OUTWEIGHTS= data
// set; CreateJackknifeCoefDataSet defines the OUTJKCOEFS= data set.
void WriteReplicateWeightsData(ReplicationDesign* design);
void CreateJackknifeCoefDataSet(ReplicationDesign* design);
