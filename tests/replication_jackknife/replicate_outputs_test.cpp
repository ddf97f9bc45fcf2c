// The OUTWEIGHTS= and OUTJKCOEFS= data sets of the jackknife: their
// variables, one row per used observation with 0 for the replicates that
// drop it, one row per replicate with its donor stratum and coefficient,
// and the BY groups with different replicate counts.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "qax/dataset_services.h"
#include "replication/jackknife.h"
#include "tests/replication_brr/replication_fixture.h"

namespace {

constexpr int32_t kSt = 1, kCl = 2, kY = 3, kX = 4, kW = 5;
constexpr int32_t kOutJkCoefsEntry = 31, kByEntry = 0;

class ReplicateOutputs : public ReplicationFixture {
 protected:
  void* Output(const char* name) {
    std::string error;
    void* handle = qax::MakeOutputHandle(host_, name, &error);
    EXPECT_NE(handle, nullptr) << error;
    return handle;
  }
  // A jackknife over `data` (st,cl,y,x,w) with OUTWEIGHTS= and OUTJKCOEFS=;
  // the set-up defines OUTJKCOEFS= as the step's set-up would.
  void Prepare(const std::string& data, bool strata, bool by) {
    Method(MethodJackknife);
    Vars(kWeightEntry, {kW});
    if (strata) Vars(kStrataEntry, {kSt});
    if (by) Vars(kByEntry, {kSt});
    Vars(kClusterEntry, {kCl});
    outWeights_ = Output("outw");
    outJkCoefs_ = Output("outjk");
    DataSetOption(kOutWeightsEntry, outWeights_);
    DataSetOption(kOutJkCoefsEntry, outJkCoefs_);
    input_ = Open("jk", data);
    ASSERT_EQ(SetUpDesign(input_), 0);
    CreateJackknifeCoefDataSet(&design_);
    if (by) {
      ASSERT_EQ(CreateReplicateWeightsDataSet(&design_), 0);
    }
    ASSERT_EQ(Layout({kY, kX}, {}), 0);
  }
  // One group's replicate source and outputs, as the driver runs them.
  void RunGroup() {
    ASSERT_EQ(ScanReplicateDesign(&design_, pool_), 0);
    ASSERT_EQ(SetUpJackknifeReplicates(&design_, pool_, 0), 0);
    if (design_.byVarCount == 0) {
      ASSERT_EQ(CreateReplicateWeightsDataSet(&design_), 0);
    }
    std::vector<SourceRow> rows;
    ASSERT_EQ(RunSource(&rows), 0);
    WriteReplicateWeightsData(&design_);
    ASSERT_EQ(WriteJackknifeCoefData(&design_), 0);
  }
  std::shared_ptr<qax::DataSet> Close(void* handle) {
    EXPECT_EQ(CloseReplicateOutputs(&design_), 0);
    return qax::DataSetOfHandle(handle);
  }
  static std::vector<std::string> Names(const qax::DataSet& ds) {
    std::vector<std::string> names;
    for (const auto& v : ds.variables) names.push_back(v.name);
    return names;
  }
  // Row `row` of the numeric variables from `first` on.
  static std::vector<double> Row(const qax::DataSet& ds, int64_t row, size_t first) {
    std::vector<double> values;
    for (size_t k = first; k < ds.variables.size(); ++k) values.push_back(ds.numbers[k][static_cast<size_t>(row)]);
    return values;
  }
  static void ExpectRow(const std::vector<double>& actual, const std::vector<double>& expected, int64_t row) {
    ASSERT_EQ(actual.size(), expected.size()) << "row " << row;
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(actual[k], expected[k], 1e-12) << "row " << row << " k " << k;
  }

