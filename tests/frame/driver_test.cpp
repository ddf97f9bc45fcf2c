// The driver's order of steps and its return-code rules, run against the
// stand-in host with test doubles of the later steps.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "frame/driver.h"
#include "host/module_records.h"
#include "qax/bridge/bridge_host.h"
#include "qax/host.h"
#include "tests/frame/step_doubles.h"

namespace {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetScript();
    host_.setEcho(false);
    host_.setModuleFolder(TALVORN_MODULE_DIR);
    vlx_main(host_.root(), nullptr);
  }
  int32_t Run() { return host_.runStep(&RunProcedure); }
  const std::vector<std::string>& Trace() { return Script().trace; }
  int32_t Count(const std::string& name) {
    return static_cast<int32_t>(std::count(Trace().begin(), Trace().end(), name));
  }
  bool Logged(int32_t group, int32_t number) {
    for (const auto& l : host_.stepLog()) {
      if (l.group == group && l.number == number) return true;
    }
    return false;
  }
  std::vector<int32_t> TitleLines() {
    std::vector<int32_t> lines;
    for (const auto& e : host_.output().events()) {
      if (e.kind == qax::OutputEvent::Title) lines.push_back(e.line);
    }
    return lines;
  }
  BridgeJournal* Journal() {
    void* handle = nullptr;
    if (host_.loadModule("qaxhovel", &handle) < 0) return nullptr;
    return reinterpret_cast<BridgeJournalFunction>(dlsym(handle, "qaxhovel_journal"))();
  }
  qax::Host host_;
};

TEST_F(DriverTest, TaylorResponseRunsItsStepsInOrder) {
  EXPECT_EQ(Run(), 0);
  const std::vector<std::string> expected = {
      "CreateProcedureState", "ParseStatements", "SetResponseVariable", "AnalyzeResponse", "Table6", "Table15",
      "PrintConstructedEffectInfo", "Table11", "Table3",
      // the release at the end of the group
      "EndByGroup"};
  EXPECT_EQ(Trace(), expected);
  EXPECT_EQ(TitleLines(), std::vector<int32_t>{3});
  EXPECT_EQ(host_.memory().liveBlocks(), 0);
  EXPECT_EQ(host_.liveCallbacks(), 0);
}

TEST_F(DriverTest, ByGroupsUseTitleLineFiveAndRunEveryResponse) {
  Script().by = true;
  Script().groups = 2;
  Script().responses = 2;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Count("AnalyzeResponse"), 4);
  EXPECT_EQ(TitleLines(), (std::vector<int32_t>{5, 5, 5, 5}));
}

struct CodeCase {
  const char* name;
  const char* step;
  std::vector<int32_t> codes;
  bool stop;
  int32_t expected;
  int32_t analysesRun;  // over two BY groups
};

