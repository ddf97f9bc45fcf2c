// The analysis of one dependent variable of one BY group.
#pragma once

#include <cstdint>

struct ProcedureContext;
struct DesignContext;

int32_t AnalyzeResponse(ProcedureContext* ctx);
int32_t FetchResponseValue(DesignContext* dc, double* y, void* argument);
int32_t FetchWeightValue(DesignContext* dc, double* w, void* argument);

// ---- pieces of the counting pass that the domain levels' passes share ----

// The bridge's sums of one pass: used count and weight, and the design
// columns' sums (p doubles, from the work pool).
struct BridgeSums {
  double count;
  double weight;
  double* columnSums;
};

// Requests item 12 and keeps it as ctx->fitRecord, with copies of its
// generator and pivot flags in ctx->generator and ctx->pivotFlags (fresh
// blocks of the work pool). False when memory runs out.
bool KeepSweepRecord(ProcedureContext* ctx, DesignContext* model);
// The fit about the shifts into the context's arrays that are not null
// (centredEstimates, columnShift, columnScales, the factor and theta),
// shiftedSs and a copy of the map back (shiftTransform, from the work
// pool); false after a shortage.
bool KeepShiftedFit(ProcedureContext* ctx, DesignContext* model);
// The shifted-fit arrays of the context, from the work pool.
bool TakeShiftedFitArrays(ProcedureContext* ctx);
// Joins value with weight w to a weighted running mean and sum of squared
// deviations over `total` weight so far; `first` starts them.
void UpdateMoment(double value, double w, double total, double* mean, double* spread, bool first);
// Adds the fetched observation of `model` with weight w to the bridge sums
// and to ctx->bridgeArrays (covariate sums, missing-member counts).
void AddBridgeSums(ProcedureContext* ctx, DesignContext* model, BridgeSums* bridge, double w);
// After the pass: the bridge's means and per-effect summaries in
// ctx->bridgeArrays.
void FinishBridgeArrays(ProcedureContext* ctx, DesignContext* model, const BridgeSums* bridge);
// The note on strata with a single sampling unit (Taylor linearization
// with a STRATA statement), once.
void NoteSingleUnitStrata(ProcedureContext* ctx);
