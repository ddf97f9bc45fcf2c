/*
 * Replaces the procedure's steps with doubles that log their names in one shared script and return
 * the codes set there. ParseStatements fills the context from the script and points it at static
 * objects here; AnalyzeResponse then attaches the static covariance and estimates to the sample
 * fit, where later doubles read them. The scripted steps go through Step, and those handed just a
 * ReplicationDesign find the context through the main process instance. Script settings and
 * recordings outlive a run, so a test resets the script before it sets up the next one.
 */
#include "tests/frame/step_doubles.h"

#include <cstring>

#include "frame/bridge_handoff.h"
#include "common/design_holders.h"
#include "common/output_objects.h"
#include "frame/procedure_steps.h"
#include "host/module_access.h"
#include "estimation/replicate_scan.h"
#include "qax/datasets.h"
#include "replication/replication_design.h"
#include "replication/replicate_records.h"

namespace {

StepScript g_script;
ModelOptions g_options;
ReplicationDesign g_replication;
qax::GroupReader g_reader;
qax::GroupReader g_total;
ByVariables g_by;
// Holds a packed lower triangle of p(p+1)/2 values, so 64 places serve at most 10 parameters (55
// values); 11 would need 66.
double g_covariance[64];
double g_shifted[64];
double g_estimates[8];

// Picks the code by how often this name was called before. With codes {0, 108} the first call
// returns 0, the second and every later one 108. The call is traced and counted even when no code
// is set for it.
int32_t Step(ProcedureContext* ctx, const std::string& name) {
  StepScript& s = g_script;
  s.trace.push_back(name);
  const int32_t call = s.calls[name]++;
  auto it = s.codes.find(name);
  if (it == s.codes.end() || it->second.empty()) return 0;
  const auto& list = it->second;
  // The index stops at the last entry, which is how that entry repeats. The emptiness test above
  // keeps size() - 1 from wrapping around.
  const int32_t code = list[std::min<size_t>(static_cast<size_t>(call), list.size() - 1)];
  // Both conditions are needed: a step can return the abandon code without raising stopGroup, so a
  // test can tell the two signals apart. The null test covers callers whose context comes from
  // Ctx().
  if (code == RcAbandonGroup && ctx != nullptr && s.stopOn.count(name)) ctx->stopGroup = 1;
  return code;
}

ProcedureContext* Ctx() { return static_cast<ProcedureContext*>(MainProcInstance()->procedureContext); }

}  // namespace

StepScript& Script() { return g_script; }
// Assigning a fresh script drops settings and recordings together. The static reader, options and
// matrices stay as they are until ParseStatements and AnalyzeResponse fill them again.
void ResetScript() { g_script = StepScript{}; }

void CreateProcedureState() { g_script.trace.push_back("CreateProcedureState"); }
void ReleaseOpenRunGroups(ProcedureContext*) {}
void ReleaseParseHooks(ProcedureContext*) {}

