// Link-time stand-ins of the model's counts for the harnesses that run the
// statements of a step but fit no model: the bridge hand-off links against
// them (estimation/response_setup.h), and without a fit there is nothing to
// count. A harness target lists this file among its sources, and so does
// not link the routines of the estimation library that define them.
#include "common/procedure_context.h"

int32_t ModelCovariateCount(ProcedureContext*) { return 0; }
int32_t ModelEffectCount(ProcedureContext*) { return 0; }
