// What the driver asks of the model per response: the response slot of the
// model's design, names and variable numbers, and the per-group release.
#include "estimation/response_setup.h"

#include <cstring>

#include "common/design_holders.h"
#include "common/procedure_context.h"
#include "design/design_context.h"
#include "design/levelization.h"
#include "host/module_access.h"
#include "model/model_description.h"

namespace {

// Answers per-response questions from the model description reached through modelOptions->design,
// and ends a BY group by releasing its designs and work pool. The lookups read the context afresh
// on each call and keep no state of their own, so modelOptions and its design must be set before
// the model is asked for anything. Indexes are used as given, without a range check.
const ModelDescription* ModelOf(const ProcedureContext* ctx) {
  return ctx->modelOptions->design->modelDescription;
}

// A record without a descriptor yields 0, so callers of the number lookups need no null test of
// their own.
int32_t NumberOf(const VariableRecord& v) { return v.descriptor != nullptr ? v.descriptor->number : 0; }

constexpr uint32_t kEveryRelease = FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                                   DestroyPassPool | StopCombinationThreads;
// The designs that share the model's pool release all but the pool.
constexpr uint32_t kReleaseKeepingPool = kEveryRelease & ~static_cast<uint32_t>(DestroyPassPool);

}  // namespace

// Overwrites slot 0 of the design's analysis variables, so the design holds one response at a time
// and the previous one is replaced.
int32_t SetResponseVariable(ProcedureContext* ctx, int32_t index) {
  DesignContext* design = ctx->modelOptions->design;
  memset(&design->analysisVars[0], 0, sizeof(VariableRecord));
  design->analysisVars[0] = ctx->responses[index];
  return 0;
}

// The text is not copied: it points at the descriptor's name and lasts only as long as that does.
// Unlike the number lookups, this needs a response that has a descriptor.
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

int32_t EndByGroup(ProcedureContext* ctx) {
  // The MODEL design destroys the work pool with itself once it has taken
  // it as its pass pool; before that (a step ended early) it is ours.
  HostAllocator* pool = ctx->workPool;
  const DesignContext* model = ctx->modelOptions != nullptr ? ctx->modelOptions->design : nullptr;
  // Decided before any release, because freeing the model design may take away the environment
  // this reads.
  const bool poolOfModel = model != nullptr && model->environment != nullptr && model->environment->passAllocator == pool;
  if (ctx->strataDesign != nullptr && ctx->strataDesign->design != nullptr) {
    FreeDesignContext(ctx->strataDesign->design, kReleaseKeepingPool);
  }
  if (ctx->clusterDesign != nullptr && ctx->clusterDesign->design != nullptr) {
    FreeDesignContext(ctx->clusterDesign->design, kReleaseKeepingPool);
  }
  if (ctx->domainDesign != nullptr && ctx->domainDesign->design != nullptr) {
    FreeDesignContext(ctx->domainDesign->design, kReleaseKeepingPool);
  }
  if (ctx->rateDataSet != nullptr && ctx->rateReader != nullptr) FreeDesignContext(ctx->rateReader, kReleaseKeepingPool);
  if (ctx->totalDataSet != nullptr && ctx->totalReader != nullptr) {
    FreeDesignContext(ctx->totalReader, kReleaseKeepingPool);
  }
  // Last of the designs, since its flags include DestroyPassPool and the others may still have
  // blocks in that pool to release.
  if (ctx->modelOptions != nullptr && ctx->modelOptions->design != nullptr) {
    FreeDesignContext(ctx->modelOptions->design, kEveryRelease);
  }
  // Destroys the pool only if the model's release did not, so it goes exactly once. With no model
  // design, poolOfModel is false and a non-null pool is destroyed here.
  if (pool != nullptr && !poolOfModel) HostPoolDestroy(pool);
  ctx->workPool = nullptr;
  return ctx->returnCode;
}
