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
// Every block comes from the request's allocator and is never freed one by
// one.
#pragma once

#include <cstdint>

#include "estimation/item_cache.h"
#include "host/host_root.h"
#include "model/model_description.h"

struct Effect;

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
  const char* label;              // the statement's label, for its messages
  int32_t labelLength;
  int32_t returnCode;             // 1012 or 1016 when the builder gave up (its message issued), else 0
};

// Messages of the coefficient matrices.
constexpr int32_t MsgGroupCoefficients = 172;
constexpr int32_t MsgSurplusCoefficients = 236;  // label, effect name, values given, columns
constexpr int32_t MsgGroupFill = 183;
constexpr int32_t MsgEffectsNotFilled = 300;     // label
// Group 624: a reference to an effect with constructed components (label,
// effect name); this build cannot place its coefficients.
constexpr int32_t MsgConstructedContrast = 9120;

// Fills request->effectIndexes (made here from the request's allocator):
// per reference of `effects` (the statement's effect list, `effectReferences`
// entries) the model effect FindModelEffectByName finds, -1 for none. 0, or
// 1016 after the shortage has been reported.
int32_t ResolveStatementEffects(CoefficientRequest* request, Effect* const* effects);

// The number of coefficients model effect `effect` takes: its column count
// times n when n >= 1, else its column count.
int32_t CountEffectLevels(const ModelEffect* effect, int32_t n);

// Adds the first min(count, columns) of `values` to the effect's columns of
// `row` (p doubles). 1 when placed, 0 for an effect whose coefficients this
// build cannot place (one with constructed components).
int32_t ExpandEffectCoefficients(const ModelEffect* effect, const double* values, int32_t count, double* row);

// The L matrix of the request: rows x p doubles, zero where nothing was
// placed. Null when a reference names no model effect with at least one
// column or a coefficient cannot be placed (request->returnCode tells a
// refusal or a shortage from that), or when the statement's counts do not
// agree with one another. Issues 172/236 for surplus coefficients and, once,
// 183/300 when a containing effect could not be filled.
CoefficientMatrix* BuildCoefficientMatrix(CoefficientRequest* request);

// Marks each row of L non-estimable (flags[i] = 1, else 0) when it holds a
// missing value or some |L_j - (L H)_j| exceeds tolerance x max|L| (max|L|
// taken as 1 when 0); H is p x p, row-major, upper triangular in column
// order. Without H every row is non-estimable. The number of such rows.
int32_t CheckEstimability(const CoefficientMatrix* L, const double* H, double tolerance, int32_t* flags);
