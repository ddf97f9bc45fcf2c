/*
 * Runs one program's statement processing inside a host step and brings the findings out in an
 * Outcome. Harness::run parses the statements, points g_outcome at a local Outcome and starts the
 * step. StepMain then fills it through that global. Control leaves the step either at the end of
 * StepMain or through TerminateProcedure, and both take the Snapshot before HostEndProcedure,
 * because the design record's memory does not outlive the step. The log and step code are filled
 * in by the host run itself.
 */
#include "tests/replication_text/replication_text_harness.h"

#include <cstring>

#include "frame/driver.h"
#include "common/procedure_context.h"
#include "frame/procedure_steps.h"
#include "frame/run_group.h"
#include "host/module_access.h"
#include "qax/program.h"
#include "tests/support/host_step.h"
#include "tests/support/statement_step.h"

namespace {

// Set only for the duration of RunHostStep, since StepMain takes no argument; because of this one
// pointer, runs must not overlap.
replication_text::Outcome* g_outcome = nullptr;

std::string NameOf(void* dataSet) {
  if (dataSet == nullptr) return "";
  char text[64] = {};
  if (DataSetLib()->DsInfo(dataSet, 12, text) != 0) return "?";
  text[63] = '\0';
  return text;
}

// Copies the design record and what its pointers lead to while the step's
// memory lives.
void Snapshot(ProcedureContext* ctx) {
  replication_text::Outcome& o = *g_outcome;
  const ReplicationDesign* d = ctx->replication;
  if (d == nullptr) return;
  o.haveDesign = true;
  o.design = *d;
  // The record holds only a pointer, so the replicateCount values are copied out here; the pointer
  // in the copied design goes stale with the step.
  if (d->givenCoefficients != nullptr) o.givenCoefficients.assign(d->givenCoefficients, d->givenCoefficients + d->replicateCount);
  o.outWeightsName = NameOf(d->outWeightsData);
  o.outJkCoefsName = NameOf(d->outJkCoefsData);
  o.hadamardName = NameOf(d->hadamardData);
  o.jkCoefName = NameOf(d->jkCoefData);
  o.haveStrataReader = d->strataReader != nullptr;
  o.haveClusterReader = d->clusterReader != nullptr;
  o.haveDesignReader = d->designReader != nullptr;
  o.haveWeightRecord = d->weightRecord != nullptr;
}

void StepMain() {
  CreateProcedureState();
  ProcedureContext ctx;
  memset(&ctx, 0, sizeof ctx);
  // Assigned only if parsing returns; when TerminateProcedure ends the step instead, result keeps
  // its initial -1.
  g_outcome->result = test_support::ParseStepStatements(&ctx);
  Snapshot(&ctx);
  HostEndProcedure(ctx.returnCode, 0);
}

}  // namespace

// The driver's termination, without the driver: keeps the code and the
// design, then ends the step.
[[noreturn]] void TerminateProcedure(ProcedureContext* ctx, int32_t code) {
  g_outcome->terminateCode = code;
  Snapshot(ctx);
  HostEndProcedure(code, 0);
}

// Doubles of the RATE= and TOTAL= steps, which these programs reach only
// with numbers.
int32_t OpenRateTotalDataSet(void*, DesignContext**, DataSetName*, int32_t) { return 0; }
int32_t PrepareRateTotalMatch(ProcedureContext*, DesignContext*, const char*) { return 0; }

namespace replication_text {

int32_t Outcome::count(int32_t group, int32_t number) const {
  int32_t n = 0;
  for (const qax::LogLine& l : log) n += l.group == group && l.number == number;
  return n;
}

int32_t Outcome::position(int32_t group, int32_t number) const {
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].group == group && log[i].number == number) return static_cast<int32_t>(i);
  }
  return -1;
}

const qax::LogLine* Outcome::line(int32_t group, int32_t number) const {
  const int32_t i = position(group, number);
  // Points into log, so it is valid only while this Outcome lives and its log is unchanged.
  return i < 0 ? nullptr : &log[static_cast<size_t>(i)];
}

Harness::Harness(const std::vector<std::pair<std::string, std::string>>& files) {
  test_support::StartHost("rtext_", files, &folder_, &host_);
}

Harness::~Harness() { test_support::StopHost(folder_, &host_); }

Outcome Harness::run(const std::string& program) {
  const std::vector<qax::Statement> statements = test_support::FirstStepStatements(program, folder_);
  Outcome outcome;
  g_outcome = &outcome;
  outcome.stepCode = test_support::RunHostStep(*host_, statements, &StepMain, &outcome.log, "RTEXT_TEST_LOG");
  g_outcome = nullptr;
  return outcome;
}

}  // namespace replication_text
