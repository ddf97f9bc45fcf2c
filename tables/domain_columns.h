// Domain columns of the data tables of a step with a DOMAIN statement.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"

// Adds one column per classification variable of the current DOMAIN term to
// `dataObject`, bound to the context's domain cells (made here from the work
// pool). Call while a domain level is being tabulated; fill the cells of each
// row with FillDomainCells. A failed call sets `returnCode` to 1012.
void AddDomainVarColumns(ProcedureContext* ctx, void* dataObject);
// Fills the domain cells from the current domain level; call before each
// MethodAddRow of a table that called AddDomainVarColumns.
void FillDomainCells(ProcedureContext* ctx);
