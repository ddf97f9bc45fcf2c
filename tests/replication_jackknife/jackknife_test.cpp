// The delete-one-PSU jackknife: which observations each replicate keeps
// and with which weight, the replicate coefficients and the degrees of
// freedom.
#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "replication/jackknife.h"
#include "tests/replication_brr/replication_fixture.h"

namespace {

constexpr int32_t kSt = 1, kCl = 2, kY = 3, kX = 4, kW = 5;

using Records = std::vector<std::pair<double, double>>;  // (y, replicate weight) per record

class Jackknife : public ReplicationFixture {
 protected:
  // Set-up, record layout (y, x), scan and jackknife set-up over `data`
  // (st,cl,y,x,w).
  void Prepare(const std::string& data, bool strata, bool cluster) {
    Method(MethodJackknife);
    Vars(kWeightEntry, {kW});
    if (strata) Vars(kStrataEntry, {kSt});
    if (cluster) Vars(kClusterEntry, {kCl});
    ASSERT_EQ(SetUpDesign(Open("jk", data)), 0);
    ASSERT_EQ(Layout({kY, kX}, {}), 0);
    ASSERT_EQ(ScanReplicateDesign(&design_, pool_), 0);
    ASSERT_EQ(SetUpJackknifeReplicates(&design_, pool_, 0), 0);
  }
  // Position of y in a record: after the stratum and cluster fields.
  int32_t FirstValue() const { return (design_.strataReader ? 1 : 0) + (design_.clusterReader ? 1 : 0); }
  // The source pass, once.
  const std::vector<SourceRow>& Rows() {
    if (!ran_) {
      EXPECT_EQ(RunSource(&rows_), 0);
      ran_ = true;
    }
    return rows_;
  }
  Records Replicate(int32_t r) {
    Records out;
    const size_t y = static_cast<size_t>(FirstValue());
    for (const auto& record : ReplicateRecords(Rows(), r, FirstValue() + 2)) out.emplace_back(record[y], record[y + 2]);
    return out;
  }
  std::vector<SourceRow> rows_;
  bool ran_ = false;
};

void ExpectRecords(const Records& actual, const Records& expected, int32_t r) {
  ASSERT_EQ(actual.size(), expected.size()) << "replicate " << r;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].first, expected[i].first) << "replicate " << r << " record " << i;
    EXPECT_NEAR(actual[i].second, expected[i].second, 1e-12) << "replicate " << r << " y " << expected[i].first;
  }
}

struct JackknifeCase {
  const char* name;
  const char* data;  // st,cl,y,x,w
  bool strata;
  bool cluster;
  int32_t df;
  std::vector<double> alpha;     // per replicate
  std::vector<Records> records;  // per replicate, in input order
};

void PrintTo(const JackknifeCase& c, std::ostream* os) { *os << c.name; }

// PSU levels follow the (stratum, cluster) values; every stratum's other
// PSUs carry n/(n - 1) of their weight when one of its PSUs is deleted.
const JackknifeCase kCases[] = {
    {"StrataOfTwoAndThreePsus",
     "st,cl,y,x,w\nA,1,1,1,2\nA,2,2,1,4\nB,3,3,2,1\nB,4,4,2,3\nB,5,5,3,6\nB,5,6,3,2\n",
     true, true, 3, {0.5, 0.5, 2.0 / 3, 2.0 / 3, 2.0 / 3},
     {{{2, 8}, {3, 1}, {4, 3}, {5, 6}, {6, 2}},
      {{1, 4}, {3, 1}, {4, 3}, {5, 6}, {6, 2}},
      {{1, 2}, {2, 4}, {4, 4.5}, {5, 9}, {6, 3}},
      {{1, 2}, {2, 4}, {3, 1.5}, {5, 9}, {6, 3}},
      {{1, 2}, {2, 4}, {3, 1.5}, {4, 4.5}}}},
    // Without CLUSTER every used observation is a PSU; the one without a
    // weight is not used and is no replicate's PSU.
    {"ObservationsArePsus", "st,cl,y,x,w\nA,1,1,0,1\nA,1,2,0,.\nA,1,3,0,2\nA,1,4,0,1\nA,1,5,0,3\n", false, false, 3,
     {0.75, 0.75, 0.75, 0.75},
     {{{3, 8.0 / 3}, {4, 4.0 / 3}, {5, 4}},
      {{1, 4.0 / 3}, {4, 4.0 / 3}, {5, 4}},
      {{1, 4.0 / 3}, {3, 8.0 / 3}, {5, 4}},
      {{1, 4.0 / 3}, {3, 8.0 / 3}, {4, 4.0 / 3}}}},
    {"StratifiedObservationsArePsus", "st,cl,y,x,w\nA,1,1,0,1\nB,1,2,0,1\nA,1,3,0,2\nB,1,4,0,2\nB,1,5,0,3\n", true,
     false, 3, {0.5, 2.0 / 3, 0.5, 2.0 / 3, 2.0 / 3},
     {{{2, 1}, {3, 4}, {4, 2}, {5, 3}},
      {{1, 1}, {3, 2}, {4, 3}, {5, 4.5}},
      {{1, 2}, {2, 1}, {4, 2}, {5, 3}},
      {{1, 1}, {2, 1.5}, {3, 2}, {5, 4.5}},
      {{1, 1}, {2, 1.5}, {3, 2}, {4, 3}}}},
};