// Reports two separate results: the end code through the pointer, written before anything can
// return early, and the parse code as the return value.
int32_t ParseStatements(ProcedureContext* ctx, int32_t* endCode) {
  StepScript& s = g_script;
  *endCode = s.parseEndCode;
  s.trace.push_back("ParseStatements");
  ObjectLib()->ObjCreateRoot(&ctx->rootObject, 0);
  static const char kNs[] = "vantry";
  static const char kKind[] = "manager";
  ObjectAttribute items[4] = {AttrText(143, kNs, 6), AttrText(146, kKind, 7), AttrOutSlot(144, &ctx->outputManager),
                              AttrInt(383, 624)};
  // The root object must exist by now, since the method is invoked on it; the third attribute
  // passes the address of the context's outputManager for the result.
  InvokeMethod(ctx->rootObject, nullptr, MethodCreateObject, 4, items);
  // A fresh reader drops whatever a previous run left in it. The same object then serves as group
  // reader and as input data set.
  g_reader = qax::GroupReader{};
  g_reader.groupCount = s.groups;
  g_reader.failAtGroup = s.readerFailAtGroup;
  g_reader.failStatus = s.readerFailStatus;
  ctx->groupReader = &g_reader;
  ctx->inputDataSet = &g_reader;
  static char kInput[] = "APISTRAT";
  static char kTotal[] = "STRTOT";
  ctx->inputName = DataSetName{8, 8, kInput};
  if (s.withTotal) {
    g_total = qax::GroupReader{};
    g_total.hasGroup = s.totalHasGroup;
    ctx->totalDataSet = &g_total;
    ctx->totalName = DataSetName{6, 6, kTotal};
    ctx->totalGiven = 1;
  }
  memset(&g_options, 0, sizeof g_options);
  g_options.printInverse = s.printInverse;
  g_options.printCovb = s.printCovb;
  g_options.solution = 1;
  // Just the address matters: it makes the design pointer non-null. No DesignContext lies behind
  // it, so nothing may read through it.
  static char modelDesign;
  g_options.design = reinterpret_cast<DesignContext*>(&modelDesign);
  ctx->modelOptions = &g_options;
  memset(&g_replication, 0, sizeof g_replication);
  g_replication.method = s.method;
  g_replication.replicateCount = s.replicates;
  ctx->replication = &g_replication;
  if (s.by) {
    g_by = ByVariables{1, nullptr, nullptr};
    ctx->byVariables = &g_by;
  }
  ctx->responseCount = s.responses;
  ctx->singular = DefaultSingular;
  // A bridge that fails to load overrides parseCode. Its naming is set before the code is tested,
  // so that call is made in either case.
  if (s.loadBridge) {
    int32_t code = 0;
    ctx->bridge = LoadPostFitBridge(&code);
    SetBridgeNaming(ctx, nullptr, 1);
    if (code != 0) return code;
  }
  return s.parseCode;
}

int32_t SetResponseVariable(ProcedureContext* ctx, int32_t) { return Step(ctx, "SetResponseVariable"); }
int32_t ResponseName(ProcedureContext*, int32_t index, const char** text, int32_t* length) {
  static const char* kNames[] = {"api00   ", "api99   ", "growth  "};
  *text = kNames[index % 3];
  *length = 8;
  return 0;
}
int32_t EndByGroup(ProcedureContext* ctx) {
  g_script.trace.push_back("EndByGroup");
  ctx->workPool = nullptr;
  return ctx->returnCode;
}
int32_t ModelCovariateCount(ProcedureContext*) { return 1; }
int32_t ModelEffectCount(ProcedureContext*) { return 2; }
// Responses count from 10, covariates from 20 and class variables from 30, so a number in the
// trace tells its kind.
int32_t ResponseVariableNumber(ProcedureContext*, int32_t index) { return 10 + index; }
int32_t CovariateVariableNumber(ProcedureContext*, int32_t index) { return 20 + index; }
int32_t ClassVariableCount(ProcedureContext*) { return 1; }
int32_t ClassVariableNumber(ProcedureContext*, int32_t index) { return 30 + index; }

// Fills the fit before asking Step for the code, so even a scripted failure leaves a complete fit
// behind. Refilling on each call also undoes changes made to the matrix for an earlier response.
int32_t AnalyzeResponse(ProcedureContext* ctx) {
  StepScript& s = g_script;
  FitRecord* fit = &ctx->fits.sample.record;
  ctx->parameterCount = s.parameters;
  fit->covariance = g_covariance;
  fit->shifted.shiftedCovariance = s.shiftedCovariance ? g_shifted : nullptr;
  fit->estimates = g_estimates;
  for (int32_t i = 0; i < 64; ++i) g_covariance[i] = 0.5;
  // Row i of the packed triangle starts at i(i+1)/2 and its diagonal lies i places further. With
  // two parameters that is places 0 and 2, giving {1.0, 0.5, 1.0} under the default diagonal.
  for (int32_t i = 0; i < s.parameters; ++i) g_covariance[i * (i + 1) / 2 + i] = s.covarianceDiagonal;
  g_estimates[0] = 3.25;
  fit->observationsUsed = 200;
  fit->weightSum = 6194.0;
  fit->rootMse = 2.0;
  if (s.createWorkPool) ctx->workPool = HostPoolCreate(1024, AllocZeroed);
  return Step(ctx, "AnalyzeResponse");
}
int32_t FitDomainLevels(ProcedureContext* ctx) { return Step(ctx, "FitDomainLevels"); }
int32_t ScoreDomainLevels(ProcedureContext* ctx) { return Step(ctx, "ScoreDomainLevels"); }
int32_t WriteDomainLevels(ProcedureContext* ctx) { return Step(ctx, "WriteDomainLevels"); }
int32_t ProcessContrasts(ProcedureContext* ctx, const FitRecord*) { return Step(ctx, "ProcessContrasts"); }
int32_t AccumulateReplicateCovariances(ProcedureContext* ctx) { return Step(ctx, "AccumulateReplicateCovariances"); }
// Copies the matrix as it stands on entry, 3 values for 2 parameters, so a test sees what was done
// to it since AnalyzeResponse. A later call replaces the copy.
int32_t ComputeReplicateStatistics(ProcedureContext* ctx, FitRecord*) {
  StepScript& s = g_script;
  s.covarianceAfterZeroing.assign(g_covariance, g_covariance + s.parameters * (s.parameters + 1) / 2);
  return Step(ctx, "ComputeReplicateStatistics");
}
int32_t WriteOutputDataSet(ProcedureContext* ctx, const FitRecord*) { return Step(ctx, "WriteOutputDataSet"); }

