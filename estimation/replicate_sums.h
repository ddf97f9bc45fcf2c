// The replicate sums: every replicate's weighted cross-products gathered in
// one pass over the data, and the refits of the replicates from them.
//
// A fit needs only the packed bordered cross-products [X y]'W[X y] of the
// model's design context (item 0 of the item cache). Under BRR, Fay and the
// jackknife a replicate's weights are the full-sample weights times a
// factor fixed by the replicate and the observation's unit
// (replication/replicate_units.h), so the pass keeps one packed matrix per
// unit, and a replicate's matrix is the sum over the units of factor x unit
// matrix (the jackknife: the whole sample less the deleted unit's stratum,
// plus that stratum less the deleted unit, times the factor; O(p^2) per
// replicate). With replicate weights from the data the pass accumulates
// every replicate's matrix at once, by blocks of rows: the rows' products as
// a matrix times the replicate weights as a matrix, split by replicate over
// the work pool when THREADS is on. Every sum runs over the rows in input
// order and then over the units in unit order, whatever the thread count,
// so the results do not depend on it.
//
// A replicate's matrix is filed as item 0 of the model's emptied item
// cache and its estimates requested: the same sweep, pivots and tolerances
// as the full-sample fit.
//
// Several subsets of the observations (the full sample and every domain
// level) are gathered in the same pass, each into its own sums.
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct DesignContext;
struct ProcedureContext;
struct ReplicationDesign;
struct ShiftTransform;

// A subset of the observations for ReplicateSubsetVariances: keep answers
// 1 for an observation of the subset, 0 otherwise. It is called for the
// used observations of the source, in source order, after the model's
// fetch, and may read the source's current record (design->recordBuffer,
// laid out as replicate_records.h says), the model's design context and
// design->sourceObservations, the ordinal of the record plus 1. A domain
// level is the subset of the observations whose DOMAIN design gives the
// level for the level's term.
struct ReplicateObservationFilter {
  int32_t (*keep)(void* argument, const ReplicationDesign* design, const double* record);
  void* argument;
};

// One subset of the pass and where its replicate terms go.
struct ReplicateSubset {
  const ReplicateObservationFilter* filter;  // null: every used observation
  const double* estimates;                   // b, p doubles
  double* covariance;                        // packed p
  double* replicateEstimates;                // null, or replicateCount rows of p
  // DEBUGBRR: before the subset's trace of each replicate, the line
  // "For domain <label>" (null: no line).
  const char* debugLabel;
  int32_t debugLabelLength;
  // The fit that `estimates` carry back, when it is known: its shift
  // vector (laid out as the design's columnShift), which the subset's sums
  // are then taken about, its estimates of the shifted columns (b~, p),
  // the map back and its swept pivots (p). A replicate whose sweep aliases
  // the same columns then takes its difference on the shifted columns,
  // d = M (b~_r - b~), so that no estimate far from 0 cancels its digits;
  // with `shiftedCovariance` (packed p) the covariance of the shifted
  // columns' estimates, sum c_r d~ d~', is accumulated beside `covariance`,
  // and *shiftedValid (when given) tells whether every replicate could add
  // to it. Null members: the subset's first observation sets its shifts
  // and every difference is b_r - b.
  const double* shift;
  const double* shiftedEstimates;
  const ShiftTransform* transform;
  const int32_t* pivotSwept;
  double* shiftedCovariance;
  uint8_t* shiftedValid;
  // The refined factor R (packed order p + 1) of a fit about the shifts
  // whose normal equations lost digits (estimation/refined_fit.h), or
  // null. The pass then also keeps the subset's sums of its rows in the
  // coordinates of R's row factor, and a replicate that aliases the
  // columns the fit aliases takes its estimates from those, to the fit's
  // accuracy.
  const double* refinedFactor;
};

// For each of the `count` subsets (the first usually the full sample): one
// pass over the data through the record reader of the current BY group
// and dependent variable, which keeps per subset the sums of the
// observations that its filter keeps (every other observation's weight is
// exactly 0 in the subset's replicates); then, for every replicate r that
// is not left out as empty, and for every subset in order, the refit b_r
// (the p = ctx->parameterCount coefficients of the model's first
// response) and covariance += c_r (b_r - b)(b_r - b)' in packed order p,
// with c_r the jackknife coefficient (1 otherwise: BRR scales the sum
// later) and b the subset's `estimates`. With `replicateEstimates` each b_r
// is kept there too (the row of an empty replicate is left alone). The
// DEBUGBRR lines of a replicate come once, before its subsets' traces.
//
// Preconditions: the design scan, the method's set-up and
// PrepareReplicateUnits have run for the group and dependent variable, and
// ComputeReplicateStatistics has not (it sets empty replicates aside by
// lowering replicateCount); the model's item cache holds the full-sample
// fit (its q and p). The call may be repeated (one pass each). The
// model's callbacks and item cache are put back as they were, the cache
// emptied. Blocks come from ctx->workPool.
//
// Cost: one pass over the data whatever the count; then per replicate and
// subset the replicate's matrix (BRR and Fay: O(units x (q + p)^2); the
// jackknife: O((q + p)^2); replicate weights: a copy) and one sweep, the
// cache's sweep made on blocks taken once for the pass (item_cache.h). A
// subset with a refined factor has its sums twice (the second of rows
// made in its coordinates: O((q + 1)^2) more per observation), and its
// replicates take one more matrix and an O(q^3) solve each.
// The refits of a chunk of replicates (their terms at most 8 MiB) run on
// the work pool, each on its thread's blocks; their terms are added on the
// procedure's thread in replicate order, so that threads on or off give
// the same bits. DEBUGBRR refits one replicate at a time on the procedure's
// thread. Memory per subset: one packed matrix of order q + p per unit
// that holds an observation of the subset (BRR, the jackknife) or per
// replicate (replicate weights, with two blocks of 512 rows).
//
// Returns 0; 108 or 1008 for a design error (messages issued); 1012 for a
// failed read; 1016 no memory. The caller joins the code into the
// context's.
int32_t ReplicateSubsetVariances(ProcedureContext* ctx, const ReplicateSubset* subsets, int32_t count);

// The one-subset form: ReplicateSubsetVariances of {filter, estimates,
// covariance, replicateEstimates} without a DEBUGBRR label; for the whole
// sample's estimates and covariance (those of the current fit) with the
// fit about its shifts and the covariance of its shifted columns'
// estimates, which its shifted fit then holds (ShiftedCovariance) when
// every replicate could add to it.
int32_t ReplicateSubsetVariance(ProcedureContext* ctx, const ReplicateObservationFilter* filter,
                                const double* estimates, double* covariance, double* replicateEstimates);

// The unpack callback of the model's design context while the pass above
// reads the replicate source (replicate_unpack.cpp): decodes recordBuffer
// (found through the ReplicationDesign in the design context's
// callerData) into the buffers named by the field codes ('c' level texts,
// 'y' response, 'z' covariates, 'w' weight; 'b', 'f' and 'u' are passed
// over). Null buffers are skipped. Returns 1.
int32_t UnpackUtilityRecord(DesignContext* dc, const char* codes, ...);
