// What the driver asks of the model per response, and the release at the
// end of a BY group. Each returns a return code unless said otherwise.
#pragma once

#include <cstdint>

struct ProcedureContext;

// Puts response `index` into the model's analysis slot.
int32_t SetResponseVariable(ProcedureContext* ctx, int32_t index);
// The name of response `index` (blank-padded text of its variable).
int32_t ResponseName(ProcedureContext* ctx, int32_t index, const char** text, int32_t* length);
// Counts of the model the bridge is told about.
int32_t ModelCovariateCount(ProcedureContext* ctx);
int32_t ModelEffectCount(ProcedureContext* ctx);
// Variable numbers of the response and covariates, and of the CLASS
// variables, for the replicate record layout.
int32_t ResponseVariableNumber(ProcedureContext* ctx, int32_t index);
int32_t CovariateVariableNumber(ProcedureContext* ctx, int32_t index);
int32_t ClassVariableCount(ProcedureContext* ctx);
int32_t ClassVariableNumber(ProcedureContext* ctx, int32_t index);
// Releases the per-group design data: the strata, cluster, domain, RATE=
// and TOTAL= designs keep the pass's work pool, the model's design destroys
// it, or this does when the model's design never took it; clears workPool.
int32_t EndByGroup(ProcedureContext* ctx);
