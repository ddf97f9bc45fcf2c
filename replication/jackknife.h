// The delete-one-PSU jackknife, replicates whose weights are variables of
// the data, and the two replicate output data sets (OUTWEIGHTS= and
// OUTJKCOEFS=).
//
// For each dependent variable, after the design scan, the driver calls a
// set-up routine once; the replicate sums then gather every replicate in
// one pass (replicate_units.h). Every routine takes the replication
// design; the blocks they make come from the allocator they name and live
// as long as the design.
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "replication/replicate_records.h"
#include "replication/replication_design.h"
#include "replication/replication_messages.h"

// Installs the record reader's input callbacks; the degrees of freedom
// become R - H for a stratified jackknife, else R - 1. `allocator` and
// `observationsUsed` are not read (the scan has counted the observations).
// 0 or 1012.
int32_t SetUpJackknifeReplicates(ReplicationDesign* design, HostAllocator* allocator, int32_t observationsUsed);

// Installs the design reader's input callbacks; the degrees of freedom
// become repWeightsDf truncated. 0 or 1012.
int32_t SetUpRepWeightReplicates(ReplicationDesign* design);

// With a JKCOEFS= data set read per BY group: the group's coefficients
// into givenCoefficients (one value for every replicate, or one per
// observation up to R). 0, 1008 or 1016.
int32_t ReadJackknifeCoefficients(ReplicationDesign* design);

// The observations of `reader`'s current BY group (read to its end); with
// `reposition` the reader is then put back at the start of the group. A
// null reader gives 0; a failed read is reported and ends the count.
int32_t CountObservations(void* reader, int32_t reposition);

// Reads the next observation of `reader`'s current BY group and makes it
// the reader's current one: 1, or 0 at the end of the group or after a
// failed read (reported).
int32_t ReadNextObservationOf(void* reader);

// Defines the OUTWEIGHTS= data set: the input variables and one RepWt_k
// per replicate (with BY groups, as many as the largest group needs).
// 0, 1012 when the host refuses the definition or cannot position the
// input on its BY groups (reported), 1016.
int32_t CreateReplicateWeightsDataSet(ReplicationDesign* design);

// Appends the current BY group's R replicates to OUTJKCOEFS=: number,
// donor stratum (with STRATA) and coefficient. 0, or 1012 after a write
// that failed (reported).
int32_t WriteJackknifeCoefData(ReplicationDesign* design);

// Closes the OUTWEIGHTS= and OUTJKCOEFS= writers, so that the data sets
// can be read within the step. 0, or 1012 when a close failed (reported).
// Library surface with no caller in the step: the step leaves these
// writers open, as it leaves OUT=, and the host's end of the step closes
// every output still open, keeping its data set when the step ends with a
// code of at most 4 and discarding it otherwise, so that a failed step
// leaves no partial data set.
int32_t CloseReplicateOutputs(ReplicationDesign* design);
