// The CONTRAST statements of a fit: their L matrices, estimability and Wald
// F tests of L b = 0 with the design-based covariance of the estimates.
//
// One evaluation runs for each fit of a response's set that is written: the
// whole sample's and every domain level's. It reads the fit's estimates b,
// covariance V (after the singular variances were zeroed), denominator df
// and generator H, the context's p and work pool, and leaves its results
// in ctx->contrastResults, which the
// Contrasts and ContrastCoef tables read. The L matrix of the contrast being
// evaluated and its work blocks live in a pool of the evaluation's own,
// destroyed by EndContrasts.
//
// The caller (ProcessContrasts) walks the statements: BeginContrasts, then
// per CONTRAST statement BuildContrast, the coefficient table when asked,
// TestContrast; then EndContrasts.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "estimation/estimation_messages.h"

struct CoefficientMatrix;
struct FitRecord;
struct StatementRecord;

struct ContrastResults {
  CoefficientMatrix* currentMatrix;  // L of the contrast being evaluated, or null
  int32_t currentIndex;
  int32_t contrastCount;
  double* numeratorDf;               // per contrast: the rank of L V L' (0 when not computed)
  double* fValues;
  double* pValues;
  const char** labels;               // per contrast: its label, labelLengths[i] bytes, not terminated
  int32_t* labelLengths;
  int32_t maxLabelLength;
  int32_t nonEstimableCount;         // non-estimable rows of the current contrast
  HostAllocator* scratch;            // the evaluation's own pool
};

// The largest coefficient a contrast may hold: the doubles up to it are
// whole numbers exactly.
constexpr double ContrastCoefficientLimit = 9007199254740988.0;
// Default estimability tolerance (CONTRAST SINGULAR=).
constexpr double DefaultContrastSingular = 1e-4;

// A statement whose name begins with "CONTRAST".
bool IsContrastStatement(const StatementRecord* statement);
// The number of CONTRAST statements of the step.
int32_t CountContrastStatements(const ProcedureContext* ctx);

// Makes ctx->contrastResults for `count` contrasts (labels from the
// statements, the longest label, every result missing with DF 0) and the
// evaluation's pool. With denominator df not above 0, message 624/1221.
// The running return code (1016 after a reported shortage).
int32_t BeginContrasts(ProcedureContext* ctx, const FitRecord* fit, int32_t count);

// Contrast `index` of CONTRAST statement `statement`: its coefficients
// checked against the limit (624/1270 and 3000, which ends the evaluation),
// its L matrix (null with 624/1250 and missing results when it cannot be
// built), the estimability of its rows (nonEstimableCount). The running
// return code.
int32_t BuildContrast(ProcedureContext* ctx, const FitRecord* fit, const StatementRecord* statement, int32_t index);

// The Wald test of contrast `index` from its current matrix: NumDF the rank
// of L V L' swept with tolerance 1.110223024625157e-12 and the rows'
// rounding floors (as every Wald test, estimation/factor_tests.h), F =
// (Lb)' (L V L')-
// (Lb) / rank, p = 1 - F distribution; missing F and p for rank 0, and
// missing results with 624/1260 for a non-estimable contrast. Nothing
// without a matrix or with denominator df not above 0. The running return
// code.
int32_t TestContrast(ProcedureContext* ctx, const FitRecord* fit, int32_t index);

// Destroys the evaluation's pool; the results stay for the tables.
void EndContrasts(ProcedureContext* ctx);
