// The DOMAIN levels of a response's set of fits (common/fit_set.h): every
// level (combination of levels) of every DOMAIN term is fitted on the whole
// sample with the weights outside the level taken as 0, so that every
// stratum and PSU keeps its sampling units, and gets its own estimates,
// variance and tests.
//
// FitDomainLevels runs right after the whole sample's analysis of a
// response: it makes every level's record and fits every level from the
// sums of the set's counting pass (estimation/set_passes.h), a batch of
// levels per pass over the data. Under Taylor linearization
// ScoreDomainLevels then gives every fitted level its S from one score pass
// (set_variance.h runs it with the set's variance); each level's
// statistics and tests are formed in its turn of the writing
// (AnalyzeDomainLevel), so that every message of a level comes where its
// own analysis would give it.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct SubsetFit;

// Makes the set's levels of every term and fits every level that has data
// from its sums (624/2031 for one that has none); under the replication
// methods also the level's fit statistics. Returns the running return code,
// or 1012 (a label longer than the DOMAIN text width, after the levels
// before it; a failed read) or 1016.
int32_t FitDomainLevels(ProcedureContext* ctx);

// Under Taylor linearization, after the whole sample's analysis and before
// any fit is written: one score pass over the data for every fitted level,
// and each one's S (its record's scoreSscp) from its units' sums. No note:
// the units, their counts and the pooling are the whole sample's. The
// running code (1016; 1012 after a failed read).
int32_t ScoreDomainLevels(ProcedureContext* ctx);

// Level `level`'s turn: its variance, statistics and tests into its record
// (Taylor linearization: from its S, with the notes on the strata that the
// whole sample gave; the replication methods: from its replicate
// covariance, with the whole sample's multiplier). The running code;
// *analysed is false when the level turned out to have no usable data
// (624/2031: nothing to write).
int32_t AnalyzeDomainLevel(ProcedureContext* ctx, SubsetFit* level, bool* analysed);
