// The passes over the data of a set of fits (common/fit_set.h): the
// counting and cross-product pass and the Taylor score pass, each one code
// for the whole sample (fit 0) and for any list of DOMAIN levels.
//
// Both read every observation of the current BY group once, fetch it into
// the MODEL design and the designs it is read beside (STRATA and CLUSTER
// over all observations; the DOMAIN design, whose combination row of each
// term names the observation's level of it), and decide from those fetches
// alone what each fit takes of it: the whole sample by its own rules of a
// used observation (and of a sampling unit), a level by the same rules with
// the weights outside it taken as 0 (1e-37 x the weight scale, which the
// fits take as 0). An observation whose DOMAIN fetch has a status bit lies
// in no level. A level's figures that the observations outside it give
// every level alike (read, unusable because of the weight, reaching the use
// test) are counted once.
//
// A pass runs in blocks on the work pool where it can (the sums row after
// row in observation order, each level's in the reduction part that owns
// it: the serial results to the bit, whatever the threads), and serially
// where it cannot (the STB moments, the bridge sums, full-rank or
// constructed columns, NOMCAR's score pass, callbacks of other passes).
//
// The levels' score sums are kept in proportion to the data: per level only
// the sampling units that hold its observations have an entry (their count
// over all levels is at most the observations). Over strata of
// observations each observation's term of its stratum's centred SSCP joins
// the level's S (its record's scoreSscp) within the pass, with the level's
// own residual and the factor of the stratum's slot; the units of a stratum
// outside the level, whose score is 0, are joined afterwards from the
// stratum's count (FinishLevelScoreSscp).
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;
struct FitRecord;
struct SubsetFit;

// The levels one pass takes from a list of `remaining`, each of whose sums
// take `bytesPerLevel` bytes: as many as the budget MEMBUDGET gives the
// passes (256 bytes a unit; 16 MiB by default) holds, at least one.
int32_t DomainBatchLength(int64_t bytesPerLevel, int32_t remaining);

// ---- the counting and cross-product pass ------------------------------------

// The bridge's sums of one pass: used count and weight, and the design
// columns' sums (p doubles, from the work pool).
struct BridgeSums {
  double count;
  double weight;
  double* columnSums;
};

// What the pass leaves for one level beside its fit's counts and sums: its
// X'WX bordered by the responses (packed order q + p of the MODEL design's
// fit) taken about `shift` (a shift vector of the design), and the used
// count and weight sum by the replication methods' rule of a usable
// response.
struct LevelSums {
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

// The bytes of one level's LevelSums.
int64_t LevelSumsBytes(const ProcedureContext* ctx);

// The members of one counting pass.
//
// The whole sample, when `sample` is given: its counts, weight sum,
// response sums, STB moments (with STB) and the bridge's sums (`bridge`,
// with a bridge), and the largest weight of its used observations into
// *largestWeight.
//
// The `levelCount` levels: each one's counts, weight sums, response sums,
// STB moments and bridge arrays (into its fit; the bridge arrays finished),
// its count of observations (SubsetFit::rows) and its sums (into sums[k],
// whose blocks come from the work pool). With `strictResponse` (Taylor
// linearization) an observation counts as used in a level only when its
// response fetch has no status bit at all; otherwise when it has none of
// the unusable ones.
struct CountMembers {
  FitRecord* sample;
  double* largestWeight;
  BridgeSums* bridge;
  SubsetFit* const* levels;
  int32_t levelCount;
  bool strictResponse;
  LevelSums* sums;
};

// The pass. Returns 0, or the code it joined to the context's (a failed
// read, 1016).
int32_t CountSetPass(ProcedureContext* ctx, const CountMembers* members);

// ---- the score pass -----------------------------------------------------------

// Where the whole sample's pass puts its units' scores beyond their counts
// and running means (the sampling units are the levels of the reader: the
// CLUSTER design, else the STRATA design). With clusters the totals are the
// units and go nowhere else. With observations as the units each score
// joins a centred SSCP: its stratum's own (`sscp`, strata x p(p+1)/2), or
// `folded`, one p(p+1)/2 sum in which each observation's term carries its
// stratum's `factors` entry.
struct UnitMoments {
  bool rowsAreUnits;
  double* sscp;
  double* folded;
  const double* factors;
  // A pass again over the same observations: its notes were given.
  bool repeated;
  // The units are counted alone (a second pass forms their scores): the
  // means stay 0.
  bool countsOnly;
};

// The whole sample's part of a score pass.
struct SampleScores {
  FitRecord* fit;
  DesignContext* reader;
  int32_t* counts;   // per unit
  double* means;     // per unit p: running means (the totals with `totals`)
  UnitMoments moments;
  int32_t totals;
  // Per unit: units lost because of their weights (NOMCAR), or null.
  int32_t* problems;
  // With clusters over all observations (q of them), the pass also marks
  // the clusters that hold a usable observation, and under NOMCAR those
  // with usable design values.
  int32_t markClusters;
};

// The levels' part: `count` levels of the set, each fitted (its record
// holds ShiftedFactor), whose units' score sums the pass keeps
// (LevelScoreStore, made by the pass). The units' counts are the whole
// sample's, as its own pass left them in the context.
struct LevelScoreStore;
struct LevelScores {
  SubsetFit* const* levels;
  int32_t count;
  LevelScoreStore* store;
};

// One score pass over the current response's data for the whole sample
// (`sample`, or null) and the levels (`levels`, or null). The whole
// sample's figures are those its own pass gives, its notes included, and
// in plain mode every unit must hold an observation (624/3010). Returns 0,
// or the code (RcNoMemory; RcOutputFailure after a failed read, or for a
// level whose scores cannot be formed; RcDataError after 624/3010) for the
// caller to act on.
int32_t ScoreSetPass(ProcedureContext* ctx, SampleScores* sample, LevelScores* levels);

// After the levels' score pass: level k's S (its record's scoreSscp) made
// whole from its units' sums, the units outside it joined from the
// strata's counts and the pooled slot's part added; then the store is
// released (ReleaseLevelScores). The running code.
int32_t FinishLevelScoreSscps(ProcedureContext* ctx, LevelScores* levels);
void ReleaseLevelScores(ProcedureContext* ctx, LevelScores* levels);
