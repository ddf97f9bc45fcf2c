// The procedure's main function and its companions.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"

// Called by the host once per procedure step. Never returns normally: every
// path ends through TerminateProcedure.
void RunProcedure();
// Ends the step with max(returnCode, maxReturnCode, code). Never returns.
[[noreturn]] void TerminateProcedure(ProcedureContext* ctx, int32_t code);
// Termination handler: the host runs it when the step ends or is abandoned.
void CleanUpOnAbort();
