// CSV data sets and the libraries that hold them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "qax/datasets.h"

namespace {

class DataSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("talvorn-ds-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    libraries_.setWork(folder_.string());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void Write(const std::string& file, const std::string& text) { std::ofstream(folder_ / file) << text; }
  static uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }
  std::filesystem::path folder_;
  qax::Libraries libraries_;
};

TEST_F(DataSetsTest, ColumnsAreNumericUnlessAValueIsText) {
  Write("schools.csv", "id,stype,api00,pw\n1,E,693,44.21\n2,\"M, H\",.,.A\n3,H,570e0,\n");
  std::string error;
  auto ds = libraries_.open("Schools", &error);
  ASSERT_NE(ds, nullptr) << error;
  EXPECT_EQ(ds->rows, 3);
  EXPECT_EQ(ds->displayName(), "WORK.SCHOOLS");
  ASSERT_EQ(ds->variables.size(), 4u);
  EXPECT_EQ(ds->variables[1].type, HostCharacter);
  EXPECT_EQ(ds->variables[1].length, 4);
  EXPECT_EQ(ds->texts[1][0], "E   ");
  EXPECT_EQ(ds->texts[1][1], "M, H");
  EXPECT_EQ(ds->variables[2].type, HostNumeric);
  EXPECT_EQ(ds->numbers[2][2], 570.0);
  EXPECT_EQ(Bits(ds->numbers[2][1]), 0xFFFFD10000000000ull) << "'.' is the standard missing value";
  EXPECT_EQ(Bits(ds->numbers[3][1]) >> 40 & 0xFF, static_cast<uint8_t>(~'A')) << "'.A' keeps its letter";
  EXPECT_TRUE(std::isnan(ds->numbers[3][2])) << "an empty value is missing";
  EXPECT_EQ(ds->find("API00"), 3);
  EXPECT_EQ(ds->find("nosuch"), 0);
  HostVariableDescriptor d = ds->descriptor(2);
  EXPECT_EQ(std::string(d.name, static_cast<size_t>(d.nameLength)), "stype");
  EXPECT_EQ(d.type, HostCharacter);
  EXPECT_EQ(d.number, 2);
  EXPECT_EQ(libraries_.open("work.schools", &error), ds) << "a data set is read once and shared";
}

TEST_F(DataSetsTest, BadFilesAreRefusedWithTheFileAndLine) {
  struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "empty"},
      {"a,b\n1,2\n3\n", "line 3"},
      {"a,1b\n1,2\n", "not a valid variable name"},
      {"a,A\n1,2\n", "named twice"},
      {"a,b\n1,\"open\n", "not closed"},
  };
  for (const auto& c : cases) {
    Write("bad.csv", c.text);
    libraries_.forget("bad");
    std::string error;
    EXPECT_EQ(libraries_.open("bad", &error), nullptr) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find("bad.csv"), std::string::npos) << error;
  }
}

TEST_F(DataSetsTest, NamesCannotReachOutsideTheirLibrary) {
  std::string error;
  for (const char* name : {"../secret", "/etc/passwd", "a.b.c", "lib./x", "1abc", "work.a-b"}) {
    EXPECT_EQ(libraries_.open(name, &error), nullptr) << name;
    EXPECT_NE(error.find("not a valid data-set name"), std::string::npos) << error;
  }
  EXPECT_EQ(libraries_.open("nolib.x", &error), nullptr);
  EXPECT_NE(error.find("library NOLIB"), std::string::npos) << error;
  EXPECT_EQ(libraries_.open("missing", &error), nullptr);
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

}  // namespace
