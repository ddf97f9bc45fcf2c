// The post-fit bridge: loaded by name through the host when a post-fit
// statement or STORE is present, told of every BY group, handed the fitted
// model of every response, and terminated once at the end of the step.
#include "frame/bridge_handoff.h"

#include <cstring>

#include "common/allocation.h"
#include "common/design_holders.h"
#include "common/host_calls.h"
#include "common/messages.h"
#include "common/text_utils.h"
#include "design/level_tables.h"
#include "model/model_description.h"
#include "frame/procedure_steps.h"
#include "host/module_access.h"
#include "numerics/missing_values.h"

namespace {

// Both the name the module is loaded by and the one the messages show; they pass sizeof - 1, 8
// characters, to leave out the closing zero.
constexpr char kBridgeName[] = "qaxhovel";

// The descriptor lives on this stack frame and only points at the caller's values; nothing is
// copied here. A bridge whose table has no putMatrix entry gets no matrices, and that is not an
// error.
void PutMatrix(BridgeObject* bridge, int32_t id, int32_t rows, int32_t columns, bool packed, const double* values) {
  if (bridge->functions->putMatrix == nullptr) return;
  BridgeMatrix matrix{rows, columns, packed ? 1 : 0, 0, values};
  bridge->functions->putMatrix(bridge, id, &matrix, 0);
}

}  // namespace


// Returns null only when the record itself cannot be allocated. After any later failure the record
// still comes back, with `functions` null and the failure in *code, so a caller must test the code
// and not just the pointer.
BridgeObject* LoadPostFitBridge(int32_t* code) {
  *code = RcSuccess;
  auto* bridge = static_cast<BridgeObject*>(AskAllocator(MainAllocator(), sizeof(BridgeObject), AllocZeroed));
  if (bridge == nullptr) {
    *code = RcNoMemory;
    return nullptr;
  }
  bridge->alwaysSet = 1;
  void* entry = nullptr;
  int64_t zeroCell = 0;
  // Each step runs only while the status is not negative, so the first failure falls through to
  // the single report below. MadeStatus is also given the pointer that the step should have
  // filled: first the entry address, then the function table.
  int32_t status = KernelLib()->LoadModule(&bridge->moduleHandle, kBridgeName, 3, 1, 0, 1);
  if (status >= 0) status = KernelLib()->ModuleEntry(bridge->moduleHandle, &entry);
  status = MadeStatus(status, entry);
  // The entry function is what fills bridge->functions; the zeroed allocation leaves it null until
  // then.
  if (status >= 0) status = reinterpret_cast<BridgeEntryFunction>(entry)(bridge, &zeroCell);
  status = MadeStatus(status, bridge->functions);
  // The failure is told by the log's line and the message, which name the
  // bridge.
  const int32_t loaded = HostCallCode(status, {RcOutputFailure, ReportQuiet});
  if (loaded != RcSuccess) {
    HostLogPrintf("Failed to load %s bridge.", ArgText(kBridgeName, sizeof kBridgeName - 1));
    // The post-fit statements would silently produce nothing: end the step.
    HostPutMessage(MsgGroupProcedure, MsgBridgeNotLoaded, ArgText(kBridgeName, sizeof kBridgeName - 1));
    // The entry may have set the table before the failure was found; clearing it makes the later
    // calls on this bridge do nothing.
    bridge->functions = nullptr;
    *code = loaded;
  }
  return bridge;
}

// The captured list is lent to the bridge for the length of the run call only. Any nonzero status,
// not just a negative one, terminates the bridge and then ends the procedure, in that order.
// Without a run entry the status stays 0 and the step goes on.
void RunStoredStatements(BridgeObject* bridge, CapturedStatement* captured) {
  if (!BridgeLoaded(bridge)) return;
  bridge->capturedList = captured;
  int32_t status = 0;
  if (bridge->functions->run != nullptr) status = bridge->functions->run(bridge, -1, 0);
  bridge->capturedList = nullptr;
  if (status != 0) {
    TerminateBridge(bridge);
    HostEndProcedure(RcOutputFailure, 0);
  }
}

