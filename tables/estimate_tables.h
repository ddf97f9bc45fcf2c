// The model tables of one fit (of a response or of a domain level): the
// parameter estimates, the analysis of variance, the effect tests and the
// matrix tables X'X, its inverse and the covariance of the estimates, with
// the parameter texts they share.
//
// Every builder reads the fit it is given and the procedure context, takes
// its blocks from the context's work pool, and on a negative status of any output-object method
// sets `returnCode` to 1012 and ends at once; the table is then left
// unpublished (the host discards it). None returns a result: the caller
// reads `returnCode`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/procedure_context.h"

struct FitRecord;

// The codes of PrintResultTable (tables/result_tables.h); the matrix tables
// are told by them which one to make.
enum ResultTableCode : int32_t {
  TableXpx = 1,
  TableInverse = 2,
  TableEstimates = 3,
  TableAnova = 4,
  TableCovb = 5,
  TableSummaries = 6,
  TableStrata = 7,
  TableClassLevels = 8,
  TableEffects = 11,
  TableContrasts = 12,
  TableContrastCoef = 13,
  TableDomainSummary = 14,
  TableVarianceEstimation = 15
};

// One row or column text of a matrix table, and a parameter text. The host
// reads arrays of these, so the layout is fixed (the host's text-descriptor
// layout, as in DataSetName). The text is not NUL-terminated.
struct ParameterTextEntry {
  uint16_t capacity;  // always 0
  int16_t length;
  uint32_t zero;
  char* text;
};
static_assert(sizeof(ParameterTextEntry) == 16, "parameter text entries are 16 bytes");
static_assert(offsetof(ParameterTextEntry, length) == 2, "length at 2");
static_assert(offsetof(ParameterTextEntry, text) == 8, "text at 8");

// Slots of ctx->tableObjects used by the data-table builders: the open data
// object, and the table object that binding it gave.
enum TableObjectSlot : int32_t { TableSlotData = 0, TableSlotCurrent = 1 };

// The texts of the p design columns, plus `extraCount` empty entries after
// them, as two parallel arrays from the work pool: *parameters (the
// Parameter texts) and *labels (the Label texts). A column's text is its
// column label when that is non-empty, else its column name, else (a model
// description without column texts) the name of its model effect; with
// PARMLABEL a column that is an effect of one covariate alone and nothing
// else takes that covariate's variable label, when it has one. Both arrays
// receive the same text. *widestParameter and *widestLabel are the longest
// lengths over the p columns. Both arrays are null when p + extraCount is 0.
// `returnCode` is raised to 0 when negative; a failed allocation is reported
// and sets it to 1016 (callers test for a value above 4).
void BuildParameterNames(ProcedureContext* ctx, int32_t* widestParameter, int32_t* widestLabel,
                         ParameterTextEntry** parameters, ParameterTextEntry** labels, int32_t extraCount);

// Codes 1 (XPX: X'X with the response appended, order p + 1), 2 (InvXPX:
// its generalized inverse, order p) and 5 (CovB: the covariance of the
// estimates, order p), each one matrix-table call. Nothing for p = 0 or any
// other code. Sets `returnCode` to 1012 when the call fails, 1016 when the
// response name of X'X cannot be copied.
void PrintMatrixTable(ProcedureContext* ctx, const FitRecord* fit, int32_t code);

// The ParameterEstimates table: estimates, standard errors, t tests, and
// with the MODEL options the design effects (DEFF), confidence limits
// (CLPARM), standardized estimates (STB) and labels (PARMLABEL).
void PrintParameterEstimates(ProcedureContext* ctx, const FitRecord* fit);
// The ANOVA table: the Model, Error and (corrected or uncorrected) Total
// rows.
void PrintAnova(ProcedureContext* ctx, const FitRecord* fit);
// The Effects table: the Wald F test of the model first, then one row per
// model effect.
void PrintTestEffects(ProcedureContext* ctx, const FitRecord* fit);
