// The replicate variance: the model refitted on every replicate utility
// file, the covariance V = sum over r of c_r (b_r - b)(b_r - b)', and the
// standard errors, tests and design effects formed from it.
//
// The driver zeroes the context's packed covariance before the replicates,
// calls AccumulateReplicateCovariance after each replicate file has been
// written, and ComputeReplicateStatistics once after the loop (for BRR
// after the 1/R scaling of the sum).
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;

// Refits the full sample on replicate r and adds its term to V. Returns the
// maximum of the context's code and the refit's.
int32_t AccumulateReplicateCovariance(ProcedureContext* ctx, int32_t replicate);

// One refit on the current replicate: the model's rewind, next and unpack
// callbacks are replaced by the three below for its duration, the item
// cache is dropped and the estimates requested again. 0; 1012 when the
// callbacks cannot be made or the replicate file cannot be read (then also
// the context's code); 1016 when the refit runs out of memory.
int32_t RefitReplicate(ProcedureContext* ctx);

// The refit's callbacks over the file of the current replicate. Each finds
// the ReplicationDesign in the model design context's callerData.
// RewindUtilityFile: 0 positioned at the first record, 1 when the seek
// failed (refitStatus then 1012), as every rewind callback answers.
int32_t RewindUtilityFile(DesignContext* dc);
// 1 when the next record was read into recordBuffer, else 0 (at the end,
// or after a failed seek or short read, which set refitStatus to 1012).
int32_t ReadNextUtilityRecord(DesignContext* dc);
// Decodes recordBuffer into the buffers named by the field codes ('c'
// level texts, 'y' response, 'z' covariates, 'w' replicate weight; 'b', 'f'
// and 'u' are passed over). Null buffers are skipped. Returns 1.
int32_t UnpackUtilityRecord(DesignContext* dc, const char* codes, ...);

// Empty replicates, the covariance multiplier, degrees of freedom, the
// parameter statistics, the effect and model tests, the OUTWEIGHTS= data.
// Returns the running return code, also stored in the context.
int32_t ComputeReplicateStatistics(ProcedureContext* ctx);
