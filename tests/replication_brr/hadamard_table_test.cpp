// The HadamardMatrix table: one row per replicate, one column per stratum,
// from the generated matrix or from the HADAMARD= data set.
#include <string>
#include <vector>

#include "common/output_objects.h"
#include "qax/output.h"
#include "replication/brr.h"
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

// Sylvester's matrix of order 4 (its column 0 is all +1 already): the
// table leaves out that column, so its rows are entries 1 to 3 of each row.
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
  EXPECT_EQ(table.labelRef, "836/2450");
  EXPECT_EQ(Rows(table), (std::vector<std::vector<int64_t>>{{1, 1, 1}, {-1, 1, -1}, {1, -1, -1}, {-1, -1, 1}}));
}

// One column a stratum and nothing else: Col1 to ColH on the template
// column "Col", each labelled from the catalog with its stratum's number,
// so that no two columns carry the same heading.
TEST_F(HadamardTable, OneColumnPerStratumLabelledWithItsStratum) {
  ASSERT_EQ(Prepare(), 0);
  ASSERT_EQ(PrintHadamardMatrix(&design_, pool_, manager_), 0);
  const auto& published = host_.output().published();
  ASSERT_EQ(published.size(), 1u);
  const std::vector<qax::ColumnInfo>& columns = published[0].columns;
  ASSERT_EQ(columns.size(), 3u);
  for (size_t j = 0; j < columns.size(); ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(columns[j].name, "Col" + std::to_string(j + 1)) << "a shared template column keeps each column's name";
    EXPECT_EQ(columns[j].templateName, "Col");
    EXPECT_EQ(columns[j].labelRef, "836/2470");
    EXPECT_EQ(columns[j].label, "Stratum " + std::to_string(j + 1));
    EXPECT_EQ(columns[j].type, "int");
    EXPECT_EQ(columns[j].width, 2);
  }
}

TEST_F(HadamardTable, DataSetRowsAsGiven) {
  DataSetOption(kHadamardEntry, Open("had", "a,b,c\n1,1,1\n1,-1,-1\n-1,1,-1\n"));
  ASSERT_EQ(Prepare(), 0);
  ASSERT_EQ(design_.replicateCount, 3);
  ASSERT_EQ(PrintHadamardMatrix(&design_, pool_, manager_), 0);
  const auto& published = host_.output().published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].columns.size(), 3u);
  EXPECT_EQ(Rows(published[0]), (std::vector<std::vector<int64_t>>{{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}}));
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
