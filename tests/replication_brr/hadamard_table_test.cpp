// The HadamardMatrix table: one row per replicate, one column per stratum,
// from the generated matrix or from the HADAMARD= data set.
#include <string>
#include <vector>

#include "common/output_objects.h"
#include "qax/output.h"
#include "replication/brr.h"
#include "replication/hadamard.h"
#include "tests/replication_brr/replication_fixture.h"

namespace {

constexpr int32_t kSt = 1, kY = 3, kW = 4;

class HadamardTable : public ReplicationFixture {
 protected:
  void SetUp() override {
    ReplicationFixture::SetUp();
    ASSERT_EQ(ObjectLib()->ObjCreateRoot(&root_, 0), 0);
    ObjectAttribute create[4] = {AttrText(143, "vantry", 6), AttrText(146, "manager", 7), AttrOutSlot(144, &manager_),
                                 AttrInt(383, 624)};
    ASSERT_EQ(InvokeMethod(root_, nullptr, MethodCreateObject, 4, create), 0);
    Method(MethodBrr);
    Flag(kPrinthFlag);
    Vars(kWeightEntry, {kW});
    Vars(kStrataEntry, {kSt});
  }
  // Three strata of two observations.
  int32_t Prepare() {
    int32_t code = SetUpDesign(Open("brr", "st,cl,y,w\nA,0,1,1\nA,0,2,1\nB,0,3,1\nB,0,4,1\nC,0,5,1\nC,0,6,1\n"));
    if (code > 4) return code;
    if ((code = Layout({kY}, {})) != 0) return code;
    if ((code = ScanReplicateDesign(&design_, pool_)) != 0) return code;
    return SetUpBrrReplicates(&design_);
  }
  std::vector<std::vector<int64_t>> Rows(const qax::PublishedObject& table) {
    std::vector<std::vector<int64_t>> rows;
    for (const auto& row : table.rows) {
      std::vector<int64_t> values;
      for (const qax::Cell& c : row) values.push_back(c.integer);
      rows.push_back(values);
    }
    return rows;
  }
  void* root_ = nullptr;
  void* manager_ = nullptr;
};

TEST_F(HadamardTable, GeneratedRowsWithoutTheirFirstEntry) {
  ASSERT_EQ(Prepare(), 0);
  ASSERT_TRUE(design_.printHadamard);
  ASSERT_EQ(design_.replicateCount, 4);
  ASSERT_EQ(PrintHadamardMatrix(&design_, pool_, manager_), 0);
  const auto& published = host_.output().published();
  ASSERT_EQ(published.size(), 1u);
  const qax::PublishedObject& table = published[0];
  EXPECT_EQ(table.name, "HadamardMatrix");
  EXPECT_EQ(table.path, "Quor.Talvorn.Hadamard");
  ASSERT_EQ(table.columns.size(), 4u);
  EXPECT_EQ(table.columns[0].name, "Replicate");
  for (size_t j = 1; j <= 3; ++j) {
    EXPECT_EQ(table.columns[j].name, "Col" + std::to_string(j)) << "every column has a name of its own";
    EXPECT_EQ(table.columns[j].label, table.columns[j].name);
  }
  std::vector<std::vector<int64_t>> expected;
  for (int32_t r = 0; r < 4; ++r) {
    const int32_t* row = GenerateHadamard(pool_, 4, r, nullptr, 'c');
    ASSERT_NE(row, nullptr);
    expected.push_back({r + 1, row[1], row[2], row[3]});
  }
  EXPECT_EQ(Rows(table), expected);
}

TEST_F(HadamardTable, DataSetRowsAsGiven) {
  DataSetOption(kHadamardEntry, Open("had", "a,b,c\n1,1,1\n1,-1,-1\n-1,1,-1\n"));
  ASSERT_EQ(Prepare(), 0);
  ASSERT_EQ(design_.replicateCount, 3);
  ASSERT_EQ(PrintHadamardMatrix(&design_, pool_, manager_), 0);
  const auto& published = host_.output().published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(Rows(published[0]), (std::vector<std::vector<int64_t>>{{1, 1, 1, 1}, {2, 1, -1, -1}, {3, -1, 1, -1}}));
}

// A failed end of the data is reported and its status returned, not a
// procedure code; nothing is published.
TEST_F(HadamardTable, FailedEndOfDataReturnsItsStatus) {
  ASSERT_EQ(Prepare(), 0);
  host_.output().failMethod(MethodEndData, -77);
  EXPECT_EQ(PrintHadamardMatrix(&design_, pool_, manager_), -77);
  EXPECT_TRUE(host_.output().published().empty());
}

}  // namespace
