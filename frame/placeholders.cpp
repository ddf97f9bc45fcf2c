// Steps of the procedure that this build does not have yet. Each one says
// which step is missing and ends the step with an internal error: none of
// them may pass for a success.
#include "common/messages.h"
#include "frame/procedure_steps.h"
#include "host/module_access.h"
#include "replication/replicate_records.h"

namespace {

[[noreturn]] void NotBuilt(const char* step, int32_t length) {
  HostPutMessage(MsgGroupProcedure, MsgNotBuilt, ArgText(step, length));
  HostEndProcedure(RcOutputFailure, 0);
}

}  // namespace

#define NOT_BUILT(name) NotBuilt(name, static_cast<int32_t>(sizeof(name) - 1))

int32_t ProcessContrasts(ProcedureContext*) { NOT_BUILT("ProcessContrasts"); }
