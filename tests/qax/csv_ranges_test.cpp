// Reading a CSV file in ranges on several threads gives the data set and
// the messages of the one-pass reader, whatever the cuts fall on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/host_root.h"
#include "qax/datasets.h"

namespace {

// The result of one read. A refused file leaves data null, with the reason in error and code.
struct Outcome {
  std::shared_ptr<qax::DataSet> data;
  std::string error;
  int32_t code = 0;
};

class CsvRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the file name, so that tests of this fixture running side by side
    // do not overwrite each other's file.
    path_ = std::filesystem::temp_directory_path() /
            ("talvorn-ranges-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".csv");
  }
  // Removing a file that was never written is no error, which matters for the test that uses only
  // a folder.
  void TearDown() override { std::filesystem::remove(path_); }
  // Binary mode keeps each CR and LF as given. The temporary stream closes at the end of the
  // statement, so the text is complete on disk before Read opens it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  Outcome Read(int32_t threads, int64_t minimumRange) {
    Outcome o;
    o.data = qax::ReadCsvDataSet(path_.string(), &o.error, &o.code, qax::CsvReading{threads, minimumRange});
    return o;
  }
  // Comparing bits tells 0 from -0 and lets a NaN equal itself, neither of which == on doubles
  // does.
  static uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }
  // The same data set bit for bit, or the same message and code.
  static void ExpectSame(const Outcome& serial, const Outcome& ranged, const std::string& what) {
    // Both readers must agree on whether there is a data set before either pointer is followed. A
    // failed assertion leaves only this helper, so the caller goes on with its next combination.
    ASSERT_EQ(serial.data == nullptr, ranged.data == nullptr) << what << "\nserial: " << serial.error
                                                              << "\nranges: " << ranged.error;
    EXPECT_EQ(serial.error, ranged.error) << what;
    EXPECT_EQ(serial.code, ranged.code) << what;
    // For a file that both refuse, the message and the code are all there is to compare.
    if (serial.data == nullptr) return;
    const qax::DataSet& a = *serial.data;
    const qax::DataSet& b = *ranged.data;
    ASSERT_EQ(a.rows, b.rows) << what;
    ASSERT_EQ(a.variables.size(), b.variables.size()) << what;
    for (size_t k = 0; k < a.variables.size(); ++k) {
      const qax::Variable& u = a.variables[k];
      const qax::Variable& v = b.variables[k];
      EXPECT_EQ(u.name, v.name) << what;
      EXPECT_EQ(u.type, v.type) << what << " column " << k + 1;
      EXPECT_EQ(u.length, v.length) << what << " column " << k + 1;
      EXPECT_EQ(u.firstTextLine, v.firstTextLine) << what << " column " << k + 1;
      EXPECT_EQ(u.firstText, v.firstText) << what << " column " << k + 1;
      // The sizes are asserted first because the loop indexes b with the row numbers of a.
      ASSERT_EQ(a.numbers[k].size(), b.numbers[k].size()) << what << " column " << k + 1;
      for (size_t r = 0; r < a.numbers[k].size(); ++r) {
        ASSERT_EQ(Bits(a.numbers[k][r]), Bits(b.numbers[k][r])) << what << " column " << k + 1 << " row " << r;
      }
      ASSERT_EQ(a.texts[k].size(), b.texts[k].size()) << what << " column " << k + 1;
      for (size_t r = 0; r < a.texts[k].size(); ++r) {
        ASSERT_EQ(a.texts[k][r], b.texts[k][r]) << what << " column " << k + 1 << " row " << r;
      }
    }
  }
  // The serial reader against ranges of every size from one byte up, on
  // two, three and eight threads.
  void ExpectRangesMatch(const std::string& text, const std::string& what) {
    Write(text);
    // One thread gives the reference, read once and compared with fifteen ranged reads, three
    // thread counts times five range sizes. Ranges this small can put a cut between CR and LF or
    // inside a quoted value.
    const Outcome serial = Read(1, 1);
    for (int32_t threads : {2, 3, 8}) {
      for (int64_t minimum : {1, 2, 3, 7, 16}) {
        ExpectSame(serial, Read(threads, minimum),
                   what + " (" + std::to_string(threads) + " threads, ranges of " + std::to_string(minimum) + ")");
      }
    }
  }
  std::filesystem::path path_;
};

