// Score moments of the Taylor-linearization variance: per stratum the unit
// counts and the means of the units' score totals, and the strata's
// centered SSCPs of them summed with their factors (scoreSscp).
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;

int32_t AccumulateResidualScores(ProcedureContext* ctx);
int32_t AccumulateLevelScores(int32_t* counts, double* means, double* sscp, DesignContext* reader,
                              ProcedureContext* ctx, int32_t totals, int32_t directInput, int32_t noMcar);
// Designs without CLUSTER, after AccumulateResidualScores: pools the strata
// of a single observation, then folds every stratum's SSCP into scoreSscp
// (by a second score pass when the strata's SSCPs were too many to keep).
int32_t PoolSingleUnitStrata(ProcedureContext* ctx);
// Designs with CLUSTER: the strata's means of the cluster totals, and their
// SSCPs folded into scoreSscp.
int32_t ComputeStratumScoreMoments(ProcedureContext* ctx);
// The factor of stratum slot h's SSCP in the variance: n_h/(n_h - 1) times
// the fit's TaylorVarianceAdjustment, times 1 - f_h under the
// finite-population correction; 0 for a slot that does not enter it (fewer
// than two units, merged into the pooled slot, or the pooled slot when
// nothing was pooled).
double StratumSscpFactor(const ProcedureContext* ctx, int32_t h);
// Adds slot h's centered SSCP (p(p+1)/2) to scoreSscp with its factor.
void FoldStratumSscp(ProcedureContext* ctx, int32_t h, const double* sscp);
int32_t CompareSharedLevels(DesignContext* a, DesignContext* b, int32_t effectA, int32_t effectB, int32_t rowA,
                            int32_t rowB);
