// Score moments of the Taylor-linearization variance: per stratum the unit
// counts, the means and the centered SSCP of the units' score totals.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;

int32_t AccumulateResidualScores(ProcedureContext* ctx);
int32_t AccumulateLevelScores(int32_t* counts, double* means, double* sscp, DesignContext* reader,
                              ProcedureContext* ctx, int32_t totals, int32_t directInput, int32_t noMcar);
int32_t PoolSingleUnitStrata(ProcedureContext* ctx);
int32_t ComputeStratumScoreMoments(ProcedureContext* ctx);
int32_t CompareSharedLevels(DesignContext* a, DesignContext* b, int32_t effectA, int32_t effectB, int32_t rowA,
                            int32_t rowB);
