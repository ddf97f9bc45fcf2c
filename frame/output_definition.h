// The definition of the OUTPUT statement's data set.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"

// Defines the OUTPUT data set of ctx->outputRequest: the input's variables,
// then predicted, standard error, lower, upper, residual and domain as
// asked. Returns 0, 1008 (the input or the output cannot be described),
// 1016 or 3000 (a new variable's name is used twice or is an input
// variable's).
int32_t DefineOutputDataSet(ProcedureContext* ctx);
