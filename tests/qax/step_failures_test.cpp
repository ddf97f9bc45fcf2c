// Whole Taylor steps through the session, with the host's bound fetch
// failing part-way: wherever the failure falls (the levelization, the
// counting, cross-product or score pass, the DOMAIN levels' passes), the
// step must end with an error, never with a table of fewer observations
// than the data hold. And with
// the host refusing a callback entry part-way: the step must free every
// entry it made.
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

// The same with every level of a DOMAIN variable of 6 levels fitted
// beside the whole sample, their sums from passes of their own.
constexpr char kDomainProgram[] =
    "proc talvorn data=survey;\n"
    "   strata st;\n"
    "   cluster psu;\n"
    "   weight w;\n"
    "   class g;\n"
    "   domain d;\n"
    "   model y = g x / solution;\n"
    "run;\n";

// kDomainProgram over the DOMAIN variable `variable` (d: 6 levels, h: 2),
// with a memory budget of 256 bytes when `oneLevelAPass`: the levels' sums
// of more than one level do not fit it.
std::string DomainProgram(const char* variable, bool oneLevelAPass) {
  std::string program = kDomainProgram;
  program.replace(program.find("domain d;"), 9, std::string("domain ") + variable + ";");
  return (oneLevelAPass ? "options membudget=1;\n" : "") + program;
}

// 3,000 rows (three blocks of the block passes and a part), 20 strata of
// 5 PSUs, a classification variable of 4 levels whose values differ in
// the 14th digit (more distinct values than its value cache holds, so
// that every pass formats some).
std::string SurveyData() {
  std::string csv = "st,psu,w,y,x,g,d,h\n";
  for (int i = 0; i < 3000; ++i) {
    const int st = i % 20, psu = (i / 20) % 5, g = (i * 7) % 4;
    char value[32];
    std::snprintf(value, sizeof value, "%.17g", 1 + g + (i % 997) * 1e-14);
    csv += std::to_string(st) + "," + std::to_string(st * 10 + psu) + "," + std::to_string(1 + i % 3) + "," +
           std::to_string(10 + g + (i % 11) * 0.5) + "," + std::to_string((i % 13) * 0.25) + "," + value + "," +
           std::to_string(i * 5 % 6) + "," + std::to_string(i % 2) + "\n";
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

  // The step with the host routine failing with `status` after
  // `successes` calls (negative: never), and the calls made of it; a
  // return code of -1 when the step did not run.
  template <int32_t Library, auto Routine>
  qax::StepResult RunFailing(int64_t successes, int32_t status, int64_t* calls, const char* program = kProgram) {
    qax::Host host;
    host.setEcho(false);
    host.setModuleFolder(TALVORN_MODULE_DIR);
    host.setOption("THREADS", GetParam() ? "1" : "0");
    host.setOption("CPUCOUNT", "4");
    qax::RoutineFailure& failure = host.failRoutine<Library, Routine>({successes < 0 ? -1 : successes, status});
    qax::Session session(host, qax::SessionSettings{});
    const auto results = session.run(qax::ReadProgram(program, folder_.string()), folder_.string());
    *calls = failure.calls;
    if (results.empty()) {
      qax::StepResult none;
      none.returnCode = -1;
      return none;
    }
    return results.front();
  }

  // The step's return code with the fetch failing after `successes` calls
  // (negative: never), and the number of fetches it made.
  int32_t Run(int64_t successes, int64_t* calls, const char* program = kProgram) {
    return RunFailing<HostDataSetLib, &HostDataSetLibVector::DsFetchBound>(successes, HostStatusReadError, calls,
                                                                           program)
        .returnCode;
  }

  // The step with the host making the first `successes` callback entries
  // it is asked for and refusing the rest (negative: none refused), and
  // the number asked for.
  qax::StepResult RunMakingCallbacks(int64_t successes, int64_t* calls) {
    return RunFailing<HostKernelLib, &HostKernelLibVector::MakeCallback>(successes, HostStatusFailure, calls);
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

// The DOMAIN levels' counting and score passes read every row once more
// each: a fetch failing in them ends the step with an error too.
TEST_P(StepFailures, AFailedFetchInTheDomainPassesEndsTheStepWithAnError) {
  int64_t whole = 0;
  int64_t calls = 0;
  ASSERT_EQ(Run(-1, &whole), 0) << "the step without DOMAIN";
  ASSERT_EQ(Run(-1, &calls, kDomainProgram), 0) << "the step without a failure";
  ASSERT_GE(calls, whole + 2 * 3000) << "the levels' passes fetch every row";
  for (int64_t at = whole; at < calls; at += (calls - whole) / 23) {
    int64_t made = 0;
    EXPECT_GT(Run(at, &made, kDomainProgram), 4) << "the fetch failing after " << at << " of " << calls << " calls";
  }
}

// The levels' passes read the data a fixed number of times, however many
// levels the term has: 6 levels cost what 2 do, to less than a pass. When
// the levels' sums of more than one do not fit the budget, each level
// beyond the first costs its counting pass again, and the one score pass
// of every level stays one.
TEST_P(StepFailures, TheDomainLevelsReadTheDataAFixedNumberOfTimes) {
  int64_t calls[2][2] = {};  // [oneLevelAPass][6 levels]
  for (const bool oneLevelAPass : {false, true}) {
    for (const bool six : {false, true}) {
      const std::string program = DomainProgram(six ? "d" : "h", oneLevelAPass);
      ASSERT_EQ(Run(-1, &calls[oneLevelAPass][six], program.c_str()), 0) << program;
    }
  }
  EXPECT_LT(calls[0][1] - calls[0][0], 3000) << "6 levels against 2, all in one batch";
  // A counting pass of its own: what 2 levels cost beyond their one batch.
  const int64_t pass = calls[1][0] - calls[0][0];
  EXPECT_GE(pass, 3000) << "a level's counting pass reads every row";
  EXPECT_GE(calls[1][1] - calls[1][0], 4 * pass) << "6 levels against 2, one level a counting pass";
  EXPECT_LT(calls[1][1] - calls[1][0], 5 * pass) << "6 levels against 2, one score pass";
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

// Wherever the step is refused a callback entry (the parse's statement
// hooks among them), it ends with an error or does without it, and frees
// every entry it made.
TEST_P(StepFailures, ARefusedCallbackEntryAnywhereLeavesNoEntryBehind) {
  int64_t calls = 0;
  ASSERT_EQ(RunMakingCallbacks(-1, &calls).returnCode, 0) << "the step without a refusal";
  ASSERT_GT(calls, 4);
  for (int64_t at = 0; at < calls; ++at) {
    int64_t made = 0;
    const qax::StepResult result = RunMakingCallbacks(at, &made);
    EXPECT_TRUE(result.returnCode == 0 || result.returnCode > 4)
        << "entry " << at << " of " << calls << " refused: return code " << result.returnCode;
    for (const qax::LogLine& line : result.log) {
      EXPECT_EQ(line.text.find("Internal"), std::string::npos)
          << "entry " << at << " of " << calls << " refused: " << line.text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, StepFailures, ::testing::Values(false, true),
                         [](const auto& case_info) { return case_info.param ? "ThreadsOn" : "ThreadsOff"; });

}  // namespace
