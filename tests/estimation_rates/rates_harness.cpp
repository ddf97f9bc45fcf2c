/*
 * Takes a program through statement processing and the rate calculations and keeps what each BY
 * group produced. Harness::run points g_outcome and g_units at its data and runs StepMain in the
 * host. StepMain moves from group to group, and RunGroup does the work of one: levelize the
 * strata, count units, fill the stratum arrays, read or spread the rates, compute, and copy the
 * results by stratum text. The arrays live in a pool made for the group, so the copying must come
 * before its destruction. The globals allow one run at a time.
 */
#include "tests/estimation_rates/rates_harness.h"

#include <cstring>

#include "design/design_context.h"
#include "design/level_tables.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "estimation/sampling_rates.h"
#include "common/design_holders.h"
#include "frame/driver.h"
#include "frame/run_group.h"
#include "frame/statement_processing.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "qax/program.h"
#include "replication/replication_design.h"
#include "tests/support/host_step.h"
#include "tests/support/statement_step.h"

namespace {

rates_test::Outcome* g_outcome = nullptr;
const rates_test::Units* g_units = nullptr;

// Level texts can carry blanks up to the table's width, while the tests key by the bare text: "c
// " in a width of 3 becomes "c". An all-blank text gives an empty string.
std::string Trimmed(const char* text, size_t length) {
  std::string s(text, length);
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The level texts of each stratum of the levelized STRATA design.
std::vector<std::string> StratumTexts(const StrataDesign* strata, int32_t H) {
  std::vector<std::string> texts;
  const ModelDescription* md = strata->design->modelDescription;
  const ModelEffect* e = &md->modelEffects[0];
  for (int32_t h = 0; h < H; ++h) {
    std::string text;
    for (uint32_t j = 0; j < e->classVarTotal; ++j) {
      // A stratum is a row of observedCombinations, rows being stride entries apart, with one
      // level number per class variable. With two variables and a stride of 2, h = 1 reads entries
      // 2 and 3, and levels b and 2 give "b|2".
      const int32_t level = e->observedCombinations[static_cast<size_t>(h) * e->stride + j];
      const auto* t = static_cast<const LevelTables*>(md->classVars[e->classVarList[j]].levels);
      text.append(j ? "|" : "").append(Trimmed(t->texts[level], t->width));
    }
    texts.push_back(text);
  }
  return texts;
}

// The observations of each stratum that the STRATA design can use.
std::vector<int32_t> CountObservations(DesignContext* dc, int32_t H) {
  std::vector<int32_t> counts(static_cast<size_t>(H), 0);
  if (CallbackFunction<DesignRewindFn>(dc->rewindCallback)(dc) != 0) return counts;
  while (CallbackFunction<DesignNextFn>(dc->nextCallback)(dc) == 1) {
    if (FetchDesignObservation(dc, nullptr, nullptr, nullptr) != 0) continue;
    const uint32_t row = dc->modelDescription->effectState[0].combinationRow;
    if (row < static_cast<uint32_t>(H)) ++counts[row];
  }
  return counts;
}

// One BY group as the residual pass sees it, the driver having positioned
// the input and the secondary data set.
void RunGroup(ProcedureContext* ctx, rates_test::Group* g) {
  HostAllocator* pool = HostPoolCreate(1024, AllocRealloc);
  ctx->workPool = pool;
  StrataDesign* strata = ctx->strataDesign;
  DesignContext* dc = strata->design;
  dc->environment->passAllocator = pool;
  FreeDesignContext(dc, FreeEffectTables | FreePassArrays);
  if (zlev(dc) != ZlevDone) {
    g->readCode = -2;
    return;
  }
  const int32_t H = strata->strataGiven ? static_cast<int32_t>(dc->modelDescription->modelEffects[0].combinationRows) : 1;
  strata->levelCount = H;
  g->strata = strata->strataGiven ? StratumTexts(strata, H) : std::vector<std::string>{""};
  const std::vector<int32_t> counts = CountObservations(dc, H);
  // Sizes below are in bytes: 3 strata make 4 slots, 16 bytes for an int32_t array and 32 for a
  // double one. Zeroing matters because a stratum that gets no total or rate is copied out as it
  // stands.
  const int64_t slots = H + 1;
  ctx->stratumSlots = static_cast<int32_t>(slots);
  ctx->stratumUnits = static_cast<int32_t*>(AllocatorAlloc(pool, 4 * slots, AllocZeroed));
  ctx->stratumWeightProblems = static_cast<int32_t*>(AllocatorAlloc(pool, 4 * slots, AllocZeroed));
  ctx->stratumRates = static_cast<double*>(AllocatorAlloc(pool, 8 * slots, AllocZeroed));
  ctx->stratumPopulation = static_cast<double*>(AllocatorAlloc(pool, 8 * slots, AllocZeroed));
  for (int32_t h = 0; h < H; ++h) {
    const std::string& s = g->strata[static_cast<size_t>(h)];
    auto u = g_units->units.find(s);
    // A listed count wins even when it is 0, so a test can give a stratum with observations no
    // units.
    ctx->stratumUnits[h] = u != g_units->units.end() ? u->second : counts[static_cast<size_t>(h)];
    auto m = g_units->weightProblems.find(s);
    ctx->stratumWeightProblems[h] = m != g_units->weightProblems.end() ? m->second : 0;
  }
  if (ctx->fpcApplied) {
    if (ctx->totalDataSet != nullptr || ctx->rateDataSet != nullptr) {
      // The allowance covers the read alone: 0 fails its first allocation, and the -1 right after
      // the read lifts the limit again.
      if (g_units->failReadAfter >= 0) qax::Host::current().memory().failAfter(g_units->failReadAfter);
      g->readCode = ReadRateTotalDataSet(ctx);
      qax::Host::current().memory().failAfter(-1);
    } else {
      // A single number holds for every stratum: total=60 puts 60 in each, and
      // ComputeSamplingRates then turns b's 3 units into 3 / 60 = 0.05.
      for (int32_t h = 0; h < H; ++h) {
        if (ctx->totalGiven) ctx->stratumPopulation[h] = ctx->totalValue;
        if (ctx->rateGiven) ctx->stratumRates[h] = ctx->rateValue;
      }
    }
    // Called even if the read has cleared fpcApplied, as a single total of 0 does; the computation
    // then returns 0. After a failed read computeCode stays -1.
    if (g->readCode <= RcWarning) g->computeCode = ComputeSamplingRates(ctx);
  }
  g->stopGroup = ctx->stopGroup;
  g->fpcApplied = ctx->fpcApplied;
  g->rateValue = ctx->rateValue;
  g->totalValue = ctx->totalValue;
  for (int32_t h = 0; h < H; ++h) {
    g->rates[g->strata[static_cast<size_t>(h)]] = ctx->stratumRates[h];
    g->population[g->strata[static_cast<size_t>(h)]] = ctx->stratumPopulation[h];
  }
  // The design's tables go before the pool, which is still its passAllocator. Callbacks and
  // bindings are left for ReleaseCallbacks.
  FreeDesignContext(dc, FreeEffectTables | FreePassArrays);
  if (ctx->rateReader != nullptr) FreeDesignContext(ctx->rateReader, FreeEffectTables | FreePassArrays);
  if (ctx->totalReader != nullptr) FreeDesignContext(ctx->totalReader, FreeEffectTables | FreePassArrays);
  ctx->workPool = nullptr;
  HostPoolDestroy(pool);
}

ProcedureContext* g_ctx = nullptr;

// The levelization binds callback entries that live until released; the
// step may also end inside a pass.
void ReleaseCallbacks() {
  if (g_ctx == nullptr) return;
  if (g_ctx->strataDesign != nullptr) FreeDesignContext(g_ctx->strataDesign->design, FreeCallbacks | FreeBindings);
  FreeDesignContext(g_ctx->rateReader, FreeCallbacks | FreeBindings);
  FreeDesignContext(g_ctx->totalReader, FreeCallbacks | FreeBindings);
  g_ctx = nullptr;
}

void StepMain() {
  ProcedureContext ctx;
  test_support::StartStepContext(&ctx, &ReleaseCallbacks);
  g_ctx = &ctx;
  g_outcome->parseCode = test_support::ParseStepStatements(&ctx);
  if (g_outcome->parseCode > RcWarning) HostEndProcedure(ctx.returnCode, 0);
  void* other = ctx.totalDataSet != nullptr ? ctx.totalDataSet : ctx.rateDataSet;
  int32_t status = DataSetLib()->DsPosition(ctx.groupReader, 'F');
  while (status >= 0 && DataSetLib()->DsNextGroup(ctx.groupReader) == 1) {
    ctx.returnCode = 0;
    ctx.stopGroup = 0;
    // A read can clear fpcApplied, for example when every rate is 0, so it is set again here or
    // the next group would go uncorrected.
    if (ctx.totalGiven || ctx.rateGiven) ctx.fpcApplied = 1;
    DataSetLib()->DsPosition(ctx.groupReader, 'B');
    rates_test::Group g;
    // A group that the secondary data set lacks is recorded as unmatched and skipped, and the loop
    // goes on.
    if (other != nullptr && DataSetLib()->DsMatchGroup(ctx.groupReader, other) < 0) {
      g.matched = false;
    } else {
      RunGroup(&ctx, &g);
    }
    g_outcome->groups.push_back(g);
    // stopGroup confines an error to its group: a negative total in the second of three BY groups
    // still lets the third be visited.
    if (ctx.returnCode > RcWarning && !ctx.stopGroup) break;
  }
  // Group failures do not reach this step code; they are found in readCode and computeCode.
  HostEndProcedure(0, 0);
}

}  // namespace

// The driver's termination, without the driver.
[[noreturn]] void TerminateProcedure(ProcedureContext*, int32_t code) { HostEndProcedure(code, 0); }

// The replication set-up double: Taylor linearization.
int32_t InitReplicationDesign(ReplicationDesign* design, StatementRecord*, void*, HostAllocator*, int32_t procedureCode,
                              int32_t orderCode, int32_t) {
  design->method = 1;
  design->procedureCode = procedureCode;
  design->orderCode = orderCode;
  return 0;
}

namespace rates_test {

int32_t Outcome::count(int32_t number) const {
  int32_t n = 0;
  for (const qax::LogLine& line : log) n += line.group == 624 && line.number == number;
  return n;
}

bool Outcome::argumentsFit() const {
  for (const qax::LogLine& line : log) {
    if (line.text.find("[internal:") != std::string::npos || line.text.find("not in the catalog") != std::string::npos) {
      return false;
    }
  }
  return true;
}

std::string Outcome::text(int32_t number) const {
  for (const qax::LogLine& line : log) {
    if (line.group == 624 && line.number == number) return line.text;
  }
  return "";
}

Harness::Harness(const std::vector<std::pair<std::string, std::string>>& files) {
  test_support::StartHost("rates_", files, &folder_, &host_);
}

Harness::~Harness() { test_support::StopHost(folder_, &host_); }

Outcome Harness::run(const std::string& program, const Units& units) {
  const std::vector<qax::Statement> statements = test_support::FirstStepStatements(program, folder_);
  Outcome outcome;
  g_outcome = &outcome;
  // Points to the caller's object, so it is valid just for this run and is cleared after it.
  g_units = &units;
  outcome.stepCode = test_support::RunHostStep(*host_, statements, &StepMain, &outcome.log, "RATES_TEST_LOG");
  g_outcome = nullptr;
  g_units = nullptr;
  return outcome;
}

}  // namespace rates_test
