// Balanced repeated replication: every replicate keeps one of the two PSUs
// of each stratum, chosen by the signs of one row of a Hadamard matrix, and
// doubles its weight; with Fay's coefficient eps the kept PSU is weighted by
// 2 - eps and the other one by eps.
#pragma once

#include <cstdint>

#include "host/host_root.h"
#include "replication/replication_design.h"
#include "replication/replication_messages.h"

// Fixes the replicate count (the smallest Hadamard order, a multiple of 4,
// above the strata count and not below REPS=) or binds the HADAMARD= data
// set, installs the record reader's input callbacks and allocates the
// per-stratum arrays from the design's allocator. 0, 1012, 1016, 2001 or
// 3000.
int32_t SetUpBrrReplicates(ReplicationDesign* design);

// The signs of every replicate into replicateSigns (replicateCount rows of
// strataCount), from the generated matrix or from the HADAMARD= rows read
// in order. 0; 108 or 1008 for a missing or bad HADAMARD= row; 1012; 1016.
int32_t ReadReplicateSigns(ReplicationDesign* design);

// Sets brrMultiplier (1/R, with Fay 1/(R (1 - eps)^2)) and multiplies every
// non-missing cell of the packed matrix by it; nothing unless the method is
// BRR. Returns 0.
int32_t ScaleBrrCovariance(ReplicationDesign* design, int64_t count, double* covariance);

// The HadamardMatrix table: one row per replicate, one column per stratum.
// The status of the end of the data (0, or a negative host status), 1008,
// 1012 or 1016.
int32_t PrintHadamardMatrix(ReplicationDesign* design, HostAllocator* allocator, void* outputManager);
