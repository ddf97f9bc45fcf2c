// The DOMAIN holder of the step: the design of the DOMAIN statement's
// terms.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "host/statement_records.h"

// Builds ctx->domainDesign from the DOMAIN entry of the PROC record (-1
// opens each term). Returns 0, 1016 (memory), 2001 (formats or a variable
// description failed) or 3000 (no term).
int32_t BuildDomainDesign(ProcedureContext* ctx, const OptionEntry* domainList);