class ReturnCodeRules : public DriverTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ReturnCodeRules, FollowTheRunningMaximum) {
  const CodeCase& c = GetParam();
  Script().by = true;
  Script().groups = 2;
  Script().codes[c.step] = c.codes;
  if (c.stop) Script().stopOn.insert(c.step);
  EXPECT_EQ(Run(), c.expected);
  EXPECT_EQ(Count("AnalyzeResponse"), c.analysesRun);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ReturnCodeRules,
    ::testing::Values(CodeCase{"WarningKeepsGoing", "AnalyzeResponse", {4}, false, 4, 2},
                      CodeCase{"ErrorEndsTheStep", "AnalyzeResponse", {1008, 0}, false, 1008, 1},
                      CodeCase{"AbandonEndsOnlyTheGroup", "AnalyzeResponse", {108, 0}, true, 108, 2},
                      CodeCase{"LaterLargerCodeWins", "AnalyzeResponse", {108, 4}, true, 108, 2},
                      CodeCase{"AbandonWithoutStopFlagEndsTheStep", "AnalyzeResponse", {108, 0}, false, 108, 1},
                      CodeCase{"TableFailureEndsTheStep", "Table11", {1012}, false, 1012, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DriverTest, ReplicateDesignAbandonLetsTheNextGroupRun) {
  Script().by = true;
  Script().groups = 2;
  Script().method = VarianceBrr;
  Script().codes["AccumulateReplicateCovariances"] = {108, 0};
  EXPECT_EQ(Run(), 108);
  EXPECT_EQ(Count("AnalyzeResponse"), 2);
  // The first group stopped in its replicates; the second was scaled.
  EXPECT_EQ(Count("AccumulateReplicateCovariances"), 2);
  EXPECT_EQ(Count("ScaleBrrCovariance"), 1);
}

// The BRR scaling reaches both forms of the replicate covariance, V and the
// covariance of the shifted columns' estimates that the OUTPUT standard
// errors come from, in every BY group and for every response.
TEST_F(DriverTest, BrrScalingTakesBothFormsOfTheCovariance) {
  Script().by = true;
  Script().groups = 2;
  Script().responses = 2;
  Script().method = VarianceBrr;
  Script().shiftedCovariance = true;
  EXPECT_EQ(Run(), 0);
  const std::vector<std::string> pair = {"V", "shifted"};
  std::vector<std::string> expected;
  for (int32_t k = 0; k < 4; ++k) expected.insert(expected.end(), pair.begin(), pair.end());
  EXPECT_EQ(Script().scaled, expected);
}

TEST_F(DriverTest, ReplicateUnitsFailureEndsTheStep) {
  Script().method = VarianceJackknife;
  Script().codes["PrepareReplicateUnits"] = {1016};
  EXPECT_EQ(Run(), 1016);
  EXPECT_EQ(Count("AccumulateReplicateCovariances"), 0);
}

TEST_F(DriverTest, ReplicateSetUpErrorEndsTheStep) {
  Script().method = VarianceBrr;
  Script().codes["SetUpBrrReplicates"] = {1008};
  EXPECT_EQ(Run(), 1008);
  EXPECT_EQ(Count("AccumulateReplicateCovariances"), 0);
  EXPECT_EQ(Count("Table6"), 0);
}

TEST_F(DriverTest, JackknifeNeverScalesLikeBrr) {
  Script().method = VarianceJackknife;
  Script().replicates = 3;
  Script().responses = 2;
  EXPECT_EQ(Run(), 0);
  // One pass of the replicate sums per response, every replicate in it.
  EXPECT_EQ(Count("PrepareReplicateUnits"), 2);
  EXPECT_EQ(Count("AccumulateReplicateCovariances"), 2);
  EXPECT_EQ(Count("ScaleBrrCovariance"), 0);
  EXPECT_EQ(Count("ComputeReplicateStatistics"), 2);
  // The record layout is made once per step, from the first response:
  // response 10, covariate 20, CLASS variable 30.
  EXPECT_EQ(Count("LayoutUtilityRecord(10,20,30;2,1)"), 1);
}

TEST_F(DriverTest, NoColumnsTurnsInverseAndCovbIntoWarnings) {
  Script().parameters = 0;
  Script().printInverse = true;
  Script().printCovb = true;
  EXPECT_EQ(Run(), 4);
  EXPECT_TRUE(Logged(624, 1406));
  EXPECT_TRUE(Logged(624, 1408));
  EXPECT_EQ(Count("Table2"), 0);
  EXPECT_EQ(Count("Table5"), 0);
}

TEST_F(DriverTest, SingularVarianceZeroesItsRowOfTheCovariance) {
  Script().method = VarianceJackknife;
  Script().parameters = 2;
  Script().covarianceDiagonal = 1e-12;
  Run();
  // Rows (0,0) and (1,0..1) of the packed lower triangle.
  EXPECT_EQ(Script().covarianceAfterZeroing, (std::vector<double>{0, 0, 0}));
}

// The group's ERROR raises the step's code as an abandoned group does; the
// other groups are still analysed.
TEST_F(DriverTest, GroupMissingFromTotalsIsSkippedWithAnError) {
  Script().by = true;
  Script().groups = 3;
  Script().withTotal = true;
  Script().totalHasGroup = {true, false, true};
  EXPECT_EQ(Run(), 108);
  EXPECT_TRUE(Logged(624, 110));
  EXPECT_TRUE(Logged(624, 9003));
  EXPECT_EQ(Count("AnalyzeResponse"), 2);
}

TEST_F(DriverTest, ByReaderFailureIsNotTheEndOfTheData) {
  struct {
    int32_t status;
    int32_t code;
  } cases[] = {{HostStatusByOrder, 1008}, {HostStatusReadError, 1012}};
  for (const auto& c : cases) {
    ResetScript();
    Script().by = true;
    Script().groups = 3;
    Script().readerFailAtGroup = 1;
    Script().readerFailStatus = c.status;
    EXPECT_EQ(Run(), c.code);
    // The reader's own ERROR names the observation out of order; no second
    // message repeats it.
    EXPECT_EQ(Logged(624, 9002), c.status != HostStatusByOrder);
    EXPECT_EQ(Count("AnalyzeResponse"), 1);
  }
}

TEST_F(DriverTest, InputWithoutObservationsIsAnError) {
  for (bool by : {false, true}) {
    ResetScript();
    Script().by = by;
    Script().groups = 0;
    EXPECT_EQ(Run(), 1008);
    EXPECT_TRUE(Logged(624, 1140));
    EXPECT_EQ(Count("AnalyzeResponse"), 0);
  }
}

TEST_F(DriverTest, StatementErrorEndsBeforeAnyGroup) {
  Script().parseCode = 2000;
  EXPECT_EQ(Run(), 2000);
  EXPECT_EQ(Count("AnalyzeResponse"), 0);
  EXPECT_EQ(host_.memory().liveBlocks(), 0);
}

// The status that the parse leaves pending ends the step with that code,
// even one that is not above 4 (a return code alone would let the step go
// on), and before any group.
TEST_F(DriverTest, AnEndThatTheParseAsksForEndsTheStepWithItsCode) {
  const struct {
    int32_t parseCode;
    int32_t endCode;
    int32_t stepCode;
  } cases[] = {{0, 2, 2}, {0, 2000, 2000}, {4, 1012, 1012}, {3000, 2000, 3000}};
  for (const auto& c : cases) {
    ResetScript();
    Script().parseCode = c.parseCode;
    Script().parseEndCode = c.endCode;
    EXPECT_EQ(Run(), c.stepCode) << c.endCode;
    EXPECT_EQ(Count("AnalyzeResponse"), 0) << c.endCode;
    EXPECT_EQ(Count("ParseStatements"), 1) << c.endCode;
  }
}

TEST_F(DriverTest, FailedGroupCreationEndsTheStep) {
  host_.output().failMethod(MethodCreateGroup, -5);
  EXPECT_EQ(Run(), 1012);
  EXPECT_EQ(Count("AnalyzeResponse"), 0);
  host_.output().clearFailures();
}

TEST_F(DriverTest, AbortDestroysTheWorkPool) {
  Script().createWorkPool = true;
  Script().codes["AnalyzeResponse"] = {1008};
  EXPECT_EQ(Run(), 1008);
  EXPECT_EQ(host_.memory().livePools(), 0);
}

TEST_F(DriverTest, BridgeSeesEveryGroupAndResponseAndIsTerminatedOnce) {
  Script().loadBridge = true;
  Script().by = true;
  Script().groups = 2;
  Script().responses = 2;
  // The stand-in bridge carries out nothing: it says so and gives 4.
  host_.setStepStatementNames({"LSMEANS", "ESTIMATE"});
  EXPECT_EQ(Run(), 4);
  BridgeJournal* j = Journal();
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->beginGroups, 2);
  EXPECT_EQ(j->finishes, 4);
  EXPECT_EQ(j->terminates, 1);
  EXPECT_EQ(j->warnings, 2);
  ASSERT_GE(j->modeCount, 1);
  EXPECT_EQ(j->modes[0], BridgeModeFullSample);
  // Estimates, covariance, cross products, the two mean arrays, the effect array.
  ASSERT_GE(j->matrixCount, 6);
  const int32_t ids[] = {3, 6, 7, 14, 15, 13};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(j->matrixIds[k], ids[k]);
  EXPECT_EQ(j->matrixRows[0], 2);
  EXPECT_EQ(j->firstValues[0], 3.25);
  EXPECT_EQ(j->lastFit.observationsUsed, 200.0);
  EXPECT_EQ(j->lastFit.weightSum, 6194.0);
  EXPECT_EQ(j->lastFit.meanSquareError, 4.0);
}

TEST_F(DriverTest, BridgeIsTerminatedWhenTheStepFails) {
  Script().loadBridge = true;
  Script().codes["AnalyzeResponse"] = {1008};
  EXPECT_EQ(Run(), 1008);
  BridgeJournal* j = Journal();
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->terminates, 1);
  EXPECT_EQ(j->finishes, 0);
}

TEST_F(DriverTest, BridgeThatCannotBeLoadedEndsTheStep) {
  host_.failures().failLoadModule = true;
  Script().loadBridge = true;
  EXPECT_EQ(Run(), 1012);
  EXPECT_TRUE(Logged(624, 9001));
  bool failedLine = false;
  for (const auto& l : host_.stepLog()) failedLine |= l.text == "Failed to load qaxhovel bridge.";
  EXPECT_TRUE(failedLine);
}

}  // namespace