void SetBridgeNaming(ProcedureContext* ctx, DesignContext* modelDesign, uint8_t managerFlagClear) {
  BridgeObject* bridge = ctx->bridge;
  if (!BridgeLoaded(bridge)) return;
  BridgeNamingRecord* naming = &bridge->naming;
  naming->outputManager = ctx->outputManager;
  // The names are copied without a closing zero, so the lengths beside them must change with the
  // text.
  memcpy(naming->productName, "Quor", 4);
  naming->productNameLength = 4;
  memcpy(naming->procedureName, "Talvorn", 7);
  naming->procedureNameLength = 7;
  bridge->alwaysSet = 1;
  bridge->managerFlagClear = managerFlagClear;
  // Only the pointer is stored, so the design must outlive the bridge's use of it.
  bridge->data.modelContext = modelDesign;
}

void BridgeBeginGroup(BridgeObject* bridge) {
  if (BridgeLoaded(bridge) && bridge->functions->beginGroup != nullptr) bridge->functions->beginGroup(bridge);
}

namespace {

// The fit block and the matrices of `fit`, then prepare (when the label
// slot is set) and finish.
int32_t HandFitToBridge(ProcedureContext* ctx, const FitRecord* fit) {
  BridgeObject* bridge = ctx->bridge;
  const BridgeFunctionTable* f = bridge->functions;
  BridgeFitBlock* block = &bridge->data.fit;
  block->observationsUsed = fit->observationsUsed;
  block->weightSum = fit->weightSum;
  block->denominatorDf = fit->denominatorDf;
  block->rSquare = fit->rSquare;
  block->adjRSquare = fit->adjRSquare;
  // Root MSE squared in the missing-value arithmetic: a missing root
  // MSE stays missing.
  MultiplyExtended(&block->meanSquareError, fit->rootMse, fit->rootMse);

  const int32_t p = ctx->parameterCount;
  const int32_t covariates = ModelCovariateCount(ctx);
  const int32_t effects = ModelEffectCount(ctx);
  // The counts are set before the first matrix is handed over, so they already agree with the
  // dimensions passed below.
  bridge->data.parameterCount = p;
  bridge->data.covariateCount = covariates;
  bridge->data.effectCount = effects;
  PutMatrix(bridge, BridgeEstimates, p, 1, false, fit->estimates);
  // Packed matrices hold one triangle: with p = 3 the covariance has 6 values, and the cross
  // products, of order p + 1 = 4, have 10.
  PutMatrix(bridge, BridgeCovariance, p, p, true, fit->covariance);
  PutMatrix(bridge, BridgeCrossProducts, p + 1, p + 1, true, fit->crossProducts);
  PutMatrix(bridge, BridgeWeightedMeans, covariates, 1, false, fit->bridgeArrays[0]);
  PutMatrix(bridge, BridgeCountMeans, covariates, 1, false, fit->bridgeArrays[1]);
  PutMatrix(bridge, BridgeEffectArray, effects, 1, false, fit->bridgeArrays[2]);
  if (bridge->data.labelSlot != nullptr && f->prepare != nullptr) f->prepare(bridge);
  if (f->finish != nullptr) f->finish(bridge, 0);
  // The result is what the bridge's calls left in its record, so it is read after finish.
  return bridge->returnCode;
}

}  // namespace

