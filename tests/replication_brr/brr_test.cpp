// Balanced repeated replication: the replicate count, the PSU kept in each
// stratum by the signs of the Hadamard rows, the replicate weights with and
// without Fay's coefficient, HADAMARD= rows, the roles of the PSUs and the
// covariance scale.
//
// Expected weights come from the rule, applied here to the rows of
// GenerateHadamard: stratum h takes entry h + 1 of row r; the first PSU met
// in a stratum is kept when that entry is +1, the other one when it is -1.
#include <cmath>
#include <string>
#include <vector>

#include "replication/brr.h"
#include "replication/hadamard.h"
#include "tests/replication_brr/replication_fixture.h"

namespace {

constexpr int32_t kSt = 1, kCl = 2, kY = 3, kW = 4;

class Brr : public ReplicationFixture {
 protected:
  // BRR over st (and cl), weighted by w, records of y: set-up, layout,
  // scan and replicate set-up.
  int32_t Prepare(const char* data, bool cluster) {
    Method(MethodBrr);
    Vars(kWeightEntry, {kW});
    Vars(kStrataEntry, {kSt});
    if (cluster) Vars(kClusterEntry, {kCl});
    int32_t code = SetUpDesign(Open("brr", data));
    if (code > 4) return code;
    if ((code = Layout({kY}, {})) != 0) return code;
    if ((code = ScanReplicateDesign(&design_, pool_)) != 0) return code;
    return SetUpBrrReplicates(&design_);
  }
  // Entry h + 1 of row r of the generated matrix of order n.
  int32_t Sign(int32_t n, int32_t r, int32_t h) {
    const int32_t* row = GenerateHadamard(pool_, n, r, nullptr, 'c');
    EXPECT_NE(row, nullptr);
    return row != nullptr ? row[h + 1] : 0;
  }
};

// H strata of two observations each.
std::string PairedStrata(int32_t h) {
  std::string data = "st,cl,y,w\n";
  for (int32_t s = 0; s < h; ++s) {
    for (int32_t k = 0; k < 2; ++k) data.append("S").append(std::to_string(s)).append(",1,").append(std::to_string(k)).append(",1\n");
  }
  return data;
}

struct CountCase {
  int32_t strata;
  double reps;  // 0: no REPS=
  int32_t replicates;
  bool raised;  // 836/2310 with (replicates, reps)
};

TEST_F(Brr, ReplicateCountIsTheNextHadamardOrder) {
  const CountCase cases[] = {{3, 0, 4, false}, {4, 0, 8, false}, {7, 4, 8, true}, {7, 12, 12, false},
                             {2, 2, 4, true},  {8, 0, 12, false}};
  for (const CountCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "H=" << c.strata << " REPS=" << c.reps);
    Restart();
    if (c.reps > 0) Number(kRepsEntry, c.reps);
    ASSERT_EQ(Prepare(PairedStrata(c.strata).c_str(), false), 0);
    EXPECT_EQ(design_.replicateCount, c.replicates);
    EXPECT_EQ(design_.denominatorDf, c.strata);
    EXPECT_EQ(design_.dfPerVariable[0], c.strata);
    const qax::LogLine* raised = Line(836, MsgReplicatesRaised);
    EXPECT_EQ(raised != nullptr, c.raised);
    if (raised != nullptr) {
      EXPECT_NE(raised->text.find(std::to_string(c.replicates)), std::string::npos) << raised->text;
      EXPECT_NE(raised->text.find(std::to_string(static_cast<int>(c.reps))), std::string::npos) << raised->text;
    }
  }
}

// One input observation: its stratum, cluster level, response, weight and
// whether its PSU is the first one met in its stratum.
struct Observation {
  int32_t stratum;
  int32_t cluster;
  double y;
  double w;
  bool firstPsu;
};

// Strata A and B, clusters keyed (st, cl): (A,1) 0, (A,2) 1, (B,1) 2,
// (B,2) 3. The last observation has no weight and is never written.
constexpr const char* kClustered =
    "st,cl,y,w\n"
    "B,2,1,1\n"
    "A,1,2,2\n"
    "A,2,3,1\n"
    "B,1,4,3\n"
    "A,1,5,1\n"
    "B,2,6,.\n";
