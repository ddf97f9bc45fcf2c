// The analysis of one dependent variable of one BY group: the whole
// sample's fit, fit 0 of the response's set of fits (common/fit_set.h).
#pragma once

#include <cstdint>

#include "common/fit_record.h"

struct ProcedureContext;
struct DesignContext;
struct ModelDescription;
struct BridgeSums;

// A fresh set of fits for the response, and the whole sample's fit, counts,
// Taylor score moments and statistics. The running code.
int32_t AnalyzeResponse(ProcedureContext* ctx);
int32_t FetchResponseValue(DesignContext* dc, double* y, void* argument);
int32_t FetchWeightValue(DesignContext* dc, double* w, void* argument);

// ---- what every fit of the set is made with ----------------------------------

// Requests item 12 and keeps it as the fit's fitRecord, with copies of its
// generator and pivot flags in its generator and pivotFlags (fresh blocks of
// the work pool). False when memory runs out.
bool KeepSweepRecord(ProcedureContext* ctx, FitRecord* fit, DesignContext* model);
// The fit about the shifts into the fit's shifted arrays that are not null
// (shiftedEstimates, columnShift, referenceDiagonals, the factor and theta),
// shiftedSs and a copy of the map back (shiftTransform, from the work
// pool), and what they then hold; false after a shortage.
bool KeepShiftedFit(ProcedureContext* ctx, FitRecord* fit, DesignContext* model);
// The fit's shifted-fit arrays, from the work pool, the factor F and theta
// among them; with `sandwich` S_theta (thetaCovariance) too, which only the
// Taylor variance forms.
bool TakeShiftedFitArrays(ProcedureContext* ctx, FitRecord* fit, bool sandwich);
// The fit's per-parameter arrays (the limits with CLPARM, the STB moments),
// its test records (the model's with a hypothesis whose rows hold a packed
// p), and its covariance, from the work pool. False after a shortage.
bool TakeResultArrays(ProcedureContext* ctx, FitRecord* fit, const ModelDescription* md);
// The fit's rank and singular counts from the diagonal of its generalized
// inverse (crossProductsInverse, packed p).
void CountFitRank(ProcedureContext* ctx, FitRecord* fit);
// Joins value with weight w to a weighted running mean and sum of squared
// deviations over `total` weight so far; `first` starts them.
void UpdateMoment(double value, double w, double total, double* mean, double* spread, bool first);
// Adds the fetched observation of `model` with weight w to the bridge sums
// and to the bridge arrays of `fit` (covariate sums, missing-member
// counts); ctx->workArray receives the design row.
void AddBridgeSums(ProcedureContext* ctx, FitRecord* fit, DesignContext* model, BridgeSums* bridge, double w);
// After the pass: the bridge's means and per-effect summaries in the
// bridge arrays of `fit`.
void FinishBridgeArrays(FitRecord* fit, DesignContext* model, const BridgeSums* bridge);
// The note on strata with a single sampling unit (Taylor linearization
// with a STRATA statement), once.
void NoteSingleUnitStrata(ProcedureContext* ctx);