// With a DOMAIN design the bridge is first told of a domain of 0 variables, the whole sample; the
// full-sample mode is set last, just before the fit goes over.
int32_t HandModelToBridge(ProcedureContext* ctx, const FitRecord* fit) {
  BridgeObject* bridge = ctx->bridge;
  if (!BridgeLoaded(bridge)) return RcSuccess;
  const BridgeFunctionTable* f = bridge->functions;
  if (ctx->domainDesign != nullptr) {
    if (f->domain != nullptr) f->domain(bridge, 0);
    if (bridge->data.labelSlot != nullptr && f->mode != nullptr) f->mode(bridge, BridgeModeLabelled);
  }
  if (f->mode != nullptr) f->mode(bridge, BridgeModeFullSample);
  return HandFitToBridge(ctx, fit);
}

// Needs a fit of a DOMAIN level: the domain design is used without a null test, and the fit's
// domainTerm and domainLevel pick the effect and its row.
int32_t HandDomainLevelToBridge(ProcedureContext* ctx, const FitRecord* fit) {
  BridgeObject* bridge = ctx->bridge;
  if (!BridgeLoaded(bridge)) return RcSuccess;
  const BridgeFunctionTable* f = bridge->functions;
  const DomainDesign* dd = ctx->domainDesign;
  const ModelDescription* md = dd->description;
  const ModelEffect& term = md->modelEffects[fit->domainTerm];
  // The record has room for four variables; a longer term passes its first
  // four.
  BridgeDomainRecord* record = &bridge->domain;
  memset(record, 0, sizeof *record);
  const int32_t capacity = static_cast<int32_t>(sizeof record->descriptors / sizeof record->descriptors[0]);
  const int32_t count = static_cast<int32_t>(term.crossedCount) < capacity ? static_cast<int32_t>(term.crossedCount)
                                                                          : capacity;
  // Rows lie stride entries apart: level 2 with a stride of 3 starts at entry 6. The product is
  // taken in 64 bits so that large tables do not overflow.
  const int32_t* row = term.observedCombinations + static_cast<int64_t>(fit->domainLevel) * term.stride;
  for (int32_t j = 0; j < count; ++j) {
    const VariableRecord* v = &md->classVars[term.classVarList[j]];
    const auto* levels = static_cast<const LevelTables*>(v->levels);
    record->descriptors[j] = v->descriptor;
    const int32_t index = row[j];
    // An index outside the level table leaves the text null and its length 0, as the memset set
    // them, while the variable's descriptor is still passed.
    if (levels != nullptr && index >= 0 && static_cast<uint32_t>(index) < levels->levelCount) {
      record->levels[j] = levels->texts[index];
      record->levelLengths[j] = static_cast<int32_t>(GetTrimmedLength(levels->texts[index], levels->width));
    }
  }
  record->variableCount = count;
  // The call passes the term's full count, the record the capped one: a term of six variables
  // gives 6 here and 4 there.
  if (f->domain != nullptr) f->domain(bridge, static_cast<int32_t>(term.crossedCount));
  if (bridge->data.labelSlot != nullptr) {
    static const char kSeparator[] = ", ";
    const HostArg parts[3] = {ArgString(HostStrFromMsg(MsgGroupProcedure, MsgDomainModelTitle,
                                                       ArgString(ctx->responseName))),
                              ArgText(kSeparator, 2), ArgText(fit->domainLabel, fit->domainLabelLength)};
    static const char kFormat[] = "%s%s%s";
    // A slot that is already set asks for labels; it is replaced by this level's title, a comma
    // and the domain label before the labelled mode is announced.
    bridge->data.labelSlot = StringLib()->StrPrintf(kFormat, sizeof kFormat - 1, 3, parts);
    if (f->mode != nullptr) f->mode(bridge, BridgeModeLabelled);
  }
  return HandFitToBridge(ctx, fit);
}

// The table's address is kept in a local because the record's pointer is cleared before terminate
// is called. The record itself is not freed here.
void TerminateBridge(BridgeObject* bridge) {
  if (!BridgeLoaded(bridge)) return;
  const BridgeFunctionTable* f = bridge->functions;
  bridge->functions = nullptr;  // once only, whichever path ends the step
  if (f->terminate != nullptr) f->terminate(bridge, 0);
}
