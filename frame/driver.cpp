// The procedure driver: statements, the BY-group loop, the response loop
// with its fixed order of analysis, replication, tables, contrasts, bridge,
// OUTPUT and domains, and the end of the step.
//
// Return codes join ctx->returnCode by maximum. A code above 4 ends the step
// unless the step that produced it set stopGroup (with 108): then only the
// rest of the BY group is skipped. Every end of the step goes through
// TerminateProcedure, which never returns.
#include "frame/driver.h"

#include <cstring>

#include "common/allocation.h"
#include "common/host_calls.h"
#include "common/return_codes.h"
#include "estimation/domain_analysis.h"
#include "estimation/replicate_scan.h"
#include "estimation/set_variance.h"
#include "frame/bridge_handoff.h"
#include "common/design_holders.h"
#include "design/design_context.h"
#include "common/messages.h"
#include "common/output_objects.h"
#include "frame/procedure_steps.h"
#include "frame/run_group.h"
#include "frame/statement_processing.h"
#include "model/constructed_tables.h"
#include "numerics/packed_index.h"
#include "host/module_access.h"
#include "replication/replication_design.h"
#include "replication/replicate_records.h"

namespace {

enum StepOutcome { OutcomeContinue, OutcomeEndGroup, OutcomeEndStep };

// The driver's output calls: a failure ends the step without a message of
// the door's.
bool OutputCallSucceeded(int32_t status) { return HostCallCode(status, kQuietOutputFailure) == RcSuccess; }

ProcedureContext* ContextOfStep() {
  return static_cast<ProcedureContext*>(MainProcInstance()->procedureContext);
}

// After a step marked for the group test.
StepOutcome GroupTest(const ProcedureContext* ctx) {
  if (ctx->returnCode <= RcWarning) return OutcomeContinue;
  return ctx->stopGroup ? OutcomeEndGroup : OutcomeEndStep;
}

// After the replication set-up, scan and replicate writers.
StepOutcome ReplicationRule(ProcedureContext* ctx, int32_t r) {
  if (r == 0) return OutcomeContinue;
  JoinCode(ctx, r);
  if (r == RcAbandonGroup) {
    ctx->stopGroup = 1;
    return OutcomeEndGroup;
  }
  return OutcomeEndStep;
}

// Steps whose code above 4 ends the step.
StepOutcome EndStepAbove4(ProcedureContext* ctx, int32_t rc) {
  JoinCode(ctx, rc);
  return ctx->returnCode > RcWarning ? OutcomeEndStep : OutcomeContinue;
}

// p(p+1)/2 without overflow; false when it does not fit a byte count.
bool PackedCount(int64_t p, int64_t* count) {
  if (p < 0 || p > 2000000000) return false;
  *count = PackedSize(p);
  return *count <= INT64_MAX / 8;
}

// The record layout of the replicate files needs the variable numbers of the
// response and covariates, and of the CLASS variables.
int32_t LayOutReplicateRecords(ProcedureContext* ctx, int32_t response) {
  const int32_t covariates = ModelCovariateCount(ctx);
  const int32_t classes = ClassVariableCount(ctx);
  const int64_t numericBytes = (static_cast<int64_t>(covariates) + 1) * 4;
  auto* numeric = static_cast<int32_t*>(AskAllocator(MainAllocator(), numericBytes, AllocArray));
  if (numeric == nullptr) return RcNoMemory;
  int32_t* classNumbers = nullptr;
  if (classes > 0) {
    classNumbers = static_cast<int32_t*>(AskAllocator(MainAllocator(), classes * 4LL, AllocArray));
    if (classNumbers == nullptr) {
      AllocatorFree(MainAllocator(), numeric, numericBytes);
      return RcNoMemory;
    }
  }
  numeric[0] = ResponseVariableNumber(ctx, response);
  for (int32_t i = 0; i < covariates; ++i) numeric[i + 1] = CovariateVariableNumber(ctx, i);
  for (int32_t i = 0; i < classes; ++i) classNumbers[i] = ClassVariableNumber(ctx, i);
  const int32_t rc = LayoutUtilityRecord(ctx->replication, MainAllocator(), numeric, classNumbers, covariates + 1, classes);
  AllocatorFree(MainAllocator(), numeric, numericBytes);
  if (classNumbers != nullptr) AllocatorFree(MainAllocator(), classNumbers, classes * 4LL);
  return rc;
}

// The replicates of the dependent variable set up for the variance of the
// set: the record layout, the scan of the design, the method's set-up, the
// OUTWEIGHTS= data set and the units of the replicate sums.
StepOutcome SetUpReplicates(ProcedureContext* ctx, int32_t response, const bool hasBy) {
  ReplicationDesign* rep = ctx->replication;
  const int64_t p = ctx->parameterCount;
  int64_t packed = 0;
  if (!PackedCount(p, &packed)) {
    HostReportNoMemory(INT64_MAX);
    JoinCode(ctx, RcNoMemory);
    return OutcomeEndStep;
  }
  // The records are laid out once a step: after a BY group abandoned before
  // its first response was through, laying them out again would append the
  // CLASS variables to the reader a second time, past its bound record.
  if (ctx->firstResponse && rep->recordClassVars == nullptr) {
    if (EndStepAbove4(ctx, LayOutReplicateRecords(ctx, response)) != OutcomeContinue) return OutcomeEndStep;
  } else if (EndStepAbove4(ctx, SetRecordResponse(rep, ResponseVariableNumber(ctx, response))) != OutcomeContinue) {
    return OutcomeEndStep;
  }
  rep->clusterScanPass = &ScanClustersInBlocks;
  rep->clusterScanArgument = ctx;
  StepOutcome outcome = ReplicationRule(ctx, ScanReplicateDesign(rep, MainAllocator()));
  if (outcome != OutcomeContinue) return outcome;

  if (ctx->varianceMethod == VarianceBrr) {
    outcome = ReplicationRule(ctx, rep->repWeights ? SetUpRepWeightReplicates(rep) : SetUpBrrReplicates(rep));
    if (outcome != OutcomeContinue) return outcome;
    if (rep->outWeights && (!hasBy || (rep->hadamardData != nullptr && ctx->firstResponse))) {
      outcome = ReplicationRule(ctx, CreateReplicateWeightsDataSet(rep));
      if (outcome != OutcomeContinue) return outcome;
    }
  } else {
    if (!rep->repWeights) {
      outcome = ReplicationRule(
          ctx, SetUpJackknifeReplicates(rep, MainAllocator(), ctx->fits.sample.record.observationsUsed));
      if (outcome != OutcomeContinue) return outcome;
    } else {
      outcome = ReplicationRule(ctx, ReadJackknifeCoefficients(rep));
      if (outcome != OutcomeContinue) return outcome;
      outcome = ReplicationRule(ctx, SetUpRepWeightReplicates(rep));
      if (outcome != OutcomeContinue) return outcome;
    }
    if (rep->outWeights && !hasBy) {
      outcome = ReplicationRule(ctx, CreateReplicateWeightsDataSet(rep));
      if (outcome != OutcomeContinue) return outcome;
    }
  }
  HostAllocator* allocator = rep->designAllocator != nullptr ? rep->designAllocator : MainAllocator();
  return ReplicationRule(ctx, PrepareReplicateUnits(rep, allocator));
}

// Opens the response's output group and sets its title line.
StepOutcome OpenResponseGroup(ProcedureContext* ctx, int32_t titleLine) {
  void* label = HostStrFromMsg(MsgGroupProcedure, MsgDependentGroupLabel, ArgString(ctx->responseName));
  static const char kGroupName[] = "DependentVariable";
  ObjectAttribute group[3] = {
      AttrOutSlot(AttributeOutSlot, &ctx->responseGroup),
      AttrString(AttributeName, StringLib()->StrFromText(kGroupName, sizeof kGroupName - 1)),
      AttrString(AttributeLabel, label),
  };
  if (!OutputCallSucceeded(InvokeMethod(ctx->outputManager, nullptr, MethodCreateGroup, 3, group))) {
    return OutcomeEndStep;
  }
  void* title = HostStrFromMsg(MsgGroupProcedure, MsgResponseTitle, ArgString(ctx->responseName));
  // The leading item carries nothing: id 0 and type 0, which the host skips.
  ObjectAttribute items[4] = {ObjectAttribute{}, AttrInt(AttributeTitleLine, titleLine), AttrInt(AttributeMinusOne, -1),
                              AttrString(AttributeTitleText, title)};
  return OutputCallSucceeded(InvokeMethod(ctx->outputManager, nullptr, MethodSetTitle, 4, items)) ? OutcomeContinue
                                                                                                 : OutcomeEndStep;
}

StepOutcome ReleaseResponseGroup(ProcedureContext* ctx) {
  if (ctx->responseGroup == nullptr) return OutcomeContinue;
  const int32_t status = ObjectRelease(ctx->responseGroup);
  ctx->responseGroup = nullptr;
  return OutputCallSucceeded(status) ? OutcomeContinue : OutcomeEndStep;
}

StepOutcome PositionForOutput(ProcedureContext* ctx) {
  if (PositionInputForOutput(ctx, nullptr, 0) != 0) return OutcomeEndStep;
  return OutcomeContinue;
}

// The whole sample's fit written in the response's group: its tables, its
// contrasts, the bridge hand-off, the replicates' outputs and its OUTPUT
// rows.
StepOutcome WriteSampleFit(ProcedureContext* ctx) {
  FitRecord* fit = &ctx->fits.sample.record;
  if (PrintFitTables(ctx, fit) > RcWarning) return OutcomeEndStep;

  if (ctx->contrastPresent && ctx->modelStatement != nullptr) {
    if (EndStepAbove4(ctx, ProcessContrasts(ctx, fit)) != OutcomeContinue) return OutcomeEndStep;
    if (EndStepAbove4(ctx, PrintResultTable(ctx, fit, TableContrasts)) != OutcomeContinue) return OutcomeEndStep;
  }

  if (BridgeLoaded(ctx->bridge)) JoinCode(ctx, HandModelToBridge(ctx, fit));

  ReplicationDesign* rep = ctx->replication;
  if (rep != nullptr && rep->printHadamard) {
    if (EndStepAbove4(ctx, PrintHadamardMatrix(rep, MainAllocator(), ctx->outputManager)) != OutcomeContinue) {
      return OutcomeEndStep;
    }
  }
  if (rep != nullptr && rep->outJkCoefs) JoinCode(ctx, WriteJackknifeCoefData(rep));

  if (ctx->outputRequest != nullptr && ctx->outputRequest->writer != nullptr) {
    if (PositionForOutput(ctx) != OutcomeContinue) return OutcomeEndStep;
    if (EndStepAbove4(ctx, WriteOutputDataSet(ctx, fit)) != OutcomeContinue) return OutcomeEndStep;
  }
  return GroupTest(ctx);
}

// One response: fit the set (the whole sample, then the DOMAIN levels),
// vary the set, and write each fit (the whole sample's in the response's
// group, then every level's in its own).
StepOutcome AnalyzeOneResponse(ProcedureContext* ctx, int32_t index, int32_t titleLine, bool hasBy) {
  if (EndStepAbove4(ctx, SetResponseVariable(ctx, index)) != OutcomeContinue) return OutcomeEndStep;
  const char* name = nullptr;
  int32_t nameLength = 0;
  if (EndStepAbove4(ctx, ResponseName(ctx, index, &name, &nameLength)) != OutcomeContinue) return OutcomeEndStep;
  ctx->responseName = StringLib()->StrFromText(name, nameLength);

  if (ReleaseResponseGroup(ctx) != OutcomeContinue) return OutcomeEndStep;
  if (OpenResponseGroup(ctx, titleLine) != OutcomeContinue) {
    JoinCode(ctx, RcOutputFailure);
    return OutcomeEndStep;
  }

  JoinCode(ctx, AnalyzeResponse(ctx));
  StepOutcome outcome = GroupTest(ctx);
  if (outcome != OutcomeContinue) return outcome;
  if (ctx->domainDesign != nullptr) {
    JoinCode(ctx, FitDomainLevels(ctx));
    outcome = GroupTest(ctx);
    if (outcome != OutcomeContinue) return outcome;
  }

  if (IsReplicationMethod(ctx)) {
    outcome = SetUpReplicates(ctx, index, hasBy);
    if (outcome != OutcomeContinue) return outcome;
  }
  ctx->firstResponse = 0;
  JoinCode(ctx, VaryFitSet(ctx));
  outcome = GroupTest(ctx);
  if (outcome != OutcomeContinue) return outcome;

  outcome = WriteSampleFit(ctx);
  if (outcome != OutcomeContinue || ctx->domainDesign == nullptr) return outcome;
  JoinCode(ctx, WriteDomainLevels(ctx));
  return GroupTest(ctx);
}

// True when the group's TOTAL= or RATE= data set has the group.
bool SecondaryDataHasGroup(ProcedureContext* ctx) {
  void* other = nullptr;
  const DataSetName* otherName = nullptr;
  if (ctx->totalDataSet != nullptr) {
    other = ctx->totalDataSet;
    otherName = &ctx->totalName;
  } else if (ctx->rateDataSet != nullptr) {
    other = ctx->rateDataSet;
    otherName = &ctx->rateName;
  }
  if (other == nullptr || DataSetHasGroup(ctx->groupReader, other)) return true;
  HostPutMessage(MsgGroupProcedure, MsgByGroupNotInData, ArgText(ctx->inputName.text, ctx->inputName.length),
                 ArgText(otherName->text, otherName->length));
  return false;
}

// The end-of-group steps. False when an output call failed.
bool EndGroup(ProcedureContext* ctx) {
  if (ctx->returnCode > ctx->maxReturnCode) ctx->maxReturnCode = ctx->returnCode;
  if (ReleaseResponseGroup(ctx) != OutcomeContinue) return false;
  EndByGroup(ctx);
  return OutputCallSucceeded(InvokeMethod(ctx->outputManager, nullptr, MethodEndSection, 0, nullptr));
}

}  // namespace

