// Score moments of the Taylor-linearization variance: per stratum the unit
// counts, the means and the centered SSCP of the units' score totals.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;
struct FitRecord;
struct ShiftPlan;

int32_t AccumulateResidualScores(ProcedureContext* ctx);
int32_t AccumulateLevelScores(int32_t* counts, double* means, double* sscp, DesignContext* reader,
                              ProcedureContext* ctx, int32_t totals, int32_t directInput, int32_t noMcar);
int32_t PoolSingleUnitStrata(ProcedureContext* ctx);
int32_t ComputeStratumScoreMoments(ProcedureContext* ctx);
int32_t CompareSharedLevels(DesignContext* a, DesignContext* b, int32_t effectA, int32_t effectB, int32_t rowA,
                            int32_t rowB);

// One unit's score z (p values) joins its level's running mean and, when
// `sscp` is given, its centred packed SSCP, as the k-th unit of the level;
// d holds p doubles of work.
void AddToLevel(int32_t k, const double* z, int32_t p, double* mean, double* sscp, double* d);

// The estimates that the scores of a fit are formed with, the columns'
// shifts (the response's last) and the fit's factor: the fit about the
// shifts when its shifted fit holds the factor coordinates, so that neither
// the residual nor the score of a column far from 0 loses its digits, and
// each sampling unit's score is then taken in the factor coordinates (see
// factor_tests.h); else the estimates of the columns as they are, no shift
// and no factor. The sandwich takes the same choice.
struct ScoreFrame {
  const double* b;
  const double* shift;
  const double* factor;
  const ShiftPlan* plan;
};
ScoreFrame ScoreFrameOf(const ProcedureContext* ctx, const FitRecord* fit);

// An observation's score z (p values): its design row x (of dc's current
// observation; taken to the frame's columns in place) times its weighted
// residual w (y - x'b) from the estimates, both in the frame's columns.
void WeightedResidualScore(const DesignContext* dc, double* x, const ScoreFrame& frame, int32_t p, double y, double w,
                           double* z);
