// The DOMAIN holder and the definition of the OUTPUT data set.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "host/statement_records.h"

// Builds ctx->domainDesign from the DOMAIN entry of the PROC record (-1
// opens each term). Returns 0, 1016 (memory), 2001 (formats or a variable
// description failed) or 3000 (no term).
int32_t BuildDomainDesign(ProcedureContext* ctx, const OptionEntry* domainList);

// Defines the OUTPUT data set of ctx->outputRequest: the input's variables,
// then predicted, standard error, lower, upper, residual and domain as
// asked. Returns 0, 1008 (the input or the output cannot be described),
// 1016 or 3000 (a new variable's name is used twice or is an input
// variable's).
int32_t DefineOutputDataSet(ProcedureContext* ctx);
