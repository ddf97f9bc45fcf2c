// What the driver asks of the model per response: the response slot of the
// model's design, names and variable numbers, and the per-group release.
#include <cstring>

#include "design/design_context.h"
#include "design/levelization.h"
#include "frame/design_holders.h"
#include "frame/procedure_steps.h"
#include "model/model_description.h"

namespace {

const ModelDescription* ModelOf(const ProcedureContext* ctx) {
  return ctx->modelOptions->design->modelDescription;
}

int32_t NumberOf(const VariableRecord& v) { return v.descriptor != nullptr ? v.descriptor->number : 0; }

}  // namespace

int32_t SetResponseVariable(ProcedureContext* ctx, int32_t index) {
  DesignContext* design = ctx->modelOptions->design;
  memset(&design->analysisVars[0], 0, sizeof(VariableRecord));
  design->analysisVars[0] = ctx->responses[index];
  return 0;
}

void FreeDesignContext(DesignContext* design, int32_t keepPool) {
  constexpr uint32_t kEvery = FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                              DestroyPassPool | StopCombinationThreads;
  FreeDesignContext(design, keepPool ? kEvery & ~static_cast<uint32_t>(DestroyPassPool) : kEvery);
}

int32_t ResponseName(ProcedureContext* ctx, int32_t index, const char** text, int32_t* length) {
  const HostVariableDescriptor* d = ctx->responses[index].descriptor;
  *text = d->name;
  *length = d->nameLength;
  return 0;
}

int32_t ModelCovariateCount(ProcedureContext* ctx) { return static_cast<int32_t>(ModelOf(ctx)->covariateCount); }

int32_t ModelEffectCount(ProcedureContext* ctx) { return static_cast<int32_t>(ModelOf(ctx)->modelEffectCount); }

int32_t ResponseVariableNumber(ProcedureContext* ctx, int32_t index) { return NumberOf(ctx->responses[index]); }

int32_t CovariateVariableNumber(ProcedureContext* ctx, int32_t index) {
  return NumberOf(ModelOf(ctx)->covariates[index]);
}

int32_t ClassVariableCount(ProcedureContext* ctx) { return static_cast<int32_t>(ModelOf(ctx)->classVarCount); }

int32_t ClassVariableNumber(ProcedureContext* ctx, int32_t index) { return NumberOf(ModelOf(ctx)->classVars[index]); }
