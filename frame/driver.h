// The procedure's main function and its companions.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"

// Called by the host once per procedure step. Never returns normally: every
// path ends through TerminateProcedure.
void RunProcedure();
// Ends the step with max(returnCode, maxReturnCode, code). Never returns.
[[noreturn]] void TerminateProcedure(ProcedureContext* ctx, int32_t code);
// Positions the data that the OUTPUT rows are read from on the current BY
// group (DATA= matched to the group when the analysis reads the cleaned
// copy) and fills the domain text cell with `label` (null: blanks). 0, or
// 1008 after 624/6508, joined with the context's code.
int32_t PositionInputForOutput(ProcedureContext* ctx, const char* label, int32_t labelLength);
// Termination handler: the host runs it when the step ends or is abandoned.
void CleanUpOnAbort();