const Observation kClusteredObs[] = {
    {1, 3, 1, 1, true}, {0, 0, 2, 2, true}, {0, 1, 3, 1, false}, {1, 2, 4, 3, false}, {0, 0, 5, 1, true}};

// Without CLUSTER every observation is a PSU.
constexpr const char* kUnclustered =
    "st,cl,y,w\n"
    "B,0,1,1\n"
    "A,0,2,2\n"
    "A,0,3,1\n"
    "B,0,4,3\n"
    "B,0,5,.\n";
const Observation kUnclusteredObs[] = {{1, -1, 1, 1, true}, {0, -1, 2, 2, true}, {0, -1, 3, 1, false}, {1, -1, 4, 3, false}};

TEST_F(Brr, KeptPsuFollowsTheRowSigns) {
  for (bool cluster : {true, false}) {
    SCOPED_TRACE(cluster ? "CLUSTER" : "no CLUSTER");
    Restart();
    ASSERT_EQ(Prepare(cluster ? kClustered : kUnclustered, cluster), 0);
    ASSERT_EQ(design_.replicateCount, 4);
    // stratum, (cluster,) y, weight
    ASSERT_EQ(design_.baseFieldCount, cluster ? 4 : 3);
    bool firstDropped = false;
    std::vector<SourceRow> rows;
    ASSERT_EQ(RunSource(&rows), 0);
    EXPECT_EQ(design_.deletedObservations, 1);
    for (int32_t r = 0; r < 4; ++r) {
      SCOPED_TRACE(r);
      std::vector<std::vector<double>> expected;
      for (const Observation& o : cluster ? std::vector<Observation>(std::begin(kClusteredObs), std::end(kClusteredObs))
                                          : std::vector<Observation>(std::begin(kUnclusteredObs), std::end(kUnclusteredObs))) {
        const int32_t sign = Sign(4, r, o.stratum);
        if (o.stratum == 0 && sign == -1) firstDropped = true;
        if ((sign == 1) != o.firstPsu) continue;
        std::vector<double> fields{static_cast<double>(o.stratum)};
        if (cluster) fields.push_back(o.cluster);
        fields.push_back(o.y);
        fields.push_back(2 * o.w);
        expected.push_back(fields);
      }
      EXPECT_EQ(ReplicateRecords(rows, r, cluster ? 3 : 2), expected);
      EXPECT_EQ(design_.recordsWritten[r], static_cast<int32_t>(expected.size()));
    }
    EXPECT_TRUE(firstDropped) << "some replicate drops the first PSU of stratum A";
  }
}

// With FAY=0.3 the kept PSU has 1.7 w and the other one 0.3 w; without
// Fay the dropped PSU is left out.
TEST_F(Brr, FayWeights) {
  for (double eps : {0.3, 0.0}) {
    SCOPED_TRACE(eps);
    Restart();
    if (eps > 0) {
      Flag(kFayFlag);
      Number(kFayEntry, eps);
    }
    Method(MethodBrr);
    Vars(kWeightEntry, {kW});
    Vars(kStrataEntry, {kSt});
    Vars(kClusterEntry, {kCl});
    ASSERT_EQ(SetUpDesign(Open("fay", kClustered)), 0);
    EXPECT_EQ(design_.fayEpsilon, eps);
    ASSERT_EQ(Layout({kY}, {}), 0);
    ASSERT_EQ(ScanReplicateDesign(&design_, pool_), 0);
    ASSERT_EQ(SetUpBrrReplicates(&design_), 0);
    std::vector<SourceRow> rows;
    ASSERT_EQ(RunSource(&rows), 0);
    for (int32_t r = 0; r < design_.replicateCount; ++r) {
      SCOPED_TRACE(r);
      std::vector<double> expected;
      for (const Observation& o : kClusteredObs) {
        const bool kept = (Sign(4, r, o.stratum) == 1) == o.firstPsu;
        if (eps > 0 || kept) expected.push_back(eps > 0 ? (kept ? 1.7 : 0.3) * o.w : 2 * o.w);
      }
      std::vector<double> written;
      for (const auto& record : ReplicateRecords(rows, r, 3)) written.push_back(record[3]);
      ASSERT_EQ(written.size(), expected.size());
      for (size_t i = 0; i < written.size(); ++i) EXPECT_DOUBLE_EQ(written[i], expected[i]) << i;
      EXPECT_EQ(design_.recordsWritten[r], static_cast<int32_t>(expected.size()));
    }
  }
}