// Builds files long enough to be split into several ranges from one short row.
std::string Repeat(const std::string& row, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += row;
  return out;
}

// 40 columns; in an even column k, row r holds a text when
// (r * 7 + k) % 53 == 0; in any column a number out of range when
// (r + k * 3) % 41 == 0; else r.k. The odd columns stay numeric, so their
// first number out of range is the error.
std::string WideFile() {
  std::string text;
  for (int k = 0; k < 40; ++k) text += (k == 0 ? "c" : ",c") + std::to_string(k);
  text += "\n";
  // 60 rows cover all 53 remainders of r * 7, so each even column gets at least one text. They
  // also cover the 41 remainders of the other test, so each odd column gets a number out of range.
  for (int r = 0; r < 60; ++r) {
    for (int k = 0; k < 40; ++k) {
      if (k > 0) text += ",";
      if (k % 2 == 0 && (r * 7 + k) % 53 == 0) {
        text.append("t").append(std::to_string(r));
      } else if ((r + k * 3) % 41 == 0) {
        text.append("1e400");
      } else {
        text.append(std::to_string(r)).append(".").append(std::to_string(k));
      }
    }
    text += "\n";
  }
  return text;
}

TEST_F(CsvRangesTest, TrickyFilesReadAsTheOnePassReaderReadsThem) {
  // Each repetition is two rows with a line feed, a lone CR and a CR LF inside quotes. A range
  // that took one of these for the end of a row would split the row.
  const std::string quotedBreaks = Repeat("1,\"two\nlines\",3\n4,\"cr\rand crlf\r\n\",6\n", 12);
  // Several cases put a fault into both the first and the last rows, where the earlier one must be
  // reported whichever range is finished first. Others hold a text only near the end, so a column
  // that looks numeric in the early ranges must become text as a whole.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"line feeds", "a,b,c\n" + Repeat("1,2.5,-3e2\n", 40)},
      {"CR LF", "a,b,c\r\n" + Repeat("1,2.5,-3e2\r\n", 40)},
      {"CR alone", "a,b,c\r" + Repeat("1,2.5,-3e2\r", 40)},
      {"mixed line ends, no last one", "a,b\n1,2\r\n3,4\r5,6\n\n7,8\r\r\n9,10"},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b\n" + Repeat("1,2\n", 30)},
      {"empty file", ""},
      {"header only", "a,b,c"},
      {"header and line end", "a,b,c\n"},
      {"header and blank lines", "a,b,c\n\n\r\n\r\n\n"},
      {"blank first line", "\na,b\n1,2\n"},
      {"blank lines between rows", "a,b\n" + Repeat("1,2\n\n\r\n3,4\r\r", 15)},
      {"missing values", "a,b,c\n" + Repeat(".,.A,NA\n,._, . \n", 15)},
      {"NA quoted and not in text columns, a quoted header after a byte-order mark",
       "\xEF\xBB\xBF\"a\",\"b\",\"c d\"\n" + Repeat("NA,\"NA\",1\n x ,NA,\"NA\"\n", 15) + "t,u,\"\"\n"},
      {"names made valid", "a.b,a_b,,A_B\n" + Repeat("1,2,3,4\n", 20)},
      {"quoted line ends across the cuts", "a,b,c\n" + quotedBreaks},
      {"one quoted value over many lines", "a,b\n1,\"" + Repeat("x\n", 60) + "\"\n2,3\n"},
      {"doubled quotes and quotes inside values", "a,b\n" + Repeat("\"say \"\"hi\"\"\",x\"y\n\"\"\"\n\",3\n", 10)},
      {"a text first in the last rows", "a,b\n" + Repeat("1,2\n", 40) + "3,north\n4,5\n"},
      {"texts in several ranges", "a,b\n" + Repeat("1,2\n", 20) + "x,2\n" + Repeat("1,2\n", 20) + "y,zz\n"},
      {"a number out of range first and last",
       "a,b\n1,2\n1e999,3\n" + Repeat("1,2\n", 40) + "-1e999,3\n"},
      {"infinity only in the last rows", "a,b\n" + Repeat("1,2\n", 40) + "1,inf\n"},
      {"a number out of range in a column that turns to text",
       "a,b\n1e999,1\n" + Repeat("1,2\n", 40) + "word,3\n"},
      {"a short row in the first and the last range", "a,b,c\n1,2,3\n4,5\n" + Repeat("1,2,3\n", 40) + "7\n"},
      {"a long row only in the last range", "a,b\n" + Repeat("1,2\n", 40) + "1,2,3\n"},
      {"a short row after a number out of range", "a,b\n1e999,2\n" + Repeat("1,2\n", 30) + "1\n"},
      {"an unclosed quote at the end", "a,b\n" + Repeat("1,2\n", 30) + "1,\"open\n2,3\n"},
      {"an unclosed quote after a short row", "a,b\n" + Repeat("1,2\n", 30) + "1\n1,\"open\n"},
      {"a quote left open swallows the rest", "a,b\n1,\"" + Repeat("3,4\n", 30)},
      {"a wide file with texts and bad numbers here and there", WideFile()},
      {"a wide file with texts only", [] {
         std::string text = WideFile();
         // With the bad numbers replaced, the odd columns are valid and the file tests texts
         // alone. The loop ends because the inserted 1 never forms a new 1e400.
         for (size_t at; (at = text.find("1e400")) != std::string::npos;) text.replace(at, 5, "1");
         return text;
       }()},
      {"a text too long in the last range", "a,b\n" + Repeat("1,x\n", 30) + "1," + std::string(32768, 'y') + "\n"},
  };
  for (const auto& c : cases) ExpectRangesMatch(c.text, c.what);
}