int32_t PositionInputForOutput(ProcedureContext* ctx, const char* label, int32_t labelLength) {
  int32_t status;
  if (!ctx->directInput && !ctx->noMcar) {
    status = DataSetLib()->DsPosition(ctx->inputDataSet, 'F');
    if (status >= 0) status = DataSetLib()->DsMatchGroup(ctx->groupReader, ctx->inputDataSet);
  } else {
    status = DataSetLib()->DsPosition(ctx->groupReader, 'B');
  }
  const int32_t positioned = HostCallCode(status, {RcDataError, ReportQuiet, MsgOutputCannotPosition});
  if (positioned != RcSuccess) return JoinCode(ctx, positioned);
  char* text = ctx->outputRequest->domainText;
  if (ctx->domainDesign != nullptr && text != nullptr) {
    const int32_t width = ctx->domainDesign->textWidth;
    memset(text, ' ', static_cast<size_t>(width));
    if (label != nullptr) memcpy(text, label, static_cast<size_t>(labelLength < width ? labelLength : width));
  }
  return 0;
}

void RunProcedure() {
  CreateProcedureState();
  ProcedureContext context;
  memset(&context, 0, sizeof context);
  ProcedureContext* ctx = &context;
  MainProcInstance()->procedureContext = ctx;
  HostCallback* handler = nullptr;
  if (MakeCallbackEntry(reinterpret_cast<void*>(&CleanUpOnAbort), &handler) >= 0) ProcLib()->SetTermHandler(handler);

  int32_t endCode = 0;
  JoinCode(ctx, ParseStatements(ctx, &endCode));
  if (endCode != 0) TerminateProcedure(ctx, endCode);
  if (ctx->returnCode > RcWarning) TerminateProcedure(ctx, 0);
  if (ctx->replication != nullptr) ctx->varianceMethod = ctx->replication->method;

  const bool hasBy = ctx->byVariables != nullptr;
  ReplicationDesign* rep = ctx->replication;
  if (IsReplicationMethod(ctx) && hasBy && rep->outWeights &&
      !(ctx->varianceMethod == VarianceBrr && rep->hadamardData != nullptr)) {
    const int32_t rc = CreateReplicateWeightsDataSet(rep);
    JoinCode(ctx, rc);
    if (ctx->returnCode > RcWarning) TerminateProcedure(ctx, 0);
  }

  int32_t status = DataSetLib()->DsPosition(ctx->groupReader, 'F');
  if (ctx->returnCode > ctx->maxReturnCode) ctx->maxReturnCode = ctx->returnCode;
  ctx->firstResponse = 1;
  const int32_t titleLine = hasBy ? 5 : 3;
  int32_t skippedGroups = 0;
  int32_t groupsRead = 0;

  while (status >= 0) {
    status = DataSetLib()->DsNextGroup(ctx->groupReader);
    if (status <= 0) break;
    ++groupsRead;
    ctx->stopGroup = 0;
    if (rep != nullptr) rep->weightsWrittenForGroup = 0;
    ctx->returnCode = 0;
    if (BridgeLoaded(ctx->bridge)) BridgeBeginGroup(ctx->bridge);
    if (ctx->totalGiven || ctx->rateGiven) ctx->fpcApplied = 1;
    if (DataSetLib()->DsPosition(ctx->groupReader, 'B') < 0) {
      status = HostStatusReadError;
      break;
    }
    if (!SecondaryDataHasGroup(ctx)) {
      ++skippedGroups;
      continue;
    }
    StepOutcome outcome = OutcomeContinue;
    for (int32_t i = 0; i < ctx->responseCount && outcome == OutcomeContinue; ++i) {
      outcome = AnalyzeOneResponse(ctx, i, titleLine, hasBy);
    }
    if (outcome == OutcomeEndStep) TerminateProcedure(ctx, 0);
    if (!EndGroup(ctx)) TerminateProcedure(ctx, RcOutputFailure);
  }

  // The group loop's status is checked here, not by a door: its message
  // comes before the host's, and data out of BY order is the data's error.
  if (status < 0) {
    // A reader failure is not the end of the data. The reader names the
    // observation out of BY order itself: that error stands alone.
    if (status != HostStatusByOrder) {
      HostPutMessage(MsgGroupProcedure, MsgByGroupReadFailed);
      HostPutStatusMessage(0, status);
    }
    TerminateProcedure(ctx, status == HostStatusByOrder ? RcDataError : RcOutputFailure);
  }
  if (groupsRead == 0) {
    // An input without observations has nothing to analyse, as one whose
    // observations are all unusable.
    HostPutMessage(MsgGroupProcedure, MsgNoObservationsInInput,
                   ArgText(ctx->inputName.text, ctx->inputName.length));
    TerminateProcedure(ctx, RcDataError);
  }
  if (skippedGroups > 0) {
    // A group that a secondary data set lacks is an error of that group
    // (624/110): the step ends as one whose group was abandoned.
    HostPutMessage(MsgGroupProcedure, MsgGroupsSkipped, ArgInt(skippedGroups));
    TerminateProcedure(ctx, RcAbandonGroup);
  }
  TerminateProcedure(ctx, 0);
}

