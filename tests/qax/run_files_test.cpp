// The identity of files: which paths name one file, for the guards that
// keep an output from replacing an input.
#include "qax/run_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(FileIdentity, PathsNameOneFileByInodeOrByFolderAndName) {
  const fs::path root = fs::temp_directory_path() / ("talvorn-identity-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub");
  std::ofstream(root / "data.csv") << "a\n1\n";
  std::ofstream(root / "other.csv") << "a\n1\n";
  fs::create_hard_link(root / "data.csv", root / "sub" / "hard.csv");
  fs::create_symlink(root / "data.csv", root / "soft.csv");
  fs::create_directory_symlink(root, root / "alias");
  const std::string r = root.string();
  struct Case {
    std::string a;
    bool aCaseBlind;
    std::string b;
    bool bCaseBlind;
    bool same;
  } cases[] = {
      {r + "/data.csv", false, r + "/data.csv", false, true},
      {r + "/data.csv", false, r + "/sub/../data.csv", false, true},
      {r + "/data.csv", false, r + "/sub/hard.csv", false, true},
      {r + "/data.csv", false, r + "/soft.csv", false, true},
      {r + "/data.csv", false, r + "/alias/data.csv", false, true},
      {r + "/data.csv", false, r + "/other.csv", false, false},
      // Files that do not exist yet: the folder, by any path, and the name.
      {r + "/new.csv", true, r + "/alias/NEW.csv", false, true},
      {r + "/new.csv", false, r + "/alias/NEW.csv", false, false},
      {r + "/new.csv", false, r + "/sub/new.csv", false, false},
      // An existing file and a new name beside it are different files.
      {r + "/data.csv", true, r + "/data2.csv", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(qax::SameFile(qax::IdentifyFile(c.a, c.aCaseBlind), qax::IdentifyFile(c.b, c.bCaseBlind)), c.same);
  }
  fs::remove_all(root);
}

TEST(FileIdentity, ARelativePathIsTheFileOfTheWorkingFolder) {
  const fs::path here = fs::current_path();
  const fs::path root = fs::temp_directory_path() / ("talvorn-relative-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::ofstream(root / "data.csv") << "a\n1\n";
  fs::current_path(root);
  EXPECT_TRUE(qax::SameFile(qax::IdentifyFile("data.csv"), qax::IdentifyFile((root / "data.csv").string())));
  EXPECT_TRUE(qax::SameFile(qax::IdentifyFile("later.json"), qax::IdentifyFile("./later.json")));
  fs::current_path(here);
  fs::remove_all(root);
}

}  // namespace
