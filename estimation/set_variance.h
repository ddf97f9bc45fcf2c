// The variance of a response's set of fits (common/fit_set.h), all of it
// estimation's: what the driver calls once the set is fitted (the whole
// sample by AnalyzeResponse, the DOMAIN levels by FitDomainLevels) and,
// under the replication methods, the replicates are set up.
#pragma once

#include <cstdint>

struct ProcedureContext;

// Under the replication methods: every replicate's refit of every fit of
// the set and its term of the fit's V (one pass over the data), the BRR
// scaling of every fit's sums, the whole sample's singular variances and
// its statistics (the empty replicates, the multiplier, the OUTWEIGHTS=
// data). Under Taylor linearization (the whole sample's statistics being
// made): its singular variances, and every fitted level's S from one score
// pass. A level's own statistics come in its turn (AnalyzeDomainLevel).
//
// Returns the running code. After a failure of the replicates' pass or of
// the scaling the group's stop flag says what ends: set for 108 (the rest
// of the BY group), clear for any other code (the step).
int32_t VaryFitSet(ProcedureContext* ctx);