class JackknifeCases : public Jackknife, public ::testing::WithParamInterface<JackknifeCase> {};

TEST_P(JackknifeCases, ReplicatesCoefficientsAndDf) {
  const JackknifeCase& c = GetParam();
  Prepare(c.data, c.strata, c.cluster);
  const auto replicates = static_cast<int32_t>(c.records.size());
  ASSERT_EQ(design_.replicateCount, replicates);
  EXPECT_EQ(design_.denominatorDf, c.df);
  for (int32_t i = 0; i < 2; ++i) EXPECT_EQ(design_.dfPerVariable[i], c.df);
  for (int32_t r = 0; r < replicates; ++r) {
    ExpectRecords(Replicate(r), c.records[static_cast<size_t>(r)], r);
    EXPECT_NEAR(design_.jackknifeCoefficients[r], c.alpha[static_cast<size_t>(r)], 1e-15) << r;
    EXPECT_EQ(design_.recordsWritten[r], static_cast<int32_t>(c.records[static_cast<size_t>(r)].size()));
  }
  EXPECT_EQ(CountLog("ERROR"), 0);
}

INSTANTIATE_TEST_SUITE_P(Designs, JackknifeCases, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Ten clusters of two observations, no strata: replicate r drops cluster
// 11 + r and every other weight grows by 10/9.
TEST_F(Jackknife, TenClustersWithoutStrata) {
  std::string data = "st,cl,y,x,w\n";
  for (int i = 0; i < 20; ++i) {
    data += "A," + std::to_string(11 + i / 2) + "," + std::to_string(i + 1) + ",0," + std::to_string(1 + i % 3) + "\n";
  }
  Prepare(data, false, true);
  ASSERT_EQ(design_.replicateCount, 10);
  EXPECT_EQ(design_.denominatorDf, 9);
  for (int32_t r = 0; r < 10; ++r) {
    Records expected;
    for (int i = 0; i < 20; ++i) {
      if (i / 2 != r) expected.emplace_back(i + 1, (1 + i % 3) * 10.0 / 9.0);
    }
    ExpectRecords(Replicate(r), expected, r);
    EXPECT_NEAR(design_.jackknifeCoefficients[r], 0.9, 1e-15);
    // The record's cluster field is the cluster's level.
    for (const auto& record : ReplicateRecords(Rows(), r, 3)) EXPECT_NE(record[0], r);
  }
}

// DEBUGBRR: a progress note at replicate 0 and at the last one, and the
// counts of each replicate in the log.
TEST_F(Jackknife, DebugNotesCountTheRecords) {
  Flag(kDebugFlag);
  Prepare("st,cl,y,x,w\nA,1,1,0,1\nA,1,2,0,.\nA,1,3,0,2\nA,1,4,0,1\n", false, false);
  Rows();
  for (int32_t r = 0; r < 3; ++r) ReplicateDebugNotes(&design_, r);
  EXPECT_EQ(Count(836, 2320), 1);
  EXPECT_EQ(Count(836, 2322), 1);
  int written = 0, deleted = 0;
  for (const auto& line : host_.stepLog()) {
    written += line.text == "There are 2 observations written to the 1-th utility file." ? 1 : 0;
    deleted += line.text.find("There are 1 observations deleted") == 0 ? 1 : 0;
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(deleted, 3);
}

// A replicate whose PSU the scan did not find is an inconsistency, not a
// replicate equal to the full sample.
TEST_F(Jackknife, ReplicateWithoutPsuIsRefused) {
  Prepare("st,cl,y,x,w\nA,1,1,0,1\nA,2,2,0,1\nB,3,3,0,1\nB,4,4,0,1\n", true, true);
  for (int32_t c = 0; c < design_.clusterLevelCount; ++c) {
    if (design_.replicateOfCluster[c] == 1) design_.replicateOfCluster[c] = -1;
  }
  std::vector<SourceRow> rows;
  EXPECT_EQ(RunSource(&rows), 1012);
  EXPECT_EQ(Count(836, 2370), 1);
}

}  // namespace
