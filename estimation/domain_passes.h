// The passes over the data that give every level of every DOMAIN term its
// sums at once.
//
// Each observation lies in at most one level of each DOMAIN term, and
// outside a level it adds nothing to the level's sums: its weight counts as
// 0 there and its Taylor score is exactly 0. So one pass gives every level
// of a batch its counts, sums, STB moments and bridge sums and its X'WX
// about its own shifts (CountDomainLevels), and one score pass gives every
// level its sampling units' score sums (ScoreDomainLevels); the strata,
// the PSUs, their counts, the pooling and the rates are the whole sample's.
// A level's sums are those its own pass over every observation with the
// weights outside it taken as 0 would form: the same observations in the
// same order, each decided by the same fetch statuses. The per-unit score
// moments of a level are formed over its own observations and then joined
// with the units' zeros outside it (see ScoreDomainLevels).
//
// A batch is a list of levels, each pass over it one pass over the data,
// run in blocks on the work pool as the whole sample's passes are (the
// sums row after row in observation order: the serial results to the bit),
// and serially where those are (the STB moments, the bridge sums, full-rank
// or constructed columns, NOMCAR's score pass, callbacks of other passes).
// DomainBatchLength bounds a batch by the memory budget.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DomainLevel;

// Observations with a weight above this lie in a level, and those outside
// it get the second as their weight: both relative to the scale of the
// sample's weights (its largest), so that weights in any units find the
// same levels.
constexpr double kDomainInsideWeight = 1.110223024625157e-11;
constexpr double kDomainOutsideWeight = 1e-37;

// The levels one pass takes from a list of `remaining`, each of whose sums
// take `bytesPerLevel` bytes: as many as the budget MEMBUDGET gives the
// passes (256 bytes a unit; 16 MiB by default) holds, at least one.
int32_t DomainBatchLength(int64_t bytesPerLevel, int32_t remaining);

// What the counting and cross-product pass leaves for one level beside its
// fit's counts and sums: its X'WX bordered by the responses (packed order
// q + p of the MODEL design's fit) taken about `shift` (a shift vector of
// the design), and the used count and weight sum by the replication
// methods' rule of a usable response (see CountDomainLevels).
struct DomainLevelSums {
  double* crossProducts;
  double* shift;
  int32_t defaultUsed;
  double defaultWeightSum;
  // Set by the caller before the pass (kept by it): the row factor T of
  // the level's fit whose normal equations lose digits
  // (estimation/refined_fit.h), with which the pass also forms the level's
  // C (packed order q + 1, from the work pool) from the same rows;
  // `refinementRow` holds q + 1 doubles of its work.
  const double* rowFactor;
  double* refinementSums;
  double* refinementRow;
};

// The bytes of one level's DomainLevelSums.
int64_t DomainLevelSumsBytes(const ProcedureContext* ctx);

// One pass over the current response's data giving each of the `count`
// levels its counts, weight sums, response sums, STB moments and bridge
// arrays (into its fit; the bridge arrays finished) and its sums (into
// sums[k], whose blocks come from the work pool). With `strictResponse`
// (Taylor linearization) an observation counts as used only when its
// response fetch has no status bit at all, as the level's Taylor refit
// always read it; otherwise when it has none of the unusable ones. Returns
// the running code (1012 or 108 after a failed read, 1016).
int32_t CountDomainLevels(ProcedureContext* ctx, DomainLevel* const* levels, int32_t count, bool strictResponse,
                          DomainLevelSums* sums);

// Observations as the units, whether a level's strata's SSCPs are more
// than the score passes keep side by side (KeptStratumSscpDoubles): its
// score pass then keeps each stratum's mean alone, and
// FoldDomainLevelStrata folds the SSCPs by a second pass over the level.
bool DomainStrataFolded(const ProcedureContext* ctx);
// The bytes of one level's score sums.
int64_t DomainScoreBytes(const ProcedureContext* ctx);

// One Taylor score pass over the current response's data for the `count`
// levels (each with its fit): per sampling unit (cluster, or stratum of
// single observations) the level's score sums, into each level's
// unitScores (from the work pool), and the units' counts of the whole
// sample into the context's arrays, as a score pass of a level gives them.
// Returns the running code: 108 or 1008 after a failed read or a unit
// without observations (624/3010), 1016.
int32_t ScoreDomainLevels(ProcedureContext* ctx, DomainLevel* const* levels, int32_t count);

// The current level's score moments into the context's per-stratum (or
// per-cluster) arrays, as its own score pass would leave them. With
// clusters its score sums are then released; with observations as the
// units the context takes the strata's means alone, and the level's sums
// stay for FoldDomainLevelStrata.
void LoadDomainLevelScores(ProcedureContext* ctx, DomainLevel* level);

// Designs without CLUSTER, after LoadDomainLevelScores: the pooling of the
// strata of a single observation, and the strata's SSCPs of the level's
// scores folded with the level's factors into the context's scoreSscp,
// formed from the level's sums (never more of them at once than the whole
// sample's score pass holds), or by a second pass over the level's
// observations when they were too many to keep (DomainStrataFolded: the
// reader positioned on the group first); the sums are released. Returns
// the running code.
int32_t FoldDomainLevelStrata(ProcedureContext* ctx, DomainLevel* level);

// Frees the level's score sums (if any are left).
void ReleaseDomainLevelScores(ProcedureContext* ctx, DomainLevel* level);
