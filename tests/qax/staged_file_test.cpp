// The files the host writes: whole under a temporary name, then renamed;
// several placed together, all or none; devices and FIFOs written in place.
#include "qax/staged_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qax/csv_writer.h"

namespace {

namespace fs = std::filesystem;

class StagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("talvorn-staged-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The entries of the folder whose names hold ".tmp".
  std::vector<std::string> Temporaries() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().filename().string().find(".tmp") != std::string::npos) found.push_back(e.path().filename());
    }
    return found;
  }
  static qax::DataSet OneNumber(double value) {
    qax::DataSet ds;
    ds.variables = {qax::Variable{"x", HostNumeric, 8, 1, "", "", 0, 0, "", ""}};
    ds.numbers = {{value}};
    ds.texts.resize(1);
    ds.rows = 1;
    return ds;
  }
  fs::path folder_;
};

// Temporary files that an earlier run of the same PID left (killed by
// SIGKILL, as in a PID namespace where each run is PID 2) are passed over
// and left as they are: another name is tried.
TEST_F(StagedFileTest, LeftoverTemporaryNamesArePassedOver) {
  const std::string prefix = ".out.csv.tmp" + std::to_string(::getpid()) + "-";
  for (int n = 1; n <= 1000; ++n) std::ofstream(folder_ / (prefix + std::to_string(n))) << "left\n";
  EXPECT_EQ(qax::WriteCsvFile((folder_ / "out.csv").string(), OneNumber(2.5)), "");
  EXPECT_EQ(Text(folder_ / "out.csv"), "x\n2.5\n");
  EXPECT_EQ(Temporaries().size(), 1000u);
  EXPECT_EQ(Text(folder_ / (prefix + "1000")), "left\n");
}

// A file whose name is as long as the folder takes (255 bytes) gets a
// temporary name cut to fit, never within a character of several bytes.
TEST_F(StagedFileTest, TheLongestNamesGetTemporaryNamesThatFit) {
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += "\xC3\xA9";  // é
  // The two names of accents are cut at a character's start whatever the
  // length of the PID, one of them at the second byte of a character.
  const std::string names[] = {std::string(255, 'a'), std::string(250, 'b') + ".json", accents + "x.csv",
                               "y" + accents + ".csv", std::string(247, 'c') + ".csv"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), 255u);
    const fs::path path = folder_ / name;
    EXPECT_EQ(qax::WriteCsvFile(path.string(), OneNumber(1)), "");
    EXPECT_EQ(Text(path), "x\n1\n");
    qax::StagedFile file(path.string(), qax::StagedFile::Replace);
    std::string why;
    ASSERT_TRUE(file.open(&why)) << why;
    const std::string temporary = fs::path(file.temporaryPath()).filename();
    EXPECT_LE(temporary.size(), 255u);
    std::string start = ".";
    start.append(name, 0, 10);
    EXPECT_EQ(temporary.compare(0, 11, start), 0) << temporary;
    // Whole characters only: no byte of a character starts the suffix.
    const size_t suffix = temporary.rfind(".tmp");
    ASSERT_NE(suffix, std::string::npos);
    EXPECT_NE(static_cast<unsigned char>(temporary[suffix - 1]) & 0xC0, 0xC0) << temporary;
    file.abandon();
    EXPECT_TRUE(Temporaries().empty());
  }
}

