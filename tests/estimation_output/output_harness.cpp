/*
 * Drives the OUTPUT path for the tests and reads its data set back. RunOutputStep starts a host,
 * hands StepMain to RunHostStep and then parses the CSV file into the Outcome. StepMain takes no
 * arguments, so it reaches that Outcome through g_outcome, which is set just for the run; g_ctx
 * likewise leads ReleaseCallbacks to the context. One pair of globals serves the whole program, so
 * steps must run one after another.
 */
#include "tests/estimation_output/output_harness.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "design/design_context.h"
#include "design/levelization.h"
#include "estimation/output_data_set.h"
#include "estimation/response_analysis.h"
#include "estimation/singular_variances.h"
#include "common/design_holders.h"
#include "frame/driver.h"
#include "frame/procedure_steps.h"
#include "frame/run_group.h"
#include "frame/statement_processing.h"
#include "host/module_access.h"
#include "tests/support/host_step.h"
#include "tests/support/statement_step.h"

namespace {

output_test::Outcome* g_outcome = nullptr;
ProcedureContext* g_ctx = nullptr;

// The callback entries that the passes bind live until released; the step
// may also end inside a pass.
void ReleaseCallbacks() {
  if (g_ctx == nullptr) return;
  ProcedureContext* ctx = g_ctx;
  // Cleared before the release, so that a second call, from StepMain's end and again as the
  // cleanup given to StartStepContext, does nothing.
  g_ctx = nullptr;
  test_support::ReleaseDesignCallbacks(ctx);
}

// The driver's positioning before the OUTPUT rows.
bool PositionInput(ProcedureContext* ctx) {
  const HostDataSetLibVector* ds = DataSetLib();
  // Without directInput and noMcar, inputDataSet must be rewound and then matched to the group
  // reader's current BY group; otherwise rewinding the group reader within its group is enough.
  if (!ctx->directInput && !ctx->noMcar) {
    return ds->DsPosition(ctx->inputDataSet, 'F') >= 0 && ds->DsMatchGroup(ctx->groupReader, ctx->inputDataSet) >= 0;
  }
  return ds->DsPosition(ctx->groupReader, 'B') >= 0;
}

void StepMain() {
  ProcedureContext ctx;
  test_support::StartStepContext(&ctx, &ReleaseCallbacks);
  g_ctx = &ctx;
  if (test_support::ParseStepStatements(&ctx) > RcWarning) HostEndProcedure(ctx.returnCode, 0);
  // Starts from the parse code because returnCode is reset for each group; after a parse code of
  // 0, group codes 0, 4 and 0 end the step with 4.
  int32_t maxCode = ctx.returnCode;
  const HostDataSetLibVector* ds = DataSetLib();
  ds->DsPosition(ctx.groupReader, 'F');
  while (ds->DsNextGroup(ctx.groupReader) == 1) {
    ctx.returnCode = 0;
    ctx.stopGroup = 0;
    ds->DsPosition(ctx.groupReader, 'B');
    for (int32_t r = 0; r < ctx.responseCount && ctx.returnCode <= RcWarning; ++r) {
      SetResponseVariable(&ctx, r);
      if (AnalyzeResponse(&ctx) > RcWarning) break;
      ZeroSingularVariances(&ctx, &ctx.fits.sample.record);
      if (!PositionInput(&ctx)) {
        ctx.returnCode = RcDataError;
        break;
      }
      g_outcome->writeCodes.push_back(WriteOutputDataSet(&ctx, &ctx.fits.sample.record));
    }
    if (ctx.returnCode > maxCode) maxCode = ctx.returnCode;
    EndByGroup(&ctx);
    // With stopGroup set, an error costs this BY group alone and the next one still runs.
    if (ctx.returnCode > RcWarning && !ctx.stopGroup) break;
  }
  if (ctx.outputRequest != nullptr && ctx.outputRequest->writer != nullptr) {
    ds->DsCloseOut(ctx.outputRequest->writer, 0);
  }
  // Must come before HostEndProcedure, which does not return, while ctx on this stack is still
  // alive.
  ReleaseCallbacks();
  HostEndProcedure(maxCode, 0);
}

// The test data hold no quoted fields, so a record is its cells between
// commas.
std::vector<std::string> SplitCsvLine(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream in(line);
  std::string cell;
  while (std::getline(in, cell, ',')) cells.push_back(cell);
  // getline yields no cell after a final comma: "1,," gives two cells and this adds the third, so
  // a missing last statistic keeps its column.
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

}  // namespace

[[noreturn]] void TerminateProcedure(ProcedureContext*, int32_t code) { HostEndProcedure(code, 0); }

namespace output_test {

bool Outcome::has(int32_t group, int32_t number) const {
  for (const qax::LogLine& line : log) {
    if (line.group == group && line.number == number) return true;
  }
  return false;
}

std::vector<std::string> Outcome::column(const std::string& variable) const {
  std::vector<std::string> values;
  size_t at = header.size();
  for (size_t k = 0; k < header.size(); ++k) {
    if (header[k] == variable) at = k;
  }
  if (at == header.size()) return values;
  for (const auto& row : rows) values.push_back(at < row.size() ? row[at] : "");
  return values;
}

Outcome RunOutputStep(const std::string& program, const Files& files, const std::string& outName) {
  Outcome outcome;
  std::filesystem::path folder;
  std::unique_ptr<qax::Host> host;
  test_support::StartHost("talvorn_output_", files, &folder, &host);
  g_outcome = &outcome;
  const std::vector<qax::Statement> statements = test_support::FirstStepStatements(program, folder);
  outcome.stepCode = test_support::RunHostStep(*host, statements, &StepMain, &outcome.log, "TALVORN_OUTPUT_LOG");
  g_outcome = nullptr;
  std::ifstream in(folder / (outName + ".csv"));
  // Taken before the reading, which ends by putting the stream in a failed state.
  outcome.written = static_cast<bool>(in);
  std::string line;
  if (std::getline(in, line)) outcome.header = SplitCsvLine(line);
  while (std::getline(in, line)) outcome.rows.push_back(SplitCsvLine(line));
  test_support::StopHost(folder, &host);
  return outcome;
}

}  // namespace output_test
