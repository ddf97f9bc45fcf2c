// Replicates whose weights are variables of the data: the records of each
// replicate, empty replicates, missing or negative replicate weights, the
// coefficients given by JKCOEFS= (as values, or per BY group from a data
// set) and the degrees of freedom.
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "replication/jackknife.h"
#include "tests/replication_brr/replication_fixture.h"

namespace {

constexpr int32_t kRepWeightsEntry = 22, kDfEntry = 28, kJkValuesEntry = 30, kJkDataEntry = 33, kByEntry = 0;

using Records = std::vector<std::pair<double, double>>;  // (y, replicate weight) per record

class RepWeights : public ReplicationFixture {
 protected:
  // REPWEIGHTS over the variables `first` .. `first` + 3 of `input`, whose
  // y, x and w are `y`, `y` + 1 and `y` + 2; the design is set up and the
  // records laid out.
  void Prepare(HostReader* input, int32_t y, int32_t first) {
    Vars(kWeightEntry, {y + 2});
    Vars(kRepWeightsEntry, {first, first + 1, first + 2, first + 3});
    ASSERT_LE(SetUpDesign(input), 4);
    ASSERT_EQ(Layout({y, y + 1}, {}), 0);
  }
  // The scan and the replicate set-up of the current BY group.
  void StartGroup(int32_t coefficientsCode = 0) {
    ASSERT_EQ(ScanReplicateDesign(&design_, pool_), 0);
    ASSERT_EQ(ReadJackknifeCoefficients(&design_), coefficientsCode);
    if (coefficientsCode == 0) {
      ASSERT_EQ(SetUpRepWeightReplicates(&design_), 0);
    }
  }
  // (y, replicate weight) of the records replicate r keeps; none for an
  // empty replicate.
  Records RecordsOf(const std::vector<SourceRow>& rows, int32_t r) const {
    Records out;
    if (design_.replicateEmpty[r]) return out;
    for (const auto& record : ReplicateRecords(rows, r, 2)) out.emplace_back(record[0], record[2]);
    return out;
  }
  void Numbers(int32_t entry, std::vector<double> values) {
    numbers_.push_back(std::move(values));
    options_[entry].kind = OptionNumberList;
    options_[entry].list.count = static_cast<int32_t>(numbers_.back().size());
    options_[entry].data = numbers_.back().data();
  }
  std::vector<std::vector<double>> numbers_;
};

// r3 is 0 everywhere: its replicate is empty and left out. Weights of 0 in
// the other replicates are kept.
TEST_F(RepWeights, RecordsCarryTheReplicateWeightAndEmptyReplicatesAreLeftOut) {
  Prepare(Open("rw", "y,x,w,r1,r2,r3,r4\n1,0,1,2,0,0,1\n2,0,1,0,2,0,1\n3,0,1,2,2,0,0\n"), 1, 4);
  StartGroup();
  ASSERT_EQ(design_.replicateCount, 4);
  EXPECT_EQ(design_.denominatorDf, 4);
  const std::vector<Records> expected = {
      {{1, 2}, {2, 0}, {3, 2}}, {{1, 0}, {2, 2}, {3, 2}}, {}, {{1, 1}, {2, 1}, {3, 0}}};
  const int32_t empty[] = {0, 0, 1, 0};
  std::vector<SourceRow> rows;
  ASSERT_EQ(RunSource(&rows), 0);
  for (int32_t r = 0; r < 4; ++r) {
    EXPECT_EQ(design_.replicateEmpty[r], empty[r]) << r;
    EXPECT_EQ(RecordsOf(rows, r), expected[static_cast<size_t>(r)]) << r;
    EXPECT_EQ(design_.recordsWritten[r], empty[r] ? 0 : 3) << r;
    EXPECT_EQ(design_.jackknifeCoefficients[r], 0.75);
  }
  EXPECT_EQ(design_.emptyReplicates, 1);
}

struct BadWeightCase {
  const char* name;
  const char* r1;  // the three values of r1
  int32_t group;
  int32_t number;
};

void PrintTo(const BadWeightCase& c, std::ostream* os) { *os << c.name; }

// A bad weight before a replicate's first positive one is reported as the
// emptiness test's (626/503), one after it as the replicate's (625/2140).
const BadWeightCase kBadWeights[] = {
    {"NegativeBeforeFirstPositive", "-1 2 2", 626, 503},
    {"MissingBeforeFirstPositive", ". 0 2", 626, 503},
    {"NegativeAfterFirstPositive", "2 -1 2", 625, 2140},
    {"MissingAfterFirstPositive", "0 2 .", 625, 2140},
};

class BadRepWeights : public RepWeights, public ::testing::WithParamInterface<BadWeightCase> {};

TEST_P(BadRepWeights, EndTheStepAsADesignError) {
  const BadWeightCase& c = GetParam();
  std::string data = "y,x,w,r1,r2,r3,r4\n";
  std::string values = c.r1;
  for (int i = 0; i < 3; ++i) {
    const size_t space = values.find(' ');
    data += std::to_string(i + 1) + ",0,1," + values.substr(0, space) + ",1,1,1\n";
    values = space == std::string::npos ? "" : values.substr(space + 1);
  }
  Prepare(Open("bad", data), 1, 4);
  StartGroup();
  std::vector<SourceRow> rows;
  EXPECT_EQ(RunSource(&rows), 1008);
  const qax::LogLine* line = Line(c.group, c.number);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, "ERROR");
  EXPECT_NE(line->text.find("r1"), std::string::npos) << line->text;
  EXPECT_EQ(Count(c.group == 626 ? 625 : 626, c.group == 626 ? 2140 : 503), 0);
}

