// Whole Taylor steps through the session, with the host's bound fetch
// failing part-way: wherever the failure falls (the levelization, the
// counting, cross-product or score pass), the step must end with an error,
// never with a table of fewer observations than the data hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/dataset_abi.h"
#include "host/host_services.h"
#include "qax/host.h"
#include "qax/program.h"
#include "qax/services/kernel_threads.h"
#include "qax/session.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] =
    "proc talvorn data=survey;\n"
    "   strata st;\n"
    "   cluster psu;\n"
    "   weight w;\n"
    "   class g;\n"
    "   model y = g x / solution;\n"
    "run;\n";

// 3,000 rows (three blocks of the block passes and a part), 20 strata of
// 5 PSUs, a classification variable of 4 levels whose values differ in
// the 14th digit (more distinct values than its value cache holds, so
// that every pass formats some).
std::string SurveyData() {
  std::string csv = "st,psu,w,y,x,g\n";
  for (int i = 0; i < 3000; ++i) {
    const int st = i % 20, psu = (i / 20) % 5, g = (i * 7) % 4;
    char value[32];
    std::snprintf(value, sizeof value, "%.17g", 1 + g + (i % 997) * 1e-14);
    csv += std::to_string(st) + "," + std::to_string(st * 10 + psu) + "," + std::to_string(1 + i % 3) + "," +
           std::to_string(10 + g + (i % 11) * 0.5) + "," + std::to_string((i % 13) * 0.25) + "," + value + "\n";
  }
  return csv;
}

class StepFailures : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("talvorn_step_failures_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "survey.csv") << SurveyData();
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The step's return code with the fetch failing after `successes` calls
  // (negative: never), and the number of fetches it made.
  int32_t Run(int64_t successes, int64_t* calls) {
    qax::Host host;
    host.setEcho(false);
    host.setModuleFolder(TALVORN_MODULE_DIR);
    host.setOption("THREADS", GetParam() ? "1" : "0");
    host.setOption("CPUCOUNT", "4");
    qax::RoutineFailure& failure = host.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsFetchBound>(
        {successes < 0 ? -1 : successes, HostStatusReadError});
    qax::Session session(host, qax::SessionSettings{});
    const auto results = session.run(qax::ReadProgram(kProgram, folder_.string()), folder_.string());
    *calls = failure.calls;
    return results.empty() ? -1 : results.front().returnCode;
  }

  fs::path folder_;
};

TEST_P(StepFailures, AFailedFetchAnywhereEndsTheStepWithAnError) {
  int64_t calls = 0;
  ASSERT_EQ(Run(-1, &calls), 0) << "the step without a failure";
  ASSERT_GT(calls, 6 * 3000) << "every pass fetches every row";
  // Points spread over the whole step, each pass hit more than once.
  for (int64_t at = 1; at < calls; at += calls / 37) {
    int64_t made = 0;
    EXPECT_GT(Run(at, &made), 4) << "the fetch failing after " << at << " of " << calls << " calls";
  }
}

// With threads the block passes' workers format the values that the value
// caches do not hold: a format that fails there ends the step with an
// error too.
TEST_P(StepFailures, AFailedFormatOnAWorkerEndsTheStepWithAnError) {
  if (!GetParam()) GTEST_SKIP() << "without threads the reader fetches the formatted values";
  for (const int64_t skip : {0, 1, 700, 4000}) {
    qax::kernel::ClearFaults();
    qax::kernel::FailNext(qax::kernel::Fault::FormatValue, skip);
    int64_t made = 0;
    EXPECT_GT(Run(-1, &made), 4) << "the format failing after " << skip << " calls";
  }
  qax::kernel::ClearFaults();
  int64_t made = 0;
  EXPECT_EQ(Run(-1, &made), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, StepFailures, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThreadsOn" : "ThreadsOff"; });

}  // namespace
