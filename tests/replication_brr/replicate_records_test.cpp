// The replicate records: the layout of the fields, the records written
// through the record reader and read back from a replicate utility file,
// the stratum of a cluster level and the design-level check.
#include <cmath>

#include "design/observation_fetch.h"
#include "model/model_description.h"
#include "tests/replication_brr/replication_fixture.h"

namespace {

// Two strata (A, B) of two clusters; y the response, x a covariate, g a
// class variable, w the weight. The last observation has no weight.
constexpr const char* kData =
    "st,cl,y,x,g,w\n"
    "A,1,10,1.5,p,2\n"
    "A,2,11,2.5,q,3\n"
    "B,1,12,.,p,4\n"
    "B,2,13,4.5,q,.\n";
constexpr int32_t kSt = 1, kCl = 2, kY = 3, kX = 4, kG = 5, kW = 6;

class ReplicateRecords : public ReplicationFixture {
 protected:
  void SetUp() override {
    ReplicationFixture::SetUp();
    Method(MethodBrr);
    Vars(kWeightEntry, {kW});
    Vars(kStrataEntry, {kSt});
    Vars(kClusterEntry, {kCl});
    ASSERT_EQ(SetUpDesign(Open("records", kData)), 0);
    ASSERT_NE(design_.clusterReader, nullptr);
    ASSERT_EQ(design_.designReader, nullptr);
  }
};

TEST_F(ReplicateRecords, LayoutCountsEveryField) {
  ASSERT_EQ(Layout({kY, kX}, {kG}), 0);
  // stratum, cluster, g, y, x, weight
  EXPECT_EQ(design_.baseFieldCount, 6);
  EXPECT_EQ(ReplicateRecordBytes(&design_), 48);
  EXPECT_EQ(design_.numericVarCount, 2);
  EXPECT_EQ(design_.classVarCount, 1);
  // The cluster key st, cl comes first in the record reader.
  EXPECT_EQ(design_.firstRecordClassVar, 2);
  const ModelDescription* md = design_.clusterReader->modelDescription;
  EXPECT_EQ(md->classVarCount, 3u);
  EXPECT_EQ(md->covariateCount, 2u);
  EXPECT_EQ(md->modelEffectCount, 4u);  // the key, g, y, x
  EXPECT_EQ(md->classVars[2].descriptor->number, kG);
  EXPECT_EQ(md->covariates[0].descriptor->number, kY);
}

TEST_F(ReplicateRecords, LayoutNeedsARecordReaderAndDescribableVariables) {
  ASSERT_EQ(Layout({kY}, {99}), RcDataError);
  design_.clusterReader = nullptr;
  EXPECT_EQ(Layout({kY}, {}), RcStructureError);
  EXPECT_EQ(Count(836, MsgNoRecordReader), 1);
}

// Every observation of the input goes through the record reader into the
// record buffer, field by field.
TEST_F(ReplicateRecords, RecordsHoldEveryField) {
  ASSERT_EQ(Layout({kY, kX}, {kG}), 0);
  ASSERT_EQ(zlev(design_.strataReader), 0);
  DesignContext* reader = ReplicateRecordReader(&design_);
  ASSERT_EQ(reader, design_.clusterReader);
  ASSERT_EQ(zlev(reader), 0);
  ASSERT_EQ(InstallReplicateInputCallbacks(&design_, reader), 0);
  design_.recordBuffer = static_cast<double*>(AllocatorAlloc(pool_, ReplicateRecordBytes(&design_), AllocZeroed));
  ASSERT_EQ(RewindReplicateReader(reader), 0);
  int32_t status = 0;
  std::vector<int32_t> statuses;
  std::vector<double> weights;
  std::vector<std::vector<double>> records;
  const size_t fields = static_cast<size_t>(ReplicateRecordBytes(&design_) / 8);
  while (NextReplicateObservation(&design_, reader, &status) == 1) {
    statuses.push_back(status);
    const double w = ObservationWeight(&design_, reader);
    weights.push_back(w);
    ASSERT_EQ(FillReplicateRecord(&design_, reader, 2 * w), 0);
    records.emplace_back(design_.recordBuffer, design_.recordBuffer + fields);
  }
  // The covariate x missing sets bits 2 and 16, and 32 for the effect of x;
  // the weight missing bit 1.
  EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, 2 | 16 | 32, 1}));
  EXPECT_EQ(weights[0], 2);
  EXPECT_EQ(weights[2], 4);
  EXPECT_TRUE(std::isnan(weights[3]));

  ASSERT_EQ(records.size(), 4u);
  // stratum, cluster level of (st, cl), level of g, y, x, weight
  const double expected[3][6] = {{0, 0, 0, 10, 1.5, 4}, {0, 1, 1, 11, 2.5, 6}, {1, 2, 0, 12, NAN, 8}};
  for (int r = 0; r < 3; ++r) {
    for (int f = 0; f < 6; ++f) {
      if (std::isnan(expected[r][f])) {
        EXPECT_TRUE(std::isnan(records[r][f])) << r << "," << f;
      } else {
        EXPECT_EQ(records[r][f], expected[r][f]) << r << "," << f;
      }
    }
  }
  EXPECT_EQ(records[3][1], 3);
  EXPECT_TRUE(std::isnan(records[3][5]));
}

// The stratum of each cluster level of the (st, cl) key, and the check that
// keeps an observation with a missing value while its design levels hold.
TEST_F(ReplicateRecords, ClusterLevelsFindTheirStrata) {
  ASSERT_EQ(zlev(design_.strataReader), 0);
  ASSERT_EQ(zlev(design_.clusterReader), 0);
  const int32_t expected[] = {0, 0, 1, 1, -1, -1};
  for (int32_t c = -1; c < 5; ++c) {
    EXPECT_EQ(FindDesignLevel(design_.strataReader, design_.clusterReader, nullptr, nullptr, c),
              c < 0 ? -1 : expected[c])
        << c;
  }
  ModelDescription* md = design_.clusterReader->modelDescription;
  int32_t skip = -1;
  md->effectState[0] = {1.0, 2};
  EXPECT_EQ(CheckDesignLevels(&design_, md, &skip), 0);
  EXPECT_EQ(skip, 0);
  md->effectState[0] = {1.0, 4};  // a combination outside the table
  EXPECT_EQ(CheckDesignLevels(&design_, md, &skip), 0);
  EXPECT_EQ(skip, 1);
  md->effectState[0] = {NAN, 0};
  EXPECT_EQ(CheckDesignLevels(&design_, md, &skip), 0);
  EXPECT_EQ(skip, 1);
  design_.checkDesignLevels = 0;
  EXPECT_EQ(CheckDesignLevels(&design_, md, &skip), 0);
  EXPECT_EQ(skip, 0);
  design_.checkDesignLevels = 1;
  EffectRowState* state = md->effectState;
  md->effectState = nullptr;
  EXPECT_EQ(CheckDesignLevels(&design_, md, &skip), RcOutputFailure);
  EXPECT_EQ(Count(836, MsgLevelTablesMissing), 1);
  md->effectState = state;
}

TEST_F(ReplicateRecords, DesignErrorEndsOnlyTheGroupWithBy) {
  EXPECT_EQ(ReplicateDesignError(&design_), 1008);
  design_.byVarCount = 1;
  EXPECT_EQ(ReplicateDesignError(&design_), 108);
}

}  // namespace
