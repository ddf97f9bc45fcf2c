// The procedure's main function and its companions.
#pragma once

#include <cstdint>

#include "frame/procedure_context.h"

// Called by the host once per procedure step. Never returns normally: every
// path ends through TerminateProcedure.
void RunProcedure();
// Ends the step with max(returnCode, maxReturnCode, code). Never returns.
[[noreturn]] void TerminateProcedure(ProcedureContext* ctx, int32_t code);
// Termination handler: the host runs it when the step ends or is abandoned.
void CleanUpOnAbort();
// Releases the per-group design data; the model's design destroys the pool.
int32_t EndByGroup(ProcedureContext* ctx);