// Files placed together take their names all or none: when the third
// cannot (a folder took its name after it was written), the first two are
// put back, their old files as they were, with their permissions, and no
// temporary file or second name of an old file is left. When all can, each
// new file keeps its old file's permissions.
TEST_F(StagedFileTest, FilesPlacedTogetherTakeTheirNamesAllOrNone) {
  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "the third blocked" : "all placed");
    const char* names[] = {"a.csv", "b.csv", "c.csv"};
    for (const char* name : names) {
      fs::remove_all(folder_ / name);
      std::ofstream(folder_ / name) << "old " << name << "\n";
      ::chmod((folder_ / name).c_str(), 0640);
    }
    std::vector<std::unique_ptr<qax::StagedFile>> files;
    std::vector<qax::StagedFile*> placing;
    for (const char* name : names) {
      files.push_back(std::make_unique<qax::StagedFile>((folder_ / name).string(), qax::StagedFile::Replace));
      std::string why;
      ASSERT_TRUE(files.back()->open(&why)) << why;
      files.back()->stream() << "new " << name << "\n";
      ASSERT_TRUE(files.back()->finish(&why)) << why;
      placing.push_back(files.back().get());
    }
    if (blocked) {
      fs::remove(folder_ / "c.csv");
      fs::create_directory(folder_ / "c.csv");
    }
    std::string why;
    qax::StagedFile* failed = nullptr;
    EXPECT_EQ(qax::PlaceTogether(placing, &why, &failed), !blocked) << why;
    EXPECT_EQ(failed, blocked ? placing[2] : nullptr);
    const std::string made = blocked ? "old " : "new ";
    EXPECT_EQ(Text(folder_ / "a.csv"), made + "a.csv\n");
    EXPECT_EQ(Text(folder_ / "b.csv"), made + "b.csv\n");
    if (blocked) {
      EXPECT_NE(why.find("c.csv is a directory"), std::string::npos) << why;
      EXPECT_TRUE(fs::is_directory(folder_ / "c.csv"));
    } else {
      EXPECT_EQ(Text(folder_ / "c.csv"), "new c.csv\n");
    }
    for (const char* name : {"a.csv", "b.csv"}) {
      struct stat st {};
      ASSERT_EQ(::stat((folder_ / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
      EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    EXPECT_TRUE(Temporaries().empty());
  }
}

// A file that may not replace one takes its name only while no file has
// it: one that appears after the check is left as it was.
TEST_F(StagedFileTest, ANewFileNeverReplacesOneThatAppeared) {
  const fs::path path = folder_ / "data1.csv";
  qax::StagedFile file(path.string(), qax::StagedFile::NoReplace);
  std::string why;
  ASSERT_EQ(file.check("it"), "");
  ASSERT_TRUE(file.open(&why)) << why;
  file.stream() << "new\n";
  ASSERT_TRUE(file.finish(&why)) << why;
  std::ofstream(path) << "appeared\n";
  EXPECT_FALSE(file.place(&why));
  EXPECT_NE(why.find("exists"), std::string::npos) << why;
  EXPECT_EQ(Text(path), "appeared\n");
  EXPECT_TRUE(Temporaries().empty());
}

// A FIFO is written in place. Without a reader it is refused at once
// rather than waited on; with one, every byte reaches it, however slowly
// it reads.
TEST_F(StagedFileTest, AFifoIsWrittenInPlaceWhenAProgramReadsIt) {
  const fs::path fifo = folder_ / "results.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    qax::StagedFile file(fifo.string(), qax::StagedFile::InPlace);
    ASSERT_EQ(file.check("it"), "");
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.open(&why));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(why, "it is a named pipe that no program reads");
  }
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  qax::StagedFile file(fifo.string(), qax::StagedFile::InPlace);
  std::string why;
  ASSERT_TRUE(file.open(&why)) << why;
  std::atomic<bool> finished{false};
  size_t received = 0;
  std::thread drain([&] {
    char block[4096];
    for (;;) {
      const ssize_t n = ::read(reader, block, sizeof block);
      if (n > 0) {
        received += static_cast<size_t>(n);
      } else if (n == 0 && finished) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(n < 0 && errno == EAGAIN ? 2 : 1));
      }
    }
  });
  const std::string line(1023, 'r');
  for (int i = 0; i < 1024; ++i) file.stream() << line << '\n';
  const bool done = file.finish(&why);
  finished = true;
  drain.join();
  ::close(reader);
  EXPECT_TRUE(done) << why;
  EXPECT_TRUE(file.place(&why)) << why;
  EXPECT_EQ(received, size_t{1} << 20);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
