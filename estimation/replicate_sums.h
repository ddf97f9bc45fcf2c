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
// Memory: (units + replicates) packed matrices of order q + p from the
// caller's allocator, and one record of the data at a time.
#pragma once

#include <cstdint>

#include "host/host_root.h"

struct ProcedureContext;
struct ReplicationDesign;

// A subset of the observations for ReplicateSubsetVariance: keep answers 1
// for an observation of the subset, 0 otherwise. It reads the source's
// current record (design->recordBuffer, laid out as replicate_records.h
// says, the DOMAIN levels at baseFieldCount + t) after the model's fetch,
// and may read the model's design context. A domain level is the subset of
// the observations whose field for the domain term holds the level.
struct ReplicateObservationFilter {
  int32_t (*keep)(void* argument, const ReplicationDesign* design, const double* record);
  void* argument;
};

// For the observations that `filter` keeps (every used one when null):
// one pass over the data through the record reader of the current BY group
// and dependent variable, then, for every replicate r that is not left out
// as empty, the refit b_r (the p = ctx->parameterCount coefficients of the
// model's first response) and covariance += c_r (b_r - b)(b_r - b)' in
// packed order p, with c_r the jackknife coefficient (1 otherwise: BRR
// scales the sum later) and b = `estimates`. With `replicateEstimates`
// (replicateCount rows of p) each b_r is kept there too (the row of an
// empty replicate is left alone).
//
// Preconditions: the design scan, the method's set-up and
// PrepareReplicateUnits have run for the group and dependent variable, and
// ComputeReplicateStatistics has not (it sets empty replicates aside by
// lowering replicateCount); the model's item cache holds the full-sample
// fit (its q and p); ctx->replicateEstimates and ctx->replicateCovariance
// hold p and packed p doubles. The call may be repeated (one pass each).
// The model's callbacks and item cache are put back as they were, the
// cache emptied. Blocks come from ctx->workPool.
//
// Returns 0; 108 or 1008 for a design error (messages issued); 1012 for a
// failed read; 1016 no memory. The caller joins the code into the
// context's.
int32_t ReplicateSubsetVariance(ProcedureContext* ctx, const ReplicateObservationFilter* filter,
                                const double* estimates, double* covariance, double* replicateEstimates);
