// Score moments of the Taylor-linearization variance: the design's
// sampling units (per stratum the unit counts, the rates, the pooling), the
// whole sample's means of the units' score totals and the strata's centered
// SSCPs of them summed with their factors (its record's scoreSscp).
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;
struct FitRecord;
struct SubsetFit;
struct ShiftPlan;

// The whole sample's score pass (`sample` is the set's fit 0): the STRATA
// and CLUSTER designs levelized for it, the units' counts and (clusters)
// marks, the units' score sums into its moments, the strata's rates, and
// with clusters the pooling of the strata of a single cluster. The
// running code.
int32_t AccumulateResidualScores(ProcedureContext* ctx, SubsetFit* sample);
// The most doubles that the strata's SSCPs of observations take when each
// is kept side by side: 4,194,304 (32 MiB), or the context's own bound.
// Beyond, each observation's term is folded as a second score pass comes
// to it, which costs that pass rather than memory that grows with the
// strata. The numbers do not depend on MEMBUDGET.
int64_t KeptStratumSscpDoubles(const ProcedureContext* ctx);
// Designs without CLUSTER, after AccumulateResidualScores: pools the strata
// of a single observation, then folds every stratum's SSCP into the whole
// sample's S (by a second score pass when the strata's SSCPs were too many
// to keep).
int32_t PoolSingleUnitStrata(ProcedureContext* ctx, SubsetFit* sample);
// Designs with CLUSTER: the whole sample's strata's means of the cluster
// totals, and their SSCPs folded into its S.
int32_t ComputeStratumScoreMoments(ProcedureContext* ctx, SubsetFit* sample);
// A DOMAIN level's turn, designs without CLUSTER: the notes on the strata
// without units that the whole sample's pooling gave under NOMCAR, again.
void NoteEmptyStrata(ProcedureContext* ctx);
// n_h/(n_h - 1) of stratum slot h's units; 0 for a slot that does not
// enter the variance (fewer than two units, merged into the pooled slot,
// or the pooled slot when nothing was pooled).
double StratumUnitRatio(const ProcedureContext* ctx, int32_t h);
// The factor of stratum slot h's SSCP in the variance of `fit`:
// StratumUnitRatio times the fit's TaylorVarianceAdjustment, times 1 - f_h
// under the finite-population correction.
double StratumSscpFactor(const ProcedureContext* ctx, const FitRecord* fit, int32_t h);
// Adds slot h's centered SSCP (p(p+1)/2) to the fit's S with its factor.
void FoldStratumSscp(ProcedureContext* ctx, FitRecord* fit, int32_t h, const double* sscp);
int32_t CompareSharedLevels(DesignContext* a, DesignContext* b, int32_t effectA, int32_t effectB, int32_t rowA,
                            int32_t rowB);

// One unit's score z (p values) joins its level's running mean as the k-th
// unit of the level and, when `sscp` is given, a centred packed SSCP: the
// level's own (scale 1), or a sum of several levels' SSCPs in which each
// term carries its level's factor `scale`. A `fresh` SSCP holds nothing
// yet: the first term is written over what it holds. d holds p doubles of
// work.
void AddToLevel(int32_t k, const double* z, int32_t p, double* mean, double* sscp, double scale, bool fresh,
                double* d);
inline void AddToLevel(int32_t k, const double* z, int32_t p, double* mean, double* sscp, double* d) {
  AddToLevel(k, z, p, mean, sscp, 1.0, false, d);
}

// The estimates that the scores of a fit are formed with, the columns'
// shifts (the response's last) and the fit's factor: the fit about the
// shifts (a shift of 0 and the identity where nothing moves), so that
// neither the residual nor the score of a column far from 0 loses its
// digits, and each sampling unit's score is then taken in the factor
// coordinates (see factor_tests.h), as the sandwich takes them. The fit's
// shifted fit holds ShiftedFactor (every fit under Taylor linearization
// does; the passes refuse one that does not).
struct ScoreFrame {
  const double* b;
  const double* shift;
  const double* factor;
  const ShiftPlan* plan;
};
ScoreFrame ScoreFrameOf(const ProcedureContext* ctx, const FitRecord* fit);
// Whether the fit's scores can be formed: it holds ShiftedFactor, and the
// MODEL design has its shift plan.
bool ScoresCanBeFormed(const ProcedureContext* ctx, const FitRecord* fit);

// An observation's score z (p values): its design row x (of dc's current
// observation; taken to the frame's columns in place) times its weighted
// residual w (y - x'b) from the estimates, both in the frame's columns.
void WeightedResidualScore(const DesignContext* dc, double* x, const ScoreFrame& frame, int32_t p, double y, double w,
                           double* z);
