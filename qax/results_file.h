// A results file of the command line (--json, --html) over its life.
//
// At start-up `check` says whether the file can be written without touching
// it (qax/staged_file.h: not a link, not a directory, its folder writable),
// and `begin`, before the first step, opens it: a temporary file beside it,
// which `commit` renames over the path once the run is done and every byte
// is written and synced. A run that ends any other way (`abandon`, the
// destructor, a signal) removes the temporary file and leaves the previous
// file as it was.
//
// A path that names a character device or a FIFO (/dev/null, a named pipe,
// or a link to one such as /dev/stdout) holds no previous results: it is
// written in place, its writes checked; a FIFO that no program reads is
// refused by `begin`.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qax/staged_file.h"

namespace qax {

class ResultsFile {
 public:
  ResultsFile(std::string option, std::string path);
  ResultsFile(const ResultsFile&) = delete;
  ResultsFile& operator=(const ResultsFile&) = delete;

  const std::string& option() const { return option_; }
  const std::string& path() const { return path_; }

  // Why the file cannot be written, or empty; touches nothing.
  std::string check() const;
  // Opens the file to write; false with why.
  bool begin(std::string* why);
  // What runs that no longer run left beside the file, as begin found it.
  const std::vector<Leftover>& leftovers() const { return leftovers_; }
  // The file being written, between begin and commit, or null.
  StagedFile* staged() const { return file_.get(); }
  // Where the results go between begin and commit.
  std::ostream& stream();
  // Finishes the file under the folder locks `held` (null: taken here);
  // false with why (the previous file is then kept). *moved says where the
  // file went when its folder no longer had its name as it was renamed
  // (`path` empty when it did).
  bool commit(std::string* why, FolderLocks* held = nullptr, MovedFile* moved = nullptr);
  // Drops what was written; the previous file is kept.
  void abandon();

 private:
  std::string option_;
  std::string path_;
  std::unique_ptr<StagedFile> file_;
  std::vector<Leftover> leftovers_;
};

}  // namespace qax
