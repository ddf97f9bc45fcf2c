// The L matrix of a CONTRAST statement over the design columns, and the
// estimability of its rows.
//
// A statement names model effects and gives coefficients for their design
// columns, row by row. BuildCoefficientMatrix places each reference's run of
// coefficients into its effect's columns and, unless NOFILL, spreads the
// coefficients of a referenced effect over the model effects that contain
// it. CheckEstimability then tests each row against the fit's generating
// matrix of estimable functions H = (X'WX)- X'WX.
//
// An effect with constructed components takes coefficients for every
// column of its run (the model effects that one effect of the statement was
// expanded into). An effect made of one constructed effect of a single
// covariate (spline(x), poly(x), collection(x)), alone, takes instead one
// value of that covariate: its columns computed at that value enter the row.
//
// Every block comes from the request's allocator and is never freed one by
// one.
#pragma once

#include <cstdint>

#include "design/design_context.h"
#include "estimation/estimation_messages.h"
#include "estimation/item_cache.h"
#include "host/host_root.h"
#include "model/model_description.h"

struct Effect;

// What the builder needs to compute the columns of a single-covariate
// effect at a given value: a copy of the model's design context over its own
// covariate values and level indexes, and a design row. Made by the builder
// when first needed.
struct ConstructedWork {
  DesignContext design;
  double* covariates;  // the model description's covariateCount
  int32_t* levels;     // its classVarCount, all -1
  double* row;         // designColumnCount
};

// Made by the caller, consumed by ResolveStatementEffects and
// BuildCoefficientMatrix. The statement's arrays are only read.
struct CoefficientRequest {
  HostAllocator* allocator;
  int32_t rows;
  ModelDescription* model;
  int32_t effectReferences;
  int32_t* effectIndexes;         // per reference: its model effect, -1 when none (ResolveStatementEffects)
  const int32_t* valueCounts;     // per reference, cumulated
  int32_t valueCountEntries;
  const double* values;
  int32_t valueTotal;             // entries of `values`
  const int32_t* rowReferences;   // per row, the number of its references
  int32_t fill;                   // 1 unless NOFILL
  ConstructedFactsReader constructedFacts;  // reads constructed components for the relations; null: the model's own
  DesignContext* design;          // the model's; computes single-covariate effects (null: they cannot be placed)
  ConstructedWork* constructedWork;  // the builder's
  const char* label;              // the statement's label, for its messages
  int32_t labelLength;
  int32_t returnCode;             // 1012 or 1016 when the builder gave up (its message issued), else 0
};


// Fills request->effectIndexes (made here from the request's allocator):
// per reference of `effects` (the statement's effect list, `effectReferences`
// entries) the model effect FindModelEffectByName finds, -1 for none. 0, or
// 1016 after the shortage has been reported.
int32_t ResolveStatementEffects(CoefficientRequest* request, Effect* const* effects);

// The number of coefficients model effect `effect` takes: the columns of its
// run (for an effect without constructed components its own column count),
// times n when n >= 1.
int32_t CountEffectLevels(const ModelDescription* md, int32_t effect, int32_t n);

// The covariate (its position among the model description's covariates) of
// an effect made of one constructed spline, polynomial or collection of
// that single covariate and nothing else, or -1.
int32_t SingleCovariateOf(const ModelDescription* md, int32_t effect);

// Adds one reference's `count` values to `row` (p doubles): the first
// min(count, CountEffectLevels) of them to the effect's columns from its
// first column; for a single-covariate effect the columns computed at the
// first value (further values are the caller's to report). 1 when placed;
// 0 with *unplaced = the number (from 1) of the value that could not be
// placed (the columns at it are not all finite, or the request has no
// design context), nothing added then; RcNoMemory in request->returnCode
// when the work record could not be made.
int32_t ExpandEffectCoefficients(CoefficientRequest* request, int32_t effect, const double* values, int32_t count,
                                 double* row, int32_t* unplaced);

// The L matrix of the request: rows x p doubles, zero where nothing was
// placed. Null when a reference names no model effect with at least one
// column, when a coefficient cannot be placed (174/36, or 174/80 for an
// effect with one LAG component; request->returnCode 4) or memory runs out
// (request->returnCode 1016), or when the statement's counts do not agree
// with one another. Issues 172/236 for surplus coefficients, 174/38 for a
// second value of a single-covariate effect and, once, 183/300 when a
// containing effect could not be filled (a fill into or out of an effect
// with constructed components always counts so).
CoefficientMatrix* BuildCoefficientMatrix(CoefficientRequest* request);

// Marks each row of L non-estimable (flags[i] = 1, else 0) when it holds a
// missing value or some |L_j - (L H)_j| exceeds tolerance x max|L| (max|L|
// taken as 1 when 0); H is p x p, row-major, upper triangular in column
// order. With `scales` (the fit's reference diagonals, p values) each
// coefficient and difference is taken on the unit-scaled column: divided
// by the square root of its column's value. Without H every row is
// non-estimable. The number of such rows.
int32_t CheckEstimability(const CoefficientMatrix* L, const double* H, double tolerance, int32_t* flags,
                          const double* scales);
