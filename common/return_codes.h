// The running maximum of return codes: a step's code is the largest code of
// the parts it ran, so a later, smaller code never hides an earlier error.
// The codes themselves are those of host/host_root.h (ReturnCode).
#pragma once

#include <cstdint>

#include "common/procedure_context.h"
#include "host/host_root.h"

// `code` joins `*running` when it is larger; the joined code.
inline int32_t JoinReturnCode(int32_t* running, int32_t code) {
  if (code > *running) *running = code;
  return *running;
}

// The same rule for the step's `returnCode`.
inline int32_t JoinCode(ProcedureContext* ctx, int32_t code) { return JoinReturnCode(&ctx->returnCode, code); }
