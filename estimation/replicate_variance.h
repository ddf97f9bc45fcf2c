// The replicate variance: the model refitted on every replicate from the
// replicate sums (replicate_sums.h), the covariance V = sum over r of
// c_r (b_r - b)(b_r - b)', and the standard errors, tests and design
// effects formed from it.
//
// The driver zeroes the context's packed covariance before the replicates,
// calls AccumulateReplicateCovariances once per dependent variable after
// the method's set-up, and ComputeReplicateStatistics once after it (for
// BRR after the 1/R scaling of the sum).
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;

// Every replicate's refit of the full sample and its term of V. 0, or the
// code of the failure for the caller to join (replicate_sums.h); a record
// with DOMAIN terms ends the step with 1012 (domain levels are not
// refitted by this build).
int32_t AccumulateReplicateCovariances(ProcedureContext* ctx);

// The unpack callback of the model's design context while it reads the
// replicate source: decodes recordBuffer (found through the
// ReplicationDesign in the design context's callerData) into the buffers
// named by the field codes ('c' level texts, 'y' response, 'z' covariates,
// 'w' weight; 'b', 'f' and 'u' are passed over). Null buffers are skipped.
// Returns 1.
int32_t UnpackUtilityRecord(DesignContext* dc, const char* codes, ...);

// Empty replicates, the covariance multiplier, degrees of freedom, the
// parameter statistics, the effect and model tests, the OUTWEIGHTS= data.
// Returns the running return code, also stored in the context.
int32_t ComputeReplicateStatistics(ProcedureContext* ctx);
