// The procedure state of the current step: made by the frame at the start of
// the step and kept in the main task's procedure instance, read by the
// statement handling and the effect parser.
#pragma once

#include "host/module_access.h"
#include "host/statement_records.h"

// The state, or null before the frame made it.
inline ProcedureState* CurrentProcedureState() {
  return static_cast<ProcedureState*>(MainProcInstance()->procedureState);
}
