// The design row of the current observation under the observed-combination
// coding: one double per design column, effect after effect; an effect with
// classification variables has one indicator column per observed level
// combination, carrying the product of its covariates; an effect with only
// covariates has one column.
#pragma once

#include <cstdint>

#include "design/design_context.h"

// Builds the row from the state of the last fetch. Covariate values and
// level indexes, when given and not the design context's own, are copied in
// first, so that a stored observation's row can be rebuilt without a fetch.
void BuildDesignRow(DesignContext* dc, const double* covariates, const int32_t* levels, double* row);

// Writes effect e's columns into its block: 1 when a column was written,
// 0 when the effect's combination row is out of range.
int32_t FillEffectColumns(DesignContext* dc, int32_t effect, double* block);
