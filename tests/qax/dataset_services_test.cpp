// The host's data-set services as the module calls them: BY groups,
// matching, bindings, reads and output data sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "qax/csv_writer.h"
#include "qax/dataset_services.h"
#include "qax/formats.h"
#include "qax/host.h"
#include "qax/run_files.h"

namespace {

class DataSetServices : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("talvorn-dss-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(folder_);
    // Each test is a run of its own: the files of an earlier test's folder,
    // since removed, may have left their inodes to this one's.
    qax::RunFiles::current().clearInputs();
    host_.setEcho(false);
    host_.libraries().setWork(folder_.string());
    lib_ = static_cast<const HostDataSetLibVector*>(host_.root()->libraries[HostDataSetLib]);
  }
  void TearDown() override {
    qax::ReleaseStepDataSets();
    std::filesystem::remove_all(folder_);
  }
  void* Open(const std::string& file, const std::string& text) {
    std::ofstream(folder_ / (file + ".csv")) << text;
    host_.libraries().forget(file);
    std::string error;
    void* h = qax::OpenDataSetHandle(host_, file, &error);
    EXPECT_NE(h, nullptr) << error;
    return h;
  }
  // A writer of the output data set "pred" that copies every variable of
  // `input`, its definition ended.
  void* CopyingWriter(void* input) {
    std::string error;
    void* out = qax::MakeOutputHandle(host_, "pred", &error);
    EXPECT_NE(out, nullptr) << error;
    void* writer = nullptr;
    EXPECT_EQ(lib_->DsCreateOut(out, 1, 32, &writer), 0);
    EXPECT_EQ(lib_->DsCopyVars(writer, input, nullptr, 1, 0), 0);
    EXPECT_EQ(lib_->DsEndDefine(writer), 0);
    return writer;
  }
  // Reads the first observation of `input` and puts it to `writer`.
  void PutFirstObservation(void* input, void* writer) {
    HostReaderRequest request{};
    request.reader = static_cast<HostReader*>(input);
    ASSERT_EQ(lib_->DsReadObs(&request), 0);
    ASSERT_EQ(lib_->DsPutObs(writer), 0);
  }
  std::string FileText(const std::string& file) {
    std::ifstream in(folder_ / file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Reads the current group through the reader's own routine: the values
  // of column `variable`.
  std::vector<double> ReadGroup(void* handle, int32_t variable) {
    auto* reader = static_cast<HostReader*>(handle);
    void* binding = nullptr;
    lib_->DsBindInit(handle, 1, &binding);
    lib_->DsBindVar(binding, variable, 0, 8, BindInternal);
    lib_->DsBindDone(binding);
    std::vector<double> values;
    HostReaderRequest request{};
    request.reader = reader;
    request.code = RequestNext;
    while (reader->routines->read(&request) == 0 && request.observation != nullptr) {
      reader->currentObservation = request.observation;
      double v = 0;
      EXPECT_EQ(lib_->DsFetchBound(binding, &v), 0);
      values.push_back(v);
    }
    return values;
  }
  std::filesystem::path folder_;
  qax::Host host_;
  const HostDataSetLibVector* lib_ = nullptr;
};

TEST_F(DataSetServices, ByGroupsFollowTheStepsByStatement) {
  void* h = Open("sample", "g,x\n1,10\n1,11\n2,20\n3,30\n3,31\n");
  host_.setBy({{{"g", false}}, false});
  ASSERT_EQ(lib_->DsPosition(h, 'F'), 0);
  std::vector<std::vector<double>> groups;
  while (lib_->DsNextGroup(h) == 1) {
    groups.push_back(ReadGroup(h, 2));
    ASSERT_EQ(lib_->DsPosition(h, 'B'), 0);
    EXPECT_EQ(ReadGroup(h, 2), groups.back()) << "'B' goes back to the start of the group";
  }
  const std::vector<std::vector<double>> expected = {{10, 11}, {20}, {30, 31}};
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(lib_->DsNextGroup(h), 0);
}

TEST_F(DataSetServices, WithoutByTheDataSetIsOneGroup) {
  void* h = Open("sample", "g,x\n2,1\n1,2\n");
  ASSERT_EQ(lib_->DsPosition(h, 'F'), 0);
  EXPECT_EQ(lib_->DsNextGroup(h), 1);
  EXPECT_EQ(ReadGroup(h, 2), (std::vector<double>{1, 2}));
  EXPECT_EQ(lib_->DsNextGroup(h), 0);
}

TEST_F(DataSetServices, UnsortedDataIsAnErrorNotTheEnd) {
  struct {
    bool descending;
    bool notSorted;
    const char* data;
    std::vector<int32_t> results;
  } cases[] = {
      {false, false, "g\n1\n2\n1\n", {1, 1, HostStatusByOrder}},
      {true, false, "g\n3\n2\n2\n1\n", {1, 1, 1, 0}},
      {false, true, "g\n1\n2\n1\n", {1, 1, 1, 0}},
      {false, false, "g\n.\n1\n", {1, 1, 0}},  // missing values sort first
  };
  for (const auto& c : cases) {
    void* h = Open("by", c.data);
    host_.setBy({{{"g", c.descending}}, c.notSorted});
    lib_->DsPosition(h, 'F');
    std::vector<int32_t> results;
    for (size_t i = 0; i < c.results.size(); ++i) results.push_back(lib_->DsNextGroup(h));
    EXPECT_EQ(results, c.results) << c.data;
  }
  EXPECT_NE(host_.stepLog().front().text.find("not sorted by the BY variables: observation 3 (g=1)"),
            std::string::npos)
      << host_.stepLog().front().text;
}

TEST_F(DataSetServices, SecondaryDataSetsAreMatchedByGroupValues) {
  void* input = Open("input", "stype,x\nE,1\nH,2\nM,3\n");
  void* totals = Open("totals", "stype,_TOTAL_\nE,100\nM,300\n");
  void* other = Open("other", "kind,_TOTAL_\nE,1\n");
  host_.setBy({{{"stype", false}}, false});
  EXPECT_EQ(lib_->DsMatchSetup(input, totals), 0);
  EXPECT_LT(lib_->DsMatchSetup(input, other), 0) << "a BY variable missing from the other data set";
  lib_->DsPosition(input, 'F');
  std::vector<int32_t> matched;
  std::vector<std::vector<double>> values;
  while (lib_->DsNextGroup(input) == 1) {
    const int32_t status = lib_->DsMatchGroup(input, totals);
    matched.push_back(status);
    if (status == 0) values.push_back(ReadGroup(totals, 2));
  }
  EXPECT_EQ(matched, (std::vector<int32_t>{0, HostStatusNotFound, 0}));
  EXPECT_EQ(values, (std::vector<std::vector<double>>{{100}, {300}}));
}

TEST_F(DataSetServices, BindingsDeliverInternalFormattedAndCharacterValues) {
  void* h = Open("values", "name,x\nab,0.333333333333333315\nlonger,-0\n");
  void* binding = nullptr;
  ASSERT_EQ(lib_->DsBindInit(h, 3, &binding), 0);
  ASSERT_EQ(lib_->DsBindVar(binding, 2, 0, 8, BindInternal), 0);
  ASSERT_EQ(lib_->DsBindVar(binding, 2, 8, 12, BindFormatted), 0);
  ASSERT_EQ(lib_->DsBindVar(binding, 1, 24, 4, BindInternal), 0);
  EXPECT_LT(lib_->DsBindVar(binding, 3, 0, 8, BindInternal), 0) << "no variable 3";
  ASSERT_EQ(lib_->DsBindDone(binding), 0);
  char row[28];
  HostReaderRequest request{};
  request.reader = static_cast<HostReader*>(h);
  std::vector<std::string> seen;
  while (lib_->DsReadObs(&request) == 0 && request.observation != nullptr) {
    ASSERT_EQ(lib_->DsFetchBound(binding, row), 0);
    double x;
    std::memcpy(&x, row, 8);
    seen.push_back(std::to_string(x).substr(0, 4) + "|" + std::string(row + 8, 12) + "|" + std::string(row + 24, 4));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0.33|0.3333333333|ab  ", "-0.0| " "          0|long"}));
  EXPECT_EQ(static_cast<HostReader*>(h)->observationsRead, 2);
}

// Numeric slots of every width, apart and overlapping: a slot takes the
// first bytes of the value (at most 8, the rest of a wider slot is left),
// and where slots overlap the one bound later wins, on every row to the last.
TEST_F(DataSetServices, BoundNumbersFillTheirSlotsInTheOrderBound) {
  std::string text = "x,y\n";
  for (int i = 0; i < 300; ++i) text += std::to_string(i) + ".5,-" + std::to_string(i) + ".25\n";
  void* h = Open("slots", text);
  struct SlotCase {
    int32_t variable, offset, length;
  };
  const std::vector<std::vector<SlotCase>> cases = {
      {{1, 0, 8}, {2, 8, 8}, {1, 16, 4}, {2, 20, 12}},
      {{1, 0, 8}, {2, 4, 8}},
      {{2, 4, 8}, {1, 0, 8}},
      {{1, 0, 12}, {2, 8, 8}},
      {{1, 4, 4}, {2, 0, 8}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    void* binding = nullptr;
    ASSERT_EQ(lib_->DsBindInit(h, static_cast<int32_t>(cases[c].size()), &binding), 0);
    for (const SlotCase& s : cases[c]) ASSERT_EQ(lib_->DsBindVar(binding, s.variable, s.offset, s.length, BindInternal), 0);
    ASSERT_EQ(lib_->DsBindDone(binding), 0);
    ASSERT_EQ(lib_->DsPosition(h, 'F'), 0);
    HostReaderRequest request{};
    request.reader = static_cast<HostReader*>(h);
    int row = 0;
    while (lib_->DsReadObs(&request) == 0 && request.observation != nullptr) {
      unsigned char got[32], expected[32];
      std::memset(got, 0xAB, sizeof got);
      std::memset(expected, 0xAB, sizeof expected);
      ASSERT_EQ(lib_->DsFetchBound(binding, got), 0);
      const double values[2] = {row + 0.5, -row - 0.25};
      for (const SlotCase& s : cases[c]) {
        std::memcpy(expected + s.offset, &values[s.variable - 1], std::min(s.length, 8));
      }
      ASSERT_EQ(std::memcmp(got, expected, sizeof got), 0) << "case " << c << ", row " << row;
      ++row;
    }
    EXPECT_EQ(row, 300) << "case " << c;
    lib_->DsBindFree(binding);
  }
}

// Formatted values that come back row after row, many more than a few, and
// missing ones: each row gets its own value's text, in a wide and a narrow
// slot (cut to its first characters).
TEST_F(DataSetServices, FormattedValuesAreRightOnEveryRowWhenTheyRepeat) {
  std::string text = "g\n";
  std::vector<std::string> shown;
  for (int i = 0; i < 2000; ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "%g", (i * 7919 % 211) * 1.5);
    shown.push_back(i % 50 == 7 ? "." : value);
    text += shown.back() + "\n";
  }
  void* h = Open("classes", text);
  void* binding = nullptr;
  ASSERT_EQ(lib_->DsBindInit(h, 2, &binding), 0);
  ASSERT_EQ(lib_->DsBindVar(binding, 1, 0, 12, BindFormatted), 0);
  ASSERT_EQ(lib_->DsBindVar(binding, 1, 12, 3, BindFormatted), 0);
  ASSERT_EQ(lib_->DsBindDone(binding), 0);
  HostReaderRequest request{};
  request.reader = static_cast<HostReader*>(h);
  size_t row = 0;
  while (lib_->DsReadObs(&request) == 0 && request.observation != nullptr) {
    char slots[15];
    ASSERT_EQ(lib_->DsFetchBound(binding, slots), 0);
    const std::string& v = shown[row];
    const std::string narrow = v.substr(0, 3);
    EXPECT_EQ(std::string(slots, 12), std::string(12 - v.size(), ' ') + v) << "row " << row;
    EXPECT_EQ(std::string(slots + 12, 3), std::string(3 - narrow.size(), ' ') + narrow) << "row " << row;
    ++row;
  }
  EXPECT_EQ(row, shown.size());
}

TEST_F(DataSetServices, OutputDataSetsCopyTheCurrentObservationAndAddCells) {
  void* input = Open("input", "id,name\n1,a\n2,\"b, c\"\n");
  std::string error;
  void* out = qax::MakeOutputHandle(host_, "pred", &error);
  ASSERT_NE(out, nullptr) << error;
  void* writer = nullptr;
  ASSERT_EQ(lib_->DsCreateOut(out, 3, 32, &writer), 0);
  ASSERT_EQ(lib_->DsCopyVars(writer, input, nullptr, 2, 0), 0);
  double predicted = 0;
  HostVariableDescriptor d;
  lib_->VarDescInit(&d, HostNumeric, 8, "_PREDICTED_", 11, "Predicted", 9);
  ASSERT_EQ(lib_->DsAddVar(writer, &d, 0, &predicted), 0);
  ASSERT_EQ(lib_->DsEndDefine(writer), 0);
  HostReaderRequest request{};
  request.reader = static_cast<HostReader*>(input);
  uint64_t bits = 0xFFFFD10000000000ull;
  while (lib_->DsReadObs(&request) == 0 && request.observation != nullptr) {
    if (predicted == 0) {
      predicted = 1.0 / 3;
    } else {
      std::memcpy(&predicted, &bits, sizeof predicted);
    }
    ASSERT_EQ(lib_->DsPutObs(writer), 0);
  }
  ASSERT_EQ(lib_->DsCloseOut(writer, 0x800001), 0);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "pred.csv")) << "the file is written when the step succeeds";
  ASSERT_EQ(qax::CloseStepOutputs(0), 0);
  EXPECT_EQ(FileText("pred.csv"), "id,name,_PREDICTED_\n1,a,0.3333333333333333\n2,\"b, c\",\n");
  ASSERT_EQ(lib_->DsOpenRead(out), 0);
  int32_t count = 0;
  ASSERT_EQ(lib_->DsVarCount(out, &count), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(DataSetServices, TemporaryCopiesStayInMemory) {
  void* input = Open("input", "a,b\n1,2\n");
  HostDataSetNameRecord name{};
  std::memcpy(name.library, "WORK    ", 8);
  name.memberLength = 7;
  std::memcpy(name.member, "KOVLATT", 7);
  name.kind = 2;
  name.version = -1;
  void* copy = lib_->DsMakeHandle(&name);
  ASSERT_NE(copy, nullptr);
  void* writer = nullptr;
  const int32_t numbers[] = {2};
  ASSERT_EQ(lib_->DsCreateOut(copy, 1, 0, &writer), 0);
  ASSERT_EQ(lib_->DsCopyVars(writer, input, numbers, 1, 0), 0);
  ASSERT_EQ(lib_->DsEndDefine(writer), 0);
  HostReaderRequest request{};
  request.reader = static_cast<HostReader*>(input);
  ASSERT_EQ(lib_->DsReadObs(&request), 0);
  ASSERT_EQ(lib_->DsPutObs(writer), 0);
  ASSERT_EQ(lib_->DsCloseOut(writer, 0x800001), 0);
  ASSERT_EQ(lib_->DsOpenRead(copy), 0);
  EXPECT_EQ(lib_->DsFindVar(copy, "B   ", 4), 1);
  const HostVariableDescriptor* d = lib_->GetVarInfo(copy, 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d->name, 1), "b");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "kovlatt.csv"));
  EXPECT_EQ(ReadGroup(copy, 1), (std::vector<double>{2}));
}

