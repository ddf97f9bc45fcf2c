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

// Every replicate's refit of the full sample and its term of V, and with
// DOMAIN terms the same for every domain level that has data (not
// skipped), centred on the level's estimates, into the level's
// replicateCovariance: all from one pass over the data
// (ReplicateSubsetVariances, a subset per level). 0, or the code of the
// failure for the caller to join (replicate_sums.h); 1012 after 836/390
// when the design has levels but no DOMAIN reader.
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
// For the design's current domain level (the domain analysis loads the
// level's fit and covariance into the context first) the full sample's
// multiplier stands, and the empty replicates and OUTWEIGHTS= are left to
// the full sample. Returns the running return code, also stored in the
// context.
int32_t ComputeReplicateStatistics(ProcedureContext* ctx);
