// The statements of a step as the harnesses that run part of a step read
// them: the context as the driver starts it, ParseStatements, the end of
// the step where the parse asks for it, as the driver ends it, and the
// release of the designs' callbacks.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/design_holders.h"
#include "common/procedure_context.h"
#include "design/levelization.h"
#include "frame/driver.h"
#include "frame/run_group.h"
#include "frame/statement_processing.h"
#include "host/module_access.h"

namespace test_support {

// The step's procedure state made and *ctx zeroed; `onAbort` (null: none) becomes the host's handler for a
// step that ends inside a pass.
inline void StartStepContext(ProcedureContext* ctx, void (*onAbort)()) {
  CreateProcedureState();
  memset(ctx, 0, sizeof *ctx);
  HostCallback* handler = nullptr;
  if (onAbort != nullptr && HostMakeCallback(reinterpret_cast<void*>(onAbort), &handler) >= 0) {
    ProcLib()->SetTermHandler(handler);
  }
}

// The callback entries that the passes bound in the MODEL, STRATA and
// CLUSTER designs, which live until released.
inline void ReleaseDesignCallbacks(ProcedureContext* ctx) {
  if (ctx->modelOptions != nullptr) FreeDesignContext(ctx->modelOptions->design, FreeCallbacks | FreeBindings);
  if (ctx->strataDesign != nullptr) FreeDesignContext(ctx->strataDesign->design, FreeCallbacks | FreeBindings);
  if (ctx->clusterDesign != nullptr) FreeDesignContext(ctx->clusterDesign->design, FreeCallbacks | FreeBindings);
}

// ctx->returnCode after the parse; a step whose parse must end it at once
// ends here through TerminateProcedure.
inline int32_t ParseStepStatements(ProcedureContext* ctx) {
  int32_t endCode = 0;
  const int32_t code = ParseStatements(ctx, &endCode);
  if (endCode != 0) TerminateProcedure(ctx, endCode);
  return code;
}

}  // namespace test_support
