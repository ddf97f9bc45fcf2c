// The replicate variance: the model refitted on every replicate from the
// replicate sums (replicate_sums.h), the covariance V = sum over r of
// c_r (b_r - b)(b_r - b)', and the standard errors, tests and design
// effects formed from it.
//
// The variance of the set (set_variance.h) zeroes the whole sample's
// packed covariance, calls AccumulateReplicateCovariances once per
// dependent variable after the method's set-up, scales every fit's sums
// under BRR and calls ComputeReplicateStatistics for the whole sample; each
// domain level's statistics come in its turn.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct FitRecord;

// Every replicate's refit of every fit of the set (the whole sample, and
// each DOMAIN level that has data, not skipped, centred on the level's
// estimates) and its term of the fit's V (its covariance), all from one
// pass over the data (ReplicateSubsetVariances, a subset per fit). 0, or
// the code of the failure for the caller to join (replicate_sums.h); 1012
// after 836/390 when the design has levels but no DOMAIN reader.
int32_t AccumulateReplicateCovariances(ProcedureContext* ctx);

// The statistics of `fit` from its replicate covariance: for the whole
// sample the empty replicates, the covariance multiplier, the degrees of
// freedom, then the parameter statistics, the effect and model tests and
// the OUTWEIGHTS= data; for a domain level the whole sample's multiplier
// and degrees of freedom stand, and the empty replicates and OUTWEIGHTS=
// are left to the whole sample. Returns the running return code, also
// stored in the context.
int32_t ComputeReplicateStatistics(ProcedureContext* ctx, FitRecord* fit);
