// The design scan: strata, PSUs, used and deleted observations, the stratum
// and replicate number of every PSU, and the structure checks of BRR and
// the jackknife.
#include <string>
#include <vector>

#include "tests/replication_brr/replication_fixture.h"

namespace {

constexpr int32_t kSt = 1, kCl = 2, kY = 3, kW = 4;

struct ScanCase {
  const char* name;
  const char* data;  // st,cl,y,w
  int32_t method;
  bool cluster;
  int32_t code;
  int32_t message;  // of group 836, 0 for none
  int32_t strata;
  int32_t psus;
  int32_t used;
  int32_t deleted;
  std::vector<double> perStratum;
  std::vector<int32_t> stratumOfUnit;
  std::vector<int32_t> replicateOfCluster;
  int32_t replicates;
};

// Cluster keys are (st, cl); their levels follow the formatted values.
const ScanCase kCases[] = {
    {"BrrClusters", "st,cl,y,w\nA,1,1,1\nA,1,2,1\nA,2,3,1\nB,1,4,1\nB,2,5,.\nB,3,6,1\n", MethodBrr, true, 0, 0, 2,
     4, 5, 1, {2, 2}, {0, 0, 1, -1, 1}, {0, 1, 2, -1, 3}, -1},
    {"BrrObservationsArePsus", "st,cl,y,w\nA,1,1,1\nB,1,2,1\nA,1,3,1\nB,1,4,.\nB,1,5,2\n", MethodBrr, false, 0, 0, 2,
     0, 4, 1, {2, 2}, {0, 1, 0, 1}, {}, -1},
    {"BrrThreePsus", "st,cl,y,w\nA,1,1,1\nA,2,2,1\nA,3,3,1\nB,1,4,1\nB,2,5,1\n", MethodBrr, true, 1008, 2380, 2, 5,
     5, 0, {3, 2}, {0, 0, 0, 1, 1}, {0, 1, 2, 3, 4}, -1},
    {"BrrOnePsu", "st,cl,y,w\nA,1,1,1\nA,1,2,1\nB,1,4,1\nB,2,5,1\n", MethodBrr, true, 1008, 2380, 2, 3, 4, 0,
     {1, 2}, {0, 1, 1}, {0, 1, 2}, -1},
    {"BrrStratumWithoutPsu", "st,cl,y,w\nA,1,1,1\nA,1,2,1\nC,1,3,0\nB,1,4,1\nB,1,5,1\n", MethodBrr, false, 1008, 2380,
     3, 0, 4, 1, {2, 2, 0}, {0, 0, 1, 1}, {}, -1},
    {"JackknifeObservations", "st,cl,y,w\nA,1,1,1\nA,1,2,.\nA,1,3,2\nA,1,4,1\n", MethodJackknife, false, 0, 0, 0, 0,
     3, 1, {}, {}, {}, 3},
    {"JackknifeOneObservation", "st,cl,y,w\nA,1,1,1\nA,1,2,.\n", MethodJackknife, false, 1008, 100, 0, 0, 1, 1, {},
     {}, {}, 0},
    {"JackknifeClusters", "st,cl,y,w\nA,3,1,1\nA,1,2,1\nA,2,3,-1\nA,3,4,1\n", MethodJackknife, true, 0, 0, 0, 2, 3, 1,
     {}, {0, -1, 0}, {0, -1, 1}, 2},
    // The strata are every value of st, whatever the weight: C, met only
    // with a missing weight, is a stratum without PSU; a blank st is none,
    // and its row is deleted. Clusters (A,1) (A,2) (B,1) (B,2) (C,1): (A,2)
    // and (C,1) hold only deleted rows (a missing weight), (B,2) a zero
    // weight and a used row.
    {"BrrStrataOfUnusableRows", "st,cl,y,w\nA,1,1,1\nA,2,2,.\n,1,3,1\nB,1,4,1\nB,2,5,0\nB,2,6,1\nC,1,7,.\n",
     MethodBrr, true, 1008, 2380, 3, 3, 3, 4, {1, 2, 0}, {0, -1, 1, 1, -1}, {0, -1, 1, 2, -1}, -1},
    // The same without clusters under the jackknife: C (a weight of 0 alone)
    // is a stratum without PSU.
    {"JackknifeStrataOfUnusableRows", "st,cl,y,w\nA,1,1,1\nA,1,2,.\nB,1,3,1\nB,1,4,1\nA,1,5,1\nC,1,6,0\n",
     MethodJackknife, false, 1008, 113, 3, 0, 4, 2, {2, 2, 0}, {0, 1, 1, 0}, {}, -1},
};

class DesignScan : public ReplicationFixture, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(DesignScan, CountsAndAssignsPsus) {
  const ScanCase& c = GetParam();
  const bool stratified = c.strata > 0 || c.method == MethodBrr;
  Method(c.method);
  Vars(kWeightEntry, {kW});
  if (stratified) Vars(kStrataEntry, {kSt});
  if (c.cluster) Vars(kClusterEntry, {kCl});
  ASSERT_EQ(SetUpDesign(Open("scan", c.data)), 0);
  ASSERT_EQ(Layout({kY}, {}), 0);
  EXPECT_EQ(ScanReplicateDesign(&design_, pool_), c.code);
  if (c.message != 0) {
    const qax::LogLine* line = Line(836, c.message);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, "ERROR");
  }
  EXPECT_EQ(design_.strataCount, c.strata);
  EXPECT_EQ(design_.usedObservations, c.used);
  EXPECT_EQ(design_.deletedObservations, c.deleted);
  if (c.cluster) {
    EXPECT_EQ(design_.psuCount, c.psus);
    ASSERT_NE(design_.replicateOfCluster, nullptr);
    std::vector<int32_t> replicates(design_.replicateOfCluster, design_.replicateOfCluster + design_.clusterLevelCount);
    EXPECT_EQ(replicates, c.replicateOfCluster);
  }
  if (!c.stratumOfUnit.empty()) {
    ASSERT_NE(design_.stratumOfUnit, nullptr);
    const int32_t units = c.cluster ? design_.clusterLevelCount : design_.usedObservations;
    std::vector<int32_t> strata(design_.stratumOfUnit, design_.stratumOfUnit + units);
    EXPECT_EQ(strata, c.stratumOfUnit);
  }
  if (!c.perStratum.empty()) {
    std::vector<double> perStratum(design_.psusPerStratum, design_.psusPerStratum + design_.strataCount);
    EXPECT_EQ(perStratum, c.perStratum);
  }
  if (c.code == 0) {
    EXPECT_EQ(design_.replicateCount, c.replicates);
    if (c.method == MethodJackknife) {
      const double alpha = (c.replicates - 1.0) / c.replicates;
      EXPECT_DOUBLE_EQ(design_.defaultJackknifeCoefficient, alpha);
      for (int32_t r = 0; r < c.replicates; ++r) EXPECT_DOUBLE_EQ(design_.jackknifeCoefficients[r], alpha);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DesignScan, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ScanCase>& p) { return std::string(p.param.name); });

class DesignScanErrors : public ReplicationFixture {};

// A stratum of the jackknife with a single cluster, and the same design
// error inside a BY group, which ends only the group.
TEST_F(DesignScanErrors, SingleClusterStratumOfTheJackknife) {
  Method(MethodJackknife);
  Vars(kWeightEntry, {kW});
  Vars(kStrataEntry, {kSt});
  Vars(kClusterEntry, {kCl});
  ASSERT_EQ(SetUpDesign(Open("single", "st,cl,y,w\nA,1,1,1\nA,2,2,1\nB,1,3,1\nB,1,4,1\n")), 0);
  ASSERT_EQ(Layout({kY}, {}), 0);
  EXPECT_EQ(ScanReplicateDesign(&design_, pool_), 1008);
  EXPECT_EQ(Count(836, MsgJackknifeSinglePsu), 1);
  EXPECT_EQ(design_.psusPerStratum[0], 2);
  EXPECT_EQ(design_.psusPerStratum[1], 1);
  design_.byVarCount = 1;
  EXPECT_EQ(ScanReplicateDesign(&design_, pool_), 108);
}

// BRR: one ERROR for all strata that do not hold two PSUs, naming the first
// by its level and PSU count, then how many of the strata fail.
TEST_F(DesignScanErrors, BrrStrataWithoutTwoPsusGiveOneError) {
  Method(MethodBrr);
  Vars(kWeightEntry, {kW});
  Vars(kStrataEntry, {kSt});
  Vars(kClusterEntry, {kCl});
  ASSERT_EQ(SetUpDesign(Open("three", "st,cl,y,w\nA,1,1,1\nA,2,2,1\nB,1,3,1\nB,2,4,1\nB,3,5,1\n"
                                      "C,1,6,1\nD,1,7,1\nD,2,8,1\n")),
            0);
  ASSERT_EQ(Layout({kY}, {}), 0);
  EXPECT_EQ(ScanReplicateDesign(&design_, pool_), 1008);
  EXPECT_EQ(Count(836, MsgBrrPsuCount), 1);
  const qax::LogLine* line = Line(836, MsgBrrPsuCount);
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->text.find("The stratum st=B has 3 primary sampling units"), std::string::npos) << line->text;
  EXPECT_NE(line->text.find("2 of the 4 strata do not have two"), std::string::npos) << line->text;
}

// A missing response marks the observation's design row missing, but its
// stratum level holds, so it keeps its PSU.
TEST_F(DesignScanErrors, MissingResponseKeepsItsPsu) {
  Method(MethodBrr);
  Vars(kStrataEntry, {kSt});
  ASSERT_EQ(SetUpDesign(Open("missing", "st,cl,y,w\nA,1,.,1\nA,1,2,1\nB,1,3,1\nB,1,4,1\n")), 0);
  ASSERT_EQ(Layout({kY}, {}), 0);
  EXPECT_EQ(ScanReplicateDesign(&design_, pool_), 0);
  EXPECT_EQ(design_.usedObservations, 4);
  EXPECT_EQ(design_.psusPerStratum[0], 2);
}

}  // namespace
