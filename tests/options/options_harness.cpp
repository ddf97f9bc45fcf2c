/*
 * Runs the statement parsing of one program inside a host step and copies what it leaves behind
 * into an Outcome. StepMain takes no arguments, so Harness::run parks the outcome and the
 * replication facts in globals, where the step and the doubles below find them. The snapshot is
 * taken on both ways out, after a parse that returns and in TerminateProcedure, and in both cases
 * before HostEndProcedure. The globals allow one run at a time.
 */
#include "tests/options/options_harness.h"

#include <cstring>

#include "design/design_context.h"
#include "common/design_holders.h"
#include "frame/driver.h"
#include "frame/procedure_steps.h"
#include "frame/run_group.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "replication/replication_design.h"
#include "qax/program.h"
#include "tests/support/host_step.h"
#include "tests/support/statement_step.h"

namespace {

// Points at the local Outcome of the run in progress and is null between runs, so StepMain and
// TerminateProcedure work only under Harness::run.
options_test::Outcome* g_outcome = nullptr;
options_test::Replication g_replication;
ProcedureContext* g_ctx = nullptr;

// Cuts trailing blanks. For a text of blanks only, find_last_not_of gives npos, npos + 1 wraps to
// 0, and the whole string is erased.
std::string Text(const char* text, size_t length) {
  std::string s(text, length);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Copies what the tests read while the step's memory lives.
void Snapshot(ProcedureContext* ctx) {
  options_test::Outcome& o = *g_outcome;
  o.ctx = *ctx;
  if (StrataDesign* s = ctx->strataDesign; s != nullptr && s->design != nullptr) {
    o.haveStrata = true;
    o.strataGiven = s->strataGiven;
    const ModelDescription* md = s->design->modelDescription;
    if (md->modelEffectCount > 0) o.strataEffect = Text(md->modelEffects[0].name, strlen(md->modelEffects[0].name));
    for (uint32_t i = 0; i < md->classVarCount; ++i) {
      o.strataWidths.push_back(md->classVars[i].formattedWidth);
      // Only numbers from message group 624 are kept; a note of another group is recorded as 0,
      // like no note.
      o.strataNotes.push_back(md->classVars[i].noteGroup == 624 ? md->classVars[i].noteNumber : 0);
      o.strataWarned.push_back(md->classVars[i].widthWarned);
    }
    o.strataKeyLength = md->levelKeyLength;
  }
  if (ClusterDesign* c = ctx->clusterDesign; c != nullptr) {
    o.haveCluster = true;
    o.clusterKeyCount = c->keyVariableCount;
    const ModelDescription* md = c->design->modelDescription;
    // Takes eight characters, the length of CLUSTERS, without looking for an end or trimming
    // blanks.
    o.clusterEffect = std::string(md->modelEffects[0].name, 8);
    for (uint32_t i = 0; i < md->classVarCount; ++i) {
      o.clusterVars.push_back(Text(md->classVars[i].descriptor->name, 32));
      o.clusterNotes.push_back(md->classVars[i].noteGroup == 624 ? md->classVars[i].noteNumber : 0);
    }
  }
  if (ModelOptions* m = ctx->modelOptions; m != nullptr) {
    o.haveModel = true;
    o.solution = m->solution;
    o.noIntercept = m->noIntercept;
    o.clparm = m->clparm;
    o.varianceAdjust = m->varianceAdjust;
    o.modelSingular = m->singular;
    o.givenDf = m->givenDf;
  }
  if (DomainDesign* d = ctx->domainDesign; d != nullptr) {
    o.haveDomain = true;
    o.domainTerms = d->termCount;
    o.domainDistinct = d->distinctCount;
    o.domainTextWidth = d->textWidth;
    for (int32_t t = 0; t < d->termCount && d->termNames != nullptr; ++t) {
      // Null names are skipped, so domainNames can be shorter than domainTerms.
      if (d->termNames[t] != nullptr) o.domainNames.push_back(d->termNames[t]);
    }
  }
  if (OutputRequest* r = ctx->outputRequest; r != nullptr) {
    o.haveOutput = true;
    o.outputAlpha = r->alpha;
    // An unset name becomes an empty string, which keeps each later name at its own position.
    for (const DataSetName* n : r->names) o.outputNames.push_back(n != nullptr ? std::string(n->text, n->length) : "");
  }
}

void StepMain() {
  ProcedureContext ctx;
  test_support::StartStepContext(&ctx, nullptr);
  g_ctx = &ctx;
  // If parsing ends the step through TerminateProcedure, control never returns here and result
  // keeps its initial -1.
  g_outcome->result = test_support::ParseStepStatements(&ctx);
  Snapshot(&ctx);
  if (ctx.outputRequest != nullptr && ctx.outputRequest->writer != nullptr) {
    // Closed before the step ends, so that a test can read the output file after the run.
    DataSetLib()->DsCloseOut(ctx.outputRequest->writer, 0);
  }
  HostEndProcedure(ctx.returnCode, 0);
}

}  // namespace

// The driver's termination, without the driver: keeps the code and the
// context, then ends the step.
[[noreturn]] void TerminateProcedure(ProcedureContext* ctx, int32_t code) {
  g_outcome->terminateCode = code;
  Snapshot(ctx);
  HostEndProcedure(code, 0);
}

// The replication set-up double: the method and replicate-weight facts the
// test asks for.
int32_t InitReplicationDesign(ReplicationDesign* design, StatementRecord*, void*, HostAllocator*, int32_t procedureCode,
                              int32_t orderCode, int32_t) {
  // Method and weights come from the test; the procedure and order codes are the caller's own,
  // passed through unchanged.
  design->method = g_replication.method;
  design->procedureCode = procedureCode;
  design->orderCode = orderCode;
  design->repWeights = g_replication.repWeights;
  design->repWeightsDfGiven = g_replication.repWeightsDfGiven;
  design->repWeightsDf = g_replication.repWeightsDf;
  return 0;
}

// Doubles of the RATE= and TOTAL= steps, which these tests do not reach
// with data sets.
int32_t OpenRateTotalDataSet(void*, DesignContext**, DataSetName*, int32_t) { return 0; }
int32_t PrepareRateTotalMatch(ProcedureContext*, DesignContext*, const char*) { return 0; }

namespace options_test {

int32_t Outcome::count(int32_t group, int32_t number) const {
  int32_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const qax::LogLine& line : log) n += line.group == group && line.number == number;
  return n;
}

Harness::Harness(const std::vector<std::pair<std::string, std::string>>& files) {
  test_support::StartHost("options_", files, &folder_, &host_);
}

Harness::~Harness() { test_support::StopHost(folder_, &host_); }

Outcome Harness::run(const std::string& program, const Replication& replication) {
  // Must be set before the step starts, because InitReplicationDesign reads it while the step
  // runs.
  g_replication = replication;
  const std::vector<qax::Statement> statements = test_support::FirstStepStatements(program, folder_);
  Outcome outcome;
  g_outcome = &outcome;
  outcome.stepCode = test_support::RunHostStep(*host_, statements, &StepMain, &outcome.log, "OPTIONS_TEST_LOG");
  // Cleared because outcome is a local that is about to leave this function.
  g_outcome = nullptr;
  return outcome;
}

}  // namespace options_test