TEST_F(CsvRangesTest, TheFirstBadLineOfTheFileIsReported) {
  // Independent of the serial reader: the messages name the first line at fault.
  Write("a,b\n1,2\n1e999,3\n" + Repeat("1,2\n", 2000) + "-1e999,3\n");
  // The same column has another bad value on the last line, some 8,000 bytes later, so another
  // thread may meet that one first.
  Outcome o = Read(8, 64);
  EXPECT_EQ(o.data, nullptr);
  EXPECT_NE(o.error.find(", line 3, column 1 (a): the value '1e999' is out of the range"), std::string::npos)
      << o.error;
  Write("a,b\n" + Repeat("1,2\n", 2000) + "3\n" + Repeat("1,2\n", 2000) + "4\n");
  o = Read(8, 64);
  EXPECT_NE(o.error.find(", line 2002: 1 values where the header names 2 variables."), std::string::npos) << o.error;
  Write("a,b\n" + Repeat("1,\" 2\n\"\n", 1000) + "2,north\n" + Repeat("1,2\n", 1000));
  o = Read(8, 64);
  ASSERT_NE(o.data, nullptr) << o.error;
  // 1000 quoted rows, the row with north and 1000 plain rows make 2001.
  EXPECT_EQ(o.data->rows, 2001);
  EXPECT_EQ(o.data->variables[0].type, HostNumeric);
  EXPECT_EQ(o.data->variables[1].type, HostCharacter);
  EXPECT_EQ(o.data->variables[1].firstTextLine, 1 + 2 * 1000 + 1) << "each quoted value spans two lines";
  // Once the column is text, the early values appear as they were written, blank and line feed
  // included, padded with blanks to the five characters of north.
  EXPECT_EQ(o.data->texts[1][0], " 2\n  ");
  EXPECT_EQ(o.data->texts[1][1000], "north");
}

// Random files of a few characters that make CSV hard: every one is read
// alike by the one-pass reader and by ranges cut anywhere.
TEST_F(CsvRangesTest, RandomFilesReadAlike) {
  // The seed is fixed and the standard defines the generator's sequence, so a failing file comes
  // up again on the next run.
  std::mt19937 random(20261216);
  // Commas, line feeds and quotes decide the structure; commas and line feeds are listed several
  // times so that they are drawn more often.
  const std::string alphabet = "0123456789,,,,\"\n\n\r.eEa- ";
  for (int file = 0; file < 400; ++file) {
    std::string text = file % 3 == 0 ? "a,b,c\r\n" : "a,b,c\n";
    // Up to 199 characters follow the header; a length of 0 leaves the header alone.
    const size_t length = random() % 200;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    Write(text);
    const Outcome serial = Read(1, 1);
    for (int32_t threads : {2, 5}) ExpectSame(serial, Read(threads, 1 + random() % 8), "random file " + text);
  }
}

