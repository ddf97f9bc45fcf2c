// Why observations of a BY group are left out of the fit: the NOTEs that
// follow the one that counts them, each variable with the number of those
// observations that miss its value, and the weights of 0 and the negative
// ones apart.
#pragma once

#include "common/procedure_context.h"
#include "design/design_context.h"

// Reads the current BY group of the data the model design reads once more,
// through a binding of its own, and gives the NOTEs (624/1153, 1154, 1155)
// of the response, covariate, CLASS, WEIGHT, STRATA, CLUSTER and DOMAIN
// variables: a variable is counted once per observation, though two
// statements name it; a CLASS, STRATA, CLUSTER or DOMAIN value that is
// missing is not counted under MISSING, which makes it a level. Every block
// comes from ctx->workPool. A failure of memory or of a read gives no NOTE
// and no code: the counts are the figures of a note only.
void ReportUnusedReasons(ProcedureContext* ctx, const DesignContext* model, const DesignContext* const secondary[3]);
