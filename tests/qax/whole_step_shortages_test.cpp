// Whole DOMAIN and replicate steps through the session, with each of their
// allocations failing in turn (and every one after it), and each of their
// fetches: wherever the failure falls, the step ends with 1016 after the
// shortage's message (or, for a fetch, with an error above 4), destroys
// every pool it made, leaves for the host to free no block but those a step
// always leaves (its statements' records and the parse's effects, which
// live for the step), and its log says nothing is wrong inside: no
// callback entry or thread left behind.
//
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/dataset_abi.h"
#include "host/host_services.h"
#include "qax/host.h"
#include "qax/program.h"
#include "qax/session.h"

namespace {

namespace fs = std::filesystem;

struct StepCase {
  const char* name;
  const char* program;
};

// 4 strata of 2 PSUs of 3 observations, a classification variable of 2
// levels, a DOMAIN variable of 2 levels and 4 replicate weights.
std::string SurveyData() {
  std::string csv = "st,psu,w,y,x,g,d,r1,r2,r3,r4\n";
  for (int i = 0; i < 24; ++i) {
    const int st = i % 4, psu = (i / 4) % 2;
    char row[160];
    std::snprintf(row, sizeof row, "%d,%d,%d,%.2f,%.2f,%d,%d,%.1f,%.1f,%.1f,%.1f\n", st, st * 10 + psu, 1 + i % 3,
                  10 + (i % 5) * 0.75 + (i % 7) * 0.5, (i % 6) * 0.5, i % 2, (i / 3) % 2, 1 + i % 3 * 0.5,
                  0.5 + i % 2, 2.0 - (i % 4) * 0.25, 1.5);
    csv += row;
  }
  return csv;
}

const StepCase kCases[] = {
    {"Domain",
     "proc talvorn data=survey;\n  strata st;\n  cluster psu;\n  weight w;\n  class g;\n  domain d;\n"
     "  model y = g x / solution;\nrun;\n"},
    {"Brr",
     "proc talvorn data=survey varmethod=brr;\n  strata st;\n  cluster psu;\n  weight w;\n  class g;\n"
     "  model y = g x / solution;\nrun;\n"},
    {"Jackknife",
     "proc talvorn data=survey varmethod=jackknife;\n  strata st;\n  cluster psu;\n  weight w;\n  class g;\n"
     "  model y = g x / solution;\nrun;\n"},
    {"RepWeights",
     "proc talvorn data=survey varmethod=jackknife;\n  repweights r1-r4;\n  weight w;\n  class g;\n"
     "  model y = g x / solution;\nrun;\n"},
};

struct Outcome {
  int32_t returnCode = -1;
  int64_t blocksLeft = 0;
  int32_t poolsLeft = 0;
  int64_t blocks = 0;   // blocks made
  int64_t fetches = 0;  // fetches made
  int32_t errors = 0;   // ERROR lines
  bool internal = false;
  std::string log;      // every line, for a failure's message

  bool Says(const char* text) const { return log.find(text) != std::string::npos; }
};

class WholeStepShortages : public ::testing::TestWithParam<StepCase> {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("talvorn_whole_step_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "survey.csv") << SurveyData();
  }
  void TearDown() override {
    fs::remove_all(folder_);
  }

  // The step with its allocations failing after `blocks` successes and its
  // fetches after `fetches` (negative: never).
  Outcome Run(int64_t blocks, int64_t fetches) {
    qax::Host host;
    host.setEcho(false);
    host.setModuleFolder(TALVORN_MODULE_DIR);
    host.setOption("THREADS", "0");
    qax::RoutineFailure& fetch =
        host.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsFetchBound>({fetches, HostStatusReadError});
    qax::Session session(host, qax::SessionSettings{});
    const qax::Program program = qax::ReadProgram(GetParam().program, folder_.string());
    const int64_t before = host.memory().blocksMade();
    host.memory().failAfter(blocks);
    const auto results = session.run(program, folder_.string());
    host.memory().failAfter(-1);
    Outcome o;
    o.blocks = host.memory().blocksMade() - before;
    o.fetches = fetch.calls;
    if (results.empty()) return o;
    o.returnCode = results.front().returnCode;
    o.blocksLeft = host.blocksLeftByLastStep();
    o.poolsLeft = host.poolsLeftByLastStep();
    for (const qax::LogLine& line : results.front().log) {
      o.log += line.text + "\n";
      o.errors += line.level == "ERROR" ? 1 : 0;
      o.internal = o.internal || line.text.find("Internal") != std::string::npos;
    }
    return o;
  }

  fs::path folder_;
};

TEST_P(WholeStepShortages, EveryRefusedAllocationEndsTheStepWith1016AndLeavesNothing) {
  const Outcome whole = Run(-1, -1);
  ASSERT_EQ(whole.returnCode, 0) << whole.log;
  ASSERT_EQ(whole.poolsLeft, 0);
  ASSERT_GT(whole.blocks, 100);
  for (int64_t k = 0; k < whole.blocks; ++k) {
    const Outcome o = Run(k, -1);
    const std::string at = "allocation " + std::to_string(k + 1) + " of " + std::to_string(whole.blocks) + " refused";
    EXPECT_EQ(o.returnCode, 1016) << at << ":\n" << o.log;
    EXPECT_TRUE(o.Says("memory")) << at << ": the shortage is not reported:\n" << o.log;
    EXPECT_EQ(o.poolsLeft, 0) << at;
    EXPECT_LE(o.blocksLeft, whole.blocksLeft) << at;
    EXPECT_FALSE(o.internal) << at << ":\n" << o.log;
    if (HasFailure()) break;
  }
}

TEST_P(WholeStepShortages, EveryFailedFetchEndsTheStepWithAnErrorAndLeavesNothing) {
  const Outcome whole = Run(-1, -1);
  ASSERT_EQ(whole.returnCode, 0) << whole.log;
  ASSERT_GT(whole.fetches, 24);
  for (int64_t k = 0; k < whole.fetches; ++k) {
    const Outcome o = Run(-1, k);
    const std::string at = "fetch " + std::to_string(k + 1) + " of " + std::to_string(whole.fetches) + " failed";
    EXPECT_GT(o.returnCode, 4) << at << ":\n" << o.log;
    EXPECT_NE(o.returnCode, 1016) << at << ":\n" << o.log;
    EXPECT_GT(o.errors, 0) << at << ": no error is given:\n" << o.log;
    EXPECT_EQ(o.poolsLeft, 0) << at;
    EXPECT_LE(o.blocksLeft, whole.blocksLeft) << at;
    EXPECT_FALSE(o.internal) << at << ":\n" << o.log;
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, WholeStepShortages, ::testing::ValuesIn(kCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