// A discarded output leaves the user's data set as it was, and its writer
// takes no further observations.
TEST_F(DataSetServices, ADiscardedOutputLeavesTheOldDataSet) {
  void* input = Open("input", "id\n1\n2\n");
  std::ofstream(folder_ / "pred.csv") << "old\n7\n";
  void* writer = CopyingWriter(input);
  PutFirstObservation(input, writer);
  ASSERT_EQ(lib_->DsDiscardOut(writer), 0);
  EXPECT_LT(lib_->DsPutObs(writer), 0);
  EXPECT_LT(lib_->DsCloseOut(writer, 0x800001), 0);
  EXPECT_LT(lib_->DsDiscardOut(writer), 0);
  EXPECT_EQ(FileText("pred.csv"), "old\n7\n");
}

// Every value the writer writes reads back as the same double or text:
// shortest round-trip numbers, the standard missing value as an empty
// field, special missing values by their letters, quoted texts.
TEST_F(DataSetServices, WrittenDataSetsReadBackBitForBit) {
  auto missing = [](uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  };
  const double numbers[] = {4.1, 0.1 + 0.2, 44.2099990844727, 5e-324, 1.7976931348623157e308, -0.0, 1e22, -123.0,
                            missing(0xFFFFD10000000000ull), missing(0xFFFFBE0000000000ull),
                            missing(0xFFFFD20000000000ull), missing(0xFFFFA50000000000ull)};
  const char* shown[] = {"4.1", "0.30000000000000004", "44.2099990844727", "5e-324", "1.7976931348623157e+308",
                         "-0", "1e+22", "-123", "", ".A", "._", ".Z"};
  const char* texts[] = {"a,b", "say \"hi\"", "two\nlines", "cr\ronly", "NA", "", " lead", "x", "12", ".", "y", "z"};
  qax::DataSet ds;
  ds.variables = {qax::Variable{"n", HostNumeric, 8, 1, "", "", 0, 0, "", ""},
                  qax::Variable{"t", HostCharacter, 10, 2, "", "", 0, 0, "", ""}};
  ds.numbers.resize(2);
  ds.texts.resize(2);
  ds.texts[1].setWidth(10);
  for (size_t i = 0; i < std::size(numbers); ++i) {
    ds.numbers[0].push_back(numbers[i]);
    ds.texts[1].push_back(texts[i]);
    EXPECT_EQ(qax::CsvValue(ds.variables[0], ds, 0, static_cast<int64_t>(i)), shown[i]) << i;
  }
  ds.rows = static_cast<int64_t>(std::size(numbers));
  const std::string path = (folder_ / "round.csv").string();
  ASSERT_EQ(qax::WriteCsvFile(path, ds), "");
  std::string error;
  auto back = qax::ReadCsvDataSet(path, &error);
  ASSERT_NE(back, nullptr) << error;
  ASSERT_EQ(back->rows, ds.rows);
  ASSERT_EQ(back->variables[0].type, HostNumeric);
  ASSERT_EQ(back->variables[1].type, HostCharacter);
  for (size_t i = 0; i < std::size(numbers); ++i) {
    uint64_t a, b;
    std::memcpy(&a, &numbers[i], 8);
    std::memcpy(&b, &back->numbers[0][i], 8);
    EXPECT_EQ(a, b) << i;
    EXPECT_EQ(std::string(back->texts[1][i]).substr(0, std::strlen(texts[i])), texts[i]) << i;
  }
}

