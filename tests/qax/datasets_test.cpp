// CSV data sets and the libraries that hold them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "host/host_root.h"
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
  using namespace std::string_literals;
  struct {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "empty"},
      {"a,b\n1,2\n3\n", "line 3"},
      {"a,b\n1,\"open\n", "not closed"},
      // A header with no comma but another separator: the file is not read
      // as one column of text.
      {"id;y;x\n1;2,5;3\n", "line 1: the header has no comma but semicolons between its names: a data set is a "
                             "comma-separated file. Save the file as CSV with commas between the values and points"},
      {"\"id\";\"y\"\n1;2\n", "no comma but semicolons"},
      {"id\ty\tx\n1\t2\t3\n", "the header has no comma but tabs between its names: a data set is a comma-separated"},
      {"\xEF\xBB\xBFid\ty\n", "no comma but tabs"},
      // Text saved as UTF-16 or UTF-32, with the byte-order mark: "id,y", a
      // row "1,2".
      {"\xFF\xFEi\0d\0,\0y\0\n\0\x31\0,\0\x32\0\n\0"s,
       "is UTF-16 text (little-endian), as its byte-order mark says, not UTF-8: save it as UTF-8 text."},
      {"\xFE\xFF\0i\0d\0,\0y\0\n\0\x31\0,\0\x32\0\n"s, "is UTF-16 text (big-endian)"},
      {"\xFF\xFE\0\0i\0\0\0,\0\0\0y\0\0\0"s, "is UTF-32 text (little-endian)"},
      {"\0\0\xFE\xFF\0\0\0i\0\0\0,\0\0\0y"s, "is UTF-32 text (big-endian)"},
      {"\xFF\xFE"s, "is UTF-16 text (little-endian)"},
  };
  for (const auto& c : cases) {
    Write("bad.csv", c.text);
    libraries_.forget("bad");
    std::string error;
    EXPECT_EQ(libraries_.open("bad", &error), nullptr) << c.says;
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
      "\xEF\xBB\xBFn,c\n +1 ,ab\n-25e-1,x\"\"\n.b,z\n",
      "n,c\r1,ab\r\r-2.5,\"x,y\"\r.B,z",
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

// What other programs write into a CSV file: line breaks inside quoted
// fields, "NA" for a missing value, numbers beyond the range of a double.
TEST_F(DataSetsTest, QuotedLineBreaksAndNaReadAsOtherProgramsMeanThem) {
  Write("r.csv", "id,note,y\n1,\"two\nlines\",NA\n2,\"say \"\"hi\"\"\",3.5\n3,\"a\r\nb\",1e-400\n4,NA,4.9e-324\n");
  std::string error;
  auto ds = libraries_.open("r", &error);
  ASSERT_NE(ds, nullptr) << error;
  ASSERT_EQ(ds->rows, 4);
  ASSERT_EQ(ds->variables[1].type, HostCharacter);
  EXPECT_EQ(ds->variables[1].length, 9);
  EXPECT_EQ(ds->texts[1][0], "two\nlines");
  EXPECT_EQ(ds->texts[1][1], "say \"hi\" ");
  EXPECT_EQ(ds->texts[1][2].substr(0, 4), "a\r\nb");
  EXPECT_EQ(ds->texts[1][3], std::string(9, ' ')) << "an unquoted NA in a character column is missing (blank)";
  EXPECT_EQ(ds->variables[1].firstTextLine, 2) << "the first text value is on line 2";
  ASSERT_EQ(ds->variables[2].type, HostNumeric);
  EXPECT_EQ(Bits(ds->numbers[2][0]), 0xFFFFD10000000000ull) << "NA is the standard missing value";
  EXPECT_EQ(ds->numbers[2][1], 3.5);
  EXPECT_EQ(ds->numbers[2][2], 0.0) << "an underflow reads as 0";
  EXPECT_EQ(ds->numbers[2][3], 4.9e-324) << "the smallest subnormal";

  // The line of a bad record counts the line breaks inside quotes.
  Write("bad.csv", "a,b\n1,\"x\ny\"\n2\n");
  EXPECT_EQ(libraries_.open("bad", &error), nullptr);
  EXPECT_NE(error.find("line 4:"), std::string::npos) << error;
}

// A header with names that are not variable names, or that repeat one, is
// read with names made valid; one NOTE lists the columns renamed.
TEST_F(DataSetsTest, HeaderNamesAreMadeValidAndUnique) {
  const std::string a40(40, 'a'), b32(32, 'b'), B32(32, 'B');
  struct {
    const char* what;
    std::string header;
    std::vector<std::string> names;
    std::vector<std::string> noted;  // "column N 'written' is NAME", each renamed column in order
  } cases[] = {
      {"valid names are kept as written", "Cds, sType ,_x9", {"Cds", "sType", "_x9"}, {}},
      {"invalid characters and a leading digit",
       "female.head,female head,2010pop,x",
       {"female_head", "female_head_2", "_2010pop", "x"},
       {"column 1 'female.head' is female_head", "column 2 'female head' is female_head_2",
        "column 3 '2010pop' is _2010pop"}},
      {"an empty name is VARn, n its column", "y,,\"\",VAR2", {"y", "VAR2_2", "VAR3", "VAR2"},
       {"column 2 '' is VAR2_2", "column 3 '' is VAR3"}},
      {"names differing only in case", "nh,Nh,NH,w", {"nh", "Nh_2", "NH_3", "w"},
       {"column 2 'Nh' is Nh_2", "column 3 'NH' is NH_3"}},
      {"a made name never takes a name written later", "a.b,x,X,x_2,a_b", {"a_b_2", "x", "X_3", "x_2", "a_b"},
       {"column 1 'a.b' is a_b_2", "column 3 'X' is X_3"}},
      {"long names are cut to 32 characters, suffix included",
       a40 + "," + a40 + "z," + b32 + "," + B32 + ",1" + a40,
       {std::string(32, 'a'), std::string(30, 'a') + "_2", b32, std::string(30, 'B') + "_2", "_1" + std::string(30, 'a')},
       {"column 1 '" + a40 + "' is " + std::string(32, 'a'), "column 2 '" + a40 + "z' is " + std::string(30, 'a') + "_2",
        "column 4 '" + B32 + "' is " + std::string(30, 'B') + "_2", "column 5 '1" + a40 + "' is _1" + std::string(30, 'a')}},
      {"a UTF-8 character is one underscore", "\xC3\xA9t\xC3\xA9,prix \xE2\x82\xAC", {"_t_", "prix__"},
       {"column 1 '\xC3\xA9t\xC3\xA9' is _t_", "column 2 'prix \xE2\x82\xAC' is prix__"}},
  };
  for (const auto& c : cases) {
    std::string row;
    for (size_t k = 0; k < c.names.size(); ++k) row += k ? ",1" : "1";
    Write("names.csv", c.header + "\n" + row + "\n");
    libraries_.forget("names");
    std::string error;
    auto ds = libraries_.open("names", &error);
    ASSERT_NE(ds, nullptr) << c.what << ": " << error;
    ASSERT_EQ(ds->variables.size(), c.names.size()) << c.what;
    for (size_t k = 0; k < c.names.size(); ++k) {
      EXPECT_EQ(ds->variables[k].name, c.names[k]) << c.what << ", column " << k + 1;
      EXPECT_EQ(ds->find(c.names[k]), static_cast<int32_t>(k + 1)) << c.what << ": " << c.names[k];
    }
    if (c.noted.empty()) {
      EXPECT_TRUE(ds->notes.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(ds->notes.size(), 1u) << c.what;
    const std::string& note = ds->notes[0];
    EXPECT_NE(note.find("names.csv"), std::string::npos) << note;
    std::string listed;
    for (const std::string& n : c.noted) listed += (listed.empty() ? "" : ", ") + n;
    EXPECT_NE(note.find(": " + listed + "."), std::string::npos) << c.what << "\n" << note;
  }
}

// The NOTE of renamed columns lists the first ten and counts the rest: a
// header of 20,000 equal names made one log line of half a megabyte.
TEST_F(DataSetsTest, TheNoteOfRenamedColumnsListsTheFirstTenAndCountsTheRest) {
  const struct {
    int columns;      // all named "v": the first keeps it, the others are renamed
    const char* end;  // how the note ends after the tenth listed column
  } cases[] = {
      {11, "column 11 'v' is v_11."},
      {12, "column 11 'v' is v_11, and 1 more column (11 in all)."},
      {13, "column 11 'v' is v_11, and 2 more columns (12 in all)."},
      {20000, "column 11 'v' is v_11, and 19989 more columns (19999 in all)."},
  };
  for (const auto& c : cases) {
    std::string names, values;
    for (int k = 0; k < c.columns; ++k) {
      names += k ? ",v" : "v";
      values += k ? ",1" : "1";
    }
    Write("same.csv", names + "\n" + values + "\n");
    libraries_.forget("same");
    std::string error;
    auto ds = libraries_.open("same", &error);
    ASSERT_NE(ds, nullptr) << error;
    EXPECT_EQ(ds->variables.back().name, "v_" + std::to_string(c.columns)) << "every column is still renamed";
    ASSERT_EQ(ds->notes.size(), 1u);
    const std::string& note = ds->notes[0];
    EXPECT_NE(note.find("are made valid: column 2 'v' is v_2, column 3 'v' is v_3,"), std::string::npos) << note;
    EXPECT_EQ(note.find("column 12 "), std::string::npos) << note;
    ASSERT_GE(note.size(), std::strlen(c.end));
    EXPECT_EQ(note.substr(note.size() - std::strlen(c.end)), c.end) << c.columns;
    EXPECT_LT(note.size(), 500u + folder_.string().size()) << c.columns;
  }
}

// A spreadsheet's CSV file: a byte-order mark, then quoted names. In a
// character column an empty field and an unquoted NA are missing (blank),
// a quoted "NA" is the text NA; in a numeric column NA is missing, quoted
// or not, as a quoted number is a number.
TEST_F(DataSetsTest, NaAndEmptyFieldsAreMissingInEveryColumnUnlessQuoted) {
  // late: numbers and NA until its last row, so its first rows are read
  // again as text; early: text from its first row on.
  Write("sheet.csv",
        "\xEF\xBB\xBF\"cds\",\"late\",\"early\",\"y\"\n"
        "1,NA,x,NA\n"
        "2,\"NA\",NA,\"3\"\n"
        "3,,\"NA\",\"NA\"\n"
        "4, NA ,\"\",4\n"
        "5,E,NA ,\n");
  std::string error;
  auto ds = libraries_.open("sheet", &error);
  ASSERT_NE(ds, nullptr) << error;
  ASSERT_EQ(ds->variables.size(), 4u);
  EXPECT_EQ(ds->variables[0].name, "cds") << "the mark and the quotes are not part of the name";
  EXPECT_TRUE(ds->notes.empty());
  ASSERT_EQ(ds->rows, 5);
  ASSERT_EQ(ds->variables[1].type, HostCharacter);
  ASSERT_EQ(ds->variables[2].type, HostCharacter);
  const char* late[] = {"  ", "NA", "  ", "  ", "E "};
  const char* early[] = {"  ", "  ", "NA", "  ", "  "};
  for (size_t r = 0; r < 5; ++r) {
    EXPECT_EQ(ds->texts[1][r], late[r]) << "late, row " << r + 1;
    EXPECT_EQ(ds->texts[2][r], r == 0 ? "x " : early[r]) << "early, row " << r + 1;
  }
  ASSERT_EQ(ds->variables[3].type, HostNumeric);
  EXPECT_EQ(Bits(ds->numbers[3][0]), 0xFFFFD10000000000ull);
  EXPECT_EQ(ds->numbers[3][1], 3.0);
  EXPECT_EQ(Bits(ds->numbers[3][2]), 0xFFFFD10000000000ull) << "a quoted NA in a numeric column";
  EXPECT_EQ(ds->numbers[3][3], 4.0);
  EXPECT_TRUE(std::isnan(ds->numbers[3][4]));

  // A one-column file has no separator to find.
  Write("one.csv", "\xEF\xBB\xBF\"only one\"\n1\nNA\n");
  ds = libraries_.open("one", &error);
  ASSERT_NE(ds, nullptr) << error;
  ASSERT_EQ(ds->variables.size(), 1u);
  EXPECT_EQ(ds->variables[0].name, "only_one");
  EXPECT_EQ(ds->rows, 2);
}

// A value the reader cannot hold as a number fails a numeric column with
// the file, line, column and value; real text still makes a character column.
TEST_F(DataSetsTest, NumbersOutOfRangeAreErrorsThatNameTheValue) {
  const std::string digits400 = "1" + std::string(399, '0');
  struct {
    std::string column;
    const char* says;
  } cases[] = {
      {"1\n1e999\n", "line 3, column 2 (v): the value '1e999' is out of the range of numbers."},
      {"-1e309\n2\n", "line 2, column 2 (v): the value '-1e309' is out of the range"},
      {digits400 + "\n", "line 2, column 2 (v): the value '1000000000000000000000000000000000000000... (400 characters)' is out"},
      {"inf\n", "the value 'inf' is not a finite number"},
      {"1\nNaN\n", "line 3, column 2 (v): the value 'NaN' is not a finite number"},
      {"-Infinity\n", "the value '-Infinity' is not a finite number"},
  };
  for (const auto& c : cases) {
    // Each value of the column goes with id 1, 2, ...
    std::string text = "id,v\n";
    int id = 0;
    for (size_t from = 0; from < c.column.size();) {
      const size_t nl = c.column.find('\n', from);
      text += std::to_string(++id) + "," + c.column.substr(from, nl - from) + "\n";
      from = nl + 1;
    }
    Write("bad.csv", text);
    libraries_.forget("bad");
    std::string error;
    int32_t code = 0;
    EXPECT_EQ(libraries_.open("bad", &error, &code), nullptr) << text;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find("bad.csv"), std::string::npos) << error;
    EXPECT_EQ(code, RcStatementError);
  }
  Write("text.csv", "v\n1e999\ninf\nabc\n");
  std::string error;
  auto ds = libraries_.open("text", &error);
  ASSERT_NE(ds, nullptr) << error;
  EXPECT_EQ(ds->variables[0].type, HostCharacter);
  EXPECT_EQ(ds->texts[0][0], "1e999");
  EXPECT_EQ(ds->variables[0].firstTextLine, 4);
  EXPECT_EQ(ds->variables[0].firstText, "abc");
}

// Only regular files are data sets: a FIFO would block, a device never ends,
// a link to itself cannot be resolved; each is an error that names the file.
TEST_F(DataSetsTest, WhatIsNotARegularFileIsRefusedAtOnce) {
  std::filesystem::create_directory(folder_ / "dir.csv");
  ASSERT_EQ(::mkfifo((folder_ / "fifo.csv").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", folder_ / "zero.csv");
  std::filesystem::create_symlink(folder_ / "self.csv", folder_ / "self.csv");
  struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"dir", "it is a directory"},
      {"fifo", "it is a FIFO"},
      {"zero", "it is a device"},
      {"self", "symbolic links"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(libraries_.open(c.name, &error), nullptr) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find(std::string(c.name) + ".csv"), std::string::npos) << error;
  }
  // A folder name too long for the system is an error, not an exception.
  libraries_.define("LONG", (folder_ / std::string(300, 'f')).string());
  std::string error;
  EXPECT_EQ(libraries_.open("long.x", &error), nullptr);
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

TEST_F(DataSetsTest, FileNamesAreCaseBlindAndNeverAmbiguous) {
  Write("MixedCase.csv", "a\n1\n");
  std::string error;
  auto ds = libraries_.open("mixedcase", &error);
  ASSERT_NE(ds, nullptr) << error;
  EXPECT_EQ(ds->path, (folder_ / "MixedCase.csv").string());
  std::string path, library, member;
  ASSERT_TRUE(libraries_.pathFor("MIXEDCASE", &path, &library, &member, &error));
  EXPECT_EQ(path, (folder_ / "MixedCase.csv").string()) << "an output replaces the file that is there";
  ASSERT_TRUE(libraries_.pathFor("NewOne", &path, &library, &member, &error));
  EXPECT_EQ(path, (folder_ / "newone.csv").string());

  Write("twin.csv", "a\n1\n");
  Write("TWIN.csv", "a\n2\n");
  EXPECT_EQ(libraries_.open("Twin", &error), nullptr);
  EXPECT_NE(error.find("TWIN.csv and twin.csv"), std::string::npos) << error;
}

// Names are found through a hash: a file of 100,000 columns reads at once
// (comparing names one by one took minutes).
TEST_F(DataSetsTest, AHundredThousandColumnsReadAndResolveByName) {
  const int columns = 100000;
  std::string names, values;
  for (int k = 0; k < columns; ++k) {
    names += (k ? ",V" : "V") + std::to_string(k);
    values.append(k ? "," : "").append(std::to_string(k));
  }
  Write("wide.csv", names + "\n" + values + "\n");
  std::string error;
  auto ds = libraries_.open("wide", &error);
  ASSERT_NE(ds, nullptr) << error;
  ASSERT_EQ(ds->variables.size(), static_cast<size_t>(columns));
  EXPECT_EQ(ds->find("v99999"), columns);
  EXPECT_EQ(ds->numbers[columns - 1][0], columns - 1);
  // A name that repeats one gets a suffix that no column has.
  Write("dup.csv", names + ",v5,V5_2\n" + values + ",1,2\n");
  ds = libraries_.open("dup", &error);
  ASSERT_NE(ds, nullptr) << error;
  EXPECT_EQ(ds->variables[columns].name, "v5_3");
  EXPECT_EQ(ds->variables[columns + 1].name, "V5_2");
  EXPECT_EQ(ds->find("v5"), 6);
  // As many columns of one name: each gets the next free suffix at once.
  std::string same;
  for (int k = 0; k < columns; ++k) same += k ? ",v" : "v";
  Write("same.csv", same + "\n" + values + "\n");
  ds = libraries_.open("same", &error);
  ASSERT_NE(ds, nullptr) << error;
  EXPECT_EQ(ds->variables[1].name, "v_2");
  EXPECT_EQ(ds->variables[columns - 1].name, "v_" + std::to_string(columns));
  EXPECT_EQ(ds->find("V_50000"), 50000);
}

}  // namespace
