// A file that the host writes (an output data set, a results file): made
// whole under a temporary name beside it, then renamed to its own name.
//
//   StagedFile file(path, StagedFile::Replace);
//   file.open(&why);      // the temporary file exists from here on
//   file.stream() << ...; // written in blocks; the first failed write is kept
//   file.finish(&why);    // every byte written, synced and closed
//   file.place(&why);     // renamed to `path`
//
// The temporary file is `.NAME.tmpPID-N` in the file's folder, NAME cut
// (at the start of a character) so that the whole fits in the longest name
// the folder takes. It is made by an exclusive create; when a file of that
// name exists (a run killed by SIGKILL leaves one) another N is drawn at
// random and tried, as mkstemp does. It is registered (qax/temp_files.h)
// before it is made, so that a signal that ends the run removes it. Any
// failure, `abandon` and the destructor remove it, leaving the old file as
// it was.
//
// Every call on the folder goes through the folder opened when the file
// was made (qax/output_folder.h), and a link in the file's own name is
// never followed.
//
// A Replace file takes the place of an old regular file, with its
// permissions; a NoReplace file takes its name only while no file has it
// (the rename itself checks). An InPlace file, a character device or a
// FIFO, holds no file to replace and is written where it is: it is opened
// without blocking, so that a FIFO that no program reads is refused at
// once rather than waited on.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "qax/output_folder.h"
#include "qax/temp_files.h"

namespace qax {

class StagedFile {
 public:
  enum Placement { Replace, NoReplace, InPlace };

  // `folder`: the file's folder as it was opened when the file was first
  // checked; when null, it is opened here.
  StagedFile(std::string path, Placement placement, std::shared_ptr<OutputFolder> folder = nullptr);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const { return path_; }
  Placement placement() const { return placement_; }
  // The temporary file's path while there is one, else empty.
  std::string temporaryPath() const;

  // Why the file cannot be written, without touching anything, or empty:
  // the path is a symbolic link (never followed), a directory or (unless
  // InPlace) not a regular file; NoReplace without a name chooser: a file
  // has the name; its
  // folder is missing, cannot be written or was replaced since it was
  // opened; the temporary file's path would be too long. `subject` names
  // the path in the text ("it", or the path itself).
  std::string check(const std::string& subject) const;

  // Makes the temporary file (InPlace: opens the path); false with why.
  bool open(std::string* why);
  // Where the bytes go between open and finish.
  std::ostream& stream();
  // Writes what is buffered, syncs and closes; false with why (the
  // temporary file is then removed).
  bool finish(std::string* why);
  // Renames the finished file to its path; false with why (the temporary
  // file is then removed and the old file kept).
  bool place(std::string* why);
  // Drops what was written; the old file is kept.
  void abandon();

  // A NoReplace file that may take another name of its folder when its own
  // is taken at the commit (another run made a file of that name while the
  // step ran): under the folder's lock, `choose` is given the names of the
  // folder's entries, lower-cased, and returns the name to take (its own,
  // when it is free) or empty when there is none. The path changes with it.
  using NameChooser = std::function<std::string(const std::set<std::string>& entries)>;
  void setNameChooser(NameChooser choose) { chooser_ = std::move(choose); }

  // The prefix of the names this file's temporary files (`tag` "tmp"), kept
  // old files ("old") and kept old files no longer needed ("spent") have:
  // `.NAME.tmp` without the PID and number.
  std::string sideNamePrefix(const char* tag) const;
  const std::shared_ptr<OutputFolder>& folder() const { return folder_; }

 private:
  friend struct Commit;
  class Buffer;
  // The side name `.NAME.TAGPID-` in the file's folder, without N.
  std::string sideName(const char* tag) const;
  // Removes the temporary file; false with errno when it stays.
  bool removeTemporary();

  std::string path_;
  std::string name_;  // the last component of path_
  Placement placement_;
  std::shared_ptr<OutputFolder> folder_;
  std::string temp_;  // the temporary file's name in the folder
  int fd_ = -1;
  bool finished_ = false;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  TemporaryFileRegistration registration_;
  NameChooser chooser_;
};

// A file that a commit meant to remove, or an old file it could not put
// back.
struct LeftFile {
  std::string path;   // the file left
  std::string of;     // the path of the file it belongs to
  bool oldCopy = false;  // the old file's kept copy (else a new file, whole or partial)
  std::string error;  // why it could not be removed or renamed
};

// A file placed in a folder whose path no longer leads to it: the folder was
// moved or replaced after it was last checked, while the files were renamed.
struct MovedFile {
  std::string path;   // the file's path, where it was meant to be
  std::string where;  // the folder's path now, or empty when it has none
};

// What PlaceTogether did.
struct PlaceReport {
  // The file that could not be placed, or null when every file was.
  StagedFile* failed = nullptr;
  std::string why;
  // Files that could not be removed after the commit.
  std::vector<LeftFile> left;
  // Old files that could not be put back after a failure: each stays
  // under its kept name (`path`).
  std::vector<LeftFile> notRestored;
  // Files placed in a folder that no longer has its name.
  std::vector<MovedFile> moved;
};

// The folders of `files` that a commit locks.
std::vector<const OutputFolder*> CommitFolders(const std::vector<StagedFile*>& files);

// Places the finished files, all of them or none. Under the locks of their
// folders (qax/output_folder.h), every old file is first kept under a name
// of its own, `.NAME.oldPID-N` (a second name where the folder allows a
// hard link, else the old file is renamed to it), and only when every old
// file is kept are the new files renamed into place; when one cannot be
// placed, those placed before it are put back from their kept copies and
// every temporary file is removed. Once every file stands, each kept copy
// is renamed `.NAME.spentPID-N` before the first of them is removed, so
// that a run killed from then on leaves only copies whose names say that
// the new set was whole; then they are removed. Every folder is checked
// again after the renames: a file placed in a folder that no longer has its
// name is reported in `moved`.
//
// The locks are `held` (taken by the caller, with CommitFolders) or taken
// here, in either case before the signals wait: a signal that comes while
// the commit waits for another run's lock ends the run at once, as before
// the commit (the temporary files removed, the old files as they were).
// From the first rename on, signals wait (qax/temp_files.h). False when a
// file could not be placed; the report says which and what was left.
bool PlaceTogether(const std::vector<StagedFile*>& files, PlaceReport* report, FolderLocks* held = nullptr);
// The same, with only the reason and the file at fault.
bool PlaceTogether(const std::vector<StagedFile*>& files, std::string* why, StagedFile** failed = nullptr);

// A file that a run which no longer runs left beside a file it wrote.
struct Leftover {
  enum Kind { Partial, OldCopy, Spent };
  std::string name;  // in the folder
  long pid = 0;
  Kind kind = Partial;
  bool oldCopy() const { return kind != Partial; }
  // An old copy that is the file of its name itself, under a second name:
  // the run was killed before it replaced that file.
  bool sameFile = false;
  // Another file of the folder is a spent copy of the same process: that
  // run had placed every new file of its step.
  std::string spentBeside;
};
// The leftovers beside `file`'s path in its folder, by name: the side names
// of a process that no longer runs, or of an earlier process of this PID
// that this process did not make.
std::vector<Leftover> FindLeftovers(const StagedFile& file);
// The same for the file `name` of `folder` (a path), its name compared
// case-blind: the leftovers beside a data set's file that does not exist.
std::vector<Leftover> FindLeftoversOf(const std::string& folder, const std::string& name);

}  // namespace qax