INSTANTIATE_TEST_SUITE_P(Weights, BadRepWeights, ::testing::ValuesIn(kBadWeights),
                         [](const auto& test) { return std::string(test.param.name); });

struct CoefficientCase {
  const char* name;
  std::vector<double> values;  // JKCOEFS=
  double df;                   // DF=, 0 for none
  std::vector<double> alpha;
  int32_t denominatorDf;
};

void PrintTo(const CoefficientCase& c, std::ostream* os) { *os << c.name; }

const CoefficientCase kCoefficients[] = {
    {"OneValueServesEveryReplicate", {0.5}, 0, {0.5, 0.5, 0.5, 0.5}, 4},
    {"OneValuePerReplicate", {0.1, 0.2, 0.3, 0.4}, 0, {0.1, 0.2, 0.3, 0.4}, 4},
    {"DfIsTruncated", {0.5}, 2.7, {0.5, 0.5, 0.5, 0.5}, 2},
};

class GivenCoefficients : public RepWeights, public ::testing::WithParamInterface<CoefficientCase> {};

TEST_P(GivenCoefficients, BecomeTheReplicateCoefficients) {
  const CoefficientCase& c = GetParam();
  Numbers(kJkValuesEntry, c.values);
  if (c.df > 0) Number(kDfEntry, c.df);
  Prepare(Open("coef", "y,x,w,r1,r2,r3,r4\n1,0,1,1,1,1,1\n2,0,1,1,1,1,1\n"), 1, 4);
  StartGroup();
  EXPECT_EQ(design_.denominatorDf, c.denominatorDf);
  std::vector<SourceRow> rows;
  ASSERT_EQ(RunSource(&rows), 0);
  for (int32_t r = 0; r < 4; ++r) EXPECT_EQ(design_.jackknifeCoefficients[r], c.alpha[static_cast<size_t>(r)]) << r;
}

INSTANTIATE_TEST_SUITE_P(Values, GivenCoefficients, ::testing::ValuesIn(kCoefficients),
                         [](const auto& test) { return std::string(test.param.name); });

// A JKCOEFS= data set read per BY group: group 1 has three rows for four
// non-empty replicates (836/305 at the fourth), group 2 one row for all,
// group 3 none (836/320).
TEST_F(RepWeights, CoefficientsPerByGroup) {
  host_.setBy(qax::ByRequest{{qax::ByVariable{"g", false}}, false});
  HostReader* coefficients = Open("jkby", "g,JKCoefficient\n1,0.1\n1,0.2\n1,0.3\n2,0.5\n");
  DataSetOption(kJkDataEntry, coefficients);
  Vars(kByEntry, {1});
  HostReader* input = Open("byrw",
                           "g,y,x,w,r1,r2,r3,r4\n"
                           "1,1,0,1,1,1,1,1\n1,2,0,1,1,1,1,1\n"
                           "2,3,0,1,1,1,1,1\n2,4,0,1,1,0,1,1\n"
                           "3,5,0,1,1,1,1,1\n3,6,0,1,1,1,1,1\n");
  Prepare(input, 2, 5);
  const HostDataSetLibVector* ds = DataSetLib();
  ASSERT_EQ(ds->DsPosition(input, 'F'), 0);

  ASSERT_EQ(ds->DsNextGroup(input), 1);
  ASSERT_EQ(ds->DsPosition(input, 'B'), 0);
  StartGroup();
  EXPECT_EQ(design_.givenCoefficientCount, 3);
  const double given[] = {0.1, 0.2, 0.3};
  std::vector<SourceRow> rows;
  EXPECT_EQ(RunSource(&rows), 108);
  for (int32_t r = 0; r < 3; ++r) EXPECT_EQ(design_.jackknifeCoefficients[r], given[r]) << r;
  const qax::LogLine* line = Line(836, 305);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, "ERROR");
  EXPECT_NE(line->text.find("4 replicates"), std::string::npos) << line->text;

  ASSERT_EQ(ds->DsNextGroup(input), 1);
  ASSERT_EQ(ds->DsPosition(input, 'B'), 0);
  StartGroup();
  EXPECT_EQ(design_.givenCoefficientCount, 0);
  ASSERT_EQ(RunSource(&rows), 0);
  for (int32_t r = 0; r < 4; ++r) EXPECT_EQ(design_.jackknifeCoefficients[r], 0.5) << r;
  EXPECT_EQ(Count(836, 305), 1);

  ASSERT_EQ(ds->DsNextGroup(input), 1);
  ASSERT_EQ(ds->DsPosition(input, 'B'), 0);
  StartGroup(1008);
  EXPECT_EQ(Count(836, 320), 1);
}

// CountObservations counts the current BY group and, when asked, puts the
// reader back at its start.
TEST_F(RepWeights, CountObservationsOfTheGroup) {
  host_.setBy(qax::ByRequest{{qax::ByVariable{"g", false}}, false});
  HostReader* data = Open("count", "g,v\n1,1\n1,2\n1,3\n2,4\n");
  const HostDataSetLibVector* ds = DataSetLib();
  ASSERT_EQ(ds->DsNextGroup(data), 1);
  EXPECT_EQ(CountObservations(data, 1), 3);
  EXPECT_EQ(CountObservations(data, 0), 3);
  EXPECT_EQ(CountObservations(data, 0), 0);
  ASSERT_EQ(ds->DsNextGroup(data), 1);
  EXPECT_EQ(CountObservations(data, 1), 1);
  EXPECT_EQ(CountObservations(nullptr, 1), 0);
}

}  // namespace