// Every value is the correctly rounded double of its text (glibc's strtod
// rounds correctly), in wide rows whose commas fall anywhere in a word of
// eight bytes, read in one pass and in ranges.
TEST_F(CsvRangesTest, ValuesAreTheCorrectlyRoundedNumbersOfTheirTexts) {
  // The edges include 9007199254740993, which is 2^53 + 1 and lies halfway between two doubles, so
  // it must round to the even one, 9007199254740992. 12345678901234567890 is too large for a
  // signed 64-bit integer, and 4.9e-324 rounds to the smallest positive double.
  const std::vector<std::string> edges = {
      "0", "-0", "-0.0", "007", "1.", ".5", "0.1", "2.675", "9007199254740992", "9007199254740993",
      "900719925474099.3", "0.9007199254740993", "1234567890123456789", "12345678901234567890",
      "0.0000000000000000000001", "0.00000000000000000000001", "1.7976931348623157e308", "4.9e-324", "-12.5e-3",
      "123456.7890123"};
  std::mt19937_64 random(7);
  std::vector<std::vector<std::string>> rows;
  const size_t columns = 13;
  std::string text;
  for (size_t k = 0; k < columns; ++k) text += (k == 0 ? "v" : ",v") + std::to_string(k);
  text += "\n";
  for (int r = 0; r < 600; ++r) {
    std::vector<std::string> row;
    for (size_t k = 0; k < columns; ++k) {
      std::string v;
      const auto pick = random() % 4;
      // One value in four is an edge case. The others are random digits, and only pick 2 adds a
      // decimal point.
      if (pick == 0) {
        v = edges[random() % edges.size()];
      } else {
        const int digits = static_cast<int>(random() % 20);
        for (int d = 0; d < digits; ++d) v += static_cast<char>('0' + random() % 10);
        if (v.empty()) v = "0";
        // The point may fall in front, inside or at the end, so 12 can become .12, 1.2 or 12. with
        // nothing after the point.
        if (pick == 2) v.insert(random() % (v.size() + 1), ".");
        if (v == ".") v = "0.";
        if (random() % 3 == 0) v = "-" + v;
      }
      row.push_back(v);
      text += (k == 0 ? "" : ",") + v;
    }
    rows.push_back(row);
    text += "\n";
  }
  Write(text);
  // Each reader is held against strtod and not against the other, so a rounding error common to
  // both would show too.
  for (int32_t threads : {1, 4}) {
    const Outcome o = Read(threads, 97);
    ASSERT_NE(o.data, nullptr) << o.error;
    ASSERT_EQ(o.data->rows, static_cast<int64_t>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t k = 0; k < columns; ++k) {
        ASSERT_EQ(Bits(o.data->numbers[k][r]), Bits(std::strtod(rows[r][k].c_str(), nullptr)))
            << "'" << rows[r][k] << "' row " << r << " column " << k << ", " << threads << " threads";
      }
    }
  }
}

TEST_F(CsvRangesTest, TheLibraryReadsWithItsThreads) {
  // TearDown removes only path_, so this test has to remove its folder itself.
  const std::filesystem::path folder = path_.string() + ".d";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "rows.csv") << "a,b\n" + Repeat("1,x\n", 100);
  qax::Libraries libraries;
  libraries.setWork(folder.string());
  // The file has 404 bytes, enough for more than one range of 16.
  libraries.setReading(qax::CsvReading{4, 16});
  std::string error;
  auto ds = libraries.open("rows", &error);
  // Removed before the first assertion, because a failed one would leave the test and the folder
  // behind. The checks below then read the data set with its file already gone.
  std::filesystem::remove_all(folder);
  ASSERT_NE(ds, nullptr) << error;
  EXPECT_EQ(ds->rows, 100);
  EXPECT_EQ(ds->texts[1][99], "x");
}

}  // namespace
