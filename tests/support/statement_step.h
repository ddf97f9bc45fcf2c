// The statements of a step as the harnesses that run part of a step read
// them: ParseStatements, and the end of the step where the parse asks for
// it, as the driver ends it.
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "frame/driver.h"
#include "frame/statement_processing.h"

namespace test_support {

// ctx->returnCode after the parse; a step whose parse must end it at once
// ends here through TerminateProcedure.
inline int32_t ParseStepStatements(ProcedureContext* ctx) {
  int32_t endCode = 0;
  const int32_t code = ParseStatements(ctx, &endCode);
  if (endCode != 0) TerminateProcedure(ctx, endCode);
  return code;
}

}  // namespace test_support
