// Which files a run reads and writes, so that no output replaces an input.
//
// A file is known by its identity: the device and inode of what the path
// names (a symbolic link followed) when it exists, and the canonical path
// of its folder with its name. Two paths name the same file when both exist
// and have one device and inode (hard links, symbolic links, relative
// paths), or when they have one folder and one name; data-set names are
// compared case-blind, as the libraries look them up.
//
// The run's guarded files are the program file, the results files
// (--json, --html) and every data set a step of the run has read. An output
// data set may be none of them; a results file may be neither the program,
// another results file, nor a data set the run reads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qax {

class Libraries;
struct Program;

struct FileIdentity {
  bool exists = false;
  dev_t deviceNumber = 0;
  ino_t inode = 0;
  std::string folder;  // canonical
  std::string name;
  bool caseBlind = false;  // a data set's file: its name is compared case-blind
  bool device = false;     // a character device or FIFO: it holds no file to replace
};

FileIdentity IdentifyFile(const std::string& path, bool caseBlind = false);
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// A file that a run or a step names: by what ("WORK.PRED", "--json", "the
// program file") and by its path.
struct NamedFile {
  std::string what;
  std::string path;
  FileIdentity identity;
};

// The clash check of every guard: the first of `files` that is the file
// `identity`, or that is named `what` when `byName` is given (and *byName
// then says which of the two it was); null when none is.
const NamedFile* FindClash(const std::vector<NamedFile>& files, const std::string& what, const FileIdentity& identity,
                           bool* byName = nullptr);
// "its file PATH is the file of WHAT (ITS PATH)", for the messages of a clash by file.
std::string SameFileText(const std::string& path, const NamedFile& other);

// Before any step runs: why the file at `path` may not be a results file
// because it is the file of a data set that a statement of the program
// names after an "=" (DATA=apistrat, OUT=lib.pred), resolved through
// `libraries`, whether or not that file exists yet; empty when it is none. A name after "=" that is not a data set's (a
// variable in MODEL y = x) counts only when a data set file of that name is
// the results file, so the check may refuse a little more than the steps
// would read; the steps' own opens check again.
std::string NamedDataSetConflict(const Program& program, const Libraries& libraries, const std::string& path);

class RunFiles {
 public:
  // The run of this process.
  static RunFiles& current();

  void setProgram(const std::string& path);
  // A results file, by the option that names it ("--json").
  void addResultsFile(const std::string& option, const std::string& path);

  // Why the results file of `option` cannot be written because it names
  // the program or an earlier results file; empty when it can. Two results
  // files may name one device (--json /dev/null --html /dev/null).
  std::string resultsFileConflict(const std::string& option) const;

  // A data set a step opens for reading (LIB.MEMBER and its file). Empty,
  // or the ERROR's text when the file is a results file: that results file
  // is then not written at the end (see refusedResultsFile).
  std::string noteInput(const std::string& name, const std::string& path);
  // Whether the results file of `option` was found to be a data set a step
  // read, so that it must not be written.
  bool refusedResultsFile(const std::string& option) const;

  // Why an output data set (LIB.MEMBER, its file) may not be written: its
  // file is the program, a results file or a data set the run has read.
  // Empty when it may.
  std::string outputConflict(const std::string& name, const std::string& path) const;

  // Forgets the data sets read: a session starts with none.
  void clearInputs() { inputs_.clear(); }

 private:
  NamedFile program_;
  std::vector<NamedFile> results_;
  // Parallel to results_: found to be a data set a step read.
  std::vector<bool> refused_;
  std::vector<NamedFile> inputs_;
};

}  // namespace qax