// An output data set that would replace what the step reads, or another
// output of the step, or that cannot be written, is refused before the
// step runs; so is reading a data set the step writes.
TEST_F(DataSetServices, OutputsThatCannotBeWrittenSafelyAreRefusedUpFront) {
  Open("input", "id\n1\n");
  std::filesystem::create_directory(folder_ / "dir.csv");
  std::ofstream(folder_ / "target.csv") << "old\n";
  std::filesystem::create_symlink(folder_ / "target.csv", folder_ / "link.csv");
  host_.libraries().define("GONE", (folder_ / "gone").string());
  std::string error;
  ASSERT_NE(qax::MakeOutputHandle(host_, "first", &error), nullptr) << error;
  struct {
    const char* name;
    const char* says;
  } cases[] = {
      {"Input", "the step reads WORK.INPUT"},
      {"work.first", "WORK.FIRST is already an output data set of this step"},
      {"dir", "dir.csv is a directory"},
      {"link", "link.csv is a symbolic link"},
      {"gone.x", "cannot be read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qax::MakeOutputHandle(host_, c.name, &error), nullptr) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  std::ofstream(folder_ / "first.csv") << "a\n1\n";
  EXPECT_EQ(qax::OpenDataSetHandle(host_, "first", &error), nullptr);
  EXPECT_NE(error.find("the step writes WORK.FIRST"), std::string::npos) << error;
  EXPECT_EQ(std::filesystem::read_symlink(folder_ / "link.csv"), folder_ / "target.csv");
}

// A write that fails (here: the file-size limit, as a full disk would)
// leaves the old file whole and no temporary file, and fails the step.
TEST_F(DataSetServices, AFailedWriteLeavesTheOldFileAndFailsTheStep) {
  std::string big = "x\n";
  for (int i = 0; i < 20000; ++i) big += std::to_string(i) + "\n";
  void* input = Open("input", big);
  std::ofstream(folder_ / "pred.csv") << "old\n7\n";
  void* writer = CopyingWriter(input);
  HostReaderRequest request{};
  request.reader = static_cast<HostReader*>(input);
  while (lib_->DsReadObs(&request) == 0 && request.observation != nullptr) ASSERT_EQ(lib_->DsPutObs(writer), 0);
  ASSERT_EQ(lib_->DsCloseOut(writer, 0), 0);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t code = qax::CloseStepOutputs(0);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(code, RcOutputFailure);
  EXPECT_EQ(FileText("pred.csv"), "old\n7\n");
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// An output of more rows than the host holds in a block goes to its
// staged file while the rows come: the file holds the first blocks before
// the output is closed, and the old file is left as it was until the step
// ends. The step's end writes the rest and places it when the step
// succeeds; a step that fails, or a file that could not be made at the
// first block (here: a folder took its name), leaves the old file and no
// temporary file.
TEST_F(DataSetServices, ALargeOutputIsWrittenAsItsRowsCome) {
  constexpr int kRows = 70000;  // above two blocks of four numbers and a text a row
  std::string text = "a,b,c,d,e\n";
  for (int i = 0; i < kRows; ++i) {
    // Numbers below 100,000, which the file shows as the data do.
    text += std::to_string(i) + "," + std::to_string(2 * (i % 997)) + "," + std::to_string(i % 7) + "," +
            std::to_string(-i) + ",t" + std::to_string(i % 13) + "\n";
  }
  const struct Case {
    const char* name;
    bool folderTakesTheName;
    int32_t stepCode;
    int32_t code;
  } cases[] = {
      {"the step succeeds", false, 0, 0},
      {"the step fails", false, RcDataError, RcDataError},
      {"a folder takes its name", true, 0, RcOutputFailure},
  };
  void* input = Open("input", text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.clearStepLog();
    std::filesystem::remove_all(folder_ / "pred.csv");
    std::filesystem::remove_all(folder_ / "pred.txt");
    std::ofstream(folder_ / "pred.csv") << "old\n7\n";
    std::string error;
    void* out = qax::MakeOutputHandle(host_, "pred", &error);
    ASSERT_NE(out, nullptr) << error;
    if (c.folderTakesTheName) {
      std::filesystem::rename(folder_ / "pred.csv", folder_ / "pred.txt");
      std::filesystem::create_directory(folder_ / "pred.csv");
    }
    void* writer = nullptr;
    ASSERT_EQ(lib_->DsCreateOut(out, 1, 32, &writer), 0);
    ASSERT_EQ(lib_->DsCopyVars(writer, input, nullptr, 5, 0), 0);
    ASSERT_EQ(lib_->DsEndDefine(writer), 0);
    ASSERT_EQ(lib_->DsOpenRead(input), 0);
    HostReaderRequest request{};
    request.reader = static_cast<HostReader*>(input);
    int rows = 0;
    while (lib_->DsReadObs(&request) == 0 && request.observation != nullptr && rows <= kRows) {
      ASSERT_EQ(lib_->DsPutObs(writer), 0);
      ++rows;
    }
    ASSERT_EQ(rows, kRows);
    ASSERT_EQ(lib_->DsCloseOut(writer, 0), 0);
    std::vector<std::filesystem::path> staged;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      if (entry.path().filename().string().rfind(".pred.csv.tmp", 0) == 0) staged.push_back(entry.path());
    }
    if (c.folderTakesTheName) {
      EXPECT_TRUE(staged.empty());
    } else {
      ASSERT_EQ(staged.size(), 1u);
      const std::string head = FileText(std::filesystem::relative(staged[0], folder_).string());
      EXPECT_GT(head.size(), text.size() / 2) << "the first blocks are in the staged file";
      EXPECT_LT(head.size(), text.size()) << "the rows after the last whole block are not";
      const size_t differ = std::mismatch(head.begin(), head.end(), text.begin(), text.end()).first - head.begin();
      EXPECT_EQ(differ, head.size()) << "the staged file is the data's text up to its last byte";
      EXPECT_EQ(FileText("pred.csv"), "old\n7\n");
    }
    EXPECT_EQ(qax::CloseStepOutputs(c.stepCode), c.code);
    if (c.code == 0) {
      EXPECT_TRUE(FileText("pred.csv") == text) << "the file is the data's text";
      bool noted = false;
      for (const qax::LogLine& line : host_.stepLog()) {
        noted = noted || line.text.find("WORK.PRED has 70000 observations and 5 variables") != std::string::npos;
      }
      EXPECT_TRUE(noted);
    } else if (c.folderTakesTheName) {
      EXPECT_TRUE(std::filesystem::is_directory(folder_ / "pred.csv"));
      EXPECT_EQ(FileText("pred.txt"), "old\n7\n");
      ASSERT_FALSE(host_.stepLog().empty());
      EXPECT_NE(host_.stepLog().back().text.find("pred.csv is a directory"), std::string::npos)
          << host_.stepLog().back().text;
    } else {
      EXPECT_EQ(FileText("pred.csv"), "old\n7\n");
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    qax::ReleaseStepDataSets();
    host_.libraries().forget("pred");
    input = Open("input", text);
  }
}

// The bytes the process has mapped (its address space in use).
size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A step writes all of its output data sets or none. Whatever fails on the
// second of three (a write beyond the file-size limit, as on a full disk; a
// folder or a link that took its name while the step ran; memory that runs
// out while its file is written), the step's code says so, the ERROR names
// it, a NOTE each other, every old file is byte for byte as it was, and no
// temporary file is left.
TEST_F(DataSetServices, AStepWritesAllOfItsOutputsOrNone) {
  enum Failure { FileTooLarge, FolderTakesTheName, LinkTakesTheName, OutOfMemory };
  const struct Case {
    const char* name;
    Failure failure;
    int32_t code;
    const char* says;
  } cases[] = {
      {"a write beyond the file-size limit", FileTooLarge, RcOutputFailure, "File too large"},
      {"a folder of its name", FolderTakesTheName, RcOutputFailure, "second.csv is a directory"},
      {"a symbolic link of its name", LinkTakesTheName, RcOutputFailure, "second.csv is a symbolic link"},
      {"memory that runs out", OutOfMemory, RcNoMemory, "The host ran out of memory while writing the data set WORK.SECOND"},
  };
  std::string rows = "x\n";
  for (int i = 0; i < 20000; ++i) rows += std::to_string(i) + "\n";
  // 32 MB in one value: its field cannot be made under the limit below.
  constexpr int32_t kWide = 32 << 20;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef TALVORN_SANITIZED
    // The sanitizers' allocator aborts rather than fail under a limit of
    // the address space.
    if (c.failure == OutOfMemory) continue;
#endif
    const std::filesystem::path folder = folder_ / ("case" + std::to_string(index++));
    std::filesystem::create_directories(folder);
    qax::Host session;
    session.setEcho(false);
    session.libraries().setWork(folder.string());
    std::ofstream(folder / "input.csv") << rows;
    const char* names[] = {"first", "second", "third"};
    for (const char* name : names) std::ofstream(folder / (std::string(name) + ".csv")) << "old " << name << "\n";
    std::string error;
    void* input = qax::OpenDataSetHandle(session, "input", &error);
    ASSERT_NE(input, nullptr) << error;
    std::string wide;
    for (const char* name : names) {
      void* out = qax::MakeOutputHandle(session, name, &error);
      ASSERT_NE(out, nullptr) << error;
      void* writer = nullptr;
      ASSERT_EQ(lib_->DsCreateOut(out, 1, 32, &writer), 0);
      ASSERT_EQ(lib_->DsCopyVars(writer, input, nullptr, 1, 0), 0);
      const bool second = std::string(name) == "second";
      if (second && c.failure == OutOfMemory) {
        wide.assign(static_cast<size_t>(kWide), 'w');
        HostVariableDescriptor d;
        lib_->VarDescInit(&d, HostCharacter, kWide, "wide", 4, "", 0);
        ASSERT_EQ(lib_->DsAddVar(writer, &d, 0, wide.data()), 0);
      }
      ASSERT_EQ(lib_->DsEndDefine(writer), 0);
      // The second output has every row, the others one.
      ASSERT_EQ(lib_->DsOpenRead(input), 0);
      HostReaderRequest request{};
      request.reader = static_cast<HostReader*>(input);
      while (lib_->DsReadObs(&request) == 0 && request.observation != nullptr) {
        ASSERT_EQ(lib_->DsPutObs(writer), 0);
        if (!second || c.failure == OutOfMemory) break;
      }
      ASSERT_EQ(lib_->DsCloseOut(writer, 0), 0);
    }
    wide = std::string();
    // What happens while the step runs, after its outputs were made.
    if (c.failure == FolderTakesTheName || c.failure == LinkTakesTheName) {
      std::filesystem::rename(folder / "second.csv", folder / "second.txt");
      if (c.failure == FolderTakesTheName) std::filesystem::create_directory(folder / "second.csv");
      if (c.failure == LinkTakesTheName) std::filesystem::create_symlink("second.txt", folder / "second.csv");
    }
    struct rlimit oldSize {}, oldSpace {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldSize), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &oldSpace), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    if (c.failure == FileTooLarge) {
      struct rlimit small = oldSize;
      small.rlim_cur = 4096;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    if (c.failure == OutOfMemory) {
      struct rlimit small = oldSpace;
      small.rlim_cur = MappedBytes() + (8 << 20);
      ASSERT_EQ(::setrlimit(RLIMIT_AS, &small), 0);
    }
    const int32_t code = qax::CloseStepOutputs(0);
    ::setrlimit(RLIMIT_FSIZE, &oldSize);
    ::setrlimit(RLIMIT_AS, &oldSpace);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(code, c.code);
    const std::string second = c.failure == FolderTakesTheName || c.failure == LinkTakesTheName ? "second.txt"
                                                                                                : "second.csv";
    EXPECT_EQ(FileText(std::filesystem::relative(folder / "first.csv", folder_).string()), "old first\n");
    EXPECT_EQ(FileText(std::filesystem::relative(folder / second, folder_).string()), "old second\n");
    EXPECT_EQ(FileText(std::filesystem::relative(folder / "third.csv", folder_).string()), "old third\n");
    if (c.failure == FolderTakesTheName) {
      EXPECT_TRUE(std::filesystem::is_directory(folder / "second.csv"));
    }
    if (c.failure == LinkTakesTheName) {
      EXPECT_TRUE(std::filesystem::is_symlink(folder / "second.csv"));
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    std::vector<std::string> errors, notWritten;
    for (const qax::LogLine& line : session.stepLog()) {
      if (line.level == "ERROR") errors.push_back(line.text);
      if (line.level == "NOTE" && line.text.find("was not written because WORK.SECOND") != std::string::npos) {
        notWritten.push_back(line.text.substr(0, line.text.find(" was not")));
      }
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("WORK.SECOND"), std::string::npos) << errors[0];
    EXPECT_EQ(notWritten, (std::vector<std::string>{"The data set WORK.FIRST", "The data set WORK.THIRD"}));
    qax::ReleaseStepDataSets();
  }
}

// An output the module closed before the step failed is not written: the
// old file stays, and the log says why.
TEST_F(DataSetServices, AClosedOutputOfAFailedStepLeavesTheOldFile) {
  void* input = Open("input", "id\n1\n");
  std::ofstream(folder_ / "pred.csv") << "old\n7\n";
  void* writer = CopyingWriter(input);
  PutFirstObservation(input, writer);
  ASSERT_EQ(lib_->DsCloseOut(writer, 0), 0);
  EXPECT_EQ(qax::CloseStepOutputs(2000), 2000);
  EXPECT_EQ(FileText("pred.csv"), "old\n7\n");
  ASSERT_FALSE(host_.stepLog().empty());
  EXPECT_NE(host_.stepLog().back().text.find("WORK.PRED was not written because the step ended with return code 2000"),
            std::string::npos)
      << host_.stepLog().back().text;
}

// The name of a data set of the host's naming, as the module asks it.
std::string WriterName(const HostDataSetLibVector* lib, void* writer) {
  char name[64] = {};
  if (lib->DsInfo(writer, 12, name) != 0) return "(no name)";
  return name;
}

// An output started without a handle is WORK.DATAn for the first n whose
// file data<n>.csv the WORK folder lacks, in any case, and that the session
// has neither read nor made an output of; a NOTE names it. Each case is a
// session of its own.
TEST_F(DataSetServices, AnOutputWithoutAHandleTakesTheFirstFreeDataName) {
  struct Case {
    std::vector<std::string> files;    // in the WORK folder
    std::vector<std::string> read;     // read by the session, then their files removed
    std::vector<std::string> written;  // outputs the step names, no file yet
    const char* expected;
  } cases[] = {
      {{}, {}, {}, "WORK.DATA1"},
      {{"data1.csv"}, {}, {}, "WORK.DATA2"},
      {{"DATA1.CSV", "Data2.csv", "data4.csv"}, {}, {}, "WORK.DATA3"},
      {{"data1.csv.bak", "xdata1.csv", "data1", "data01.csv"}, {}, {}, "WORK.DATA1"},
      {{}, {"data1"}, {"Data2"}, "WORK.DATA3"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + std::string(" #") + std::to_string(index));
    const std::filesystem::path folder = folder_ / ("case" + std::to_string(index++));
    std::filesystem::create_directories(folder);
    qax::Host session;
    session.setEcho(false);
    session.libraries().setWork(folder.string());
    for (const std::string& f : c.files) std::ofstream(folder / f) << "old\n";
    std::string error;
    for (const std::string& name : c.read) {
      std::ofstream(folder / (name + ".csv")) << "a\n1\n";
      ASSERT_NE(qax::OpenDataSetHandle(session, name, &error), nullptr) << error;
      std::filesystem::remove(folder / (name + ".csv"));
    }
    for (const std::string& name : c.written) ASSERT_NE(qax::MakeOutputHandle(session, name, &error), nullptr) << error;
    void* writer = nullptr;
    ASSERT_EQ(lib_->DsCreateOut(nullptr, 1, 32, &writer), 0);
    EXPECT_EQ(WriterName(lib_, writer), c.expected);
    std::vector<std::string> notes;
    for (const qax::LogLine& line : session.stepLog()) {
      if (line.group == 1 && line.number == 200) notes.push_back(line.level + ": " + line.text);
    }
    EXPECT_EQ(notes, std::vector<std::string>{"NOTE: The data set " + std::string(c.expected) +
                                              " has been made for an output that names no data set."});
    qax::ReleaseStepDataSets();
  }
}

// Two outputs of the host's naming in one step get two names; one whose
// file appeared meanwhile (in another case) takes, at the commit, the first
// name whose file the folder lacks and that the session has not used, and
// the file that appeared stays as it was. A later step of the session takes
// none of the three names again.
TEST_F(DataSetServices, AnOutputOfTheHostsNamingNeverReplacesAFile) {
  void* input = Open("input", "id\n1\n");
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(lib_->DsCreateOut(nullptr, 1, 32, &first), 0);
  ASSERT_EQ(lib_->DsCreateOut(nullptr, 1, 32, &second), 0);
  EXPECT_EQ(WriterName(lib_, first), "WORK.DATA1");
  EXPECT_EQ(WriterName(lib_, second), "WORK.DATA2");
  for (void* writer : {first, second}) {
    ASSERT_EQ(lib_->DsCopyVars(writer, input, nullptr, 1, 0), 0);
    ASSERT_EQ(lib_->DsEndDefine(writer), 0);
    PutFirstObservation(input, writer);
    ASSERT_EQ(lib_->DsOpenRead(input), 0);
  }
  std::ofstream(folder_ / "Data2.csv") << "old\n7\n";
  EXPECT_EQ(qax::CloseStepOutputs(0), 0);
  EXPECT_EQ(FileText("data1.csv"), "id\n1\n");
  EXPECT_EQ(FileText("Data2.csv"), "old\n7\n");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "data2.csv"));
  EXPECT_EQ(FileText("data3.csv"), "id\n1\n");
  bool reported = false;
  for (const qax::LogLine& line : host_.stepLog()) {
    reported = reported || (line.level == "NOTE" && line.text.find("WORK.DATA2 is written as WORK.DATA3") != std::string::npos &&
                            line.text.find("data2.csv") != std::string::npos);
  }
  EXPECT_TRUE(reported);
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }

  qax::ReleaseStepDataSets();
  std::filesystem::remove(folder_ / "Data2.csv");
  std::filesystem::remove(folder_ / "data3.csv");
  void* later = nullptr;
  ASSERT_EQ(lib_->DsCreateOut(nullptr, 1, 32, &later), 0);
  EXPECT_EQ(WriterName(lib_, later), "WORK.DATA4");
}

}  // namespace

namespace {

TEST(DefaultFormat, NumbersReadBackInTwelveCharacters) {
  uint64_t bits = 0xFFFFD10000000000ull;
  double missing;
  std::memcpy(&missing, &bits, sizeof missing);
  struct {
    double value;
    const char* shown;
  } cases[] = {{1, "1"},          {1.0 / 3, "0.3333333333"}, {1e-20, "1E-20"},   {-0.0, "0"},
               {-2.5, "-2.5"},    {123456789012.0, "123456789012"}, {1.5e15, "1.5E15"}, {missing, "."},
               {0.1, "0.1"},      {-1.0 / 3, "-0.333333333"}, {10, "10"}, {200, "200"},
               {-0.000012345, "-0.000012345"}, {1e-7, "1E-7"}, {2.0 / 3, "0.6666666667"}, {99.5, "99.5"}};
  for (const auto& c : cases) EXPECT_EQ(qax::FormatNumberTrimmed(c.value, 12), c.shown) << c.value;
  EXPECT_EQ(qax::FormatNumber(1, 4), "   1");
}

}  // namespace