  void* outWeights_ = nullptr;
  void* outJkCoefs_ = nullptr;
};

// Ten clusters of two observations and one observation without a weight:
// RepWt_1 .. RepWt_10; an observation of cluster 11 + r has 0 in
// RepWt_(r+1) and 10/9 of its weight elsewhere; the one without a weight is
// not in the data set.
TEST_F(ReplicateOutputs, WeightsOfTenClusters) {
  std::string data = "st,cl,y,x,w\n";
  for (int i = 0; i < 20; ++i) {
    data += "A," + std::to_string(11 + i / 2) + "," + std::to_string(i + 1) + ",0," + std::to_string(1 + i % 3) + "\n";
    if (i == 7) data += "A,14,99,0,.\n";
  }
  Prepare(data, false, false);
  RunGroup();
  auto weights = Close(outWeights_);
  ASSERT_NE(weights, nullptr);
  std::vector<std::string> names = {"st", "cl", "y", "x", "w"};
  for (int k = 1; k <= 10; ++k) names.push_back("RepWt_" + std::to_string(k));
  EXPECT_EQ(Names(*weights), names);
  EXPECT_EQ(weights->variables[5].label, "Replicate Weight");
  ASSERT_EQ(weights->rows, 20);
  for (int64_t i = 0; i < 20; ++i) {
    EXPECT_EQ(weights->numbers[2][static_cast<size_t>(i)], i + 1);
    std::vector<double> expected;
    for (int r = 0; r < 10; ++r) expected.push_back(i / 2 == r ? 0.0 : (1 + i % 3) * 10.0 / 9.0);
    ExpectRow(Row(*weights, i, 5), expected, i);
  }
  // Without STRATA there is no donor stratum.
  auto coefficients = qax::DataSetOfHandle(outJkCoefs_);
  ASSERT_NE(coefficients, nullptr);
  EXPECT_EQ(Names(*coefficients), (std::vector<std::string>{"Replicate", "JKCoefficient"}));
  ASSERT_EQ(coefficients->rows, 10);
  for (int64_t r = 0; r < 10; ++r) ExpectRow(Row(*coefficients, r, 0), {r + 1.0, 0.9}, r);
}

// Strata of two and three PSUs: DonorStratum counts from 1.
TEST_F(ReplicateOutputs, StratifiedWeightsAndDonorStrata) {
  Prepare("st,cl,y,x,w\nA,1,1,1,2\nA,2,2,1,4\nB,3,3,2,1\nB,4,4,2,3\nB,5,5,3,6\nB,5,6,3,2\n", true, false);
  RunGroup();
  auto weights = Close(outWeights_);
  ASSERT_NE(weights, nullptr);
  ASSERT_EQ(weights->rows, 6);
  const std::vector<std::vector<double>> expected = {
      {0, 4, 2, 2, 2}, {8, 0, 4, 4, 4}, {1, 1, 0, 1.5, 1.5}, {3, 3, 4.5, 0, 4.5}, {6, 6, 9, 9, 0}, {2, 2, 3, 3, 0}};
  for (int64_t i = 0; i < 6; ++i) ExpectRow(Row(*weights, i, 5), expected[static_cast<size_t>(i)], i);
  auto coefficients = qax::DataSetOfHandle(outJkCoefs_);
  ASSERT_NE(coefficients, nullptr);
  EXPECT_EQ(Names(*coefficients), (std::vector<std::string>{"Replicate", "DonorStratum", "JKCoefficient"}));
  EXPECT_EQ(coefficients->variables[1].label, "Donor Stratum");
  const std::vector<std::vector<double>> rows = {
      {1, 1, 0.5}, {2, 1, 0.5}, {3, 2, 2.0 / 3}, {4, 2, 2.0 / 3}, {5, 2, 2.0 / 3}};
  ASSERT_EQ(coefficients->rows, 5);
  for (int64_t r = 0; r < 5; ++r) ExpectRow(Row(*coefficients, r, 0), rows[static_cast<size_t>(r)], r);
}

// BY groups of three and four clusters: four RepWt variables, the group
// of three leaves RepWt_4 at 0; OUTJKCOEFS= carries the BY variable.
TEST_F(ReplicateOutputs, ByGroupsWithDifferentReplicateCounts) {
  host_.setBy(qax::ByRequest{{qax::ByVariable{"st", false}}, false});
  Prepare("st,cl,y,x,w\n1,1,1,0,1\n1,2,2,0,1\n1,3,3,0,2\n2,1,4,0,1\n2,2,5,0,1\n2,3,6,0,1\n2,4,7,0,3\n", false, true);
  EXPECT_EQ(design_.outWeightsReplicates, 4);
  const HostDataSetLibVector* ds = DataSetLib();
  ASSERT_EQ(ds->DsPosition(input_, 'F'), 0);
  for (int group = 0; group < 2; ++group) {
    ASSERT_EQ(ds->DsNextGroup(input_), 1);
    ASSERT_EQ(ds->DsPosition(input_, 'B'), 0);
    RunGroup();
  }
  auto weights = Close(outWeights_);
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->variables.size(), 9u);
  const double t = 4.0 / 3;
  const std::vector<std::vector<double>> expected = {{0, 1.5, 1.5, 0}, {1.5, 0, 1.5, 0}, {3, 3, 0, 0}, {0, t, t, t},
                                                     {t, 0, t, t},     {t, t, 0, t},     {4, 4, 4, 0}};
  ASSERT_EQ(weights->rows, 7);
  for (int64_t i = 0; i < 7; ++i) ExpectRow(Row(*weights, i, 5), expected[static_cast<size_t>(i)], i);
  auto coefficients = qax::DataSetOfHandle(outJkCoefs_);
  ASSERT_NE(coefficients, nullptr);
  EXPECT_EQ(Names(*coefficients), (std::vector<std::string>{"st", "Replicate", "JKCoefficient"}));
  const std::vector<std::vector<double>> rows = {{1, 1, 2.0 / 3}, {1, 2, 2.0 / 3}, {1, 3, 2.0 / 3}, {2, 1, 0.75},
                                                 {2, 2, 0.75},    {2, 3, 0.75},    {2, 4, 0.75}};
  ASSERT_EQ(coefficients->rows, 7);
  for (int64_t r = 0; r < 7; ++r) ExpectRow(Row(*coefficients, r, 0), rows[static_cast<size_t>(r)], r);
}

