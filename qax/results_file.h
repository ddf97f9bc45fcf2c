// A results file of the command line (--json, --html) over its life.
//
// At start-up `check` says whether the file can be written without touching
// it: the path must not be a directory or a symbolic link, and its folder
// must be writable. `begin` opens a temporary file `.NAME.tmpPID-N` in the
// same folder (registered for removal on SIGINT, SIGTERM and SIGHUP) and
// `stream` writes to it; `commit` checks every write and the close, then
// renames the temporary file over the path. A run that ends any other way
// (`abandon`, the destructor, a signal) removes the temporary file and
// leaves the previous file as it was.
//
// A path that names a character device or a FIFO (/dev/null, a named pipe)
// holds no previous results: it is written in place, its writes checked.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "qax/temp_files.h"

namespace qax {

class ResultsFile {
 public:
  ResultsFile(std::string option, std::string path);
  ~ResultsFile();
  ResultsFile(const ResultsFile&) = delete;
  ResultsFile& operator=(const ResultsFile&) = delete;

  const std::string& option() const { return option_; }
  const std::string& path() const { return path_; }

  // Why the file cannot be written, or empty; touches nothing.
  std::string check() const;
  // Opens the file to write; false with why.
  bool begin(std::string* why);
  // Where the results go between begin and commit.
  std::ostream& stream();
  // Finishes the file; false with why (the previous file is then kept).
  bool commit(std::string* why);
  // Drops what was written; the previous file is kept.
  void abandon();

 private:
  class Buffer;
  std::string option_;
  std::string path_;
  std::string temp_;  // empty when written in place
  int fd_ = -1;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  TemporaryFileRegistration registration_;
};

}  // namespace qax
