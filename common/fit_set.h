// The set of fits of one response of a BY group: the whole sample's (fit 0,
// whose subset is every observation) and every DOMAIN level's (the subset
// of the observations in the level), fitted and varied by the same passes
// over the data (estimation/set_passes.h) and written one after another by
// the same code.
//
// A level never subsets the design: its sums are those of every
// observation with the weights outside the level taken as 0, so that the
// strata, the PSUs, their counts, the pooling and the rates are the whole
// sample's (the context's), and only the estimates and the score sums are
// the level's own. The records come from the per-response work pool.
#pragma once

#include <cstdint>

#include "common/fit_record.h"

// What the whole sample's Taylor score pass leaves for its variance beside
// S (the record's scoreSscp). A level's score pass leaves only S: its
// units' sums are kept apart while the pass runs (estimation/
// set_passes.h).
struct TaylorMoments {
  // The whole sample: per stratum slot (H') the mean of its units' score
  // totals (p doubles a slot).
  double* unitMeans;
  // The whole sample: the strata's SSCPs side by side (H' x packed p) when
  // they are kept (observations as the units, while they take little
  // memory; S is then the first); else the block where one is formed
  // (packed p): each stratum's in turn with clusters, the pooled slot's
  // with observations; null when none needs one.
  double* stratumSscp;
  uint8_t stratumSscpKept;
  // The whole sample with clusters: each cluster's score total (Q x p).
  double* clusterTotals;
};

// One fit of the set.
struct SubsetFit {
  FitRecord record;
  TaylorMoments moments;
  // A DOMAIN level: the DOMAIN holder's texts of its term, and its label
  // (record.domainLabel) as a host string object.
  const char* termName;
  const char* termLabel;
  void* label;
  // 1: the level has no usable data (624/2031 was given); nothing of it is
  // analysed or written.
  uint8_t skip;
  // A DOMAIN level: its observations among the data's (the counting pass's
  // count, whatever their weights and values), which bound the sampling
  // units that hold them.
  int32_t rows;
  // 1 once the fit has been made from its sums: it has a used observation
  // by the rule of its variance method's fit.
  uint8_t fitted;
};

struct FitSet {
  SubsetFit sample;
  // The DOMAIN levels, term after term, each term's in the order of its
  // combination rows: level l of term t is levels[termFirst[t] + l].
  SubsetFit* levels;
  int32_t levelCount;
  int32_t terms;
  int32_t* termFirst;  // terms + 1 entries
  // The widths of the columns that show the levels' values of each term's
  // variables in their tables, formed once for all of a term's levels:
  // term t's from termCellWidths[termCellStart[t]] (null before).
  int32_t* termCellWidths;
  int32_t* termCellStart;
};

inline int32_t FitCount(const FitSet* set) { return 1 + set->levelCount; }
// Fit k of the set: 0 the whole sample, k > 0 the k-th level.
inline SubsetFit* FitOfSet(FitSet* set, int32_t k) {
  CHECK_INVARIANT(k >= 0 && k <= set->levelCount);
  return k == 0 ? &set->sample : &set->levels[k - 1];
}
// Level `level` of DOMAIN term `term`, or null when the set has none.
inline SubsetFit* LevelFitOf(FitSet* set, int32_t term, int32_t level) {
  if (set->levels == nullptr || term < 0 || term >= set->terms || level < 0 ||
      level >= set->termFirst[term + 1] - set->termFirst[term]) {
    return nullptr;
  }
  return &set->levels[set->termFirst[term] + level];
}
