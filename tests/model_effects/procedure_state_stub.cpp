// The frame's accessor of the step's procedure state, for tests that link
// no run-group handling.
#include "host/module_access.h"
#include "host/statement_records.h"

ProcedureState* CurrentProcedureState() { return static_cast<ProcedureState*>(MainProcInstance()->procedureState); }
