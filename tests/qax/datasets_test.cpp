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

// One data set written in the ways a CSV file may hold it: each must read
// as the same values.
TEST_F(DataSetsTest, LineEndsQuotesAndBlankLinesDoNotChangeTheValues) {
  const char* files[] = {
      "n,c\n1,ab\n-2.5,\"x,y\"\n.B,z\n",
      "n,c\r\n1,ab\r\n-2.5,\"x,y\"\r\n.B,z\r\n",
      "n,c\n\n1,ab\n\r\n\"-2.5\",\"x,y\"\n.B,\"z\"",
      "\xEF\xBB\xBFn,c\n +1 ,a\rb\n-25e-1,x\"\"\n.b,z\n",
  };
  for (const char* text : files) {
    Write("same.csv", text);
    libraries_.forget("same");
    std::string error;
    auto ds = libraries_.open("same", &error);
    ASSERT_NE(ds, nullptr) << error;
    ASSERT_EQ(ds->rows, 3) << text;
    EXPECT_EQ(ds->variables[0].type, HostNumeric) << text;
    EXPECT_EQ(ds->numbers[0][0], 1.0) << text;
    EXPECT_EQ(ds->numbers[0][1], -2.5) << text;
    EXPECT_EQ(Bits(ds->numbers[0][2]) >> 40 & 0xFF, static_cast<uint8_t>(~'B')) << text;
    ASSERT_EQ(ds->variables[1].type, HostCharacter) << text;
    EXPECT_EQ(ds->variables[1].length, 3) << text;
    EXPECT_EQ(ds->texts[1][0].substr(0, 2), "ab") << text;
    EXPECT_EQ(ds->texts[1][2], "z  ") << text;
  }
}

// A column read as numbers until a later value is text holds the raw text
// of every row, the earlier ones included.
TEST_F(DataSetsTest, AColumnThatTurnsToTextLaterKeepsTheEarlierValuesAsWritten) {
  Write("late.csv", "id,code\n1, 7\n\n2,\"12\"\r\n3,abcd\n4,.\n");
  std::string error;
  auto ds = libraries_.open("late", &error);
  ASSERT_NE(ds, nullptr) << error;
  ASSERT_EQ(ds->rows, 4);
  ASSERT_EQ(ds->variables[1].type, HostCharacter);
  EXPECT_EQ(ds->variables[1].length, 4);
  EXPECT_EQ(ds->texts[1][0], " 7  ");
  EXPECT_EQ(ds->texts[1][1], "12  ");
  EXPECT_EQ(ds->texts[1][2], "abcd");
  EXPECT_EQ(ds->texts[1][3], ".   ");
  EXPECT_EQ(ds->variables[0].type, HostNumeric);
  EXPECT_EQ(ds->numbers[0][3], 4.0);
}

// Files larger than the reader's blocks, with lines that straddle them and
// one line longer than a block; a numeric column holds 8 bytes a row.
TEST_F(DataSetsTest, LargeFilesAndLongLinesReadWhole) {
  const int rows = 150000;
  std::string text = "i,half\n";
  for (int i = 0; i < rows; ++i) text += std::to_string(i) + "," + std::to_string(i) + ".5\n";
  Write("big.csv", text);
  std::string error;
  auto ds = libraries_.open("big", &error);
  ASSERT_NE(ds, nullptr) << error;
  ASSERT_EQ(ds->rows, rows);
  for (int i = 0; i < rows; ++i) {
    ASSERT_EQ(ds->numbers[0][static_cast<size_t>(i)], i) << i;
    ASSERT_EQ(ds->numbers[1][static_cast<size_t>(i)], i + 0.5) << i;
  }
  EXPECT_LE(ds->numbers[1].capacity(), static_cast<size_t>(rows) + rows / 8 + 64);

  const size_t columns = 40, wide = 30000;  // a line of 1.2 MB
  std::string names, values, shorts;
  for (size_t k = 0; k < columns; ++k) {
    names += (k ? ",v" : "v") + std::to_string(k);
    values += (k ? "," : "") + std::string(wide, static_cast<char>('a' + k % 26));
    shorts += k ? ",y" : "y";
  }
  Write("wide.csv", names + "\n" + values + "\n" + shorts + "\n");
  ds = libraries_.open("wide", &error);
  ASSERT_NE(ds, nullptr) << error;
  ASSERT_EQ(ds->rows, 2);
  EXPECT_EQ(ds->variables[39].length, static_cast<int32_t>(wide));
  EXPECT_EQ(ds->texts[39][0], std::string(wide, 'n'));
  EXPECT_EQ(ds->texts[39][1], "y" + std::string(wide - 1, ' '));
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
