// The analysis of DOMAIN subpopulations: every level (combination of
// levels) of every DOMAIN term is fitted on the whole sample with the
// weights outside the level taken as 0, so that every stratum and PSU keeps
// its sampling units, and gets its own estimates, variance and tests.
//
// FitDomainModels runs right after the whole-sample analysis of a response
// (before the replicates): it makes every level's DomainLevel and fits
// every level from the sums of the domain passes (estimation/
// domain_passes.h), a batch of levels per pass over the data. After the
// OUTPUT data set the driver's domain loop (frame/domain_levels.cpp) takes
// each level in turn: PrepareDomainLevel, then AnalyzeDomainTaylor or
// AnalyzeDomainReplicate leave the level's results in its fit, which is
// then the context's current fit, where the tables, the bridge and the
// OUTPUT rows find them.
#pragma once

#include <cstdint>

#include "common/fit_record.h"

struct ProcedureContext;
struct DesignContext;

// One level of one DOMAIN term. Made zero-filled from the per-response work
// pool by FitDomainModels.
struct DomainLevel {
  // The level's fit: its results as the whole sample's are in the
  // context's own record (ProcedureContext::sampleFit), with its own
  // arrays. Under the replication methods `fit.covariance` is the level's
  // replicate accumulator and `fit.shifted.shiftedCovariance` the same
  // covariance of its shifted columns' estimates.
  FitRecord fit;
  int32_t levelIndex;         // combination row of the term's effect
  int32_t termIndex;
  const char* termName;       // the DOMAIN holder's texts of the term
  const char* termLabel;
  char* labelText;            // "var=value ..." (labelLength bytes)
  int32_t labelLength;
  void* label;                // the label as a host string object
  uint8_t skip;               // 1: the level has no usable data
  // 1 once the level's fit has been made from its sums: it has a used
  // observation by the rule of its variance method's fit.
  uint8_t fitted;
  // Taylor linearization, from the score pass of the level's batch until
  // the level is analysed (null otherwise): per sampling unit the level's
  // score sums, from the work pool. With clusters, each cluster's score
  // total (Q x p); without, each stratum's running mean and centred SSCP
  // of the level's own scores (H x (p + p(p+1)/2)), or its mean alone
  // where the SSCPs are folded by a second pass (DomainStrataFolded), and
  // their counts.
  double* unitScores;
  int32_t* unitCounts;
};

// Makes the DomainLevel records of every term and fits every level that has
// data from its sums (624/2031 for one that has none); under the
// replication methods also the level's fit statistics. Returns the running
// return code, or 1012 (a label longer than the DOMAIN text width, after
// the levels before it; a failed read) or 1016.
int32_t FitDomainModels(ProcedureContext* ctx);

// The packed replicate covariance accumulator of level `level` of term
// `term`, the accumulator of the same covariance of the level's shifted
// columns' estimates beside it (both null without the level), and the level
// count of a term (0 before FitDomainModels).
double* DomainLevelCovariance(ProcedureContext* ctx, int32_t term, int32_t level);
double* DomainLevelShiftedCovariance(ProcedureContext* ctx, int32_t term, int32_t level);
int32_t DomainLevelCount(ProcedureContext* ctx, int32_t term);

// The level of the domain loop: term and level into the context's domain
// fields and analysis designs, the level's fit as the context's current
// fit. The level's record, or null when FitDomainModels made none.
DomainLevel* PrepareDomainLevel(ProcedureContext* ctx, int32_t term, int32_t level);
// The Taylor variance, statistics and tests of the current level into its
// fit, from the score sums of its sampling units (the score pass of the
// batch the level begins, when it has none yet). Returns the running
// return code; *analysed is false when the level turned out to have no
// usable data (624/2031: nothing to write).
int32_t AnalyzeDomainTaylor(ProcedureContext* ctx, bool* analysed);
// Forms the current level's statistics and tests from its fit and its
// replicate covariance. Returns the running code
// (1012 after 624/43 when the replication design has no current level).
int32_t AnalyzeDomainReplicate(ProcedureContext* ctx);
// Clears the domain fields of the context after the last level; the
// whole sample's fit is the current one again.
void EndDomainLevels(ProcedureContext* ctx);