int32_t CreateReplicateWeightsDataSet(ReplicationDesign*) { return Step(Ctx(), "CreateReplicateWeightsDataSet"); }
int32_t LayoutUtilityRecord(ReplicationDesign*, HostAllocator*, const int32_t* numeric, const int32_t* classes,
                            int32_t numericCount, int32_t classCount) {
  // Reads two numeric entries and one class entry whatever the counts say, so the caller's arrays
  // must be at least that long. Entries 10, 20 and 30 with counts 2 and 1 give
  // "LayoutUtilityRecord(10,20,30;2,1)".
  g_script.trace.push_back("LayoutUtilityRecord(" + std::to_string(numeric[0]) + "," + std::to_string(numeric[1]) +
                           "," + std::to_string(classes[0]) + ";" + std::to_string(numericCount) + "," +
                           std::to_string(classCount) + ")");
  return 0;
}
int32_t ScanReplicateDesign(ReplicationDesign*, HostAllocator*) { return Step(Ctx(), "ScanReplicateDesign"); }
int32_t ScanClustersInBlocks(void*, ReplicationDesign*) { return -1; }
int32_t SetUpBrrReplicates(ReplicationDesign*) { return Step(Ctx(), "SetUpBrrReplicates"); }
int32_t SetUpRepWeightReplicates(ReplicationDesign*) { return Step(Ctx(), "SetUpRepWeightReplicates"); }
int32_t SetUpJackknifeReplicates(ReplicationDesign*, HostAllocator*, int32_t) {
  return Step(Ctx(), "SetUpJackknifeReplicates");
}
int32_t ReadJackknifeCoefficients(ReplicationDesign*) { return Step(Ctx(), "ReadJackknifeCoefficients"); }
int32_t PrepareReplicateUnits(ReplicationDesign*, HostAllocator*) { return Step(Ctx(), "PrepareReplicateUnits"); }
int32_t ScaleBrrCovariance(ReplicationDesign*, int64_t, double* covariance) {
  // Tells the matrices apart by address, not content, and notes them before the code is chosen, so
  // a failing call is recorded too. The matrix itself is left unscaled.
  g_script.scaled.push_back(covariance == g_covariance ? "V" : covariance == g_shifted ? "shifted" : "other");
  return Step(Ctx(), "ScaleBrrCovariance");
}
int32_t PrintHadamardMatrix(ReplicationDesign*, HostAllocator*, void*) { return Step(Ctx(), "PrintHadamardMatrix"); }
int32_t WriteJackknifeCoefData(ReplicationDesign*) { return Step(Ctx(), "WriteJackknifeCoefData"); }
void ReleaseReplicateReaderCallbacks(ReplicationDesign*) {}
int32_t SetRecordResponse(ReplicationDesign*, int32_t) { return 0; }

// The table code becomes part of the step name, so a script can fail one table alone: code 12
// looks up "Table12".
int32_t PrintResultTable(ProcedureContext* ctx, const FitRecord*, int32_t code) { return Step(ctx, "Table" + std::to_string(code)); }
int32_t PrintConstructedEffectInfo(void*, ModelDescription*) {
  g_script.trace.push_back("PrintConstructedEffectInfo");
  return 0;
}
ModelDescription* ModelDescriptionOf(ProcedureContext*) { return nullptr; }