TEST_F(Brr, DebugProgressAtTheFirstAndLastReplicate) {
  Flag(kDebugFlag);
  ASSERT_EQ(Prepare(PairedStrata(4).c_str(), false), 0);
  ASSERT_EQ(design_.replicateCount, 8);
  std::vector<SourceRow> rows;
  ASSERT_EQ(RunSource(&rows), 0);
  for (int32_t r = 0; r < 8; ++r) ReplicateDebugNotes(&design_, r);
  EXPECT_EQ(Count(836, MsgReplicateProgress), 1);
  EXPECT_EQ(Count(836, MsgReplicateLast), 1);
  const qax::LogLine* last = Line(836, MsgReplicateLast);
  ASSERT_NE(last, nullptr);
  EXPECT_NE(last->text.find('7'), std::string::npos) << last->text;
}

// HADAMARD= rows give the signs, row r for replicate r; an entry that is
// not +1 or -1 ends the replicates before any is formed.
TEST_F(Brr, HadamardDataSetRows) {
  for (const char* rows : {"h1,h2\n-1,1\n1,-1\n1,1\n", "h1,h2\n-1,1\n1,0\n1,1\n"}) {
    const bool bad = std::string(rows).find(",0") != std::string::npos;
    SCOPED_TRACE(bad ? "bad entry" : "good rows");
    Restart();
    Method(MethodBrr);
    Vars(kWeightEntry, {kW});
    Vars(kStrataEntry, {kSt});
    DataSetOption(kHadamardEntry, Open("had", rows));
    ASSERT_EQ(SetUpDesign(Open("brr", kUnclustered)), 0);
    ASSERT_EQ(design_.replicateCount, 3);
    ASSERT_EQ(Layout({kY}, {}), 0);
    ASSERT_EQ(ScanReplicateDesign(&design_, pool_), 0);
    ASSERT_EQ(SetUpBrrReplicates(&design_), 0);
    std::vector<SourceRow> source;
    if (bad) {
      EXPECT_EQ(RunSource(&source), 1008);
      const qax::LogLine* line = Line(836, MsgHadamardBadEntry);
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->level, "ERROR");
      continue;
    }
    ASSERT_EQ(RunSource(&source), 0);
    // Row 0: stratum A (-1) keeps its second observation, B (+1) its first.
    const std::vector<std::vector<double>> first = {{1, 1, 2}, {0, 3, 2}};
    EXPECT_EQ(ReplicateRecords(source, 0, 2), first);
    // Row 1: A (+1) its first, B (-1) its second.
    const std::vector<std::vector<double>> second = {{0, 2, 4}, {1, 4, 6}};
    EXPECT_EQ(ReplicateRecords(source, 1, 2), second);
  }
}

// A stratum in which the pass meets a third PSU is a design error, whatever
// the scan counted.
TEST_F(Brr, ThirdPsuOfAStratumIsRefused) {
  ASSERT_EQ(Prepare(kClustered, true), 0);
  ASSERT_EQ(PrepareReplicateUnits(&design_, pool_), 0);
  DesignContext model{};
  model.callerData = &design_;
  ASSERT_EQ(RewindReplicateSource(&model), 0);
  // As if the pass had met two other PSUs of stratum A already.
  design_.brrSelectedPsu[0] = 5;
  design_.brrOtherPsu[0] = 6;
  while (NextReplicateSourceRecord(&model) != 0) {
  }
  EXPECT_EQ(design_.sourceStatus, 1008);
  EXPECT_EQ(Count(836, MsgBrrPsuCount), 1);
  // The message of the scan's check, by the stratum's level.
  const qax::LogLine* line = Line(836, MsgBrrPsuCount);
  ASSERT_NE(line, nullptr);
  EXPECT_NE(line->text.find("The stratum st=A has 3 primary sampling units"), std::string::npos) << line->text;
  EXPECT_NE(line->text.find("1 of the 2 strata do not have two"), std::string::npos) << line->text;
}

