// The tables of the CONTRAST statements, from ctx->contrastResults. Neither
// returns a result: a failed output-object call sets `returnCode` to 1012,
// a shortage to 1016.
#pragma once

#include "common/procedure_context.h"

struct FitRecord;

// Contrasts (code 12) of `fit`: one row per CONTRAST statement with its
// label, numerator and denominator df, F value and p-value. Nothing before
// the first evaluation.
void PrintContrasts(ProcedureContext* ctx, const FitRecord* fit);

// ContrastCoef (code 13): the current contrast's L matrix, one row per
// design column (its levels, its effect) and one coefficient column per row
// of L; coefficients below 1e-8 in absolute value are shown as 0. Nothing
// without a current matrix with rows.
void PrintContrastCoef(ProcedureContext* ctx, const FitRecord* fit);