// An observation whose response is missing still has its replicate weights
// (the replicate source delivers it): it stays in OUTWEIGHTS=, and the rows
// after it keep their own weights.
// With BY groups OUTWEIGHTS= is defined for the largest group, found by a
// walk over the groups. A positioning of the input that fails anywhere in
// the walk (the start, a group, a levelization of a group, the rewind
// after it) is reported and refuses the definition with 1012: counting only
// the groups walked would define too few RepWt variables and lose the
// weights of the later replicates without a word. Positioning n fails for
// n = 0, 1, ... until the walk gets through; then 4 replicates.
TEST_F(ReplicateOutputs, AFailedPositioningOfTheByGroupsRefusesTheDefinition) {
  const std::string data = "st,cl,y,x,w\n1,1,1,0,1\n1,2,2,0,1\n1,3,3,0,2\n2,1,4,0,1\n2,2,5,0,1\n2,3,6,0,1\n2,4,7,0,3\n";
  int64_t refused = 0;
  for (int64_t successes = 0; successes < 40; ++successes) {
    SCOPED_TRACE(successes);
    Restart();
    host_.setBy(qax::ByRequest{{qax::ByVariable{"st", false}}, false});
    Method(MethodJackknife);
    Vars(kWeightEntry, {kW});
    Vars(kByEntry, {kSt});
    Vars(kClusterEntry, {kCl});
    outWeights_ = Output(("outw" + std::to_string(successes)).c_str());
    DataSetOption(kOutWeightsEntry, outWeights_);
    input_ = Open("jk" + std::to_string(successes), data);
    ASSERT_EQ(SetUpDesign(input_), 0);
    host_.clearStepLog();
    host_.failRoutine<HostDataSetLib, &HostDataSetLibVector::DsPosition>({successes, HostStatusFailure});
    const int32_t code = CreateReplicateWeightsDataSet(&design_);
    host_.clearRoutineFailures();
    if (code == RcSuccess) {
      EXPECT_EQ(design_.outWeightsReplicates, 4);
      break;
    }
    ++refused;
    EXPECT_EQ(code, RcOutputFailure);
    EXPECT_EQ(design_.outWeightsWriter, nullptr);
    EXPECT_FALSE(host_.stepLog().empty()) << "the host's status is reported";
  }
  // The start, the two groups and the rewind at least.
  EXPECT_GE(refused, 4);
  EXPECT_LT(refused, 40);
}

TEST_F(ReplicateOutputs, MissingResponseKeepsItsWeights) {
  Prepare("st,cl,y,x,w\nA,1,1,0,1\nA,2,.,0,2\nA,3,3,0,1\nA,3,4,0,4\n", false, false);
  RunGroup();
  auto weights = Close(outWeights_);
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(Count(626, 504), 0);
  const std::vector<std::vector<double>> expected = {{0, 1.5, 1.5}, {3, 0, 3}, {1.5, 1.5, 0}, {6, 6, 0}};
  ASSERT_EQ(weights->rows, 4);
  for (int64_t i = 0; i < 4; ++i) ExpectRow(Row(*weights, i, 5), expected[static_cast<size_t>(i)], i);
}

}  // namespace