void TerminateProcedure(ProcedureContext* ctx, int32_t code) {
  int32_t final = ctx->maxReturnCode > code ? ctx->maxReturnCode : code;
  if (ctx->returnCode > final) final = ctx->returnCode;
  if (ReleaseResponseGroup(ctx) != OutcomeContinue && final < RcOutputFailure) final = RcOutputFailure;
  // The bridge is terminated whatever happened to the group: its output
  // would be lost otherwise.
  TerminateBridge(ctx->bridge);
  // A step that ends inside a group has not released it; every callback
  // entry of the step's designs goes back to the host.
  if (ctx->workPool != nullptr) EndByGroup(ctx);
  ReleaseReplicateReaderCallbacks(ctx->replication);
  HostEndProcedure(final, 0);
}

void CleanUpOnAbort() {
  ProcedureContext* ctx = ContextOfStep();
  if (ctx == nullptr) return;
  // Ended inside the statements' parse.
  ReleaseOpenRunGroups(ctx);
  ReleaseParseHooks(ctx);
  if (ctx->workPool != nullptr) {
    // The host ended the step (a floating-point fault) without
    // TerminateProcedure: the designs still hold their callback entries.
    EndByGroup(ctx);
  }
  ReleaseReplicateReaderCallbacks(ctx->replication);
  for (HostCallback*& held : ctx->swappedCallbacks) {
    if (held != nullptr) HostFreeCallback(held);
    held = nullptr;
  }
  TerminateBridge(ctx->bridge);
  if (ctx->rootObject != nullptr) {
    ObjectLib()->ObjRelease(ctx->rootObject);
    ctx->rootObject = nullptr;
  }
  if (ctx->outputManager != nullptr) {
    ObjectLib()->ObjRelease(ctx->outputManager);
    ctx->outputManager = nullptr;
  }
  MainProcInstance()->procedureContext = nullptr;
}