// A second pass (a domain's, after the full sample's) finds the same units
// and roles; without CLUSTER the PSUs are counted afresh.
TEST_F(Brr, EveryPassFindsTheSameUnits) {
  for (bool cluster : {true, false}) {
    SCOPED_TRACE(cluster ? "CLUSTER" : "no CLUSTER");
    Restart();
    ASSERT_EQ(Prepare(cluster ? kClustered : kUnclustered, cluster), 0);
    std::vector<SourceRow> first;
    ASSERT_EQ(RunSource(&first), 0);
    const std::vector<uint8_t> roles(design_.unitRole, design_.unitRole + design_.unitCount);
    DesignContext model{};
    model.callerData = &design_;
    ASSERT_EQ(RewindReplicateSource(&model), 0);
    size_t k = 0;
    for (; NextReplicateSourceRecord(&model) != 0; ++k) {
      ASSERT_LT(k, first.size());
      EXPECT_EQ(design_.currentUnit, first[k].unit) << k;
    }
    EXPECT_EQ(k, first.size());
    EXPECT_EQ(design_.sourceStatus, 0);
    EXPECT_EQ(FinishReplicateUnits(&design_), 0);
    EXPECT_EQ(std::vector<uint8_t>(design_.unitRole, design_.unitRole + design_.unitCount), roles);
  }
}

TEST_F(Brr, HadamardDataSetNeedsAColumnPerStratum) {
  Method(MethodBrr);
  Vars(kWeightEntry, {kW});
  Vars(kStrataEntry, {kSt});
  DataSetOption(kHadamardEntry, Open("had", "h1\n1\n-1\n"));
  ASSERT_EQ(SetUpDesign(Open("brr", kUnclustered)), 0);
  ASSERT_EQ(Layout({kY}, {}), 0);
  ASSERT_EQ(ScanReplicateDesign(&design_, pool_), 0);
  EXPECT_EQ(SetUpBrrReplicates(&design_), 3000);
  EXPECT_EQ(Count(836, MsgHadamardTooFewColumns), 1);
}

struct ScaleCase {
  int32_t method;
  bool fay;
  double eps;
  int32_t replicates;
  double multiplier;  // 0: the matrix is left alone
};

TEST_F(Brr, CovarianceScale) {
  const ScaleCase cases[] = {{MethodBrr, false, 0, 8, 0.125},
                             {MethodBrr, true, 0.3, 4, 1 / 1.96},
                             {MethodBrr, true, 0.5, 4, 1.0},
                             {MethodJackknife, false, 0, 8, 0}};
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.replicates);
    ReplicationDesign d{};
    d.method = c.method;
    d.procedureCode = 2;
    d.fayRequested = c.fay;
    d.fayEpsilon = c.eps;
    d.replicateCount = c.replicates;
    double cells[4] = {1, -2, std::bit_cast<double>(0xFFFFD10000000000ull), 4};
    EXPECT_EQ(ScaleBrrCovariance(&d, 4, cells), 0);
    const double m = c.multiplier == 0 ? 1 : c.multiplier;
    EXPECT_DOUBLE_EQ(cells[0], m);
    EXPECT_DOUBLE_EQ(cells[1], -2 * m);
    EXPECT_EQ(std::bit_cast<uint64_t>(cells[2]), 0xFFFFD10000000000ull);
    EXPECT_DOUBLE_EQ(cells[3], 4 * m);
    if (c.multiplier != 0) {
      EXPECT_DOUBLE_EQ(d.brrMultiplier, c.multiplier);
    }
  }
}

}  // namespace
